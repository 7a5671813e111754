#include "platform/windows/windows_shell_script.h"

#include <algorithm>

#include "platform/windows/desktop_notice_script.h"

namespace vk {

// [System.Text.Encoding]::UTF8 announces itself with a byte-order mark:
// PowerShell 5.1 then puts EF BB BF before what it pipes to a native program
// ("list disk" | diskpart) and may put U+FEFF before the captured output.
// Under AppLocker, App Control or Smart App Control an unsigned script runs
// in ConstrainedLanguage, where [Console] and New-Object of an encoding are
// refused: the output then stays in the console's code page, which chcp
// names, and the notice says so before anything of the command's.
const std::string_view powershellPrelude =
    "$ProgressPreference='SilentlyContinue';$__vkMode=$ExecutionContext.SessionState.LanguageMode;$__vkUtf8=$false;"
    "if($__vkMode -eq 'FullLanguage'){"
    "try{[Console]::OutputEncoding=New-Object System.Text.UTF8Encoding $false;$__vkUtf8=$true}catch{};"
    "$OutputEncoding=New-Object System.Text.UTF8Encoding $false};"
    "if(-not $__vkUtf8){$__vkCp='';try{$__vkCp=((chcp.com)-join'')-replace'\\D',''}catch{};"
    "'vkagent-output '+$__vkMode+' '+$__vkCp}\n";

// After a call of a script, $? is false only when the script ended with a
// non-zero "exit" or a terminating error: the errors of its statements stay
// inside it. $LASTEXITCODE keeps the last native program's status (or the
// script's own "exit"), so a text whose native program failed last, or
// before a cmdlet, is not reported as a success.
const std::string_view powershellEpilogue =
    "\n$__vkOk=$?;if($LASTEXITCODE){exit $LASTEXITCODE};if(-not $__vkOk){exit 1}\n";

namespace {

// A file or folder under the system's Windows folder, however SystemRoot ends.
std::string underWindowsFolder(const std::optional<std::string>& systemRoot, std::string_view rest) {
  std::string folder = systemRoot && !systemRoot->empty() ? *systemRoot : "C:\\Windows";
  while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
  return folder.append(rest);
}

}  // namespace

std::string powershellCommandFile(std::string_view text) {
  std::string file = "\xEF\xBB\xBF";
  file += text;
  return file;
}

std::string powershellWrapper(std::string_view commandPath) {
  std::string script = "\xEF\xBB\xBF";
  script += powershellPrelude;
  script += "& '" + powerShellSingleQuoted(commandPath) + "'";
  script += powershellEpilogue;
  return script;
}

ShellOutputNotice readOutputNotice(std::string_view stdoutStart) {
  constexpr std::string_view word = "vkagent-output ";
  const std::size_t lineEnd = stdoutStart.find('\n');
  if (!stdoutStart.starts_with(word) || lineEnd == std::string_view::npos) return {};
  std::string_view line = stdoutStart.substr(word.size(), lineEnd - word.size());
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::size_t space = line.find(' ');
  const std::string_view mode = line.substr(0, space);
  const std::string_view digits = space == std::string_view::npos ? "" : line.substr(space + 1);
  const auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (mode.empty() || !std::all_of(mode.begin(), mode.end(), isLetter) || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return {};
  ShellOutputNotice notice;
  notice.length = lineEnd + 1;
  notice.languageMode = std::string(mode);
  for (const char c : digits) notice.codePage = notice.codePage * 10 + static_cast<std::uint32_t>(c - '0');
  return notice;
}

std::string scriptPolicyRefusal(const ScriptPolicy& machine, const ScriptPolicy& user) {
  // PowerShell reads a scope's policy only where EnableScripts is set.
  const bool machineSet = machine.enableScripts.has_value();
  const ScriptPolicy& policy = machineSet ? machine : user;
  if (!policy.enableScripts) return "";
  const std::string scope = machineSet ? "Computer Configuration" : "User Configuration";
  const std::string where = "chính sách nhóm (Group Policy, " + scope +
                            ", Windows PowerShell: Turn on Script Execution) của máy này";
  const std::string after = "; PowerShell không chạy được script của agent và lệnh không được chạy. "
                            "Agent không vượt qua chính sách của công ty: cần quản trị mạng của khách đổi chính sách.";
  if (*policy.enableScripts == 0) return where + " tắt mọi script (Restricted)" + after;
  std::string name = policy.executionPolicy.value_or("");
  std::string lower;
  for (const char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "allsigned") return where + " đặt ExecutionPolicy AllSigned: chỉ chạy script có chữ ký số" + after;
  return "";
}

std::vector<std::string> powershellArgs(const std::string& scriptPath) {
  return {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", scriptPath};
}

std::string powershellPath(const std::optional<std::string>& systemRoot,
                           const std::function<bool(const std::string&)>& exists) {
  const std::string full = underWindowsFolder(systemRoot, "System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  return exists(full) ? full : "powershell.exe";
}

std::vector<std::string> scriptFolders(bool elevated, const std::optional<std::string>& systemRoot,
                                       const std::string& userTemp) {
  if (!elevated) return {userTemp};
  return {underWindowsFolder(systemRoot, "Temp"), userTemp};
}

}  // namespace vk
