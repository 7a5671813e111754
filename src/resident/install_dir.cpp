#include "resident/install_dir.h"

#include <filesystem>

#include "platform/platform.h"

namespace vk {

std::string installDir(Platform& platform) {
  if (std::optional<std::string> dir = platform.getEnv(installDirVariable); dir && !dir->empty())
    return *dir;
  return platform.defaultInstallDir();
}

std::string installedExe(Platform& platform) {
  return (std::filesystem::path(installDir(platform)) / platform.installedExeName())
      .lexically_normal()
      .string();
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
