#include "core/task_group.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

namespace vk {
namespace {

using namespace std::chrono_literals;

// Tasks that each wait until all of them have started: one left queued
// behind another would keep the rest waiting until the limit.
struct StartLine {
  std::mutex m;
  std::condition_variable cv;
  int started = 0;

  bool arriveAndWaitForAll(int all) {
    std::unique_lock lock(m);
    ++started;
    cv.notify_all();
    return cv.wait_for(lock, 10s, [&] { return started == all; });
  }
};

TEST(TaskGroup, EveryTaskRunsAtOnceAndJoinAllWaitsForThem) {
  TaskGroup group;
  std::atomic<int> done{0};
  // Waves, so the later ones land on threads left waiting by the earlier.
  for (int wave = 0; wave < 3; ++wave) {
    const int count = 3 + 5 * wave;
    StartLine line;
    std::atomic<int> together{0};
    for (int i = 0; i < count; ++i)
      group.spawn([&] {
        if (line.arriveAndWaitForAll(count)) ++together;
        ++done;
      });
    group.joinAll();
    EXPECT_EQ(together.load(), count) << "wave " << wave;
  }
  EXPECT_EQ(done.load(), 3 + 8 + 13);

  // Still usable after joinAll.
  std::atomic<bool> ran{false};
  group.spawn([&] { ran = true; });
  group.joinAll();
  EXPECT_TRUE(ran);
}

TEST(TaskGroup, WhatATaskHoldsGoesWhenItEndsNotWhenItsThreadDoes) {
  TaskGroup group;
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  std::promise<void> finished;
  group.spawn([held = std::move(held), &finished] { finished.set_value(); });
  finished.get_future().wait();
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!watch.expired() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(watch.expired());
}

TEST(TaskGroup, ATaskMaySpawnAnother) {
  TaskGroup group;
  std::atomic<int> depth{0};
  std::function<void()> step = [&] {
    if (++depth < 20) group.spawn(step);
  };
  group.spawn(step);
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (depth < 20 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  group.joinAll();
  EXPECT_EQ(depth.load(), 20);
}

// Virtual memory this process has mapped, in bytes.
std::size_t mappedBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(TaskGroup, AThreadTheSystemWillNotGiveIsARefusalNotTheEndOfTheProcess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own bookkeeping needs the address space this takes away";
#endif
  // In a child of its own, whose address space is held to what it has now and
  // a little: room for small allocations, none for another thread's stack.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    int code = 0;
    try {
      const rlim_t room = mappedBytes() + 4 * 1024 * 1024;
      const rlimit limit{room, room};
      if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(10);
      TaskGroup group;
      std::atomic<bool> release{false};
      std::atomic<int> ran{0};
      int started = 0;
      bool refused = false;
      // Stacks that the library keeps from ended threads let a few start.
      while (!refused && started < 1000) {
        if (group.spawn([&] {
              while (!release) std::this_thread::sleep_for(1ms);
              ++ran;
            }))
          ++started;
        else
          refused = true;
      }
      release = true;
      group.joinAll();
      code = !refused ? 11 : ran != started ? 12 : 0;
    } catch (...) {
      code = 13;
    }
    std::_Exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit set, 11: every thread started, "
                                       "12: a started task did not run, 13: an exception";
}

}  // namespace
}  // namespace vk
