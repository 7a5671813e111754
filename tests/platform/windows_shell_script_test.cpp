#include "platform/windows/windows_shell_script.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vk {
namespace {

// The text goes into a file of its own, byte for byte: a script that starts
// with param(...), [CmdletBinding()] or using, or ends in a backtick, is not
// joined to the agent's lines.
TEST(WindowsShellScript, TheTextKeepsAFileOfItsOwn) {
  for (const std::string text : {"[CmdletBinding()]\nparam([string]$Name = 'chào')\n\"xin $Name\"",
                                 "using namespace System.IO\n[Path]::GetTempPath()", "Get-Date `", ""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(powershellCommandFile(text), "\xEF\xBB\xBF" + text);
  }
  EXPECT_EQ(powershellWrapper("C:\\Users\\O'Brien\\AppData\\Local\\Temp\\vkagent-1.ps1"),
            "\xEF\xBB\xBF" + std::string(powershellPrelude) +
                "& 'C:\\Users\\O''Brien\\AppData\\Local\\Temp\\vkagent-1.ps1'" + std::string(powershellEpilogue));
  // UTF-8 is set only where the language allows it, without a byte-order
  // mark; the notice names the language and the code page otherwise.
  EXPECT_EQ(powershellPrelude,
            "$ProgressPreference='SilentlyContinue';$__vkMode=$ExecutionContext.SessionState.LanguageMode;"
            "$__vkUtf8=$false;if($__vkMode -eq 'FullLanguage'){"
            "try{[Console]::OutputEncoding=New-Object System.Text.UTF8Encoding $false;$__vkUtf8=$true}catch{};"
            "$OutputEncoding=New-Object System.Text.UTF8Encoding $false};"
            "if(-not $__vkUtf8){$__vkCp='';try{$__vkCp=((chcp.com)-join'')-replace'\\D',''}catch{};"
            "'vkagent-output '+$__vkMode+' '+$__vkCp}\n");
  EXPECT_EQ(powershellEpilogue, "\n$__vkOk=$?;if($LASTEXITCODE){exit $LASTEXITCODE};if(-not $__vkOk){exit 1}\n");
}

TEST(WindowsShellScript, TheOutputNotice) {
  const struct {
    std::string out;
    std::size_t length;
    std::string mode;
    std::uint32_t codePage;
  } cases[] = {
      {"vkagent-output ConstrainedLanguage 850\r\nxin ch\x85o\r\n", 40, "ConstrainedLanguage", 850},
      {"vkagent-output FullLanguage 1258\r\n", 34, "FullLanguage", 1258},
      // chcp could not be run: the code page is not known.
      {"vkagent-output RestrictedLanguage \r\n", 36, "RestrictedLanguage", 0},
      {"vkagent-output NoLanguage\n", 26, "NoLanguage", 0},
      {"xin chào\r\n", 0, "", 0},
      {"", 0, "", 0},
      // Only a whole line at the very start is the notice.
      {"vkagent-output ConstrainedLanguage 850", 0, "", 0},
      {" vkagent-output ConstrainedLanguage 850\r\n", 0, "", 0},
      {"vkagent-output Constrained-Language 850\r\n", 0, "", 0},
      {"vkagent-output ConstrainedLanguage 8x50\r\n", 0, "", 0},
      {"vkagent-output  850\r\n", 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    const ShellOutputNotice notice = readOutputNotice(c.out);
    EXPECT_EQ(notice.length, c.length);
    EXPECT_EQ(notice.languageMode, c.mode);
    EXPECT_EQ(notice.codePage, c.codePage);
  }
}

// Group Policy's "Turn on Script Execution" outranks -ExecutionPolicy
// Bypass: the computer's setting first, then the user's, each read only
// where EnableScripts is set.
TEST(WindowsShellScript, AGroupPolicyThatRefusesTheScriptIsNamed) {
  const ScriptPolicy none;
  const ScriptPolicy allSigned{1u, "AllSigned"};
  const ScriptPolicy remoteSigned{1u, "RemoteSigned"};
  const ScriptPolicy off{0u, std::nullopt};
  const ScriptPolicy valueOnly{std::nullopt, "AllSigned"};
  const struct {
    ScriptPolicy machine, user;
    std::string names;  // what the refusal must name; empty: no refusal
  } cases[] = {
      {none, none, ""},
      {allSigned, none, "Computer Configuration"},
      {none, allSigned, "User Configuration"},
      {ScriptPolicy{1u, "allsigned"}, none, "AllSigned"},
      {off, none, "Restricted"},
      {none, off, "User Configuration"},
      // A local script without a zone mark runs under RemoteSigned and
      // Unrestricted; the computer's setting hides the user's.
      {remoteSigned, none, ""},
      {ScriptPolicy{1u, "Unrestricted"}, allSigned, ""},
      {remoteSigned, off, ""},
      {allSigned, remoteSigned, "Computer Configuration"},
      {valueOnly, none, ""},
      {valueOnly, allSigned, "User Configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names);
    const std::string refusal = scriptPolicyRefusal(c.machine, c.user);
    if (c.names.empty()) {
      EXPECT_EQ(refusal, "");
    } else {
      EXPECT_THAT(refusal, ::testing::HasSubstr(c.names));
      EXPECT_THAT(refusal, ::testing::HasSubstr("Turn on Script Execution"));
    }
  }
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
