#include "core/task_group.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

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

}  // namespace
}  // namespace vk
