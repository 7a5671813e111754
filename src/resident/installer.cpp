#include "resident/installer.h"

#include <cstdio>

namespace vk {

// Placeholders until resident mode lands.
int runInstall(Platform&) {
  std::fputs("Cài thất bại: chưa hỗ trợ trên hệ điều hành này\n", stderr);
  return 1;
}

int runUninstall(Platform&) {
  std::fputs("Gỡ cài đặt thất bại: chưa hỗ trợ trên hệ điều hành này\n", stderr);
  return 1;
}

}  // namespace vk
