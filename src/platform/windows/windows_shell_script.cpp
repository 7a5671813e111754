#include "platform/windows/windows_shell_script.h"

namespace vk {

// [System.Text.Encoding]::UTF8 announces itself with a byte-order mark:
// PowerShell 5.1 then puts EF BB BF before what it pipes to a native program
// ("list disk" | diskpart) and may put U+FEFF before the captured output.
const std::string_view powershellPrelude =
    "$ProgressPreference='SilentlyContinue';"
    "try{[Console]::OutputEncoding=New-Object System.Text.UTF8Encoding $false}catch{};"
    "$OutputEncoding=New-Object System.Text.UTF8Encoding $false;\n";

const std::string_view powershellEpilogue =
    "\n$__vkOk=$?;if(-not $__vkOk){if($LASTEXITCODE){exit $LASTEXITCODE};exit 1}\n";

namespace {

// A file or folder under the system's Windows folder, however SystemRoot ends.
std::string underWindowsFolder(const std::optional<std::string>& systemRoot, std::string_view rest) {
  std::string folder = systemRoot && !systemRoot->empty() ? *systemRoot : "C:\\Windows";
  while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
  return folder.append(rest);
}

}  // namespace

std::string powershellScript(std::string_view text) {
  std::string script = "\xEF\xBB\xBF";
  script += powershellPrelude;
  script += text;
  script += powershellEpilogue;
  return script;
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
