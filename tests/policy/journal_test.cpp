#include "policy/journal.h"

#include <gtest/gtest.h>

#include "core/app.h"
#include "core/text.h"
#include "support/fake_platform.h"

namespace vk {
namespace {

std::string activityText(const Activity& a) {
  std::string out;
  appendActivityJson(out, a);
  return out;
}

class JournalTest : public ::testing::Test {
 protected:
  test::FakePlatform platform;
  CapturedConsole console;
  std::unique_ptr<App> app = newApp("x", platform, console);
};

TEST_F(JournalTest, KeepsTheNewest300InOrder) {
  std::shared_ptr<Activity> first;
  for (int i = 0; i < 301; ++i) {
    auto e = addActivity(*app, "run_command", std::to_string(i), activityStatus::running, "");
    if (i == 0) first = e;
  }
  {
    std::lock_guard lock(app->mu);
    ASSERT_EQ(app->activity.size(), 300u);
    EXPECT_EQ(app->activity.front()->Detail, "1");
    EXPECT_EQ(app->activity.back()->Detail, "300");
  }
  // An entry pushed out can still be updated; it does not come back.
  setActivity(*app, first, activityStatus::ok);
  std::lock_guard lock(app->mu);
  EXPECT_EQ(first->Status, "ok");
  EXPECT_EQ(app->activity.size(), 300u);
  EXPECT_EQ(app->activity.front()->Detail, "1");
}

TEST_F(JournalTest, DetailCutAt2000CodePointsAndToolNameAt200) {
  const std::string exact = std::string(1999, 'x') + "ữ";
  EXPECT_EQ(addActivity(*app, "t", exact, "ok", "")->Detail, exact);
  EXPECT_EQ(addActivity(*app, "t", exact + "y", "ok", "")->Detail, exact + "…");
  // A relay's tool name of megabytes would stay in 300 entries.
  const std::string tool = std::string(199, 't') + "ữ";
  EXPECT_EQ(addActivity(*app, tool, "", "error", "")->Tool, tool);
  EXPECT_EQ(addActivity(*app, tool + std::string(8 << 20, 'y'), "", "error", "")->Tool, tool + "…");
}

TEST_F(JournalTest, ABurstOfAlikeRefusalsIsOneEntryWithACount) {
  auto running = addActivity(*app, "run_command", "sleep 600", activityStatus::running, "");
  int described = 0;
  const auto refuse = [&](const std::string& kind, int n) {
    for (int i = 0; i < n; ++i)
      addBurstActivity(
          *app, kind, "read_file",
          [&] {
            ++described;
            return "C:\\f" + std::to_string(described);
          },
          activityStatus::error, "agent đang bận");
  };
  const auto entries = [&] {
    std::lock_guard lock(app->mu);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& a : app->activity) out.emplace_back(a->Detail, a->Status);
    return out;
  };
  using Entries = std::vector<std::pair<std::string, std::string>>;

  refuse("busy", 1);
  EXPECT_EQ(entries(), (Entries{{"sleep 600", "running"}, {"C:\\f1", "error"}})) << "one refusal as before";
  refuse("busy", 999);
  EXPECT_EQ(entries(), (Entries{{"sleep 600", "running"},
                                {"C:\\f1\n(1000 lời gọi liền nhau: agent đang bận)", "error"}}))
      << "the running call stays in the journal";
  EXPECT_EQ(described, 1) << "a counted refusal is not described";

  // Another kind, or any other entry between, starts a burst of its own.
  refuse("unreadable", 2);
  addActivity(*app, "list_dir", "C:\\", activityStatus::ok, "");
  refuse("busy", 1);
  const Entries all = entries();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[2], (std::pair<std::string, std::string>{"C:\\f2\n(2 lời gọi liền nhau: agent đang bận)", "error"}));
  EXPECT_EQ(all[4], (std::pair<std::string, std::string>{"C:\\f3", "error"}));

  // The first refusal's description is cut to leave room for the count.
  addBurstActivity(*app, "long", "t", [] { return std::string(5000, 'd'); }, activityStatus::error, "x");
  addBurstActivity(*app, "long", "t", [] { return std::string(); }, activityStatus::error, "x");
  std::lock_guard lock(app->mu);
  EXPECT_LE(countCodePoints(app->activity.back()->Detail), journalDetailLimit + 1);
  EXPECT_TRUE(app->activity.back()->Detail.ends_with("…\n(2 lời gọi liền nhau: x)"));
  EXPECT_EQ(running->Status, "running");
}

TEST_F(JournalTest, JsonForm) {
  const auto before = unixMillisNow();
  auto plain = addActivity(*app, "connect", "Bạn đã cho phép Velkaro toàn quyền hỗ trợ trong phiên này",
                           activityStatus::ok, "");
  auto risky = addActivity(*app, "run_command", "<b>", activityStatus::running, "Xóa file");
  setActivity(*app, risky, activityStatus::error);
  std::lock_guard lock(app->mu);
  EXPECT_GE(plain->Time, before);
  EXPECT_LE(plain->Time, unixMillisNow());
  EXPECT_EQ(activityText(*plain),
            "{\"time\":" + std::to_string(plain->Time) +
                ",\"tool\":\"connect\",\"detail\":\"Bạn đã cho phép Velkaro toàn quyền hỗ trợ trong phiên "
                "này\",\"status\":\"ok\"}");
  EXPECT_EQ(activityText(*risky),
            "{\"time\":" + std::to_string(risky->Time) +
                ",\"tool\":\"run_command\",\"detail\":\"\\u003cb\\u003e\",\"status\":\"error\","
                "\"danger\":\"Xóa file\"}");
}

TEST(CommandOutcome, WhatACommandThatRanEndedWith) {
  struct Case {
    std::int64_t exitCode;
    bool timedOut;
    bool sessionEnded;
    std::string outcome;
  };
  const Case cases[] = {
      {0, false, false, ""},
      {0, false, true, ""},  // it finished by itself before the end
      {3, false, false, activityOutcome::exitCode},
      {-1, false, false, activityOutcome::exitCode},
      {137, true, false, activityOutcome::timedOut},
      {-1, true, false, activityOutcome::timedOut},
      {137, false, true, activityOutcome::stopped},
      {137, true, true, activityOutcome::timedOut},
  };
  for (const Case& c : cases)
    EXPECT_EQ(commandOutcome(c.exitCode, c.timedOut, c.sessionEnded), c.outcome)
        << c.exitCode << " " << c.timedOut << " " << c.sessionEnded;
}

TEST_F(JournalTest, AnOutcomeGoesOnTheWireAndAnExitCodeOnlyWithIt) {
  auto failed = addActivity(*app, "run_command", "exit 3", activityStatus::running, "");
  auto late = addActivity(*app, "run_command", "sleep 600", activityStatus::running, "");
  setActivity(*app, failed, activityStatus::ok, activityOutcome::exitCode, 3);
  setActivity(*app, late, activityStatus::ok, activityOutcome::timedOut, 137);
  addBurstActivity(*app, activityOutcome::busy, "read_file", [] { return std::string("C:\\f"); },
                   activityStatus::error, "agent đang bận");
  std::lock_guard lock(app->mu);
  EXPECT_EQ(activityText(*failed), "{\"time\":" + std::to_string(failed->Time) +
                                       ",\"tool\":\"run_command\",\"detail\":\"exit 3\",\"status\":\"ok\","
                                       "\"outcome\":\"exit_code\",\"exitCode\":3}");
  EXPECT_TRUE(activityText(*late).ends_with(",\"status\":\"ok\",\"outcome\":\"timed_out\"}"));
  EXPECT_TRUE(activityText(*app->activity.back()).ends_with(",\"status\":\"error\",\"outcome\":\"busy\"}"));
}

TEST_F(JournalTest, WritersAndReadersAtOnce) {
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto e = addActivity(*app, "read_file", "x", activityStatus::running, "");
        setActivity(*app, e, activityStatus::ok);
      }
    });
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      std::lock_guard lock(app->mu);
      for (const auto& e : app->activity) (void)activityText(*e);
    }
  });
  for (auto& t : writers) t.join();
  reader.join();
  std::lock_guard lock(app->mu);
  EXPECT_EQ(app->activity.size(), 300u);
}

}  // namespace
}  // namespace vk
