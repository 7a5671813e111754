#pragma once
// A process's figures from /proc/PID/status, as the memory tests read them.
#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace vk::test {

// The figure of one field ("VmHWM", "VmRSS"): kB, or a count; -1 when the
// process or the field is gone.
inline long statusKiB(pid_t pid, std::string_view field) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(file, line)) {
    if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') continue;
    std::istringstream value(line.substr(field.size() + 1));
    long kib = 0;
    value >> kib;
    return kib;
  }
  return -1;
}

}  // namespace vk::test
