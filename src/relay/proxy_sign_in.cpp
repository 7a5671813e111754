#include "relay/proxy_sign_in.h"

#include <charconv>

#include "tools/base64.h"

namespace vk {

namespace {

// A Negotiate exchange with Kerberos takes one or two answers, NTLM two; a
// proxy that keeps asking past this is not going to say yes.
constexpr int answerLimit = 6;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (lower(trim(list.substr(0, comma))) == token) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The challenge of `scheme` among those offered: present, and its token when
// one follows the name.
struct Offer {
  bool offered = false;
  std::string token;
};

Offer offerOf(const std::vector<std::string>& challenges, ProxyScheme scheme) {
  const std::string name = lower(proxySchemeName(scheme));
  Offer best;
  for (const std::string& challenge : challenges) {
    const std::string_view text = trim(challenge);
    const std::size_t space = text.find_first_of(" \t");
    if (lower(text.substr(0, space)) != name) continue;
    best.offered = true;
    if (space == std::string_view::npos || scheme == ProxyScheme::basic) continue;
    // "NTLM <base64>": a token that does not decode is no token.
    if (Result<std::string> token = decodeBase64(trim(text.substr(space))); token && !token->empty()) {
      best.token = std::move(token).value();
      return best;
    }
  }
  return best;
}

ProxyStep refused(std::string why = {}) {
  ProxyStep step;
  step.why = std::move(why);
  return step;
}

ProxyStep answer(ProxySignInState& state, ProxyScheme scheme, std::string challenge, bool reconnect) {
  ++state.answers;
  ProxyStep step;
  step.kind = ProxyStep::Kind::answer;
  step.scheme = scheme;
  step.challenge = std::move(challenge);
  step.reconnect = reconnect;
  return step;
}

}  // namespace

const char* proxySchemeName(ProxyScheme scheme) {
  switch (scheme) {
    case ProxyScheme::basic:
      return "Basic";
    case ProxyScheme::negotiate:
      return "Negotiate";
    case ProxyScheme::ntlm:
      return "NTLM";
    case ProxyScheme::none:
      break;
  }
  return "";
}

std::optional<ProxyReply> parseProxyReply(std::string_view headers) {
  const std::size_t lineEnd = headers.find("\r\n");
  const std::string_view statusLine = headers.substr(0, lineEnd);
  if (!statusLine.starts_with("HTTP/")) return std::nullopt;
  const std::size_t space = statusLine.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view code = statusLine.substr(space + 1, 3);
  ProxyReply reply;
  if (code.size() != 3 || std::from_chars(code.data(), code.data() + 3, reply.status).ptr != code.data() + 3)
    return std::nullopt;
  // An HTTP/1.0 proxy closes after each answer unless it says otherwise.
  bool closes = statusLine.starts_with("HTTP/1.0");
  std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : headers.substr(lineEnd + 2);
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = lower(trim(line.substr(0, colon)));
    const std::string_view value = trim(line.substr(colon + 1));
    if (name == "proxy-authenticate") {
      reply.challenges.emplace_back(value);
    } else if (name == "content-length") {
      std::size_t length = 0;
      if (std::from_chars(value.data(), value.data() + value.size(), length).ptr != value.data() + value.size())
        reply.keepsConnection = false;
      reply.bodyLength = length;
    } else if (name == "connection" || name == "proxy-connection") {
      if (hasToken(value, "close")) reply.keepsConnection = false;
      if (hasToken(value, "keep-alive")) closes = false;
    } else if (name == "transfer-encoding") {
      reply.keepsConnection = false;
    }
  }
  if (closes) reply.keepsConnection = false;
  return reply;
}

ProxyStep nextProxyStep(ProxySignInState& state, const ProxyReply& reply, bool basicCredentials,
                        bool accountSignIn) {
  if (reply.status >= 200 && reply.status < 300) {
    ProxyStep step;
    step.kind = ProxyStep::Kind::tunnel;
    return step;
  }
  if (reply.status != 407) return refused();
  if (state.answers >= answerLimit) return refused("proxy hỏi đăng nhập mãi không xong");

  if (state.account != ProxyScheme::none) {
    Offer next = offerOf(reply.challenges, state.account);
    // A bare challenge after the account's answer is the proxy's no.
    if (next.token.empty())
      return refused(std::string("proxy không nhận đăng nhập ") + proxySchemeName(state.account) +
                     " của tài khoản Windows");
    // The exchange belongs to its connection: a new one would start over.
    if (!reply.keepsConnection) return refused("proxy đóng kết nối giữa lúc đăng nhập");
    return answer(state, state.account, std::move(next.token), false);
  }
  if (accountSignIn) {
    for (const ProxyScheme scheme : {ProxyScheme::negotiate, ProxyScheme::ntlm}) {
      if (!offerOf(reply.challenges, scheme).offered) continue;
      state.account = scheme;
      return answer(state, scheme, {}, !reply.keepsConnection);
    }
  }
  if (basicCredentials && !state.basicSent && offerOf(reply.challenges, ProxyScheme::basic).offered) {
    state.basicSent = true;
    return answer(state, ProxyScheme::basic, {}, !reply.keepsConnection);
  }
  return refused();
}

}  // namespace vk
