#include "platform/windows/windows_command_line.h"

#include <gtest/gtest.h>

namespace vk {
namespace {

TEST(WindowsCommandLine, QuotingRule) {
  const struct {
    std::string arg, quoted;
  } cases[] = {
      {"", "\"\""},
      {"--relay", "--relay"},
      {"wss://relay/agent", "wss://relay/agent"},
      {"has space", "\"has space\""},
      {"tab\there", "\"tab\there\""},
      {"say\"hi\"", "say\\\"hi\\\""},
      {"C:\\path\\", "C:\\path\\"},             // backslashes alone stay as they are
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},    // trailing run doubled inside quotes
      {"a\\\"b", "a\\\\\\\"b"},                  // run before a quote doubled, quote escaped
      {"x \\\"y", "\"x \\\\\\\"y\""},
      {"a\\\\b c", "\"a\\\\b c\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteWindowsArg(c.arg), c.quoted) << c.arg;
}

TEST(WindowsCommandLine, RelaunchParameters) {
  EXPECT_EQ(elevatedRelaunchParameters({}), "--elevated-child");
  EXPECT_EQ(elevatedRelaunchParameters({"-relay", "wss://a b/x", ""}),
            "-relay \"wss://a b/x\" \"\" --elevated-child");
}

// The prompt's owner is what the customer looks at, or nothing.
TEST(WindowsCommandLine, ElevationPromptOwner) {
  const struct {
    const char* what;
    PromptWindows w;
    std::uintptr_t owner;
  } cases[] = {
      {"a classic console in front", {0x10, 4321, 0x10, 1234}, 0x10},
      {"a console window that names its program", {0x10, 1234, 0x10, 1234}, 0x10},
      {"a window of this process in front", {0x20, 1234, 0x10, 1234}, 0x20},
      {"Windows Terminal in front, its hidden stand-in as the console", {0x30, 777, 0x40, 1234}, 0},
      {"another program in front", {0x50, 888, 0x10, 1234}, 0},
      {"nothing in front", {0, 0, 0x10, 1234}, 0},
      {"no console and another program in front", {0x50, 888, 0, 1234}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(elevationPromptOwner(c.w), c.owner) << c.what;
}

}  // namespace
}  // namespace vk
