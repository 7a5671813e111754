#pragma once
#include <string>

namespace vk {

class Platform;

// The resident install and uninstall; each returns the process exit status.
int runInstall(Platform& platform);
int runUninstall(Platform& platform);

}  // namespace vk
