#include "resident/install_dir.h"

#include "core/path_text.h"
#include "platform/platform.h"
#include "resident/machine_identity.h"

namespace vk {

std::string installDir(Platform& platform) {
  if (std::optional<std::string> dir = platform.getEnv(installDirVariable); dir && !dir->empty())
    return *dir;
  return platform.defaultInstallDir();
}

std::string residentDir(Platform& platform) {
  if (std::optional<std::string> dir = platform.getEnv(installDirVariable); dir && !dir->empty()) return *dir;
  if (const Result<std::string> exe = platform.executablePath()) {
    const std::string own = utf8FromPath(pathFromUtf8(exe.value()).parent_path());
    const Result<Platform::FileStatus> identity =
        platform.entryStatus(utf8FromPath(pathFromUtf8(own) / machineFileName));
    if (!own.empty() && identity && !identity->isFolder && !identity->isLink) return own;
  }
  return platform.defaultInstallDir();
}

std::string installedExe(Platform& platform) {
  return utf8FromPath((pathFromUtf8(installDir(platform)) / pathFromUtf8(platform.installedExeName())).lexically_normal());
}

std::string uninstallDir(Platform& platform) {
  if (std::optional<std::string> dir = platform.getEnv(installDirVariable); dir && !dir->empty()) return *dir;
  return platform.registeredInstallDir().value_or(platform.defaultInstallDir());
}

std::string programDataInstallDir(const std::optional<std::string>& programData) {
  std::string base = programData && !programData->empty() ? *programData : "C:\\ProgramData";
  for (char& c : base)
    if (c == '/') c = '\\';
  while (!base.empty() && base.back() == '\\') base.pop_back();
  return base + "\\Velkaro\\Agent";
}

}  // namespace vk
