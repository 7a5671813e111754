// The proxy settings of a Linux session are environment variables, read the
// way curl reads them: the lower-case name first, an empty value as unset.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>

#include "platform/linux/linux_platform.h"

namespace vk {

namespace {

struct IpAddress {
  int family = AF_INET;
  std::array<unsigned char, 16> bytes{};
};

std::optional<IpAddress> ipAddress(const std::string& text) {
  IpAddress ip;
  if (inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) return ip;
  ip.family = AF_INET6;
  if (inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

bool sameLeadingBits(const IpAddress& a, const IpAddress& b, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const int mask = bits >= 8 ? 0xFF : (0xFF << (8 - bits)) & 0xFF;
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
  }
  return true;
}

std::string lowerCase(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string_view withoutFinalDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

// One no_proxy entry: "*", a name or domain ("example.com", ".example.com"),
// an address or an address range ("10.0.0.0/8"), with ":port" if it applies to
// one port only ("[::1]:443" for IPv6).
bool bypasses(std::string_view entry, const std::string& host, const std::string& port) {
  std::string_view name = entry;
  std::string_view onlyPort;
  if (!entry.empty() && entry.front() == '[') {
    const std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    name = entry.substr(1, close - 1);
    if (entry.substr(close + 1).starts_with(':')) onlyPort = entry.substr(close + 2);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    const std::size_t colon = entry.find(':');
    name = entry.substr(0, colon);
    onlyPort = entry.substr(colon + 1);
  }
  if (!onlyPort.empty() && onlyPort != port) return false;
  if (name == "*") return true;

  const std::optional<IpAddress> hostIp = ipAddress(host);
  if (const std::size_t slash = name.find('/'); slash != std::string_view::npos) {
    const std::optional<IpAddress> net = ipAddress(std::string(name.substr(0, slash)));
    const std::string_view lengthText = name.substr(slash + 1);
    int length = -1;
    const auto [end, ec] = std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
    if (!net || !hostIp || net->family != hostIp->family || ec != std::errc() ||
        end != lengthText.data() + lengthText.size())
      return false;
    const int maxLength = net->family == AF_INET ? 32 : 128;
    return length >= 0 && length <= maxLength && sameLeadingBits(*net, *hostIp, length);
  }
  if (hostIp) {
    // An address is never the tail of a domain: 127.0.0.1 is not under 0.0.1.
    const std::optional<IpAddress> ip = ipAddress(std::string(name));
    return ip && ip->family == hostIp->family && ip->bytes == hostIp->bytes;
  }

  // ".example.com", "*.example.com" and "example.com" all take in the domain
  // and every name under it.
  if (name.starts_with("*.")) name.remove_prefix(1);
  if (name.starts_with('.')) name.remove_prefix(1);
  const std::string domain = lowerCase(withoutFinalDot(name));
  const std::string target = lowerCase(withoutFinalDot(host));
  if (domain.empty()) return false;
  return target == domain ||
         (target.size() > domain.size() && target.ends_with(domain) &&
          target[target.size() - domain.size() - 1] == '.');
}

}  // namespace

std::vector<std::string> LinuxPlatform::proxyFor(const std::string& host, const std::string& port, std::stop_token,
                                                 std::chrono::steady_clock::time_point) {
  const auto firstSet = [this](const char* lower, const char* upper) {
    std::optional<std::string> value = getEnv(lower);
    if (!value || value->empty()) value = getEnv(upper);
    return value.value_or("");
  };
  std::string proxy(trimmed(firstSet("https_proxy", "HTTPS_PROXY")));
  if (proxy.empty()) return {};
  const std::string noProxy = firstSet("no_proxy", "NO_PROXY");
  std::string_view rest = noProxy;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    if (bypasses(trimmed(rest.substr(0, comma)), host, port)) return {};
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return {proxy};
}

}  // namespace vk
