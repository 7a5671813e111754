// The toolchain's semaphores, which std::stop_callback waits on whenever a
// stop arrives while its callback runs: the atomic-wait emulation of GCC 12
// on Windows loses wake-ups and hangs here (the suite's time-out catches it).
#include <gtest/gtest.h>

#include <semaphore>
#include <thread>

namespace vk {
namespace {

TEST(WindowsToolchain, SemaphoresHandOverWithoutLosingAWakeUp) {
  constexpr int rounds = 20000;
  std::binary_semaphore ping{0}, pong{0};
  std::thread other([&] {
    for (int i = 0; i < rounds; ++i) {
      ping.acquire();
      pong.release();
    }
  });
  for (int i = 0; i < rounds; ++i) {
    ping.release();
    pong.acquire();
  }
  other.join();
}

}  // namespace
}  // namespace vk
