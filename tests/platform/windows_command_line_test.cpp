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

}  // namespace
}  // namespace vk
