#pragma once
// The Windows command-line quoting rule for one argument, as the elevated
// relaunch builds its parameter text. Pure logic, so it is built everywhere.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vk {

std::string quoteWindowsArg(std::string_view arg);
// Every argument quoted, then "--elevated-child", joined by single spaces.
std::string elevatedRelaunchParameters(const std::vector<std::string>& args);

// The windows that decide who owns the elevation prompt, as plain values.
struct PromptWindows {
  std::uintptr_t foreground = 0;  // 0: none
  std::uint32_t foregroundProcess = 0;
  std::uintptr_t console = 0;  // GetConsoleWindow(); 0: none
  std::uint32_t ownProcess = 0;
};
// The window in front when it is this process's own or its console's, so
// the prompt comes up in front of what the customer looks at; else none:
// under Windows Terminal the console's window is a stand-in never shown, and
// a prompt owned by it stays behind.
std::uintptr_t elevationPromptOwner(const PromptWindows& w);

}  // namespace vk
