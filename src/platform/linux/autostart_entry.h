#pragma once
// The logon task on Linux: an XDG autostart entry, which every graphical
// session starts with the rights of the account that logs on.
#include <optional>
#include <string>
#include <string_view>

namespace vk {

inline constexpr const char* autostartFileName = "velkaro-agent.desktop";

// One argument of an Exec line, quoted by the Desktop Entry rules.
std::string desktopExecArgument(std::string_view arg);

// The whole entry. Its Exec line runs exePath with "--unattended", through
// env with "VK_DIR" when installDirSetting is not empty.
std::string autostartEntry(const std::string& exePath, const std::string& installDirSetting);

// The install folder that an entry of that shape starts its copies with: its
// "VK_DIR", else the folder of its program; none for an entry of another shape.
std::optional<std::string> autostartInstallDir(std::string_view entry);

}  // namespace vk
