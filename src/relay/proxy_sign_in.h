#pragma once
// How the relay link answers a proxy that asks who is calling before it opens
// the tunnel: Basic with the credentials of the proxy's address, or Negotiate
// and NTLM with the signed-in account where the system offers that. Pure, so
// it is built and tested on every system.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk {

enum class ProxyScheme { none, basic, negotiate, ntlm };

// The scheme's name as it stands in Proxy-Authenticate and Proxy-Authorization.
const char* proxySchemeName(ProxyScheme scheme);

// What the exchange needs of a proxy's answer to CONNECT.
struct ProxyReply {
  int status = 0;
  std::vector<std::string> challenges;  // every Proxy-Authenticate value, in order
  std::size_t bodyLength = 0;           // Content-Length, 0 when absent
  // False when the proxy ends the connection after this answer, or sends a
  // body whose end only its close shows.
  bool keepsConnection = true;
};

// headers: from the status line up to the blank line, which is left out.
// None when the status line is not HTTP's.
std::optional<ProxyReply> parseProxyReply(std::string_view headers);

// Where one dial's exchange with its proxy stands.
struct ProxySignInState {
  bool basicSent = false;               // the credentials of the address went out
  ProxyScheme account = ProxyScheme::none;  // the account's sign-in under way
  int answers = 0;                      // Proxy-Authorization headers sent
};

struct ProxyStep {
  enum class Kind { tunnel, answer, refused };
  Kind kind = Kind::refused;
  ProxyScheme scheme = ProxyScheme::none;  // answer: what the next request carries
  std::string challenge;                   // answer: the proxy's token, decoded; empty to begin
  bool reconnect = false;                  // answer: on a new connection to the proxy
  std::string why;                         // refused: empty when the status line says it all
};

// What to do after a reply. basicCredentials: the proxy's address carries a
// user; accountSignIn: the system can sign in with the account.
ProxyStep nextProxyStep(ProxySignInState& state, const ProxyReply& reply, bool basicCredentials,
                        bool accountSignIn);

}  // namespace vk
