#include "resident/installer.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/fake_platform.h"
#include "support/process_watch.h"
#include "temp_folder.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

// A logon task that cannot be made, and a record of what the install went on
// to end and start.
class RefusingLogonTask : public test::FakePlatform {
 public:
  std::string output;
  std::vector<std::string> steps;

  Status createLogonTask(const std::string&, const std::string&) override { return fail(output); }
  void endRunningCopies(const std::string& exe) override { steps.push_back("end " + exe); }
  void startDetached(const std::string& program, const std::vector<std::string>&) override {
    steps.push_back("start " + program);
  }
};

TEST(Installer, LogonTaskFailureShowsItsTrimmedOutputCutShort) {
  struct Case {
    std::string output;
    std::string shown;
  };
  const std::string long500(500, 'x');
  const std::string vietnamese400 = [] {
    std::string s;
    for (int i = 0; i < 400; ++i) s += "ệ";
    return s;
  }();
  std::string vietnamese300;
  for (int i = 0; i < 300; ++i) vietnamese300 += "ệ";
  const Case cases[] = {
      {" \n" + long500 + "\r\n", std::string(300, 'x') + "…"},
      {vietnamese400, vietnamese300 + "…"},
      {std::string(300, 'y') + "\n", std::string(300, 'y')},
      {"LỖI: Truy cập bị từ chối.\n", "LỖI: Truy cập bị từ chối."},
  };
  for (const Case& c : cases) {
    test::TempFolder root;
    RefusingLogonTask platform;
    platform.env["VK_DIR"] = root / "agent";
    platform.output = c.output;
    const Status installed = installService(platform);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().message, "tạo tác vụ định kỳ: " + c.shown);
    // The steps before stay in place; earlier copies were ended before the
    // copy, and nothing is started.
    EXPECT_TRUE(fs::exists(root / "agent/VelkaroAgent"));
    EXPECT_TRUE(fs::exists(root / "agent/machine.json"));
    EXPECT_EQ(platform.steps, std::vector<std::string>{"end " + root / "agent/VelkaroAgent"});
  }
}

// The real platform kept inside the test's own folder: the autostart entry and
// the default install folder lie there, /bin/true stands in for the agent, and
// the copy that the install would start is only recorded.
class ContainedPlatform : public test::FakePlatform {
 public:
  explicit ContainedPlatform(const test::TempFolder& root) : defaultDir(root / "default") {
    autostartDir = root / "autostart";
    env["VK_DIR"] = "";
  }
  std::string defaultDir;
  std::vector<std::string> started;

  Result<std::string> executablePath() override { return std::string("/bin/true"); }
  std::string defaultInstallDir() override { return defaultDir; }
  void startDetached(const std::string& program, const std::vector<std::string>&) override {
    started.push_back(program);
  }
};

// A folder made for this account alone, holding the named files.
void makeFolderWith(const std::string& dir, const std::vector<std::string>& names) {
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms(0755));
  for (const std::string& name : names) test::writeFile(dir + "/" + name, name);
}

TEST(Installer, WritesNothingIntoAFolderThatAnotherAccountCanChange) {
  struct Case {
    const char* label;
    std::function<void(const std::string& dir, const std::string& target)> prepare;
    std::string refusal;
  };
  const Case cases[] = {
      {"writable by all", [](const std::string& d, const std::string&) { fs::permissions(d, fs::perms(0777)); },
       "để tài khoản khác ghi được"},
      {"writable by its group", [](const std::string& d, const std::string&) { fs::permissions(d, fs::perms(0775)); },
       "để tài khoản khác ghi được"},
      {"a link to another folder",
       [](const std::string& d, const std::string& target) {
         fs::remove(d);
         fs::create_directory_symlink(target, d);
       },
       "là một liên kết"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempFolder root;
    const std::string dir = root / "agent";
    makeFolderWith(dir, {});
    makeFolderWith(root / "target", {});
    c.prepare(dir, root / "target");
    ContainedPlatform platform(root);
    platform.env["VK_DIR"] = dir;
    const Status installed = installService(platform);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().message, "thư mục cài " + dir + " " + c.refusal + ", không an toàn");
    EXPECT_TRUE(test::namesIn(root / "target").empty());
    if (!fs::is_symlink(dir)) {
      EXPECT_TRUE(test::namesIn(dir).empty());
    }
    EXPECT_FALSE(fs::exists(root / "autostart"));
    EXPECT_TRUE(platform.started.empty());
  }
}

TEST(Installer, NeverWritesThroughALinkInTheFolder) {
  test::TempFolder root;
  const std::string dir = root / "agent";
  makeFolderWith(dir, {});
  test::writeFile(root / "victim", "victim");
  fs::permissions(root / "victim", fs::perms(0600));
  // Links planted at the predictable names of fresh files.
  for (const char* name : {"VelkaroAgent.new", "machine.json.new"})
    fs::create_symlink(root / "victim", dir + "/" + name);

  ContainedPlatform platform(root);
  platform.env["VK_DIR"] = dir;
  const Status installed = installService(platform);
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  EXPECT_EQ(test::readFile(root / "victim"), "victim");
  EXPECT_EQ(test::modeOf(root / "victim"), 0600u);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir + "/VelkaroAgent")));
  EXPECT_TRUE(test::readFile(dir + "/VelkaroAgent") == test::readFile("/bin/true")) << "not a copy of the agent";
  EXPECT_EQ(test::modeOf(dir + "/VelkaroAgent"), 0755u);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir + "/machine.json")));
  EXPECT_EQ(test::modeOf(dir + "/machine.json"), 0644u);
  EXPECT_EQ(platform.started, std::vector<std::string>{dir + "/VelkaroAgent"});
}

TEST(Installer, AFolderOfAnotherAccountIsNotInstalledInto) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  test::TempFolder root;
  const std::string dir = root / "agent";
  makeFolderWith(dir, {});
  ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
  ContainedPlatform platform(root);
  platform.env["VK_DIR"] = dir;
  const Status installed = installService(platform);
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().message, "thư mục cài " + dir + " thuộc tài khoản khác, không an toàn");
  EXPECT_TRUE(test::namesIn(dir).empty());
}

TEST(Uninstaller, TakesOnlyTheAgentsOwnFilesFromAFolderThatHoldsTheAgent) {
  const std::vector<std::string> others = {"notes.txt", "VelkaroAgentOld", "data.db"};
  const std::vector<std::string> agents = {"VelkaroAgent", "machine.json", "VelkaroAgent.new",
                                           "machine.json.new-0123456789abcdef"};
  struct Case {
    const char* label;
    std::vector<std::string> files;
    bool asHome;
    std::string refusal;  // empty: the uninstall goes through
    std::vector<std::string> left;
  };
  std::vector<std::string> mixed = others;
  mixed.insert(mixed.end(), agents.begin(), agents.end());
  std::vector<std::string> othersSorted = others;
  std::ranges::sort(othersSorted);
  const Case cases[] = {
      {"other programs' files only", others, false, "trong đó không có VelkaroAgent", {}},
      {"the agent among other programs", mixed, false, "", othersSorted},
      {"the agent alone", agents, false, "", {}},
      {"the agent in a home folder", mixed, true, "đó là thư mục nhà của một tài khoản", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempFolder root;
    const std::string dir = root / "programs";
    makeFolderWith(dir, c.files);
    ContainedPlatform platform(root);
    platform.env["VK_DIR"] = dir;
    if (c.asHome) platform.env["HOME"] = dir;
    ASSERT_TRUE(platform.createLogonTask(dir + "/VelkaroAgent", dir).ok());
    const Status removed = uninstallService(platform);
    const bool entryLeft = fs::exists(root / "autostart/velkaro-agent.desktop");
    if (!c.refusal.empty()) {
      ASSERT_FALSE(removed.ok());
      EXPECT_EQ(removed.error().message, dir + " không phải thư mục cài của Velkaro Agent: " + c.refusal);
      std::vector<std::string> files = c.files;
      std::ranges::sort(files);
      EXPECT_EQ(test::namesIn(dir), files) << "a refused uninstall removed files";
      EXPECT_TRUE(entryLeft);
      continue;
    }
    ASSERT_TRUE(removed.ok()) << removed.error().message;
    EXPECT_FALSE(entryLeft);
    if (c.left.empty()) {
      EXPECT_FALSE(fs::exists(dir));
    } else {
      EXPECT_EQ(test::namesIn(dir), c.left);
    }
  }
}

TEST(Uninstaller, ARefusalEndsTheCommandWithItsReason) {
  test::TempFolder root;
  const std::string dir = root / "programs";
  makeFolderWith(dir, {"notes.txt"});
  ContainedPlatform platform(root);
  platform.elevated = true;
  platform.env["VK_DIR"] = dir;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status = runUninstall(platform);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "Gỡ thất bại: " + dir + " không phải thư mục cài của Velkaro Agent: trong đó không có VelkaroAgent\n");
  EXPECT_TRUE(fs::exists(dir + "/notes.txt"));
}

TEST(Uninstaller, WithoutVkDirTakesTheFolderThatTheLogonTaskStarts) {
  enum class Registered { withVkDir, programOnly, nothing };
  for (Registered registered : {Registered::withVkDir, Registered::programOnly, Registered::nothing}) {
    SCOPED_TRACE(static_cast<int>(registered));
    test::TempFolder root;
    ContainedPlatform platform(root);
    const std::string dir = registered == Registered::nothing ? platform.defaultDir : root / "elsewhere";
    const std::string exe = dir + "/VelkaroAgent";
    makeFolderWith(dir, {"machine.json"});
    fs::copy_file("/bin/sleep", exe);
    // An installation in the default folder too, which stays when the task names another.
    if (registered != Registered::nothing) makeFolderWith(platform.defaultDir, {"VelkaroAgent", "machine.json"});
    if (registered != Registered::nothing) {
      ASSERT_TRUE(platform.createLogonTask(exe, registered == Registered::withVkDir ? dir : "").ok());
    }
    test::ChildProcess running(exe, {"60"});
    ASSERT_TRUE(test::waitUntil([&] { return test::processesRunning(exe).size() == 1; }));

    const Status removed = uninstallService(platform);
    ASSERT_TRUE(removed.ok()) << removed.error().message;
    EXPECT_EQ(running.wait(std::chrono::seconds(10)), 128 + SIGKILL) << "the running copy was left";
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(fs::exists(root / "autostart/velkaro-agent.desktop"));
    if (registered != Registered::nothing) {
      EXPECT_EQ(test::namesIn(platform.defaultDir), (std::vector<std::string>{"VelkaroAgent", "machine.json"}));
    }
  }
}

}  // namespace
}  // namespace vk
