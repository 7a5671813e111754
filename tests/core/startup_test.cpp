// The agent's executable as the customer meets it: options, refusals, banner,
// console answers and the end of the session by a signal or the page.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/child_process.h"
#include "support/process_watch.h"
#include "ui/raw_http.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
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

// The page's own address, without the part of a link that opens it once.
std::string pagePrefixURL(const std::string& link) { return link.substr(0, link.rfind("open/")); }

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
    // Before what was left of the goodbye's pause could have passed.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1200ms) << first << " " << second;
    EXPECT_EQ(child->out().find(goodbye), std::string::npos);
  }
}

TEST_F(RunningAgent, ConsoleAnswerWithNoQuestionPendingSaysSo) {
  start();
  child->writeStdin("  Có \nok\n\nyy\nKHÔNG\n");
  // The relay loop's lines may come between the two answers.
  const std::string none = "  (không có câu hỏi nào đang chờ)\n";
  ASSERT_TRUE(child->waitForStdout(none, 30s, 2)) << child->out();
  // Input ending does not end the agent.
  child->closeStdin();
  std::this_thread::sleep_for(200ms);
  child->signal(SIGINT);
  EXPECT_EQ(child->wait(10s), 0);
  EXPECT_EQ(child->countInStdout(none), 2u) << "only the yes and no words answer";
}

// The browser is sent on through a page in a private folder in the home,
// where a browser packaged as a snap can read it, or under the temporary
// folder when the home takes none; every end of the session takes the
// folder with it.
class AgentWithBrowser : public ::testing::Test {
 public:
  AgentWithBrowser() {
    char pattern[] = "/tmp/vk-startup-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "home");
    // Stands in for the desktop's browser opener: keeps the page it was given.
    const fs::path opener = root_ / "bin/xdg-open";
    std::ofstream(opener) << "#!/bin/sh\ncat \"${1#file://}\" > \"$0.part\" && mv \"$0.part\" \"$0.page\"\n";
    fs::permissions(opener, fs::perms(0755));
  }
  ~AgentWithBrowser() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // home: "home", or a folder that is not there.
  void start(const std::string& home = "home") {
    fs::remove(root_ / "bin/xdg-open.page");
    pageIn_ = home == "home" ? root_ / "home" : root_ / "tmp";
    child = std::make_unique<ChildProcess>(
        agent, std::vector<std::string>{"--relay", "ws://[::1]:9/x"},
        std::vector<std::string>{"TMPDIR=" + (root_ / "tmp").string(), "HOME=" + (root_ / home).string(),
                                 "PATH=" + (root_ / "bin").string() + ":" + std::getenv("PATH")});
    ASSERT_TRUE(child->waitForStdout("Velkaro…\n", 10s)) << child->out() << child->err();
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(root_ / "bin/xdg-open.page"); }));
    std::ifstream page(root_ / "bin/xdg-open.page");
    const std::string text{std::istreambuf_iterator<char>(page), std::istreambuf_iterator<char>()};
    const std::string from = "url=" + pagePrefixURL(pageURL(child->out())) + "open/";
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    browserLink = text.substr(at + 4, text.find('"', at) - at - 4);
    ASSERT_NE(browserLink, pageURL(child->out())) << "the console's link is another";
    ASSERT_EQ(left(), std::vector<std::string>{"1 velkaro-agent-"});
    // Only this account reads it, in a folder that is not hidden.
    const fs::path folder = *fs::directory_iterator(pageIn_);
    struct stat st {};
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    ASSERT_EQ(lstat((folder / "velkaro-agent.html").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }

  // What the agent has left in the home and the temporary folder, by name
  // without the random part, counted.
  std::vector<std::string> left() const {
    std::vector<std::string> names;
    for (const char* folder : {"home", "tmp"})
      for (const auto& entry : fs::directory_iterator(root_ / folder)) names.push_back(entry.path().filename().string());
    if (names.size() == 1 && names[0].starts_with("velkaro-agent-") &&
        fs::exists(pageIn_ / names[0]))
      return {"1 velkaro-agent-"};
    return names;
  }

  // The page's disconnect button, as the page sends it.
  void pressDisconnect() {
    // The page was opened through the console's link, the one that leaves
    // the browser's page where it is.
    const std::string cookie = test::openPageLink(pageURL(child->out()));
    ASSERT_FALSE(cookie.empty());
    const std::string url = pagePrefixURL(pageURL(child->out()));
    const std::string hostPort = url.substr(7, url.find('/', 7) - 7);
    const std::string prefix = url.substr(url.find('/', 7));
    const int port = std::stoi(hostPort.substr(hostPort.find(':') + 1));
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "POST " + prefix + "end HTTP/1.1\r\nHost: " + hostPort +
                                "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n" + cookie +
                                "\r\nConnection: close\r\n\r\n{}";
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    char reply[64] = {};
    EXPECT_GT(read(fd, reply, sizeof reply - 1), 0);
    close(fd);
    EXPECT_TRUE(std::string_view(reply).starts_with("HTTP/1.1 200")) << reply;
  }

  std::unique_ptr<ChildProcess> child;
  std::string browserLink;  // what the page in the temporary folder sends the browser to

 private:
  fs::path root_;
  fs::path pageIn_;
};

TEST_F(AgentWithBrowser, EveryEndOfTheSessionRemovesThePageThatSentTheBrowserOn) {
  const struct {
    const char* name;
    std::function<void(AgentWithBrowser&)> end;
  } ends[] = {
      {"Ctrl+C", [](AgentWithBrowser& t) { t.child->signal(SIGINT); }},
      {"terminate", [](AgentWithBrowser& t) { t.child->signal(SIGTERM); }},
      {"hang-up", [](AgentWithBrowser& t) { t.child->signal(SIGHUP); }},
      {"page disconnect", [](AgentWithBrowser& t) { t.pressDisconnect(); }},
  };
  for (const auto& e : ends) {
    for (const char* home : {"home", "no such home"}) {
      SCOPED_TRACE(std::string(e.name) + ", " + home);
      start(home);
      e.end(*this);
      EXPECT_EQ(child->wait(10s), 0);
      EXPECT_TRUE(child->out().ends_with(goodbye)) << child->out();
      EXPECT_EQ(left(), std::vector<std::string>{});
    }
  }
}

// The page that sends the browser on holds what opens the control page; once
// the browser has used it, neither the page nor its link is of use to the
// technician's programs, which run as the same account.
TEST_F(AgentWithBrowser, TheBrowsersLinkOpensThePageOnceAndItsPageGoesAtThatLoad) {
  start();
  const std::string cookie = test::openPageLink(browserLink);
  ASSERT_FALSE(cookie.empty()) << browserLink;
  EXPECT_EQ(left(), std::vector<std::string>{}) << "gone by the time the page loads";
  EXPECT_EQ(test::openPageLink(browserLink), "") << "the link opens the page once";

  const std::string url = pagePrefixURL(browserLink);
  const std::string hostPort = url.substr(7, url.find('/', 7) - 7);
  const auto end = [&](std::vector<std::string> headers) {
    headers.push_back("Content-Type: application/json");
    test::RawConnection c(static_cast<std::uint16_t>(std::stoi(hostPort.substr(hostPort.find(':') + 1))));
    c.send(test::requestText("POST", url.substr(url.find('/', 7)) + "end", hostPort, headers, "{}"));
    return c.readReply().value_or(test::RawReply{}).status;
  };
  EXPECT_EQ(end({}), 403) << "the address alone does not act";
  EXPECT_EQ(end({"Cookie: vk_page=0123456789abcdef0123456789abcdef"}), 403);
  EXPECT_EQ(end({cookie}), 200);
  EXPECT_EQ(child->wait(10s), 0);
}

}  // namespace
}  // namespace vk
