#pragma once
// Which proxy the relay link goes through on Windows, from the user's
// Internet settings and what their automatic configuration answered. Pure
// logic, so it is built and tested everywhere.
#include <optional>
#include <string>
#include <vector>

namespace vk {

// The settings as WinHTTP reads them for the current user.
struct UserProxySettings {
  bool autoDetect = false;    // find a configuration script on the network (WPAD)
  std::string autoConfigUrl;  // the script's address; empty: none
  std::string proxy;          // "host:port", or by scheme: "http=a:80;https=b:8080"
  std::string bypass;         // "<local>;*.example.com;10.*"
};

// Whether a script must be found, fetched and run before the proxy for host
// is known. Never for this machine's own names, which no script sends
// through a proxy, so a loopback relay is not held up by the network.
bool asksAutomaticProxy(const UserProxySettings& settings, const std::string& host);

// The address a configuration script is asked about for the relay.
std::string automaticProxyQueryUrl(const std::string& host, const std::string& port);

// The proxy URLs for the relay at host:port, in the order to try them; an
// empty list for a direct connection, an empty entry for going direct once
// the proxies before it could not be reached.
// automatic: the proxy list the script gave ("" or "DIRECT": none); absent
// when it was not asked, failed or ran out of time, and then the fixed
// settings decide.
std::vector<std::string> chooseProxy(const UserProxySettings& settings, const std::optional<std::string>& automatic,
                                     const std::string& host, const std::string& port);

}  // namespace vk
