#pragma once
// Where the resident install lives: the executable and machine.json.
#include <optional>
#include <string>

namespace vk {

class Platform;

// "VK_DIR" used as it is when set and not empty, else the system's default;
// looked up anew at every call.
inline constexpr const char* installDirVariable = "VK_DIR";
std::string installDir(Platform& platform);

// The folder an unattended copy keeps its identity in: "VK_DIR" when set and
// not empty; else the copy's own folder when machine.json lies there, since
// the logon task that starts it has no room for "VK_DIR"; else the default.
std::string residentDir(Platform& platform);

// The installed executable inside installDir.
std::string installedExe(Platform& platform);

// The folder the uninstall takes away: "VK_DIR" when set and not empty, else
// the folder that the registered logon task starts its copies with, else the
// running copy's own folder when its identity lies there (Windows cannot read
// the task's folder back), else the system's default.
std::string uninstallDir(Platform& platform);

}  // namespace vk
