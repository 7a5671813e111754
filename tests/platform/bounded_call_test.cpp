// A blocking call on a thread of its own: the caller gets its result, or
// stops waiting at the deadline or the stop while the call finishes alone
// and keeps what nobody took.
#include "platform/windows/bounded_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace vk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(BoundedCall, ResultDeadlineAndStop) {
  const struct {
    const char* name;
    std::chrono::milliseconds workTakes;
    std::chrono::milliseconds deadlineIn;  // 0: none
    bool stopAfter100ms;
    bool answered;
  } cases[] = {
      {"quick work", 0ms, 2000ms, false, true},
      {"work past the deadline", 1500ms, 100ms, false, false},
      {"session ends meanwhile", 1500ms, 0ms, true, false},
      {"no deadline, work ends", 50ms, 0ms, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kept = std::make_shared<std::promise<bool>>();  // whether the work kept its value
    std::atomic<bool> gaveUp{false};
    std::stop_source session;
    std::thread stopper;
    if (c.stopAfter100ms) stopper = std::thread([&] {
        std::this_thread::sleep_for(100ms);
        session.request_stop();
      });
    const auto start = Clock::now();
    const auto deadline = c.deadlineIn == 0ms ? Clock::time_point::max() : start + c.deadlineIn;
    const std::optional<int> got = boundedCall<int>(
        [kept, takes = c.workTakes](Delivery<int>& delivery) {
          std::this_thread::sleep_for(takes);
          int value = 42;
          kept->set_value(!delivery.give(value));
        },
        session.get_token(), deadline, [&] { gaveUp = true; });
    const auto waited = Clock::now() - start;
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(got.has_value(), c.answered);
    if (got) {
      EXPECT_EQ(*got, 42);
    }
    EXPECT_EQ(gaveUp.load(), !c.answered);
    // Given up within a short while of the deadline or stop, not at the work's end.
    if (!c.answered) {
      EXPECT_LT(waited, 1000ms);
    }
    // What nobody waited for stays with the work, to be released there.
    auto keptFuture = kept->get_future();
    ASSERT_EQ(keptFuture.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(keptFuture.get(), !c.answered);
  }
}

}  // namespace
}  // namespace vk
