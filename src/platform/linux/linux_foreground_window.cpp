// Which program is in front of the customer, for a screenshot's label.
#include <unistd.h>

#include <fstream>

#include "platform/linux/linux_platform.h"

namespace vk {

Platform::ForegroundWindow LinuxPlatform::foregroundWindow(std::chrono::milliseconds timeout) {
  ForegroundWindow front;
  const std::optional<std::string> display = getEnv("DISPLAY");
  if (!display || display->empty()) return front;
  const Result<X11ScreenReader::ActiveWindow> active =
      x11Screen_.activeWindow(*display, {}, std::chrono::steady_clock::now() + timeout);
  if (!active) return front;
  front.title = active.value().title;
  if (active.value().pid == 0) return front;
  const std::string proc = "/proc/" + std::to_string(active.value().pid);
  // Another account's program hides its executable; its name still shows.
  std::string exe(4096, '\0');
  if (const ssize_t n = readlink((proc + "/exe").c_str(), exe.data(), exe.size()); n > 0) {
    exe.resize(static_cast<std::size_t>(n));
    front.program = exe;
  } else {
    std::getline(std::ifstream(proc + "/comm"), front.program);
  }
  return front;
}

}  // namespace vk
