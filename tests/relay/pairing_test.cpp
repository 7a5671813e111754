#include "relay/pairing.h"

#include <gtest/gtest.h>

#include <future>
#include <span>
#include <system_error>

#include "policy/journal.h"
#include "policy/prompts.h"
#include "relay/messages.h"
#include "support/fake_platform.h"
#include "support/relay_fixtures.h"

namespace vk {
namespace {

using namespace std::chrono_literals;

const std::string boxAB12 =
    "\n"
    "  ┌──────────────────────────────────────┐\n"
    "  │   MÃ KẾT NỐI CỦA BẠN:  AB12-CD34     │\n"
    "  └──────────────────────────────────────┘\n"
    "  Đọc mã này cho kỹ thuật viên Velkaro.\n";
const std::string reconnectedLine = "  Đã nối lại với máy chủ, phiên hỗ trợ tiếp tục.\n";
const std::string approvedLine =
    "  Đã kết nối với kỹ thuật viên. Mọi thao tác sẽ hiện trên trang điều khiển.\n";

InMsg welcome(const std::string& code, bool paired, const std::string& op = "") {
  InMsg m;
  m.Type = "welcome";
  m.Code = code;
  m.ResumeToken = "tok-" + code;
  m.Paired = paired;
  m.Operator = op;
  return m;
}

class PairingTest : public ::testing::Test {
 protected:
  test::FakePlatform platform;
  CapturedConsole console;
  std::unique_ptr<App> app =
      newApp("ws://127.0.0.1:1/agent/connect", platform, console, test::shortRelayTimings());

  // Console text written by the action alone.
  template <class F>
  std::string written(F&& action) {
    const std::size_t before = console.text().size();
    action();
    return console.text().substr(before);
  }

  struct Snapshot {
    std::string status, code, token, operatorName;
    bool paired;
    TimePoint pairedAt;
  };
  Snapshot state() {
    std::lock_guard lock(app->mu);
    return {app->status,       app->code,   app->resumeToken,
            app->operatorName, app->paired, app->pairedAt};
  }
  // The customer said yes on an earlier link of this session.
  void approvedEarlier() {
    std::lock_guard lock(app->mu);
    app->pairingApproved = true;
  }
  std::vector<Activity> journal() {
    std::lock_guard lock(app->mu);
    std::vector<Activity> out;
    for (const auto& a : app->activity) out.push_back(*a);
    return out;
  }
};

TEST_F(PairingTest, WelcomesShowTheBoxOnlyForANewCodeWhileUnpaired) {
  EXPECT_EQ(written([&] { onWelcome(*app, welcome("AB12CD34", false)); }), boxAB12);
  Snapshot s = state();
  EXPECT_EQ(s.status, status::waiting);
  EXPECT_EQ(s.code, "AB12CD34");
  EXPECT_EQ(s.token, "tok-AB12CD34");
  EXPECT_FALSE(s.paired);

  EXPECT_EQ(written([&] { onWelcome(*app, welcome("AB12CD34", false)); }), "");

  const std::string sixBox = written([&] { onWelcome(*app, welcome("XY9876", false)); });
  EXPECT_NE(sixBox.find("  │   MÃ KẾT NỐI CỦA BẠN:  XY9876     │\n"), std::string::npos) << sixBox;
  EXPECT_EQ(state().code, "XY9876");
}

TEST_F(PairingTest, ControlsInTheCodeAreShownNotObeyed) {
  const struct {
    std::string code, line;
  } cases[] = {
      // Eight bytes: split like any code, then shown.
      {"\x1b[2JAB12", "  │   MÃ KẾT NỐI CỦA BẠN:  \\x1b[2J-AB12     │\n"},
      {"AB\r\x1b[1A\u202eX", "  │   MÃ KẾT NỐI CỦA BẠN:  AB\\x0d\\x1b[1A\\u202eX     │\n"},
  };
  for (const auto& c : cases) {
    const std::string box = written([&] { onWelcome(*app, welcome(c.code, false)); });
    EXPECT_NE(box.find(c.line), std::string::npos) << box;
    EXPECT_EQ(state().code, c.code) << "kept as sent";
  }
}

TEST_F(PairingTest, APairedWelcomeKeepsThePairingStartAndAnUnpairedOneClearsIt) {
  approvedEarlier();
  onWelcome(*app, welcome("AB12CD34", true));
  const TimePoint firstPairing = state().pairedAt;
  ASSERT_FALSE(firstPairing.isZero());
  EXPECT_EQ(state().status, status::paired);

  // Back after a lost link, still paired: same start, the reconnected line.
  EXPECT_EQ(written([&] { onWelcome(*app, welcome("AB12CD34", true)); }), reconnectedLine);
  EXPECT_EQ(state().pairedAt.mono, firstPairing.mono);

  // The relay reports no pairing: cleared, and no box since the code is the same.
  EXPECT_EQ(written([&] { onWelcome(*app, welcome("AB12CD34", false)); }), "");
  Snapshot s = state();
  EXPECT_FALSE(s.paired);
  EXPECT_TRUE(s.pairedAt.isZero());
  EXPECT_EQ(s.status, status::waiting);

  EXPECT_NE(written([&] { onWelcome(*app, welcome("NEWCODE1", false)); }).find("NEWC-ODE1"),
            std::string::npos);
}

TEST_F(PairingTest, APairedWelcomeWithoutTheCustomersYesIsAnUnpairedOne) {
  EXPECT_EQ(written([&] { onWelcome(*app, welcome("AB12CD34", true)); }), boxAB12);
  Snapshot s = state();
  EXPECT_FALSE(s.paired);
  EXPECT_TRUE(s.pairedAt.isZero());
  EXPECT_EQ(s.status, status::waiting);

  // A request still asks, and a yes lets the next link resume.
  auto conn = std::make_shared<test::RecordingConnection>();
  InMsg request;
  request.Type = "pair_request";
  request.ID = "p8";
  std::thread asker([&] { handlePair(*app, conn, request); });
  ASSERT_TRUE(test::waitForQuestion(*app));
  answerOldest(*app, true);
  asker.join();
  onWelcome(*app, welcome("AB12CD34", false));
  EXPECT_FALSE(state().paired);
  EXPECT_EQ(written([&] { onWelcome(*app, welcome("AB12CD34", true)); }), reconnectedLine);
  EXPECT_TRUE(state().paired);
}

TEST_F(PairingTest, AnEmptyOperatorKeepsTheNameAndEndedStaysEnded) {
  EXPECT_EQ(state().operatorName, "Velkaro");
  onWelcome(*app, welcome("AB12CD34", false, "Minh"));
  onWelcome(*app, welcome("AB12CD34", false, ""));
  EXPECT_EQ(state().operatorName, "Minh");

  app->shutdown(reason::customerDisconnected);
  onWelcome(*app, welcome("AB12CD34", true));
  EXPECT_EQ(state().status, status::ended);
}

TEST_F(PairingTest, ResidentModeWritesNothingOnWelcome) {
  app->unattended = true;
  EXPECT_EQ(written([&] {
              onWelcome(*app, welcome("AB12CD34", false));
              onWelcome(*app, welcome("AB12CD34", true));
            }),
            "");
  EXPECT_EQ(state().status, status::paired);
}

TEST_F(PairingTest, AnAlreadyPairedRequestIsApprovedAtOnceWithoutAQuestion) {
  approvedEarlier();
  onWelcome(*app, welcome("AB12CD34", true));
  auto conn = std::make_shared<test::RecordingConnection>();
  InMsg request;
  request.Type = "pair_request";
  request.ID = "p1";
  EXPECT_EQ(written([&] { handlePair(*app, conn, request); }), "");
  EXPECT_EQ(conn->frames(),
            (std::vector<std::string>{R"({"approved":true,"id":"p1","type":"pair_response"})"}));
  EXPECT_TRUE(journal().empty());
}

struct AnswerCase {
  const char* name;
  // What the customer does once the question is up; nothing when empty.
  std::function<void(App&)> respond;
  bool approved;
  Duration questionLimit;
};

TEST_F(PairingTest, TheCustomersAnswerDecidesThePairing) {
  const AnswerCase cases[] = {
      {"yes", [](App& a) { answerOldest(a, true); }, true, 10s},
      {"no", [](App& a) { answerOldest(a, false); }, false, 10s},
      {"no answer in time", nullptr, false, 100ms},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    Timings t = test::shortRelayTimings();
    t.pairPrompt = c.questionLimit;
    CapturedConsole out;
    std::unique_ptr<App> a = newApp("ws://127.0.0.1:1/agent/connect", platform, out, t);
    onWelcome(*a, welcome("AB12CD34", false, "Minh"));
    auto conn = std::make_shared<test::RecordingConnection>();
    InMsg request;
    request.Type = "pair_request";
    request.ID = "p7";
    std::thread asker([&] { handlePair(*a, conn, request); });

    if (c.respond) {
      const auto question = test::waitForQuestion(*a);
      ASSERT_TRUE(question);
      EXPECT_EQ(question->kind, "pair");
      EXPECT_EQ(question->title, "Minh muốn kết nối để sửa máy của bạn");
      EXPECT_EQ(
          question->detail,
          "Nếu cho phép, kỹ thuật viên có TOÀN QUYỀN thao tác trên máy này trong suốt phiên: chạy "
          "lệnh, đọc và ghi file, chụp màn hình, kể cả các thao tác thay đổi hệ thống — và sẽ "
          "KHÔNG hỏi lại từng bước.\n"
          "Mọi thao tác đều hiện trong danh sách hoạt động bên dưới, và bạn ngắt kết nối được bất "
          "cứ lúc nào.\n"
          "Chỉ bấm Cho phép nếu chính bạn vừa đọc mã kết nối cho kỹ thuật viên Velkaro.");
      EXPECT_EQ(question->reason, "");
      c.respond(*a);
    }
    asker.join();

    EXPECT_EQ(conn->frames(), (std::vector<std::string>{std::string(R"({"approved":)") +
                                                        (c.approved ? "true" : "false") +
                                                        R"(,"id":"p7","type":"pair_response"})"}));
    std::lock_guard lock(a->mu);
    ASSERT_EQ(a->activity.size(), 1u);
    const Activity& entry = *a->activity.front();
    EXPECT_EQ(entry.Tool, "connect");
    EXPECT_EQ(entry.Danger, "");
    EXPECT_EQ(a->paired, c.approved);
    EXPECT_EQ(a->code, "AB12CD34");
    if (c.approved) {
      EXPECT_EQ(entry.Detail, "Bạn đã cho phép Minh toàn quyền hỗ trợ trong phiên này");
      EXPECT_EQ(entry.Status, "ok");
      EXPECT_EQ(a->status, status::paired);
      EXPECT_FALSE(a->pairedAt.isZero());
      EXPECT_NE(out.text().find(approvedLine), std::string::npos);
    } else {
      EXPECT_EQ(entry.Detail, "Yêu cầu kết nối không được chấp nhận");
      EXPECT_EQ(entry.Status, "denied");
      EXPECT_EQ(a->status, status::waiting);
      EXPECT_EQ(out.text().find(approvedLine), std::string::npos);
    }
  }
}

TEST_F(PairingTest, TheEndOfTheSessionRefusesAPendingRequest) {
  onWelcome(*app, welcome("AB12CD34", false));
  auto conn = std::make_shared<test::RecordingConnection>();
  InMsg request;
  request.Type = "pair_request";
  request.ID = "p2";
  std::thread asker([&] { handlePair(*app, conn, request); });
  ASSERT_TRUE(test::waitForQuestion(*app));
  app->shutdown(reason::customerDisconnected);
  asker.join();
  EXPECT_EQ(conn->frames(),
            (std::vector<std::string>{R"({"approved":false,"id":"p2","type":"pair_response"})"}));
  const auto entries = journal();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Status, "denied");
}

TEST_F(PairingTest, ResidentApprovalStillWritesTheConnectedLine) {
  app->unattended = true;
  onWelcome(*app, welcome("AB12CD34", false));
  auto conn = std::make_shared<test::RecordingConnection>();
  InMsg request;
  request.Type = "pair_request";
  request.ID = "p3";
  std::thread asker([&] { handlePair(*app, conn, request); });
  ASSERT_TRUE(test::waitForQuestion(*app));
  answerOldest(*app, true);
  asker.join();
  EXPECT_NE(console.text().find(approvedLine), std::string::npos);
}

TEST_F(PairingTest, ARequestPastTheQuestionBoundIsAnsweredAtOnceWithoutAQuestion) {
  onWelcome(*app, welcome("AB12CD34", false));
  auto conn = std::make_shared<test::RecordingConnection>();
  InMsg request;
  request.Type = "pair_request";
  request.ID = "p4";
  EXPECT_EQ(written([&] { answerPairAtOnce(*app, conn, request); }), "");
  approvedEarlier();
  onWelcome(*app, welcome("AB12CD34", true));
  request.ID = "p5";
  answerPairAtOnce(*app, conn, request);
  EXPECT_EQ(conn->frames(),
            (std::vector<std::string>{R"({"approved":false,"id":"p4","type":"pair_response"})",
                                      R"({"approved":true,"id":"p5","type":"pair_response"})"}));
  EXPECT_TRUE(journal().empty());
}

TEST(PairingFaults, AFaultBeforeTheQuestionStillAnswersTheRequest) {
  struct NoRandom : test::FakePlatform {
    void secureRandom(std::span<std::uint8_t>) override {
      throw std::system_error(std::make_error_code(std::errc::io_error), "random");
    }
  } platform;
  CapturedConsole console;
  std::unique_ptr<App> app =
      newApp("ws://127.0.0.1:1/agent/connect", platform, console, test::shortRelayTimings());
  auto conn = std::make_shared<test::RecordingConnection>();
  InMsg request;
  request.Type = "pair_request";
  request.ID = "p6";
  handlePair(*app, conn, request);
  EXPECT_EQ(conn->frames(),
            (std::vector<std::string>{R"({"approved":false,"id":"p6","type":"pair_response"})"}));
  std::lock_guard lock(app->mu);
  EXPECT_FALSE(app->paired);
  EXPECT_TRUE(app->prompts.empty());
}

}  // namespace
}  // namespace vk
