#include "platform/windows/windows_shell_script.h"

#include <gtest/gtest.h>

namespace vk {
namespace {

TEST(WindowsShellScript, ScriptAroundTheText) {
  const std::string script = powershellScript("Write-Output 'xin chào'");
  EXPECT_EQ(
      script,
      "\xEF\xBB\xBF"
      "$ProgressPreference='SilentlyContinue';"
      "try{[Console]::OutputEncoding=New-Object System.Text.UTF8Encoding $false}catch{};"
      "$OutputEncoding=New-Object System.Text.UTF8Encoding $false;\n"
      "Write-Output 'xin chào'"
      "\n$__vkOk=$?;if(-not $__vkOk){if($LASTEXITCODE){exit $LASTEXITCODE};exit 1}\n");
}

TEST(WindowsShellScript, InterpreterCommandLine) {
  EXPECT_EQ(powershellArgs("C:\\Windows\\Temp\\vkagent-1.ps1"),
            (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                      "Bypass", "-File", "C:\\Windows\\Temp\\vkagent-1.ps1"}));
  const std::string standard = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  const auto onlyStandard = [&](const std::string& p) { return p == standard; };
  EXPECT_EQ(powershellPath(std::nullopt, onlyStandard), standard);
  EXPECT_EQ(powershellPath("", onlyStandard), standard);
  EXPECT_EQ(powershellPath("C:\\Windows\\", onlyStandard), standard);
  EXPECT_EQ(powershellPath("D:\\WINNT",
                           [](const std::string& p) { return p.starts_with("D:\\WINNT\\System32\\"); }),
            "D:\\WINNT\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(powershellPath("D:\\WINNT", onlyStandard), "powershell.exe");
}

TEST(WindowsShellScript, ScriptFolders) {
  EXPECT_EQ(scriptFolders(false, "C:\\Windows", "C:\\Users\\kh\\AppData\\Local\\Temp"),
            (std::vector<std::string>{"C:\\Users\\kh\\AppData\\Local\\Temp"}));
  EXPECT_EQ(scriptFolders(true, std::nullopt, "C:\\Users\\kh\\Temp"),
            (std::vector<std::string>{"C:\\Windows\\Temp", "C:\\Users\\kh\\Temp"}));
}

}  // namespace
}  // namespace vk
