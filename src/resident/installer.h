#pragma once
// The resident install: the agent copied into the install folder, its machine
// identity, a logon task that starts it with "--unattended", and that copy
// started at once. The uninstall takes all of it away again.
#include "core/result.h"

namespace vk {

class Platform;

Status installService(Platform& platform);
Status uninstallService(Platform& platform);

// The console commands: their messages, and the process exit status (0 done,
// 1 failed, 2 refused before anything changed).
int runInstall(Platform& platform);
int runUninstall(Platform& platform);

}  // namespace vk
