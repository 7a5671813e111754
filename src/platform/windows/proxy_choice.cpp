#include "platform/windows/proxy_choice.h"

#include <string_view>
#include <vector>

namespace vk {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The entries of a proxy or bypass list, which Windows separates by
// semicolons or white space.
std::vector<std::string> listEntries(std::string_view text) {
  std::vector<std::string> entries;
  std::string current;
  for (const char c : text) {
    if (c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!current.empty()) entries.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) entries.push_back(current);
  return entries;
}

// "*" matches any run of characters, everything else itself.
bool globMatch(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool bypassed(std::string_view bypassList, const std::string& host, const std::string& port) {
  for (std::string entry : listEntries(bypassList)) {
    entry = lower(entry);
    // "<local>" stands for every name without a dot, as the system's own
    // settings dialog means it.
    if (entry == "<local>") {
      if (host.find('.') == std::string::npos && host.find(':') == std::string::npos) return true;
      continue;
    }
    if (const std::size_t scheme = entry.find("://"); scheme != std::string::npos) entry.erase(0, scheme + 3);
    const std::size_t colon = entry.rfind(':');
    if (colon != std::string::npos && entry.find(']') == std::string::npos) {
      if (globMatch(entry, host + ":" + port)) return true;
      continue;
    }
    if (globMatch(entry, host)) return true;
  }
  return false;
}

// The proxy for https in a list such as "http=a:80;https=b:8080", or the
// first proxy of a list without scheme names.
std::string httpsProxy(std::string_view proxyList) {
  std::string forAll;
  for (const std::string& entry : listEntries(proxyList)) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      if (forAll.empty()) forAll = entry;
    } else if (lower(entry.substr(0, eq)) == "https") {
      return entry.substr(eq + 1);
    }
  }
  return forAll;
}

std::string asUrl(const std::string& proxy) {
  if (proxy.empty() || lower(proxy) == "direct") return "";
  return proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
}

}  // namespace

bool asksAutomaticProxy(const UserProxySettings& settings, const std::string& host) {
  const std::string name = lower(host);
  const bool loopbackAddress =
      name.starts_with("127.") && name.find_first_not_of("0123456789.") == std::string::npos;
  if (name == "localhost" || name == "::1" || loopbackAddress) return false;
  return settings.autoDetect || !settings.autoConfigUrl.empty();
}

std::string automaticProxyQueryUrl(const std::string& host, const std::string& port) {
  // The relay is reached over TLS, and a script tells proxies apart by scheme.
  const std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "https://" + name + (port.empty() || port == "443" ? "" : ":" + port) + "/";
}

std::vector<std::string> chooseProxy(const UserProxySettings& settings, const std::optional<std::string>& automatic,
                                     const std::string& host, const std::string& port) {
  // The script already judged this address; its bypass list is its own.
  if (automatic) {
    // "PROXY a:1; PROXY b:2; DIRECT" comes as "a:1;b:2;DIRECT": each is
    // tried when the one before it cannot be reached.
    std::vector<std::string> proxies;
    for (const std::string& entry : listEntries(*automatic)) {
      const std::string proxy = asUrl(httpsProxy(entry));
      if (proxy.empty() && proxies.empty()) break;
      proxies.push_back(proxy);
      if (proxy.empty()) break;
    }
    return proxies;
  }
  if (settings.proxy.empty() || bypassed(settings.bypass, lower(host), port)) return {};
  if (std::string proxy = asUrl(httpsProxy(settings.proxy)); !proxy.empty()) return {proxy};
  return {};
}

}  // namespace vk
