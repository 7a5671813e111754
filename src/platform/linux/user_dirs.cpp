#include "platform/linux/user_dirs.h"

#include <cstdint>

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

std::optional<uid_t> invokingAccount(uid_t effective, const std::optional<std::string>& sudoUid,
                                     const std::optional<std::string>& pkexecUid) {
  if (effective != 0) return std::nullopt;
  // pkexec clears the environment it starts with, so a SUDO_UID beside a
  // PKEXEC_UID was set by a sudo started after it: the nearer of the two.
  for (const std::optional<std::string>* named : {&sudoUid, &pkexecUid}) {
    const std::optional<std::string>& text = *named;
    if (!text || text->empty() || text->size() > 10) continue;
    std::uint64_t value = 0;
    bool digits = true;
    for (const char c : *text) {
      if (c < '0' || c > '9') digits = false;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // (uid_t)-1 means "no account" to every call that takes one.
    if (!digits || value >= 0xFFFFFFFFu) continue;
    if (value == 0) return std::nullopt;
    return static_cast<uid_t>(value);
  }
  return std::nullopt;
}

std::string residentRecordsFolder(uid_t effective, const std::string& installDir, const std::string& home,
                                  const std::optional<std::string>& stateHome) {
  const auto join = [](std::string folder, std::string_view rest) {
    while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
    if (!folder.ends_with('/')) folder += '/';
    return folder.append(rest);
  };
  if (effective == 0) return join(installDir, "records");
  // As the XDG base directories say: a relative value is to be ignored.
  if (stateHome && stateHome->starts_with('/')) return join(*stateHome, "velkaro/records");
  return join(home, ".local/state/velkaro/records");
}

std::string browserPageParent(const std::optional<std::string>& home, const std::string& tempDir) {
  // A browser packaged as a snap (Ubuntu's Firefox and Chromium) has a /tmp
  // of its own and reads, through the "home" interface, only the account's
  // own non-hidden files in its home, never ~/snap: a folder directly in
  // the home is what every browser can open.
  if (!home || !home->starts_with('/') || *home == "/") return tempDir;
  std::string folder = *home;
  while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
  return folder;
}

}  // namespace vk
