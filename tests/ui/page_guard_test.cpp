#include "ui/page_guard.h"

#include <gtest/gtest.h>

#include "support/fake_platform.h"

namespace vk::ui {
namespace {

using namespace std::chrono_literals;
using Clock = PageGuard::Clock;

TEST(PageGuard, ALinkOpensThePageOnceWithinItsLifetime) {
  const struct {
    const char* name;
    Clock::duration usedAfter;
    bool opens;
  } cases[] = {
      {"used at once", 0s, true},
      {"used just before its end", 119s, true},
      {"used at its end", 120s, false},
      {"used long after", 1h, false},
  };
  test::FakePlatform platform;
  for (const auto& c : cases) {
    PageGuard guard(platform);
    const Clock::time_point issued = Clock::now();
    const std::string token = guard.issue(issued, 120s);
    EXPECT_EQ(guard.redeem(token, issued + c.usedAfter).has_value(), c.opens) << c.name;
    EXPECT_FALSE(guard.redeem(token, issued)) << c.name << ": never a second time";
  }
}

TEST(PageGuard, LinksAreIndependentAndOnlyIssuedOnesOpen) {
  test::FakePlatform platform;
  PageGuard guard(platform);
  const Clock::time_point now = Clock::now();
  const std::string console = guard.issue(now, 5h);
  const std::string browser = guard.issue(now, 2min);
  EXPECT_NE(console, browser);
  EXPECT_EQ(console.size(), 32u);
  for (const std::string& forged : {std::string(), std::string(32, '0'), console.substr(0, 31), console + "0"})
    EXPECT_FALSE(guard.redeem(forged, now)) << '"' << forged << '"';
  EXPECT_TRUE(guard.redeem(browser, now));
  EXPECT_TRUE(guard.redeem(console, now + 1h)) << "using one link leaves the other";
}

// A browser sends every cookie that any page on 127.0.0.1 set for the path,
// the page's among them.
TEST(PageGuard, OnlyTheCookieOfThePageOpenedLastActs) {
  test::FakePlatform platform;
  PageGuard guard(platform);
  const Clock::time_point now = Clock::now();
  EXPECT_FALSE(guard.admits("")) << "no page opened yet";
  EXPECT_FALSE(guard.admits("vk_page=")) << "no page opened yet";
  const std::string first = "vk_page=" + guard.redeem(guard.issue(now, 1min), now).value();
  EXPECT_TRUE(guard.admits(first));
  const std::string cookie = guard.redeem(guard.issue(now, 1min), now).value();

  const struct {
    std::string header;
    bool admitted;
  } cases[] = {
      {"vk_page=" + cookie, true},
      {"theme=dark; vk_page=" + cookie + "; lang=vi", true},
      {"vk_page=0123; vk_page=" + cookie, true},  // another page's cookie of the name hides nothing
      {"  vk_page = " + cookie + " ", true},
      {first, false},  // the page opened before the last one
      {"", false},
      {"vk_page=" + cookie.substr(1), false},
      {"vk_page=" + cookie + "0", false},
      {"vk_page" + cookie, false},
      {"xvk_page=" + cookie, false},
      {"VK_PAGE=" + cookie, false},
      {"other=" + cookie, false},
  };
  for (const auto& c : cases) EXPECT_EQ(guard.admits(c.header), c.admitted) << c.header;
}

}  // namespace
}  // namespace vk::ui
