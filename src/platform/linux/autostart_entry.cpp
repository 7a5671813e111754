#include "platform/linux/autostart_entry.h"

#include <algorithm>
#include <filesystem>
#include <vector>

namespace vk {

namespace {

// The key file's own escapes for a string value, which readers undo before
// they split the Exec line into arguments.
std::string keyFileValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// What a reader makes of such a value; "\s" stands for a space too.
std::string keyFileUnescaped(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (const char c = value[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += c;
    }
  }
  return out;
}

// The arguments of an Exec line as desktopExecArgument quotes them; none when
// a quote is left open.
std::optional<std::vector<std::string>> execArguments(std::string_view exec) {
  std::vector<std::string> args;
  std::size_t i = 0;
  for (;;) {
    while (i < exec.size() && exec[i] == ' ') ++i;
    if (i == exec.size()) return args;
    const bool quoted = exec[i] == '"';
    if (quoted) ++i;
    std::string arg;
    for (;;) {
      if (i == exec.size()) {
        if (quoted) return std::nullopt;
        break;
      }
      char c = exec[i++];
      if (quoted && c == '"') break;
      if (!quoted && c == ' ') break;
      if (quoted && c == '\\' && i < exec.size()) c = exec[i++];
      else if (c == '%' && i < exec.size() && exec[i] == '%') ++i;
      arg += c;
    }
    args.push_back(std::move(arg));
  }
}

}  // namespace

std::string desktopExecArgument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    // A lone % would start a field code.
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

std::string autostartEntry(const std::string& exePath, const std::string& installDirSetting) {
  std::string exec;
  if (!installDirSetting.empty()) exec = "env " + desktopExecArgument("VK_DIR=" + installDirSetting) + " ";
  exec += desktopExecArgument(exePath) + " --unattended";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Velkaro Agent\n"
         "Comment=Hỗ trợ sửa máy từ xa\n"
         "Exec=" +
         keyFileValue(exec) +
         "\n"
         "Terminal=false\n";
}

std::optional<std::string> autostartInstallDir(std::string_view entry) {
  constexpr std::string_view execKey = "Exec=";
  constexpr std::string_view setting = "VK_DIR=";
  for (std::size_t start = 0; start < entry.size();) {
    const std::size_t end = std::min(entry.find('\n', start), entry.size());
    const std::string_view line = entry.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with(execKey)) continue;
    const std::optional<std::vector<std::string>> args = execArguments(keyFileUnescaped(line.substr(execKey.size())));
    if (!args || args->empty() || args->back() != "--unattended") return std::nullopt;
    const std::vector<std::string>& a = *args;
    std::string program;
    if (a.size() == 4 && a[0] == "env" && a[1].starts_with(setting)) {
      if (a[1].size() > setting.size()) return a[1].substr(setting.size());
      program = a[2];
    } else if (a.size() == 2) {
      program = a[0];
    }
    std::string folder = std::filesystem::path(program).parent_path().string();
    if (folder.empty()) return std::nullopt;
    return folder;
  }
  return std::nullopt;
}

}  // namespace vk
