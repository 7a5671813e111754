#pragma once
#include <string>
#include <string_view>

namespace vk {

class Platform;

// A path argument as the tools use it: white space trimmed, a leading "~"
// replaced by the home folder, %NAME% by the environment variable NAME, then
// cleaned by the platform's rules. Empty for empty or blank input.
std::string expandPath(Platform& platform, std::string_view text);

}  // namespace vk
