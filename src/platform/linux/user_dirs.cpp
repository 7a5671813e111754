#include "platform/linux/user_dirs.h"

namespace vk {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The value between double quotes, with xdg-user-dirs' backslash escapes undone.
std::optional<std::string> quotedValue(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::nullopt;
  v = v.substr(1, v.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

}  // namespace

std::optional<std::string> userDirFromText(std::string_view text, std::string_view key, const std::string& home) {
  std::optional<std::string> found;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = trimmed(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || trimmed(line.substr(0, eq)) != key) continue;
    const std::optional<std::string> value = quotedValue(trimmed(line.substr(eq + 1)));
    if (!value) continue;
    // As the shell reads the file, the last assignment counts.
    if (*value == "$HOME" || value->starts_with("$HOME/")) {
      std::string path = home;
      const std::string rest = value->substr(5);
      if (!rest.empty() && rest != "/") path += path.ends_with('/') ? rest.substr(1) : rest;
      found = path;
    } else if (value->starts_with('/')) {
      found = *value;
    }
  }
  return found;
}

}  // namespace vk
