#include "policy/prompts.h"

#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include "core/app.h"
#include "support/fake_platform.h"

namespace vk {
namespace {

using namespace std::chrono_literals;

class PromptsTest : public ::testing::Test {
 protected:
  test::FakePlatform platform;
  CapturedConsole console;
  std::unique_ptr<App> app = newApp("x", platform, console);

  std::future<AskOutcome> askAsync(std::string title, Duration timeout = 10s, std::string detail = "",
                                   std::string reason = "") {
    const std::size_t before = pendingCount();
    auto f = std::async(std::launch::async, [=, this] {
      return ask(*app, promptKind::command, title, detail, reason, timeout);
    });
    waitForPending(before + 1);
    // Listed first, then written to the console.
    for (int i = 0; i < 500 && console.text().find("NHẬN: " + title + "\n") == std::string::npos; ++i)
      std::this_thread::sleep_for(2ms);
    return f;
  }
  std::size_t pendingCount() {
    std::lock_guard lock(app->mu);
    return app->prompts.size();
  }
  void waitForPending(std::size_t n) {
    for (int i = 0; i < 500 && pendingCount() < n; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(pendingCount(), n);
  }
  std::string idOf(std::size_t index) {
    std::lock_guard lock(app->mu);
    return app->prompts.at(index)->ID;
  }
  void readLines(const std::string& text) {
    std::istringstream in(text);
    readConsole(*app, in);
  }
};

TEST_F(PromptsTest, ConsoleAnswersGoToTheOldestPrompt) {
  auto first = askAsync("first");
  auto second = askAsync("second");
  // Typed at once: the second answer must not land on the first question,
  // which stays listed until its asker wakes.
  readLines("y\nn\n");
  EXPECT_EQ(first.get().allowed, true);
  const AskOutcome o = second.get();
  EXPECT_FALSE(o.allowed);
  EXPECT_TRUE(o.answered);
  EXPECT_EQ(pendingCount(), 0u);
}

TEST_F(PromptsTest, ConsoleWords) {
  const struct {
    std::string line;
    int answer;  // 1 yes, 0 no, -1 ignored
  } cases[] = {
      {"y", 1}, {"c", 1}, {"co", 1}, {" Có \r", 1}, {"YES", 1}, {"có", 1},
      {"n", 0}, {"k", 0}, {"no", 0}, {"khong", 0},  {"KHÔNG", 0},
      {"ok", -1}, {"1", -1}, {"yy", -1}, {"", -1}, {"y n", -1},
  };
  for (const auto& c : cases) {
    auto pending = askAsync("q", 10s);
    const std::string before = console.text();
    readLines(c.line + "\n");
    if (c.answer < 0) {
      EXPECT_EQ(console.text(), before) << "ignored silently: " << c.line;
      answerOldest(*app, false);
      pending.get();
    } else {
      const AskOutcome o = pending.get();
      EXPECT_TRUE(o.answered) << c.line;
      EXPECT_EQ(o.allowed, c.answer == 1) << c.line;
    }
  }
}

TEST_F(PromptsTest, ConsoleAnswerWithoutPromptSaysSo) {
  readLines("y\nsomething\nn");
  EXPECT_EQ(console.text(), "  (không có câu hỏi nào đang chờ)\n  (không có câu hỏi nào đang chờ)\n");
}

// A spent or expired link leaves the customer a way back to the page; the
// word answers no question.
TEST_F(PromptsTest, ConsoleWordForAFreshPageLink) {
  int issued = 0;
  app->pageLink = [&](Duration lifetime) {
    EXPECT_EQ(lifetime, app->timings.consoleLinkLifetime);
    return "http://127.0.0.1:4711/p/open/" + std::to_string(++issued);
  };
  auto pending = askAsync("q", 10s);
  readLines(" Trang \ntrang\n");
  EXPECT_EQ(console.text().substr(console.text().find("  Trang")),
            "  Trang điều khiển: http://127.0.0.1:4711/p/open/1\n"
            "  Trang điều khiển: http://127.0.0.1:4711/p/open/2\n");
  EXPECT_EQ(pendingCount(), 1u);
  answerOldest(*app, false);
  pending.get();
}

TEST_F(PromptsTest, OverlongLineEndsTheReader) {
  auto pending = askAsync("q");
  std::string text(64 * 1024 + 1, 'x');
  readLines(text + "\ny\n");
  EXPECT_EQ(pendingCount(), 1u) << "the y after the long line is never read";
  // Exactly 64 KiB is still a line.
  readLines(std::string(64 * 1024, ' ') + "\ny\n");
  EXPECT_TRUE(pending.get().allowed);
}

TEST_F(PromptsTest, ConsoleTextOfAQuestion) {
  auto pending = askAsync("Kỹ thuật viên muốn: chạy một lệnh", 10s, "dir\nrm -rf x\nexit", "Xóa file");
  answerOldest(*app, true);
  pending.get();
  EXPECT_EQ(console.text(),
            "\n"
            "  ▶ CẦN BẠN XÁC NHẬN: Kỹ thuật viên muốn: chạy một lệnh\n"
            "    Lý do hỏi: Xóa file\n"
            "    dir\n    rm -rf x\n    exit\n"
            "    Gõ y (cho phép) hoặc n (từ chối) rồi Enter — hoặc bấm trên trang điều khiển.\n");
}

TEST_F(PromptsTest, TitleAndDetailAreKeptCutAt600CodePointsAsTheConsoleShowsThem) {
  // The page polls the prompts every second: a detail or a title of
  // megabytes (a command, a tool name) would go along each time.
  const std::string exact = std::string(599, 'a') + "ệ";
  const struct {
    std::string text, kept;
  } cases[] = {
      {exact, exact},
      {exact + "b", exact + "…"},
      {exact + std::string(8 << 20, 'c'), exact + "…"},
  };
  for (const auto& c : cases) {
    const std::size_t before = console.text().size();
    auto pending = std::async(std::launch::async, [&] {
      return ask(*app, promptKind::command, c.text, c.text, "", 10s);
    });
    waitForPending(1);
    {
      std::lock_guard lock(app->mu);
      const Prompt& p = *app->prompts.front();
      EXPECT_EQ(p.Title, c.kept);
      EXPECT_EQ(p.Detail, c.kept);
      const Json j = promptJson(p);
      EXPECT_EQ(j["title"], c.kept);
      EXPECT_EQ(j["detail"], c.kept);
      EXPECT_FALSE(j.contains("reason"));
    }
    answerOldest(*app, false);
    pending.get();
    const std::string text = console.text().substr(before);
    EXPECT_NE(text.find("NHẬN: " + c.kept + "\n"), std::string::npos);
    EXPECT_NE(text.find("    " + c.kept + "\n"), std::string::npos);
    EXPECT_LT(text.size(), 8000u);
  }
}

TEST_F(PromptsTest, ControlsFromTheRelayAreShownNotObeyedInTheConsole) {
  // The name would wipe the question's line, the command would hide behind a
  // harmless one, and the last line would climb up over the reason.
  auto pending = askAsync("\r\x1b[2KVelkaro\u202e muốn", 10s,
                          "Remove-Item -Recurse C:\\Users\r\x1b[2KGet-Date\n\tdir\x9b\n\x1b[2A\x1b[Jx\x7f",
                          "Xóa\u2066 file\x08");
  answerOldest(*app, false);
  pending.get();
  EXPECT_EQ(console.text(),
            "\n"
            "  ▶ CẦN BẠN XÁC NHẬN: \\x0d\\x1b[2KVelkaro\\u202e muốn\n"
            "    Lý do hỏi: Xóa\\u2066 file\\x08\n"
            "    Remove-Item -Recurse C:\\Users\\x0d\\x1b[2KGet-Date\n"
            "    \tdir\\x9b\n"
            "    \\x1b[2A\\x1b[Jx\\x7f\n"
            "    Gõ y (cho phép) hoặc n (từ chối) rồi Enter — hoặc bấm trên trang điều khiển.\n");

  // The cut counts the characters as sent; their visible form may be longer.
  auto cut = askAsync("t", 10s, std::string(599, 'a') + "\x1b\x1b");
  answerOldest(*app, false);
  cut.get();
  EXPECT_NE(console.text().find("    " + std::string(599, 'a') + "\\x1b…\n"), std::string::npos);
}

TEST_F(PromptsTest, OnlyTheFirstAnswerCounts) {
  auto pending = askAsync("q");
  const std::string id = idOf(0);
  // Both land while the prompt is still pending; the queue keeps the first.
  {
    std::lock_guard lock(app->mu);
    EXPECT_TRUE(app->prompts.front()->offer(false));
    EXPECT_FALSE(app->prompts.front()->offer(true));
  }
  EXPECT_TRUE(answer(*app, id, true)) << "still pending: the call reports it found the prompt";
  const AskOutcome o = pending.get();
  EXPECT_FALSE(o.allowed);
  EXPECT_TRUE(o.answered);
  EXPECT_FALSE(answer(*app, id, true)) << "gone after ask returned";
  EXPECT_FALSE(answer(*app, "", true));
  EXPECT_FALSE(answerOldest(*app, true));
}

TEST_F(PromptsTest, AnswerByIdPicksThatPrompt) {
  auto a = askAsync("a");
  auto b = askAsync("b");
  ASSERT_TRUE(answer(*app, idOf(1), true));
  EXPECT_TRUE(b.get().allowed);
  ASSERT_TRUE(answer(*app, idOf(0), false));
  EXPECT_FALSE(a.get().allowed);
}

// The console's question asks for y or n; an answer on the page must show
// there too, once, and only for the answer that counted.
TEST_F(PromptsTest, AnAnswerOnThePageIsToldOnTheConsole) {
  auto a = askAsync("Minh muốn kết nối để sửa máy của bạn");
  auto b = askAsync("Chạy lệnh\x1b[2J");
  const std::string idA = idOf(0), idB = idOf(1);
  ASSERT_TRUE(answer(*app, idB, false));
  EXPECT_FALSE(b.get().allowed);
  EXPECT_TRUE(console.text().ends_with(
      "    (đã trả lời trên trang điều khiển — từ chối: Chạy lệnh\\x1b[2J)\n"));
  ASSERT_TRUE(answer(*app, idA, true));
  EXPECT_TRUE(a.get().allowed);
  EXPECT_TRUE(console.text().ends_with(
      "    (đã trả lời trên trang điều khiển — cho phép: Minh muốn kết nối để sửa máy của bạn)\n"));

  // Answered on the console first: the page's late click writes nothing.
  auto c = askAsync("c");
  const std::string idC = idOf(0);
  {
    std::lock_guard lock(app->mu);
    ASSERT_TRUE(app->prompts.front()->offer(true));
  }
  const std::string before = console.text();
  EXPECT_TRUE(answer(*app, idC, false));
  EXPECT_TRUE(c.get().allowed);
  EXPECT_EQ(console.text(), before);
  EXPECT_EQ(console.text().find("trang điều khiển — cho phép: c)"), std::string::npos);
}

TEST_F(PromptsTest, TimeOutWritesTheLineAndRefuses) {
  const auto deadlineFloor = unixMillisNow() + 150;
  auto pending = askAsync("q", 150ms);
  {
    std::lock_guard lock(app->mu);
    const auto& p = *app->prompts.front();
    EXPECT_GE(p.Deadline, deadlineFloor);
    EXPECT_LE(p.Deadline, deadlineFloor + 100);
    EXPECT_EQ(p.ID.size(), 16u);
  }
  const AskOutcome o = pending.get();
  EXPECT_FALSE(o.allowed);
  EXPECT_FALSE(o.answered);
  EXPECT_TRUE(console.text().ends_with("    (hết thời gian chờ — coi như từ chối)\n"));
  EXPECT_EQ(pendingCount(), 0u);
}

TEST_F(PromptsTest, SessionEndReleasesEveryWaitingPromptSilently) {
  auto a = askAsync("a");
  auto b = askAsync("b");
  const std::string before = console.text();
  app->shutdown(reason::customerDisconnected);
  for (auto* f : {&a, &b}) {
    ASSERT_EQ(f->wait_for(2s), std::future_status::ready);
    const AskOutcome o = f->get();
    EXPECT_FALSE(o.allowed);
    EXPECT_FALSE(o.answered);
  }
  EXPECT_EQ(console.text(), before);
  EXPECT_EQ(pendingCount(), 0u);
}

TEST_F(PromptsTest, ManyAnswerersAndAskersAtOnce) {
  std::vector<std::future<AskOutcome>> asks;
  for (int i = 0; i < 16; ++i)
    asks.push_back(std::async(std::launch::async, [&] {
      return ask(*app, promptKind::pair, "q", "", "", 5s);
    }));
  std::atomic<bool> stop{false};
  std::thread console([&] {
    while (!stop) answerOldest(*app, true);
  });
  std::thread page([&] {
    while (!stop) {
      std::string id;
      {
        std::lock_guard lock(app->mu);
        if (!app->prompts.empty()) id = app->prompts.back()->ID;
      }
      if (!id.empty()) answer(*app, id, false);
    }
  });
  for (auto& f : asks) EXPECT_TRUE(f.get().answered);
  stop = true;
  console.join();
  page.join();
  EXPECT_EQ(pendingCount(), 0u);
}

}  // namespace
}  // namespace vk
