#include "platform/windows/desktop_notice_script.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vk {
namespace {

TEST(DesktopNoticeScript, EveryKindOfSingleQuoteIsDoubled) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"Anh Tuấn đang kết nối", "Anh Tuấn đang kết nối"},
      {"O'Brien", "O''Brien"},
      {"\u2018Nam\u2019", "\u2018\u2018Nam\u2019\u2019"},
      {"\u201A\u201B", "\u201A\u201A\u201B\u201B"},
      // Double quotes and the neighbours of the range mean nothing inside '...'.
      {"\"x\" \u201C\u2017", "\"x\" \u201C\u2017"},
      {"'", "''"},
      {"", ""},
      // A stray byte is kept as it is and does not swallow the quote after it.
      {"\xE2'", "\xE2''"},
  };
  for (const Case& c : cases) EXPECT_EQ(powerShellSingleQuoted(c.text), c.quoted) << c.text;
}

TEST(DesktopNoticeScript, ShowsTheBalloonForFiveSecondsThenRemovesTheIcon) {
  EXPECT_EQ(balloonScript("Tí'n đang kết nối"),
            "if($ExecutionContext.SessionState.LanguageMode -ne 'FullLanguage'){"
            "try{msg.exe $env:USERNAME /TIME:8 'Velkaro: Tí''n đang kết nối'}catch{};exit}\n"
            "Add-Type -AssemblyName System.Windows.Forms,System.Drawing\n"
            "$n=New-Object System.Windows.Forms.NotifyIcon\n"
            "$n.Icon=[System.Drawing.SystemIcons]::Information;$n.Visible=$true\n"
            "$n.ShowBalloonTip(5000,'Velkaro','Tí''n đang kết nối','Info')\n"
            "Start-Sleep -Seconds 6;$n.Dispose()");
  // A double quote would split msg's argument in PowerShell 5.1's hands.
  EXPECT_THAT(balloonScript("Kỹ thuật viên \"Minh\""),
              ::testing::StartsWith("if($ExecutionContext.SessionState.LanguageMode -ne 'FullLanguage'){"
                                    "try{msg.exe $env:USERNAME /TIME:8 'Velkaro: Kỹ thuật viên \u201DMinh\u201D'}"));
  const std::vector<std::string> args = balloonArguments("x");
  const std::vector<std::string> expected{"-NoLogo", "-NoProfile", "-NonInteractive", "-WindowStyle",
                                          "Hidden",  "-Command",   balloonScript("x")};
  EXPECT_EQ(args, expected);
}

}  // namespace
}  // namespace vk
