#include "relay/relay_url.h"

#include <algorithm>
#include <cctype>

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
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid();
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid();
      port = after.substr(1);
    }
  } else {
    const std::size_t portColon = authority.rfind(':');
    host = authority.substr(0, portColon);
    if (portColon != std::string_view::npos) port = authority.substr(portColon + 1);
  }
  if (!allDigits(port)) return invalid();
  if (host.find_first_of(" <>\"{}|\\^`") != std::string_view::npos) return invalid();
  if (host.empty()) return invalid();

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

}  // namespace vk
