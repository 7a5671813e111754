#include "resident/support_notice.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/app.h"
#include "support/fake_platform.h"

namespace vk {
namespace {

// Five "minutes" of quiet, each a second long; time passes by moving the last
// notice back, so nothing here waits.
constexpr Duration minute = std::chrono::seconds(1);
const std::string pageURL = "http://127.0.0.1:4711/0123456789abcdef/";
const std::string noticeText = supportNoticeText("Anh Tuấn");
// The browser is sent a link of its own, short-lived since it goes through a
// file or a command line.
const std::string browserLink = pageURL + "open/" + std::to_string(Timings{}.browserLinkLifetime.count());

Timings quietSpell(Duration spell = 5 * minute) {
  Timings t;
  t.noticeQuietSpell = spell;
  return t;
}

struct ResidentAgent {
  explicit ResidentAgent(Timings timings = quietSpell()) {
    app = newApp("ws://127.0.0.1:1/agent/connect", platform, console, timings);
    app->unattended = true;
    std::lock_guard lock(app->mu);
    app->uiURL = pageURL;
    // Each link names the lifetime it was asked for.
    app->pageLink = [](Duration lifetime) { return pageURL + "open/" + std::to_string(lifetime.count()); };
    app->operatorName = "Anh Tuấn";
  }
  void letTimePass(Duration d) {
    std::lock_guard lock(app->mu);
    app->lastNotice.mono -= d;
  }

  test::FakePlatform platform;
  CapturedConsole console;
  std::unique_ptr<App> app;
};

TEST(SupportNotice, TextNamesTheTechnician) {
  EXPECT_EQ(noticeText,
            "Anh Tuấn đang kết nối để hỗ trợ máy của bạn. Mở cửa sổ Velkaro Agent để xem hoặc ngắt.");
}

TEST(SupportNotice, AnnouncesTheFirstCallAfterMoreThanTheQuietSpell) {
  struct Case {
    std::vector<int> callMinutes;
    std::size_t notices;
  };
  const Case cases[] = {
      {{0}, 1},
      {{0, 4, 8}, 1},  // every call renews the quiet spell
      {{0, 6}, 2},
      {{0, 1, 7, 8, 14}, 3},
  };
  for (const Case& c : cases) {
    ResidentAgent agent;
    for (std::size_t i = 0; i < c.callMinutes.size(); ++i) {
      if (i > 0) agent.letTimePass((c.callMinutes[i] - c.callMinutes[i - 1]) * minute);
      maybeSupportNotice(*agent.app);
    }
    EXPECT_EQ(agent.platform.desktopNotices(), std::vector<std::string>(c.notices, noticeText))
        << "calls at " << ::testing::PrintToString(c.callMinutes);
  }
}

TEST(SupportNotice, QuietSpellIsMeasuredOnTheClock) {
  ResidentAgent agent(quietSpell(std::chrono::milliseconds(1)));
  maybeSupportNotice(*agent.app);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  maybeSupportNotice(*agent.app);
  EXPECT_EQ(agent.platform.desktopNotices().size(), 2u);
}

TEST(SupportNotice, OpensThePageOnceAndHonoursVkNoNotice) {
  struct Case {
    std::optional<std::string> noNotice;
    bool notifies;
  };
  const Case cases[] = {
      {std::nullopt, true}, {"1", false}, {"0", true}, {"true", true}, {"", true}, {" 1", true}, {"11", true},
  };
  for (const Case& c : cases) {
    ResidentAgent agent;
    if (c.noNotice) agent.platform.env["VK_NO_NOTICE"] = *c.noNotice;
    for (int i = 0; i < 3; ++i) {
      maybeSupportNotice(*agent.app);
      agent.letTimePass(6 * minute);
    }
    const std::string label = c.noNotice ? "VK_NO_NOTICE=\"" + *c.noNotice + "\"" : "VK_NO_NOTICE unset";
    EXPECT_EQ(agent.platform.desktopNotices().size(), c.notifies ? 3u : 0u) << label;
    EXPECT_EQ(agent.platform.browserOpened(),
              c.notifies ? std::vector<std::string>{browserLink} : std::vector<std::string>{})
        << label;
  }
}

TEST(SupportNotice, OrdinaryModeNeverNotifies) {
  ResidentAgent agent;
  agent.app->unattended = false;
  for (int i = 0; i < 3; ++i) {
    maybeSupportNotice(*agent.app);
    agent.letTimePass(6 * minute);
  }
  EXPECT_TRUE(agent.platform.desktopNotices().empty());
  EXPECT_TRUE(agent.platform.browserOpened().empty());
}

TEST(SupportNotice, ConcurrentCallsOpenThePageOnceAndAnnounceOnce) {
  ResidentAgent agent;
  std::vector<std::thread> calls;
  for (int t = 0; t < 8; ++t)
    calls.emplace_back([&] {
      for (int i = 0; i < 20; ++i) maybeSupportNotice(*agent.app);
    });
  for (auto& c : calls) c.join();
  EXPECT_EQ(agent.platform.browserOpened(), std::vector<std::string>{browserLink});
  EXPECT_EQ(agent.platform.desktopNotices(), std::vector<std::string>{noticeText});
}

// At the end of a resident session: a notice only when something was added.
TEST(SupportNotice, TheEndSaysWhenTheSessionAddedSomething) {
  const struct {
    const char* name;
    bool resident;
    const char* noNotice;
    std::size_t added;
    bool noticed;
  } cases[] = {
      {"resident, two added", true, nullptr, 2, true},
      {"resident, nothing added", true, nullptr, 0, false},
      {"resident, notices turned off", true, "1", 2, false},
      {"ordinary mode: the end screen says it", false, nullptr, 2, false},
  };
  for (const auto& c : cases) {
    ResidentAgent agent;
    agent.app->unattended = c.resident;
    if (c.noNotice) agent.platform.env["VK_NO_NOTICE"] = c.noNotice;
    maybeChangesNotice(*agent.app, c.added);
    const std::vector<std::string> notices = agent.platform.desktopNotices();
    EXPECT_EQ(notices, c.noticed ? std::vector<std::string>{changesNoticeText(c.added)} : std::vector<std::string>{})
        << c.name;
  }
  EXPECT_EQ(changesNoticeText(2),
            "Phiên hỗ trợ đã kết thúc và đã thêm 2 mục vào máy của bạn (dịch vụ, tác vụ, chương trình, tài khoản…). "
            "Biên bản phiên ghi rõ từng mục.");
}

}  // namespace
}  // namespace vk
