#include "tools/path_rules.h"

namespace vk {

namespace {

// The shared cleaning of the part after any volume name. `rooted` paths start
// with a separator; ".." never climbs above their root.
std::string cleanElements(std::string_view path, char separator, bool (*isSeparator)(char)) {
  const bool rooted = !path.empty() && isSeparator(path.front());
  std::string out;
  if (rooted) out += separator;
  // Length of out that ".." may not remove: the root, or leading ".." parts.
  std::size_t floor = out.size();
  std::size_t i = 0;
  while (i < path.size()) {
    if (isSeparator(path[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    const std::string_view element = path.substr(i, end - i);
    i = end;
    if (element == ".") continue;
    if (element == "..") {
      if (out.size() > floor) {
        const std::size_t cut = out.find_last_of(separator);
        out.resize(cut == std::string::npos || cut < floor ? floor : cut);
      } else if (!rooted) {
        if (!out.empty()) out += separator;
        out += "..";
        floor = out.size();
      }
      continue;
    }
    if (out.size() > (rooted ? 1u : 0u)) out += separator;
    out += element;
  }
  if (out.empty()) out = ".";
  return out;
}

bool isPosixSeparator(char c) { return c == '/'; }
bool isWindowsSeparator(char c) { return c == '/' || c == '\\'; }

// Length of the leading "C:" or "\\host\share", 0 when there is none.
std::size_t windowsVolumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') {
    const char c = path[0];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return 2;
  }
  if (path.size() < 5 || !isWindowsSeparator(path[0]) || !isWindowsSeparator(path[1]) ||
      isWindowsSeparator(path[2]) || path[2] == '.')
    return 0;
  for (std::size_t n = 3; n + 1 < path.size(); ++n) {
    if (!isWindowsSeparator(path[n])) continue;
    ++n;
    if (isWindowsSeparator(path[n]) || path[n] == '.') return 0;
    while (n < path.size() && !isWindowsSeparator(path[n])) ++n;
    return n;
  }
  return 0;
}

std::string withBackslashes(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

}  // namespace

std::string cleanPosixPath(std::string_view path) { return cleanElements(path, '/', isPosixSeparator); }

std::string cleanWindowsPath(std::string_view path) {
  const std::size_t volume = windowsVolumeLength(path);
  const std::string_view rest = path.substr(volume);
  // A bare share stays as it is; a bare drive means its current folder.
  if (rest.empty() && volume > 2) return withBackslashes(path);
  std::string cleaned = cleanElements(rest, '\\', isWindowsSeparator);
  // "a\..\c:\x" is a relative path, however odd; its first element must not
  // become a drive.
  if (volume == 0 && windowsVolumeLength(cleaned) == 2) cleaned.insert(0, ".\\");
  return withBackslashes(path.substr(0, volume)) + cleaned;
}

std::string cleanPath(Platform::PathRules rules, std::string_view path) {
  return rules == Platform::PathRules::windows ? cleanWindowsPath(path) : cleanPosixPath(path);
}

std::string joinPath(Platform::PathRules rules, std::string_view first, std::string_view second) {
  const char separator = rules == Platform::PathRules::windows ? '\\' : '/';
  if (first.empty() && second.empty()) return "";
  if (first.empty()) return cleanPath(rules, second);
  if (second.empty()) return cleanPath(rules, first);
  return cleanPath(rules, std::string(first) + separator + std::string(second));
}

std::string parentFolder(Platform::PathRules rules, std::string_view path) {
  const bool windows = rules == Platform::PathRules::windows;
  const std::size_t volume = windows ? windowsVolumeLength(path) : 0;
  std::size_t cut = path.size();
  while (cut > volume && !(windows ? isWindowsSeparator(path[cut - 1]) : isPosixSeparator(path[cut - 1])))
    --cut;
  const std::string dir = cleanPath(rules, path.substr(volume, cut - volume));
  if (windows) return withBackslashes(path.substr(0, volume)) + dir;
  return dir;
}

}  // namespace vk
