#pragma once
// The Windows command-line quoting rule for one argument, as the elevated
// relaunch builds its parameter text. Pure logic, so it is built everywhere.
#include <string>
#include <string_view>
#include <vector>

namespace vk {

std::string quoteWindowsArg(std::string_view arg);
// Every argument quoted, then "--elevated-child", joined by single spaces.
std::string elevatedRelaunchParameters(const std::vector<std::string>& args);

}  // namespace vk
