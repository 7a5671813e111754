#include "relay/relay_url.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "core/text.h"

namespace vk {

namespace {

bool isControl(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F;
}

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "host", "host:port" or "[v6]:port"; false when malformed.
bool splitHostPort(std::string_view authority, std::string_view& host, std::string_view& port) {
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else {
    const std::size_t portColon = authority.rfind(':');
    host = authority.substr(0, portColon);
    if (portColon != std::string_view::npos) port = authority.substr(portColon + 1);
  }
  if (!allDigits(port)) return false;
  if (host.find_first_of(" <>\"{}|\\^`") != std::string_view::npos) return false;
  return !host.empty();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int high = hexValue(s[i + 1]);
    const int low = hexValue(s[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// A password may hold characters that end the authority early, so everything
// up to the last "@" goes, wherever it stands.
std::string withoutUserInfo(std::string_view address) {
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  const std::size_t schemeEnd = address.find("://");
  const std::size_t start =
      schemeEnd == std::string_view::npos || schemeEnd > at ? 0 : schemeEnd + 3;
  return std::string(address.substr(0, start)) + "***@" + std::string(address.substr(at + 1));
}

}  // namespace

Result<RelayURL> parseRelayURL(std::string_view address) {
  const auto invalid = [&] { return fail("địa chỉ relay không hợp lệ: " + quotedText(address)); };
  if (std::any_of(address.begin(), address.end(), isControl)) return invalid();

  RelayURL url;
  const std::size_t colon = address.find(':');
  const std::size_t firstSlash = address.find('/');
  if (colon == std::string_view::npos || colon == 0 ||
      (firstSlash != std::string_view::npos && firstSlash < colon))
    return invalid();
  for (std::size_t i = 0; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(address[i]);
    const bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return invalid();
    url.scheme += static_cast<char>(std::tolower(c));
  }

  std::string_view rest = address.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return invalid();
  rest.remove_prefix(2);
  const std::size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view tail = authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);

  std::string_view host;
  std::string_view port;
  if (!splitHostPort(authority, host, port)) return invalid();

  url.host = host;
  url.port = port;
  const std::size_t fragment = tail.find('#');
  url.target = tail.substr(0, fragment);
  if (url.target.empty() || url.target.front() != '/') url.target.insert(0, "/");
  return url;
}

Status checkRelayURL(std::string_view address) {
  Result<RelayURL> url = parseRelayURL(address);
  if (!url) return url.error();
  if (url->scheme == "wss") return {};
  if (url->scheme == "ws") {
    if (url->host == "127.0.0.1" || url->host == "localhost" || url->host == "::1") return {};
    return fail("relay " + quotedText(address) + " không mã hóa; chỉ chấp nhận wss://");
  }
  return fail("địa chỉ relay phải bắt đầu bằng wss:// (đang là " + quotedText(address) + ")");
}

Result<ProxyURL> parseProxyURL(std::string_view address) {
  std::string given(address);
  if (given.find("://") == std::string::npos) given.insert(0, "http://");
  const std::string shown = quotedText(withoutUserInfo(address));
  const auto invalid = [&] { return fail("địa chỉ proxy không hợp lệ: " + shown); };
  if (std::any_of(given.begin(), given.end(), isControl)) return invalid();

  const std::size_t schemeEnd = given.find("://");
  std::string scheme = given.substr(0, schemeEnd);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http") return fail("proxy phải bắt đầu bằng http:// (đang là " + shown + ")");

  const std::string_view rest = std::string_view(given).substr(schemeEnd + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  ProxyURL proxy;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::optional<std::string> userInfo = percentDecoded(authority.substr(0, at));
    if (!userInfo) return invalid();
    proxy.credentials = std::move(*userInfo);
    // A user name alone still signs in, with an empty password.
    if (!proxy.credentials.empty() && proxy.credentials.find(':') == std::string::npos)
      proxy.credentials += ':';
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  std::string_view port;
  if (!splitHostPort(authority, host, port)) return invalid();
  proxy.host = host;
  proxy.port = port.empty() ? "80" : port;
  return proxy;
}

}  // namespace vk
