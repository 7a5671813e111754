#include "core/command_line.h"

#include <gtest/gtest.h>

namespace vk {
namespace {

using Outcome = ParsedCommandLine::Outcome;
const std::string defaultRelay = "wss://relay.example/agent/connect";

TEST(CommandLine, AcceptedForms) {
  const struct {
    std::vector<std::string> args;
    Options expected;
  } cases[] = {
      {{}, {defaultRelay}},
      {{"-relay", "ws://localhost/x"}, {"ws://localhost/x"}},
      {{"--relay=wss://a/b"}, {"wss://a/b"}},
      {{"-relay=", "-no-browser"}, {"", false, true}},
      {{"--relay", "-no-browser"}, {"-no-browser"}},  // a text value may begin with a dash
      {{"-no-elevate", "--no-browser", "-elevated-child"}, {defaultRelay, true, true, true}},
      {{"-install=true", "-uninstall=1", "-unattended=T"},
       {defaultRelay, false, false, false, true, true, true}},
      {{"-no-browser=TRUE", "-no-browser=False"}, {defaultRelay}},
      {{"-no-browser=f", "-no-elevate=t"}, {defaultRelay, true}},
      // Parsing stops at the first non-option or after "--".
      {{"-no-browser", "extra", "-install"}, {defaultRelay, false, true}},
      {{"--", "-install"}, {defaultRelay}},
      {{"-", "-install"}, {defaultRelay}},
  };
  for (const auto& c : cases) {
    const ParsedCommandLine p = parseCommandLine(c.args, defaultRelay);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    ASSERT_EQ(p.outcome, Outcome::run) << joined << p.error;
    EXPECT_EQ(p.options.relay, c.expected.relay) << joined;
    EXPECT_EQ(p.options.noElevate, c.expected.noElevate) << joined;
    EXPECT_EQ(p.options.noBrowser, c.expected.noBrowser) << joined;
    EXPECT_EQ(p.options.elevatedChild, c.expected.elevatedChild) << joined;
    EXPECT_EQ(p.options.install, c.expected.install) << joined;
    EXPECT_EQ(p.options.uninstall, c.expected.uninstall) << joined;
    EXPECT_EQ(p.options.unattended, c.expected.unattended) << joined;
  }
}

TEST(CommandLine, Rejected) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-bogus"}, "không có tùy chọn -bogus"},
      {{"-relay"}, "tùy chọn -relay cần một giá trị"},
      {{"-no-browser=yes"},
       "giá trị \"yes\" không hợp lệ cho tùy chọn -no-browser (chỉ nhận true hoặc false)"},
      {{"-install="}, "giá trị \"\" không hợp lệ cho tùy chọn -install (chỉ nhận true hoặc false)"},
      {{"---relay"}, "tùy chọn viết sai: ---relay"},
      {{"-=x"}, "tùy chọn viết sai: -=x"},
      {{"-Relay", "x"}, "không có tùy chọn -Relay"},
  };
  for (const auto& c : cases) {
    const ParsedCommandLine p = parseCommandLine(c.args, defaultRelay);
    EXPECT_EQ(p.outcome, Outcome::error) << c.args[0];
    EXPECT_EQ(p.error, c.error);
  }
}

TEST(CommandLine, HelpForms) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"--help"}, {"-help"}, {"-no-browser", "-h", "-bogus"}})
    EXPECT_EQ(parseCommandLine(args, defaultRelay).outcome, Outcome::help) << args[0];
}

TEST(CommandLine, UsageListsEveryOptionSortedWithHelpAndDefault) {
  const std::string usage = usageText("VelkaroAgent", defaultRelay);
  const std::vector<std::string> names = {"-elevated-child", "-install", "-no-browser", "-no-elevate",
                                          "-no-record",      "-relay",   "-unattended", "-uninstall"};
  std::size_t at = 0;
  for (const auto& n : names) {
    const std::size_t found = usage.find("  " + n, at);
    ASSERT_NE(found, std::string::npos) << n;
    at = found + 1;
  }
  EXPECT_NE(usage.find("địa chỉ relay (ws:// hoặc wss://)"), std::string::npos);
  EXPECT_NE(usage.find("(nội bộ) chạy chế độ thường trú đã cài"), std::string::npos);
  EXPECT_NE(usage.find("\"" + defaultRelay + "\""), std::string::npos);
}

}  // namespace
}  // namespace vk
