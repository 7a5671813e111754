#include "resident/installer.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/build_settings.h"
#include "core/path_text.h"
#include "core/text.h"
#include "platform/platform.h"
#include "resident/install_dir.h"
#include "resident/machine_identity.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

// How much of the logon task's failure output the customer is shown.
constexpr std::size_t logonTaskOutputLimit = 300;

std::string absolutePath(const std::string& path) {
  std::error_code ec;
  const fs::path full = fs::absolute(pathFromUtf8(path), ec);
  return ec ? path : utf8FromPath(full.lexically_normal());
}

bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(pathFromUtf8(a), pathFromUtf8(b), ec);
}

// The folder an explicit "VK_DIR" named, for the copies the logon task starts
// without this process's environment; empty for the default folder.
std::string installDirSetting(Platform& platform) {
  const std::optional<std::string> dir = platform.getEnv(installDirVariable);
  return dir && !dir->empty() ? absolutePath(*dir) : "";
}

}  // namespace

Status installService(Platform& platform) {
  Result<std::string> running = platform.executablePath();
  if (!running) return running.error();
  Result<std::unique_ptr<Platform::InstallFolder>> folder = platform.openInstallFolder(installDir(platform));
  if (!folder) return folder.error();

  const std::string exe = absolutePath(installedExe(platform));
  // A copy from an earlier install would enroll the same machine a second
  // time, and Windows keeps a running program's file from being replaced.
  platform.endRunningCopies(exe);
  if (!sameFile(*running, exe)) {
    if (Status copied = (*folder)->copyFile(*running, platform.installedExeName(), 0755); !copied)
      return fail("chép tệp vào " + exe + ": " + copied.error().message);
  }

  if (Result<MachineInfo> machine = loadOrCreateMachine(platform); !machine) return machine.error();

  if (Status task = platform.createLogonTask(exe, installDirSetting(platform)); !task)
    return fail("tạo tác vụ định kỳ: " +
                cutCodePoints(trimSpace(task.error().message), logonTaskOutputLimit));

  platform.startDetached(exe, {"--unattended"});
  return {};
}

Status uninstallService(Platform& platform) {
  const std::string dir = absolutePath(uninstallDir(platform));
  const std::string exeName = platform.installedExeName();
  // Only the agent's own files go, and only from a folder that holds the
  // agent: "VK_DIR" may name a folder full of other programs' files.
  Result<std::unique_ptr<Platform::InstallFolder>> folder = platform.openInstallFolderToRemove(dir);
  if (!folder) return folder.error();
  if (*folder && !(*folder)->holds(exeName))
    return fail(dir + " không phải thư mục cài của Velkaro Agent: trong đó không có " + exeName);

  platform.deleteLogonTask();
  platform.endRunningCopies(utf8FromPath(pathFromUtf8(dir) / pathFromUtf8(exeName)));
  if (!*folder) return {};
  for (const std::string& name : {exeName, std::string(machineFileName)}) {
    if (Status removed = (*folder)->removeFile(name); !removed)
      return fail("xóa thư mục cài: " + removed.error().message);
  }
  if (Status removed = (*folder)->removeIfEmpty(); !removed)
    return fail("xóa thư mục cài: " + removed.error().message);
  return {};
}

int runInstall(Platform& platform) {
  if (std::string_view(build::enrollSecret).empty()) {
    platform.writeError("Bản này không hỗ trợ cài thường trú (chưa nung mã đăng ký lúc build).\n");
    return 2;
  }
  if (!platform.isElevated()) {
    platform.writeError("Cần quyền quản trị để cài. Chạy lại với quyền Administrator / sudo.\n");
    return 2;
  }
  if (Status installed = installService(platform); !installed) {
    platform.writeError("Cài thất bại: " + installed.error().message + "\n");
    return 1;
  }
  platform.console().line("Đã cài Velkaro Agent chạy thường trú. Máy sẽ tự sẵn sàng cho hỗ trợ từ xa.");
  platform.console().line("Gỡ bất cứ lúc nào bằng: VelkaroAgent --uninstall");
  return 0;
}

int runUninstall(Platform& platform) {
  if (!platform.isElevated()) {
    platform.writeError("Cần quyền quản trị để gỡ. Chạy lại với quyền Administrator / sudo.\n");
    return 2;
  }
  if (Status removed = uninstallService(platform); !removed) {
    platform.writeError("Gỡ thất bại: " + removed.error().message + "\n");
    return 1;
  }
  platform.console().line("Đã gỡ Velkaro Agent khỏi máy. Không còn gì chạy nền.");
  return 0;
}

}  // namespace vk
