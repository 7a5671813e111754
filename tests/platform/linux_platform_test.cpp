#include "platform/linux/linux_platform.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vk {
namespace {

TEST(LinuxPlatform, AnswersFromTheRunningProcess) {
  LinuxPlatform p;
  EXPECT_EQ(p.isElevated(), geteuid() == 0);
  EXPECT_FALSE(p.relaunchElevated({"--no-browser"})) << "Linux has no elevation dialog";
  EXPECT_FALSE(p.hostName().empty());
  EXPECT_EQ(p.accountName(), geteuid() == 0 ? "root" : p.accountName());
  EXPECT_FALSE(p.accountName().empty());
  ASSERT_TRUE(p.executablePath().ok());
  EXPECT_TRUE(p.executablePath().value().ends_with("platform_tests"));
  ASSERT_TRUE(p.workingDir().ok());
  EXPECT_EQ(p.osName(), "Linux");
  EXPECT_EQ(p.archName(), "amd64");
}

TEST(LinuxPlatform, FoldersFollowTheEnvironment) {
  LinuxPlatform p;
  setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(p.tempDir(), "/var/tmp");
  unsetenv("TMPDIR");
  EXPECT_EQ(p.tempDir(), "/tmp");
  setenv("VK_TEST_ENV", "", 1);
  EXPECT_EQ(p.getEnv("VK_TEST_ENV"), std::optional<std::string>(""));
  EXPECT_EQ(p.getEnv("vk_test_env"), std::nullopt) << "names are case-sensitive here";
  const char* home = std::getenv("HOME");
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(p.homeDir().value(), "/home/someone");
  if (home) setenv("HOME", home, 1);
}

// What a command the agent started, running as the agent's own account, finds
// when it opens the agent's memory; the agent is a child of the test that
// takes an ordinary account when the test runs as root, whom nothing stops.
std::string memoryAsSeenByOwnCommand(bool closed) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return "no pipe";
  const pid_t agent = fork();
  if (agent < 0) return "no fork";
  if (agent == 0) {
    close(pipeFds[0]);
    std::string seen;
    constexpr uid_t nobody = 65534;
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)) {
      seen = "no setuid";
    } else {
      // Taking another account made the process undumpable as a side effect:
      // an agent that a customer starts is not.
      prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
      LinuxPlatform platform;
      if (closed) platform.closeProcessMemoryToOtherProcesses();
      // Its own /proc entries are still its own to read.
      if (!platform.executablePath()) seen = "own executable unknown; ";
      auto child = platform.startProcess(
          {"/bin/sh", {"-c", "(exec 3</proc/$PPID/mem) 2>/dev/null && echo opened || echo refused"}, "/"});
      if (!child) {
        seen += child.error().message;
      } else {
        child.value()->copyOutput([&](Platform::ChildProcess::Stream, std::string_view text) { seen += text; });
        const Result<std::uint32_t> exit = child.value()->waitExit();
        if (!exit || exit.value() != 0) seen += "exit " + (exit ? std::to_string(exit.value()) : exit.error().message);
      }
    }
    const ssize_t ignored = write(pipeFds[1], seen.data(), seen.size());
    static_cast<void>(ignored);
    _exit(0);
  }
  close(pipeFds[1]);
  std::string seen;
  char buffer[512];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<std::size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(agent, &status, 0);
  if (!WIFEXITED(status)) seen += "ended by signal " + std::to_string(WTERMSIG(status));
  return seen;
}

TEST(LinuxPlatform, ClosedMemoryIsOutOfReachOfTheAccountsOwnCommands) {
  EXPECT_EQ(memoryAsSeenByOwnCommand(false), "opened\n") << "the command could not have read it anyway";
  EXPECT_EQ(memoryAsSeenByOwnCommand(true), "refused\n");
}

}  // namespace
}  // namespace vk
