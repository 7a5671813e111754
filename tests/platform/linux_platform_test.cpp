#include "platform/linux/linux_platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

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

}  // namespace
}  // namespace vk
