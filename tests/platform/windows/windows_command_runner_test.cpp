// run_command on Windows, with a stand-in for PowerShell (Wine's runs
// nothing): the script file as the interpreter reads it, exit statuses, the
// output budget, time-outs that end a whole tree, output held open after
// the end, and no script left behind.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "tools/tool_fixture.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using ::testing::EndsWith;

const std::string kPrelude =
    "$ProgressPreference='SilentlyContinue';"
    "try{[Console]::OutputEncoding=New-Object System.Text.UTF8Encoding $false}catch{};"
    "$OutputEncoding=New-Object System.Text.UTF8Encoding $false;\n";
const std::string kEpilogue = "\n$__vkOk=$?;if(-not $__vkOk){if($LASTEXITCODE){exit $LASTEXITCODE};exit 1}\n";

std::vector<DWORD> pidsIn(const Json& stdoutText) {
  std::vector<DWORD> pids;
  std::istringstream in(stdoutText.get<std::string>());
  for (DWORD pid; in >> pid;) pids.push_back(pid);
  return pids;
}

bool goneSoon(DWORD pid) {
  const HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;
  const bool gone = WaitForSingleObject(h, 3000) == WAIT_OBJECT_0;
  CloseHandle(h);
  return gone;
}

class WindowsCommandRunner : public test::ToolTest {
 protected:
  WindowsCommandRunner() {
    // SystemRoot names a folder of the test's own: the interpreter under it
    // is the stand-in, and an elevated agent writes its scripts to its Temp.
    const Result<std::string> self = platform.executablePath();
    const fs::path interpreter = root.path() / "System32" / "WindowsPowerShell" / "v1.0";
    fs::create_directories(interpreter);
    fs::create_directories(root.path() / "Temp");
    fs::copy_file(fs::path(self.value()).parent_path() / "stand_in_powershell.exe", interpreter / "powershell.exe");
    platform.env["SystemRoot"] = root.path().string();
    platform.elevated = true;
  }

  Json run(const std::string& text, int timeoutSec = 30) {
    return payload("run_command", {{"command", text}, {"timeout_sec", timeoutSec}});
  }

  bool scriptsLeft() const {
    return !fs::is_empty(scripts.path()) || (fs::exists(root.path() / "Temp") && !fs::is_empty(root.path() / "Temp"));
  }

  test::ScratchFolder root;
};

TEST_F(WindowsCommandRunner, StatusesAndOutput) {
  const std::string kept(98304, 'x');
  std::string cut;
  for (std::size_t i = 0; i < 100000; ++i) cut += static_cast<char>('0' + i % 10);
  const std::string cutExpected =
      cut.substr(0, 49152) + "\n\n… [đã lược bỏ 1696 byte ở giữa] …\n\n" + cut.substr(100000 - 49152);
  const struct {
    std::string text;
    std::int64_t exitCode;
    std::string out, err;
    bool truncated;
  } cases[] = {
      {"out xin chào\nexit 5", 5, "xin chào\n", "", false},
      {"err Lỗi: không tìm thấy tệp", 0, "", "Lỗi: không tìm thấy tệp\n", false},
      // A crash status keeps its highest bit: 0xC0000005.
      {"exit 3221225477", 3221225477, "", "", false},
      {"exit 4294967295", 4294967295, "", "", false},
      {"bytes 100000", 0, cutExpected, "", true},
      // The one mark the interpreter may put first is not output; a second,
      // or one further on, is the command's own.
      {"out \uFEFFxin chào", 0, "xin chào\n", "", false},
      {"out \uFEFF\uFEFFx", 0, "\uFEFFx\n", "", false},
      {"out a\nout \uFEFFb", 0, "a\n\uFEFFb\n", "", false},
      {"err \uFEFFe", 0, "", "\uFEFFe\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Json r = run(c.text);
    EXPECT_EQ(r["exit_code"], c.exitCode);
    EXPECT_EQ(r["stdout"], c.out);
    EXPECT_EQ(r["stderr"], c.err);
    EXPECT_EQ(r["truncated"], c.truncated);
    EXPECT_EQ(r["timed_out"], false);
  }
  EXPECT_FALSE(scriptsLeft());
}

TEST_F(WindowsCommandRunner, TheInterpreterReadsTheScriptAsWritten) {
  // Printed after a line of its own, so that its mark is not the output's first.
  const Json script = run("out file\nscript");
  EXPECT_EQ(script["stdout"], "file\n\xEF\xBB\xBF" + kPrelude + "out file\nscript" + kEpilogue);

  const Json args = run("args");
  std::vector<std::string> lines;
  std::istringstream in(args["stdout"].get<std::string>());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::string tempFolder = (root.path() / "Temp").string() + "\\vkagent-";
  EXPECT_THAT(lines, ElementsAre("-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                                 ::testing::AllOf(StartsWith(tempFolder), EndsWith(".ps1"))));
  EXPECT_FALSE(scriptsLeft());
}

TEST_F(WindowsCommandRunner, ATimeOutEndsTheWholeTree) {
  const auto started = std::chrono::steady_clock::now();
  const Json r = run("tree\nsleep 60000", 1);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r["timed_out"], true);
  EXPECT_LT(took, std::chrono::seconds(10));
  const std::vector<DWORD> pids = pidsIn(r["stdout"]);
  ASSERT_EQ(pids.size(), 3u) << r["stdout"];
  for (const DWORD pid : pids) EXPECT_TRUE(goneSoon(pid)) << pid;
  EXPECT_FALSE(scriptsLeft());
}

TEST_F(WindowsCommandRunner, TheSessionEndEndsTheTreeAndIsNoTimeOut) {
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    app->shutdown("Bạn đã ngắt kết nối.");
  });
  const Json r = run("tree\nsleep 60000", 60);
  ender.join();
  EXPECT_EQ(r["timed_out"], false);
  EXPECT_NE(r["exit_code"], 0);
  const std::vector<DWORD> pids = pidsIn(r["stdout"]);
  ASSERT_EQ(pids.size(), 3u) << r["stdout"];
  for (const DWORD pid : pids) EXPECT_TRUE(goneSoon(pid)) << pid;
  EXPECT_FALSE(scriptsLeft());
}

TEST_F(WindowsCommandRunner, OutputHeldOpenAfterTheEndIsDrainedWithinItsBound) {
  for (const std::int64_t status : {0, 4}) {
    SCOPED_TRACE(status);
    const auto started = std::chrono::steady_clock::now();
    const Json r = run("out before\nhold 3000\nexit " + std::to_string(status));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r["exit_code"], status);
    EXPECT_EQ(r["stdout"], "before\n");
    EXPECT_EQ(r["timed_out"], false);
    EXPECT_GE(took, test::quickTimings().drainLimit);
    EXPECT_LT(took, std::chrono::seconds(10));
  }
  EXPECT_FALSE(scriptsLeft());
}

TEST_F(WindowsCommandRunner, WithoutTheSystemTempFolderScriptsGoToTheUsersOwn) {
  fs::remove(root.path() / "Temp");
  EXPECT_EQ(run("out ok")["stdout"], "ok\n");
  platform.elevated = false;
  fs::create_directories(root.path() / "Temp");
  EXPECT_THAT(run("args")["stdout"].get<std::string>(), ::testing::HasSubstr(scripts.path().string() + "\\vkagent-"));
  EXPECT_FALSE(scriptsLeft());
}

}  // namespace
}  // namespace vk
