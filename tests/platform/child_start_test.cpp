// Every starter of child processes: the child sees only its standard streams,
// an empty signal mask and default signal actions, whatever the agent holds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/linux/linux_platform.h"
#include "support/process_watch.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What the agent process holds while it starts children: a listening socket
// and a pipe opened without close-on-exec (as Asio opens its sockets), the
// terminate signals blocked and SIGPIPE ignored; SIGQUIT left ignored by
// whatever started the agent (nohup, a shell's trap ''), SIGUSR1 caught.
class AgentLikeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("vk-children-" + std::to_string(getpid()));
    fs::create_directories(folder);
    report = folder / "report";
    for (const char* name : {"xdg-open", "notify-send", "grim"})
      fs::create_symlink(VK_CHILD_REPORT_EXE, folder / name);

    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(pipe(leakedPipe), 0);

    sigset_t held;
    sigemptyset(&held);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, s);
    pthread_sigmask(SIG_BLOCK, &held, &savedMask);
    savedPipe = signal(SIGPIPE, SIG_IGN);
    savedQuit = signal(SIGQUIT, SIG_IGN);
    savedUser = signal(SIGUSR1, [](int) {});

    setenv("VK_CHILD_REPORT", report.c_str(), 1);
    if (const char* path = getenv("PATH")) savedPath = path;
    setenv("PATH", (folder.string() + ":" + savedPath).c_str(), 1);
    unsetenv("DISPLAY");
  }
  void TearDown() override {
    setenv("PATH", savedPath.c_str(), 1);
    signal(SIGPIPE, savedPipe);
    signal(SIGQUIT, savedQuit);
    signal(SIGUSR1, savedUser);
    pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
    close(listener);
    close(leakedPipe[0]);
    close(leakedPipe[1]);
    std::error_code ec;
    fs::remove_all(folder, ec);
  }

  // The one line a started child wrote.
  std::string reported() {
    EXPECT_TRUE(test::waitUntil([&] { return readAll(report).ends_with("\n"); }, 10s));
    std::string line = readAll(report);
    fs::remove(report);
    return line.substr(0, line.size() - 1);
  }

  fs::path folder, report;
  int listener = -1;
  int leakedPipe[2] = {-1, -1};
  sigset_t savedMask{};
  sighandler_t savedPipe = SIG_DFL;
  sighandler_t savedQuit = SIG_DFL;
  sighandler_t savedUser = SIG_DFL;
  std::string savedPath;
};

TEST_F(AgentLikeProcess, EveryStarterPassesOnOnlyTheStandardStreamsAndNoSignalSettings) {
  const std::string clean = "fds=0,1,2 blocked=0000000000000000 ignored=0000000000000000 args=";
  const struct {
    const char* starter;
    std::function<void(LinuxPlatform&)> start;
    std::string args;  // what the child was given, "*" for anything
  } cases[] = {
      {"command runner",
       [](LinuxPlatform& p) {
         auto child = p.startProcess({VK_CHILD_REPORT_EXE, {"run"}, ""});
         ASSERT_TRUE(child.ok()) << child.error().message;
         EXPECT_EQ((*child)->waitExit().value(), 0u);
       },
       "run"},
      {"command runner's script",
       [](LinuxPlatform& p) {
         auto script = p.shellCommand(std::string("exec ") + VK_CHILD_REPORT_EXE + " script");
         ASSERT_TRUE(script.ok());
         auto child = p.startProcess({script->program, script->args, ""});
         ASSERT_TRUE(child.ok()) << child.error().message;
         EXPECT_EQ((*child)->waitExit().value(), 0u);
         script->remove();
       },
       "script"},
      {"a call's command, which dies with its starter",
       [](LinuxPlatform& p) {
         const std::shared_ptr<CallPrograms> calls = p.newCallPrograms();
         auto child = p.startProcess({VK_CHILD_REPORT_EXE, {"call"}, "", calls.get()});
         ASSERT_TRUE(child.ok()) << child.error().message;
         EXPECT_EQ((*child)->waitExit().value(), 0u);
       },
       "call"},
      {"browser", [](LinuxPlatform& p) { p.openBrowser("http://127.0.0.1:1/0123456789abcdef/"); }, "*"},
      {"desktop notice", [](LinuxPlatform& p) { p.showDesktopNotice("hello"); }, "--|Velkaro|hello"},
      {"resident copy", [](LinuxPlatform& p) { p.startDetached(VK_CHILD_REPORT_EXE, {"--unattended"}); },
       "--unattended"},
      {"capture program", [](LinuxPlatform& p) { (void)p.captureScreen({}, 10s); }, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.starter);
    LinuxPlatform platform;
    c.start(platform);
    const std::string line = reported();
    if (c.args == "*")
      EXPECT_TRUE(line.starts_with(clean)) << line;
    else
      EXPECT_EQ(line, clean + c.args);
  }
}

TEST_F(AgentLikeProcess, BrowserIsGivenAPrivatePageInsteadOfTheSecretAddress) {
  const std::string url = "http://127.0.0.1:4321/00112233445566778899aabbccddeeff/";
  std::string page;
  {
    LinuxPlatform platform;
    platform.openBrowser(url);
    const std::string line = reported();
    EXPECT_EQ(line.find("00112233445566778899aabbccddeeff"), std::string::npos) << line;
    const std::string arg = line.substr(line.find("args=") + 5);
    ASSERT_TRUE(arg.starts_with("file:///")) << arg;
    page = arg.substr(7);
    struct stat st {};
    ASSERT_EQ(stat(page.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(fs::path(page).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(readAll(page).find("url=" + url + "\""), std::string::npos) << readAll(page);
  }
  EXPECT_FALSE(fs::exists(page)) << "removed with the platform";
  EXPECT_FALSE(fs::exists(fs::path(page).parent_path()));
}

}  // namespace
}  // namespace vk

namespace vk {
namespace {

bool isZombie(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && line.compare(close, 3, ") Z") == 0;
}

std::size_t endedChildren() {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (state == 'Z' && parent == getpid()) ++n;
  }
  return n;
}

// The agent is the subreaper of what it starts: orphans that end become its
// zombies, which it collects, while the children whose status their owners
// still wait for stay theirs.
TEST(CallProgramsOfLinux, EndedOrphansAreCollectedAndTheOwnersChildrenLeftAlone) {
  LinuxPlatform p;
  const std::shared_ptr<CallPrograms> calls = p.newCallPrograms();
  auto owned = p.startProcess({"/bin/sh", {"-c", "exit 7"}, ""});
  ASSERT_TRUE(owned.ok());
  const fs::path orphanFile = fs::temp_directory_path() / ("vk-orphan-" + std::to_string(getpid()));
  auto parent = p.startProcess(
      {"/bin/sh", {"-c", "setsid sh -c 'echo $$ > " + orphanFile.string() + ".part; mv " + orphanFile.string() +
                             ".part " + orphanFile.string() + "' </dev/null >/dev/null 2>&1 &"},
       ""});
  ASSERT_TRUE(parent.ok());
  EXPECT_EQ((*parent)->waitExit().value(), 0u);
  ASSERT_TRUE(test::waitUntil([&] { return fs::exists(orphanFile); }, 10s));
  pid_t orphan = 0;
  std::ifstream(orphanFile) >> orphan;
  fs::remove(orphanFile);
  ASSERT_GT(orphan, 0);
  // Taken in by this process once its parent ended, and ended itself; the
  // owner's child and the orphan's first parent have ended too.
  ASSERT_TRUE(test::waitUntil([&] { return isZombie(orphan) && endedChildren() >= 3; }, 10s));
  calls->collectEnded();
  EXPECT_NE(::kill(orphan, 0), 0) << "the ended orphan was not collected";
  EXPECT_EQ((*owned)->waitExit().value(), 7u) << "the owner's child lost its status";
}

// What the calls left running is known at the end, also what left its
// session; the agent's own children are not among it.
TEST(CallProgramsOfLinux, WhatTheCallsLeftRunningIsListed) {
  LinuxPlatform p;
  const std::shared_ptr<CallPrograms> calls = p.newCallPrograms();
  auto call = p.startProcess({"/bin/sh", {"-c", "setsid sleep 67 </dev/null >/dev/null 2>&1 &"}, "", calls.get()});
  ASSERT_TRUE(call.ok()) << call.error().message;
  EXPECT_EQ((*call)->waitExit().value(), 0u);
  auto own = p.startProcess({"/bin/sleep", {"68"}, ""});
  ASSERT_TRUE(own.ok());
  std::vector<CallPrograms::Running> running;
  const auto listed = [&](const std::string& commandLine) {
    return std::any_of(running.begin(), running.end(),
                       [&](const CallPrograms::Running& r) { return r.commandLine == commandLine; });
  };
  ASSERT_TRUE(test::waitUntil(
      [&] {
        running = calls->stillRunning();
        return listed("sleep 67");
      },
      10s));
  EXPECT_FALSE(listed("/bin/sleep 68")) << "the agent's own child is no call's";
  for (const CallPrograms::Running& r : running) {
    if (r.commandLine != "sleep 67") continue;
    EXPECT_EQ(r.name, "sleep");
    ::kill(static_cast<pid_t>(r.pid), SIGKILL);
  }
  static_cast<void>((*own)->killTree());
}

}  // namespace
}  // namespace vk
