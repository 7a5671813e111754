// The whole desktop as one picture.
#include "platform/windows/windows_platform.h"

namespace vk {

Result<ScreenImage> WindowsPlatform::captureScreen(std::stop_token, std::chrono::milliseconds) {
  return fail("screen capture: not available on this Windows build yet");
}

}  // namespace vk
