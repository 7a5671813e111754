// An unattended copy in a console window of its own gives the window up; one
// that shares its console with another program keeps it.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/windows/windows_platform.h"
#include "tools/tool_fixture.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

TEST(WindowsConsole, AConsoleOfItsOwnIsGivenUpASharedOneKept) {
  const fs::path leaver = fs::path(WindowsPlatform().executablePath().value()).parent_path() / "console_leaver.exe";
  test::ScratchFolder scratch;
  const struct {
    const char* name;
    const wchar_t* extra;
    std::string outcome;
  } cases[] = {
      {"alone", L"", "had left"},
      {"shared", L" --share", "had kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path report = scratch.path() / (std::string(c.name) + ".txt");
    std::wstring line = L"\"" + leaver.wstring() + L"\" \"" + report.wstring() + L"\"" + c.extra;
    STARTUPINFOW info{};
    info.cb = sizeof info;
    PROCESS_INFORMATION pi{};
    // A console of its own, as the logon task gives the resident copy.
    ASSERT_TRUE(CreateProcessW(leaver.wstring().c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE,
                               nullptr, nullptr, &info, &pi));
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    std::ifstream in(report);
    const std::string outcome((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (outcome == "none") GTEST_SKIP() << "this system gave the program no console window";
    EXPECT_EQ(outcome, c.outcome);
  }
}

}  // namespace
}  // namespace vk
