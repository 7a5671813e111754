// The agent's executable as the customer meets it: options, refusals, banner,
// console answers and the end of the session by a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/child_process.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::runProgram;

const std::string agent = VK_AGENT_EXE;
const std::string goodbye = "\n  Đã ngắt kết nối. Cảm ơn bạn đã dùng dịch vụ Velkaro.\n";

std::string expectedBanner(const std::string& url) {
  std::string rule;
  for (int i = 0; i < 54; ++i) rule += "\u2500";
  return "\n"
         "  VELKARO — Hỗ trợ sửa máy từ xa   (phiên bản 0.1.0)\n"
         "  " + rule + "\n"
         "  Trang điều khiển: " + url + "\n" +
         (geteuid() == 0 ? "  Quyền quản trị:   có\n"
                         : "  Quyền quản trị:   không (một số thao tác sửa hệ thống sẽ bị hạn chế)\n") +
         "  Đóng cửa sổ này hoặc nhấn Ctrl+C để ngắt kết nối bất cứ lúc nào.\n"
         "  Khi được hỏi xác nhận, bấm trên trang điều khiển hoặc gõ y / n rồi Enter tại đây.\n"
         "\n"
         "  Đang kết nối tới máy chủ Velkaro…\n";
}

std::string pageURL(const std::string& out) {
  const std::string label = "  Trang điều khiển: ";
  const std::size_t at = out.find(label);
  if (at == std::string::npos) return "";
  const std::size_t start = at + label.size();
  return out.substr(start, out.find('\n', start) - start);
}

TEST(Startup, HelpListsTheOptionsAndSucceeds) {
  const auto r = runProgram(agent, {"-h"});
  EXPECT_EQ(r.status, 0);
  for (const char* name : {"-elevated-child", "-install", "-no-browser", "-no-elevate", "-relay",
                           "-unattended", "-uninstall"})
    EXPECT_NE(r.out.find(name), std::string::npos) << name;
  EXPECT_NE(r.out.find("không tự mở trang điều khiển trên trình duyệt"), std::string::npos);
}

TEST(Startup, RefusalsWriteToStandardErrorAndEndWithStatusTwo) {
  const struct {
    std::vector<std::string> args;
    std::string firstLine;
    bool usage;
  } cases[] = {
      {{"-bogus"}, "Lỗi dòng lệnh: không có tùy chọn -bogus", true},
      {{"-relay"}, "Lỗi dòng lệnh: tùy chọn -relay cần một giá trị", true},
      {{"--no-browser=maybe"},
       "Lỗi dòng lệnh: giá trị \"maybe\" không hợp lệ cho tùy chọn -no-browser (chỉ nhận true hoặc false)",
       true},
      {{"--relay=ws://example.com/x"},
       "Lỗi cấu hình: relay \"ws://example.com/x\" không mã hóa; chỉ chấp nhận wss://", false},
      {{"-relay", "http://relay.example/agent/connect"},
       "Lỗi cấu hình: địa chỉ relay phải bắt đầu bằng wss:// (đang là "
       "\"http://relay.example/agent/connect\")",
       false},
      {{"-relay", "relay.example"}, "Lỗi cấu hình: địa chỉ relay không hợp lệ: \"relay.example\"", false},
  };
  for (const auto& c : cases) {
    const auto r = runProgram(agent, c.args);
    EXPECT_EQ(r.status, 2) << c.firstLine;
    EXPECT_EQ(r.out, "") << "nothing else is written first";
    if (c.usage) {
      EXPECT_EQ(r.err.substr(0, c.firstLine.size() + 1), c.firstLine + "\n");
      EXPECT_NE(r.err.find("-uninstall"), std::string::npos);
    } else {
      EXPECT_EQ(r.err, c.firstLine + "\n");
    }
  }
}

class RunningAgent : public ::testing::Test {
 protected:
  void start() {
    child = std::make_unique<ChildProcess>(agent, std::vector<std::string>{"--relay", "ws://[::1]:9/x",
                                                                           "--no-browser"});
    ASSERT_TRUE(child->waitForStdout("Velkaro…\n", 10s)) << child->out() << child->err();
  }
  std::unique_ptr<ChildProcess> child;
};

TEST_F(RunningAgent, BannerIsExact) {
  start();
  const std::string url = pageURL(child->out());
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  EXPECT_EQ(child->out().substr(0, expectedBanner(url).size()), expectedBanner(url));
}

TEST_F(RunningAgent, EachTerminateSignalEndsTheSessionWithTheGoodbyeAfterThePause) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    start();
    const auto sent = std::chrono::steady_clock::now();
    child->signal(sig);
    EXPECT_EQ(child->wait(10s), 0) << sig;
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_GE(took, 1400ms) << sig;
    EXPECT_LT(took, 5s) << sig;
    EXPECT_TRUE(child->out().ends_with(goodbye)) << child->out();
    EXPECT_EQ(child->err(), "");
  }
}

// A customer who asks twice does not wait for the goodbye: the second signal
// ends the process at once, as it would end a program that does not hold it.
TEST_F(RunningAgent, ASecondTerminateSignalEndsTheProcessAtOnce) {
  for (const auto& [first, second] : {std::pair{SIGINT, SIGINT}, {SIGHUP, SIGINT}, {SIGINT, SIGHUP}}) {
    start();
    child->signal(first);
    std::this_thread::sleep_for(300ms);
    const auto sent = std::chrono::steady_clock::now();
    child->signal(second);
    EXPECT_EQ(child->wait(10s), 128 + second) << first << " " << second;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 800ms) << first << " " << second;
    EXPECT_EQ(child->out().find(goodbye), std::string::npos);
  }
}

TEST_F(RunningAgent, ConsoleAnswerWithNoQuestionPendingSaysSo) {
  start();
  child->writeStdin("  Có \nok\n\nyy\nKHÔNG\n");
  // The relay loop's lines may come between the two answers.
  const std::string none = "  (không có câu hỏi nào đang chờ)\n";
  ASSERT_TRUE(child->waitForStdout(none, 5s, 2)) << child->out();
  // Input ending does not end the agent.
  child->closeStdin();
  std::this_thread::sleep_for(200ms);
  child->signal(SIGINT);
  EXPECT_EQ(child->wait(10s), 0);
  EXPECT_EQ(child->countInStdout(none), 2u) << "only the yes and no words answer";
}

}  // namespace
}  // namespace vk
