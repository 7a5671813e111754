#include "resident/install_dir.h"

#include "core/path_text.h"
#include "platform/platform.h"
#include "resident/machine_identity.h"

namespace vk {

namespace {

// The running copy's own folder when its identity lies beside it, as in the
// folder it was installed to.
std::optional<std::string> ownFolderWithIdentity(Platform& platform) {
  const Result<std::string> exe = platform.executablePath();
  if (!exe) return std::nullopt;
  const std::string own = utf8FromPath(pathFromUtf8(exe.value()).parent_path());
  const Result<Platform::FileStatus> identity = platform.entryStatus(utf8FromPath(pathFromUtf8(own) / machineFileName));
  if (own.empty() || !identity || identity->isFolder || identity->isLink) return std::nullopt;
  return own;
}

std::optional<std::string> vkDir(Platform& platform) {
  std::optional<std::string> dir = platform.getEnv(installDirVariable);
  if (dir && dir->empty()) return std::nullopt;
  return dir;
}

}  // namespace

std::string installDir(Platform& platform) { return vkDir(platform).value_or(platform.defaultInstallDir()); }

std::string residentDir(Platform& platform) {
  if (std::optional<std::string> dir = vkDir(platform)) return *dir;
  return ownFolderWithIdentity(platform).value_or(platform.defaultInstallDir());
}

std::string installedExe(Platform& platform) {
  return utf8FromPath((pathFromUtf8(installDir(platform)) / pathFromUtf8(platform.installedExeName())).lexically_normal());
}

std::string uninstallDir(Platform& platform) {
  if (std::optional<std::string> dir = vkDir(platform)) return *dir;
  if (std::optional<std::string> registered = platform.registeredInstallDir()) return *registered;
  return ownFolderWithIdentity(platform).value_or(platform.defaultInstallDir());
}

}  // namespace vk
