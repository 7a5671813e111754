#pragma once
// A loopback port that a test's build fixed in an agent it runs (the enrolled
// agents dial their relay there), held across every test suite of the
// machine: a ctest resource lock orders the tests of one run only, and two
// runs whose agents dial the same port (two builds driving one Windows build,
// or two build folders whose numbers meet) would take each other's agents.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "support/process_watch.h"

namespace vk::test {

class PortLock {
 public:
  // Waits while another suite holds the port; its test's own limit bounds it.
  explicit PortLock(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::minutes(4)) {
    const std::string path = "/tmp/vk-test-port-" + std::to_string(port) + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path);
    // Another account's suite takes its turn on the same file.
    ::fchmod(fd_, 0666);
    if (!waitUntil([&] { return ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }, limit)) {
      ::close(fd_);
      throw std::runtime_error("port " + std::to_string(port) + " stayed with another test suite");
    }
  }
  ~PortLock() { ::close(fd_); }
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace vk::test
