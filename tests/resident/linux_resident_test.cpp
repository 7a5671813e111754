// The Linux side of resident mode: the autostart entry, ending running copies,
// and helper programs that are started and never waited for.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>

#include "core/app.h"
#include "path_override.h"
#include "platform/linux/autostart_entry.h"
#include "platform/linux/linux_platform.h"
#include "support/process_watch.h"
#include "resident/support_notice.h"
#include "support/child_process.h"
#include "temp_folder.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> splitOnNul(const std::string& text) {
  std::vector<std::string> parts;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\0', start);
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

TEST(AutostartEntry, DesktopLauncherRunsTheInstalledPathWithUnattended) {
  if (std::system("command -v gio >/dev/null") != 0) GTEST_SKIP() << "gio (libglib2.0-bin) is missing";
  struct Case {
    std::string folder;
    std::string installDirSetting;
  };
  const Case cases[] = {
      {"Velkaro Agent", ""},
      {"Velkaro Agent", "/srv/vk dir"},
      {"odd $HOME `id` \\ \" ' ; & | * ? # ( ) ~ < >", ""},
      // GLib looks for the program before it undoes %%, so a % is tried only
      // where it is an argument.
      {"tab\there", "/srv/50% %u $x\\y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    test::TempFolder root;
    fs::create_directories(root / c.folder);
    const std::string exe = root / (c.folder + "/VelkaroAgent");
    // Records its own path, its arguments and VK_DIR, each ended by a NUL.
    test::writeFile(exe, "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" \"VK_DIR=$VK_DIR\" > '" + (root / "seen") + "'\n");
    fs::permissions(exe, fs::perms(0755));

    LinuxPlatform platform;
    platform.autostartDir = root / "autostart";
    ASSERT_TRUE(platform.createLogonTask(exe, c.installDirSetting).ok());
    const std::string entry = root / "autostart/velkaro-agent.desktop";
    ASSERT_EQ(std::system(("gio launch '" + entry + "' 2>&1").c_str()), 0);
    const std::string seen = root / "seen";
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(seen); }));
    ASSERT_TRUE(test::waitUntil([&] { return test::readFile(seen).ends_with('\0'); }));
    EXPECT_EQ(splitOnNul(test::readFile(seen)),
              (std::vector<std::string>{exe, "--unattended", "VK_DIR=" + c.installDirSetting}));
  }
}

TEST(AutostartEntry, IsReplacedWholeAndRemovedQuietly) {
  test::TempFolder root;
  LinuxPlatform platform;
  platform.autostartDir = root / "xdg/autostart";
  const std::string entry = platform.autostartDir + "/velkaro-agent.desktop";

  ASSERT_TRUE(platform.createLogonTask("/opt/old/VelkaroAgent", "").ok());
  ASSERT_TRUE(platform.createLogonTask("/opt/velkaro/agent/VelkaroAgent", "").ok());
  EXPECT_EQ(test::readFile(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Velkaro Agent\n"
            "Comment=Hỗ trợ sửa máy từ xa\n"
            "Exec=\"/opt/velkaro/agent/VelkaroAgent\" --unattended\n"
            "Terminal=false\n");
  EXPECT_EQ(test::modeOf(entry), 0644u);
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(platform.autostartDir), {}),
            std::vector<fs::path>{entry});

  platform.deleteLogonTask();
  EXPECT_FALSE(fs::exists(entry));
  platform.deleteLogonTask();

  test::writeFile(root / "plain", "");
  platform.autostartDir = root / "plain/autostart";
  const Status failed = platform.createLogonTask("/opt/velkaro/agent/VelkaroAgent", "");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "mkdir " + platform.autostartDir + ": Not a directory");
}

TEST(AutostartEntry, NamesTheFolderItWasMadeFor) {
  struct Case {
    std::string exe;
    std::string installDirSetting;
    std::string folder;
  };
  const std::string odd = "/srv/odd $HOME `id` \\ \" ' ; & | * ? # ( ) ~ < > 50% %u\ttab\nline";
  const Case cases[] = {
      {"/opt/velkaro/agent/VelkaroAgent", "", "/opt/velkaro/agent"},
      {"/srv/vk dir/VelkaroAgent", "/srv/vk dir", "/srv/vk dir"},
      {odd + "/VelkaroAgent", "", odd},
      {odd + "/VelkaroAgent", odd, odd},
  };
  for (const Case& c : cases)
    EXPECT_EQ(autostartInstallDir(autostartEntry(c.exe, c.installDirSetting)), c.folder) << c.exe;

  const char* otherShapes[] = {
      "",
      "[Desktop Entry]\nName=Velkaro Agent\n",
      "[Desktop Entry]\nExec=\"/opt/x/VelkaroAgent\"\n",
      "[Desktop Entry]\nExec=\"/opt/x/VelkaroAgent --unattended\n",
      "[Desktop Entry]\nExec=\"VelkaroAgent\" --unattended\n",
      "[Desktop Entry]\nExec=sh -c \"/opt/x/VelkaroAgent\" --unattended\n",
  };
  for (const char* entry : otherShapes) EXPECT_EQ(autostartInstallDir(entry), std::nullopt) << entry;

  test::TempFolder root;
  LinuxPlatform platform;
  platform.autostartDir = root / "autostart";
  EXPECT_EQ(platform.registeredInstallDir(), std::nullopt);
  ASSERT_TRUE(platform.createLogonTask("/srv/vk dir/VelkaroAgent", "").ok());
  EXPECT_EQ(platform.registeredInstallDir(), "/srv/vk dir");
  platform.deleteLogonTask();
  EXPECT_EQ(platform.registeredInstallDir(), std::nullopt);
}

TEST(RunningCopies, EveryCopyEndsWithItsGroupAndNothingElse) {
  test::TempFolder root;
  const std::string exe = root / "Velkaro Agent/VelkaroAgent";
  LinuxPlatform platform;
  Result<std::unique_ptr<Platform::InstallFolder>> folder = platform.openInstallFolder(root / "Velkaro Agent");
  ASSERT_TRUE(folder.ok()) << folder.error().message;
  ASSERT_TRUE((*folder)->copyFile("/bin/sleep", "VelkaroAgent", 0755).ok());

  // A copy that leads its group and has started a helper in it.
  test::ChildProcess leader("/bin/sh", {"-c", "/bin/sleep 60 & echo $!; exec \"$0\" 60", exe});
  ASSERT_TRUE(leader.waitForStdout("\n", std::chrono::seconds(10)));
  const pid_t helper = std::stoi(leader.out());
  // A copy whose file has been replaced since it started.
  test::ChildProcess replaced(exe, {"60"});
  // The same program from elsewhere is not a copy of the installed agent.
  test::ChildProcess elsewhere("/bin/sleep", {"60"});
  ASSERT_TRUE(test::waitUntil([&] { return test::processesRunning(exe).size() == 2; }));
  ASSERT_TRUE((*folder)->copyFile("/bin/sleep", "VelkaroAgent", 0755).ok());

  platform.endRunningCopies(exe);
  EXPECT_EQ(leader.wait(std::chrono::seconds(10)), 128 + SIGKILL);
  EXPECT_EQ(replaced.wait(std::chrono::seconds(10)), 128 + SIGKILL);
  EXPECT_TRUE(test::waitUntil([&] { return !test::isRunning(helper); }));
  EXPECT_TRUE(test::isRunning(elsewhere.pid()));
}

// The technician's commands lead sessions of their own, out of reach of the
// copy's group; what they started in turn passes to init if its parent ends
// first. The uninstall's "nothing runs in the background" must hold for them.
TEST(RunningCopies, WhatTheCopiesStartedInSessionsOfTheirOwnEndsWithThem) {
  test::TempFolder root;
  const std::string exe = root / "agent/VelkaroAgent";
  const std::string command = root / "command";  // a sleep that only the commands run
  LinuxPlatform platform;
  Result<std::unique_ptr<Platform::InstallFolder>> folder = platform.openInstallFolder(root / "agent");
  ASSERT_TRUE(folder.ok()) << folder.error().message;
  ASSERT_TRUE((*folder)->copyFile("/bin/sh", "VelkaroAgent", 0755).ok());
  fs::copy_file("/bin/sleep", command);

  // A copy with two commands: one on its own, one whose shell started a
  // program in the background and waits for another.
  test::ChildProcess copy(exe, {"-c",
                                "setsid \"$0\" 60 & "
                                "setsid /bin/sh -c '\"$0\" 60 & exec \"$0\" 61' \"$0\" & "
                                "echo started; wait",
                                command});
  ASSERT_TRUE(copy.waitForStdout("started", std::chrono::seconds(10)));
  ASSERT_TRUE(test::waitUntil([&] { return test::processesRunning(command).size() == 3; }));
  test::ChildProcess unrelated(command, {"60"});

  platform.endRunningCopies(exe);
  EXPECT_EQ(copy.wait(std::chrono::seconds(10)), 128 + SIGKILL);
  EXPECT_TRUE(test::waitUntil([&] { return test::processesRunning(command) == std::vector<pid_t>{unrelated.pid()}; }))
      << test::processesRunning(command).size() << " still running";
}

// What the process holds open, as /proc names it ("pipe:[1234]", "/dev/null").
std::vector<std::string> openFiles(pid_t pid) {
  std::vector<std::string> names;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    names.push_back(fs::read_symlink(fd.path(), ec).string());
  }
  return names;
}

TEST(HelperPrograms, AreStartedWithSeparateArgumentsAndNeverWaitedFor) {
  // Something of the agent's own that a helper must not inherit.
  int agentPipe[2];
  ASSERT_EQ(pipe(agentPipe), 0);
  struct stat pipeStat {};
  fstat(agentPipe[0], &pipeStat);
  const std::string pipeName = "pipe:[" + std::to_string(pipeStat.st_ino) + "]";

  test::StandInPrograms bin;
  // Stays running until the test ends it, so a wait for it would show.
  bin.add("notify-send", "printf '%s\\0' \"$@\" > " + bin.file("args") + "\necho $$ > " + bin.file("pid") +
                             "\nexec /bin/sleep 60\n");
  // The touch is named in full: the stand-ins' folder is all of PATH, and a
  // shell that ran the text must leave the file where this test looks.
  const std::string pwned = bin.file("pwned");
  const std::string text = "-u critical $(/usr/bin/touch " + pwned + ") \"a'b\" đang kết nối";
  LinuxPlatform().showDesktopNotice(text);

  ASSERT_TRUE(test::waitUntil([&] { return test::readFile(bin.file("pid")).ends_with('\n'); }));
  const pid_t notifier = std::stoi(test::readFile(bin.file("pid")));
  EXPECT_TRUE(test::isRunning(notifier)) << "the notice was waited for";
  EXPECT_EQ(splitOnNul(test::readFile(bin.file("args"))), (std::vector<std::string>{"--", "Velkaro", text}));
  EXPECT_FALSE(fs::exists(pwned));
  const std::vector<std::string> held = openFiles(notifier);
  EXPECT_EQ(std::ranges::count(held, pipeName), 0) << ::testing::PrintToString(held);
  kill(notifier, SIGKILL);
  close(agentPipe[0]);
  close(agentPipe[1]);
}

TEST(HelperPrograms, FailingOrMissingOnesNeverHoldUpAToolCall) {
  enum class Helper { hanging, failing, missing };
  for (Helper kind : {Helper::hanging, Helper::failing, Helper::missing}) {
    SCOPED_TRACE(static_cast<int>(kind));
    test::StandInPrograms bin;
    const std::string note = "echo $$ >> '" + bin.file("pids") + "'\n";
    for (const char* name : {"notify-send", "xdg-open"}) {
      if (kind == Helper::hanging) bin.add(name, note + "exec /bin/sleep 60\n");
      if (kind == Helper::failing) bin.add(name, note + "exit 1\n");
    }
    LinuxPlatform platform;
    CapturedConsole console;
    std::unique_ptr<App> app = newApp("ws://127.0.0.1:1/agent/connect", platform, console);
    app->unattended = true;
    {
      std::lock_guard lock(app->mu);
      app->uiURL = "http://127.0.0.1:4711/0123456789abcdef/";
      app->pageLink = [](Duration) { return std::string("http://127.0.0.1:4711/0123456789abcdef/open/00"); };
    }
    maybeSupportNotice(*app);
    if (kind == Helper::missing) continue;
    // Both were started, and the call came back while a hanging one still runs.
    ASSERT_TRUE(test::waitUntil([&] { return std::ranges::count(test::readFile(bin.file("pids")), '\n') == 2; }));
    if (kind != Helper::hanging) continue;
    std::istringstream pids(test::readFile(bin.file("pids")));
    for (pid_t pid; pids >> pid;) {
      EXPECT_TRUE(test::isRunning(pid));
      kill(pid, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace vk
