#pragma once
// The desktop notice on Windows: a balloon from a hidden Windows PowerShell.
#include <string>
#include <string_view>
#include <vector>

namespace vk {

// The text as the inside of a single-quoted PowerShell string: the apostrophe
// and U+2018 to U+201B, which PowerShell all takes for a single quote, doubled.
std::string powerShellSingleQuoted(std::string_view text);

// The script: a notification-area icon, a balloon titled "Velkaro" with the
// text for 5 seconds, then the icon removed; in a restricted language, a
// message box for 8 seconds instead.
std::string balloonScript(std::string_view text);

// The arguments for powershell.exe that run the script hidden.
std::vector<std::string> balloonArguments(std::string_view text);

}  // namespace vk
