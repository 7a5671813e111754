#pragma once
// What the Windows command runner hands to Windows PowerShell 5.1: the script
// around the technician's text and the interpreter's command line. Pure data
// and logic, so it is built and tested everywhere.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk {

// Progress display off, UTF-8 without a byte-order mark towards the console
// and native programs.
extern const std::string_view powershellPrelude;
// A failed last statement ends the script with the last native exit code, or 1.
extern const std::string_view powershellEpilogue;

// The file's bytes: UTF-8 byte-order mark, prelude, the text, epilogue.
std::string powershellScript(std::string_view text);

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
