#include "core/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "support/fake_platform.h"

namespace vk {
namespace {

using namespace std::chrono_literals;

Timings fastLimits() {
  Timings t;
  t.limitTick = 20ms;
  t.waitingLimit = 150ms;
  t.pairedLimit = 300ms;
  return t;
}

class AppTest : public ::testing::Test {
 protected:
  test::FakePlatform platform;
  CapturedConsole console;
};

// A closed console window holds the process about five seconds: the end's
// waits for the calls and for the disk fit in the share given them together.
TEST(RecordCloseWaits, AnEndTheSystemHoldsFitsItsShare) {
  Timings t;
  const struct {
    Duration killGrace, drainLimit, recordCloseLimit, signalEndLimit;
    bool held;
    Duration calls, disk;
  } cases[] = {
      {3s, 3s, 5s, 4s, false, 6s, 5s},
      {3s, 3s, 5s, 4s, true, 2s, 2s},
      {500ms, 500ms, 5s, 4s, true, 1s, 3s},
      {3s, 3s, 1s, 4s, true, 2s, 1s},
  };
  for (const auto& c : cases) {
    t.killGrace = c.killGrace;
    t.drainLimit = c.drainLimit;
    t.recordCloseLimit = c.recordCloseLimit;
    t.signalEndLimit = c.signalEndLimit;
    const RecordCloseWaits w = recordCloseWaits(t, c.held);
    EXPECT_EQ(w.calls, c.calls);
    EXPECT_EQ(w.disk, c.disk);
    if (c.held) {
      EXPECT_LE(w.calls + w.disk, c.signalEndLimit);
    }
  }
}

TEST_F(AppTest, NewRecordIsConnectingWithDefaultOperator) {
  auto app = newApp("wss://relay/agent/connect", platform, console);
  std::lock_guard lock(app->mu);
  EXPECT_EQ(app->status, "connecting");
  EXPECT_EQ(app->operatorName, "Velkaro");
  EXPECT_FALSE(app->paired);
  EXPECT_TRUE(app->pairedAt.isZero());
  EXPECT_FALSE(app->startedAt.isZero());
}

TEST_F(AppTest, ConcurrentShutdownsStoreOneReasonSendOneByeAndCloseDoneOnce) {
  for (int round = 0; round < 20; ++round) {
    auto app = newApp("ws://127.0.0.1:1/x", platform, console);
    std::atomic<int> byes{0};
    {
      std::lock_guard lock(app->mu);
      // A slow goodbye, so the other callers arrive while the first runs.
      app->sendBye = [&] {
        ++byes;
        std::this_thread::sleep_for(5ms);
      };
    }
    const std::vector<std::string> reasons = {reason::customerDisconnected, reason::expired,
                                              reason::technicianEnded, reason::waitingLimit};
    std::vector<std::thread> callers;
    std::atomic<int> returnedBeforeDone{0};
    for (const auto& r : reasons)
      callers.emplace_back([&, r] {
        app->shutdown(r);
        if (!app->done().closed()) ++returnedBeforeDone;
      });
    for (auto& t : callers) t.join();

    EXPECT_EQ(byes.load(), 1);
    EXPECT_EQ(returnedBeforeDone.load(), 0) << "every call returns after the whole sequence";
    EXPECT_TRUE(app->ctx().stop_requested());
    std::lock_guard lock(app->mu);
    EXPECT_EQ(app->status, "ended");
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), app->endReason), reasons.end());
  }
}

// A relay that has stopped reading may hold the bye for seconds: the calls'
// commands and questions must not wait for it.
TEST_F(AppTest, TheSessionContextEndsBeforeTheByeIsSent) {
  auto app = newApp("x", platform, console);
  bool endedFirst = false;
  {
    std::lock_guard lock(app->mu);
    app->sendBye = [&] { endedFirst = app->ctx().stop_requested(); };
  }
  app->shutdown(reason::customerDisconnected);
  EXPECT_TRUE(endedFirst);
  std::lock_guard lock(app->mu);
  EXPECT_FALSE(app->sendBye) << "shutdown owns the bye it took";
}

TEST_F(AppTest, EndedIsFinal) {
  auto app = newApp("x", platform, console);
  app->setStatus(status::offline);
  app->shutdown(reason::customerDisconnected);
  app->setStatus(status::offline);
  app->setStatus(status::paired);
  app->shutdown(reason::expired);
  std::lock_guard lock(app->mu);
  EXPECT_EQ(app->status, "ended");
  EXPECT_EQ(app->endReason, reason::customerDisconnected);
  EXPECT_FALSE(app->paired);
}

// Runs the limit watcher and reports when and why the session ended.
struct LimitRun {
  std::string reason;
  std::chrono::milliseconds after;
};

LimitRun runLimits(App& app, const std::function<void()>& during = {}) {
  const auto start = std::chrono::steady_clock::now();
  std::thread watcher([&] { app.watchLimits(); });
  if (during) during();
  const bool ended = app.done().waitFor(5s);
  app.shutdown("test over");
  watcher.join();
  std::lock_guard lock(app.mu);
  return {ended ? app.endReason : "",
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

TEST_F(AppTest, WaitingLimitEndsAtFirstTickAfterIt) {
  auto app = newApp("x", platform, console, fastLimits());
  const LimitRun run = runLimits(*app);
  EXPECT_EQ(run.reason, reason::waitingLimit);
  EXPECT_GE(run.after, 150ms);
  EXPECT_LT(run.after, 1500ms);
}

TEST_F(AppTest, PairingBeforeTheWaitingLimitHoldsTheSessionUntilThePairedLimit) {
  // Room for a loaded machine to pair well before the waiting limit.
  Timings t = fastLimits();
  t.waitingLimit = 1s;
  t.pairedLimit = 1500ms;
  auto app = newApp("x", platform, console, t);
  std::chrono::milliseconds pairedAfter{};
  const auto start = std::chrono::steady_clock::now();
  const LimitRun run = runLimits(*app, [&] {
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(app->mu);
    app->paired = true;
    app->pairedAt = TimePoint::now();
    pairedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  });
  ASSERT_LT(pairedAfter, t.waitingLimit) << "the machine paired too late to tell";
  EXPECT_EQ(run.reason, reason::pairedLimit);
  EXPECT_GE(run.after, 100ms + t.pairedLimit) << "counted from the pairing, not from the start";
}

TEST_F(AppTest, PairingLostAfterTheWaitingLimitEndsAtTheNextTick) {
  // The paired limit lies past the wait for the end: reaching it fails.
  Timings t = fastLimits();
  t.pairedLimit = 1h;
  auto app = newApp("x", platform, console, t);
  {
    std::lock_guard lock(app->mu);
    app->paired = true;
    app->pairedAt = TimePoint::now();
  }
  const LimitRun run = runLimits(*app, [&] {
    std::this_thread::sleep_for(200ms);  // past the waiting limit, within the paired one
    std::lock_guard lock(app->mu);
    app->paired = false;
    app->pairedAt = {};
  });
  EXPECT_EQ(run.reason, reason::waitingLimit) << "the next tick, not the paired limit";
}

TEST_F(AppTest, WatcherStopsWithTheSession) {
  Timings t;  // real limits: only the session end can stop it
  auto app = newApp("x", platform, console, t);
  std::thread watcher([&] { app->watchLimits(); });
  app->shutdown(reason::customerDisconnected);
  watcher.join();
  SUCCEED();
}

TEST_F(AppTest, RandHexGivesLowerHexOfTwiceTheLength) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string h = randHex(platform, 8);
    ASSERT_EQ(h.size(), 16u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    seen.insert(h);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(randHex(platform, 0), "");
  EXPECT_EQ(randHex(platform, 16).size(), 32u);
}

}  // namespace
}  // namespace vk
