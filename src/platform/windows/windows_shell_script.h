#pragma once
// What the Windows command runner hands to Windows PowerShell 5.1: the script
// around the technician's text and the interpreter's command line. Pure data
// and logic, so it is built and tested everywhere.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk {

// Progress display off; in FullLanguage, UTF-8 without a byte-order mark
// towards the console and native programs. Where that cannot be set (a
// ConstrainedLanguage session, no console), a notice line goes first.
extern const std::string_view powershellPrelude;
// The text's own "exit" status, else the last native program's non-zero
// status, else 1 when the call stopped on an error.
extern const std::string_view powershellEpilogue;

// The technician's text as a file of its own, unchanged: param(...),
// [CmdletBinding()] and using stay first, and a last backtick continues into
// nothing. The byte-order mark makes 5.1 read it as UTF-8.
std::string powershellCommandFile(std::string_view text);
// The wrapper that runs that file: byte-order mark, prelude, the call, epilogue.
std::string powershellWrapper(std::string_view commandPath);

// What the prelude's notice says, read from the start of standard output.
struct ShellOutputNotice {
  std::size_t length = 0;    // bytes of the notice line; 0: no notice, UTF-8 output
  std::string languageMode;  // "ConstrainedLanguage", ...; "FullLanguage" when only the encoding failed
  std::uint32_t codePage = 0;  // the console's code page the output stayed in; 0: not known
};
ShellOutputNotice readOutputNotice(std::string_view stdoutStart);

// The "Turn on Script Execution" group policy of one scope, as its registry
// values hold it (Software\Policies\Microsoft\Windows\PowerShell).
struct ScriptPolicy {
  std::optional<std::uint32_t> enableScripts;
  std::optional<std::string> executionPolicy;
};
// The policy outranks -ExecutionPolicy Bypass; the computer's before the
// user's. The technician's error when it refuses the agent's unsigned local
// script (no scripts, or AllSigned); empty when scripts may run.
std::string scriptPolicyRefusal(const ScriptPolicy& machine, const ScriptPolicy& user);

// The seven interpreter arguments, the script's full path last.
std::vector<std::string> powershellArgs(const std::string& scriptPath);

// The interpreter under the SystemRoot folder ("C:\Windows" when unset or
// empty) when that file exists; else the bare name, looked up on the path.
std::string powershellPath(const std::optional<std::string>& systemRoot,
                           const std::function<bool(const std::string&)>& exists);

// Folders to try for the script, in order: an elevated agent first tries the
// system's Temp folder, which other accounts cannot write into.
std::vector<std::string> scriptFolders(bool elevated, const std::optional<std::string>& systemRoot,
                                       const std::string& userTemp);

}  // namespace vk
