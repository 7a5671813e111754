#include "platform/windows/windows_command_line.h"

namespace vk {

std::string quoteWindowsArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  if (arg.find_first_of(" \t\"\\") == std::string_view::npos) return std::string(arg);
  const bool enclose = arg.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  if (enclose) out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  if (enclose) {
    out.append(2 * backslashes, '\\');
    out += '"';
  } else {
    out.append(backslashes, '\\');
  }
  return out;
}

std::string elevatedRelaunchParameters(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += quoteWindowsArg(a) + " ";
  return out + "--elevated-child";
}

std::uintptr_t elevationPromptOwner(const PromptWindows& w) {
  if (w.foreground == 0) return 0;
  if (w.foreground == w.console || w.foregroundProcess == w.ownProcess) return w.foreground;
  return 0;
}

}  // namespace vk
