#include "platform/linux/autostart_entry.h"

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

}  // namespace vk
