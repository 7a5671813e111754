// The machine inventory for system_info.
#include <windows.h>

#include "platform/windows/windows_platform.h"

namespace vk {

Result<Inventory> WindowsPlatform::readInventory(std::stop_token, std::chrono::steady_clock::time_point) {
  // Only what the system hands out without a query of its management
  // interface; the rest stays empty.
  Inventory inventory;
  inventory.os = "Windows";
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  inventory.osArch = info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64   ? "64-bit"
                     : info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? "ARM 64-bit"
                                                                                   : "32-bit";
  inventory.threads = static_cast<std::int64_t>(info.dwNumberOfProcessors);
  MEMORYSTATUSEX memory{};
  memory.dwLength = sizeof memory;
  if (GlobalMemoryStatusEx(&memory)) {
    inventory.ramTotalBytes = memory.ullTotalPhys;
    inventory.ramFreeBytes = memory.ullAvailPhys;
  }
  return inventory;
}

}  // namespace vk
