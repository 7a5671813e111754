#include "policy/journal.h"

#include <gtest/gtest.h>

#include "core/app.h"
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

TEST_F(JournalTest, DetailCutAt2000CodePoints) {
  const std::string exact = std::string(1999, 'x') + "ữ";
  EXPECT_EQ(addActivity(*app, "t", exact, "ok", "")->Detail, exact);
  EXPECT_EQ(addActivity(*app, "t", exact + "y", "ok", "")->Detail, exact + "…");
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
