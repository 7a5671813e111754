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

}  // namespace vk
