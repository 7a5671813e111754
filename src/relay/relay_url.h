#pragma once
#include <string>
#include <string_view>

#include "core/result.h"

namespace vk {

// The parts of a relay address the agent dials.
struct RelayURL {
  std::string scheme;  // lower case
  std::string host;    // without brackets or port
  std::string port;    // empty when not given
  std::string target;  // path and query, "/" when empty
};

Result<RelayURL> parseRelayURL(std::string_view address);

// Whether the address may be dialled: wss:// anywhere, ws:// only to loopback.
Status checkRelayURL(std::string_view address);

// An http:// proxy that reaches the relay for us through CONNECT.
struct ProxyURL {
  std::string host;         // without brackets
  std::string port;         // "80" when not given
  std::string credentials;  // "user:password", percent-decoded; empty when none
};

// A proxy address as the system's settings give it; one without a scheme is
// http://. Error texts leave the user name and password out.
Result<ProxyURL> parseProxyURL(std::string_view address);

}  // namespace vk
