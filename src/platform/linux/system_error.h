#pragma once
// The text of a failed system call as the tools pass it on: the operation,
// the path it concerned and the system's reason.
#include <cstring>
#include <string>

namespace vk {

inline std::string systemError(const std::string& operation, const std::string& path, int err) {
  return operation + " " + path + ": " + std::strerror(err);
}

}  // namespace vk
