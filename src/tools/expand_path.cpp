#include "tools/expand_path.h"

#include <re2/re2.h>

#include "core/text.h"
#include "platform/platform.h"
#include "tools/path_rules.h"

namespace vk {

namespace {

const RE2& environmentReference() {
  // The name may hold parentheses so that %ProgramFiles(x86)% expands.
  static const RE2 pattern("%([A-Za-z_][A-Za-z0-9_()]*)%");
  return pattern;
}

// Each reference to a defined variable replaced by its value, left to right;
// values are not scanned again, unknown names stay with their percent signs.
std::string expandEnvironment(Platform& platform, std::string_view text) {
  const RE2& pattern = environmentReference();
  std::string out;
  std::size_t pos = 0;
  re2::StringPiece match[2];
  while (pos < text.size() && pattern.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(),
                                            RE2::UNANCHORED, match, 2)) {
    const std::size_t start = static_cast<std::size_t>(match[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    const std::optional<std::string> value =
        platform.getEnv(std::string_view(match[1].data(), match[1].size()));
    if (value) {
      out += *value;
    } else {
      out.append(match[0].data(), match[0].size());
    }
    pos = start + match[0].size();
  }
  out.append(text.substr(pos));
  return out;
}

// Compiled while the program loads, before any call can need it.
[[maybe_unused]] const RE2& compiledAtStart = environmentReference();

}  // namespace

std::string expandPath(Platform& platform, std::string_view text) {
  std::string path(trimSpace(text));
  if (path.empty()) return "";
  const Platform::PathRules rules = platform.pathRules();
  if (path == "~" || path.starts_with("~/") || path.starts_with("~\\")) {
    if (const Result<std::string> home = platform.homeDir(); home.ok())
      path = joinPath(rules, home.value(), std::string_view(path).substr(1));
  }
  return cleanPath(rules, expandEnvironment(platform, path));
}

}  // namespace vk
