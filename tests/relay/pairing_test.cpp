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
  // The customer said yes to the current technician on an earlier link of
  // this session, under that code.
  void approvedEarlier(const std::string& code) {
    std::lock_guard lock(app->mu);
    app->grant = PairingGrant{app->operatorName, code, "tok-" + code, TimePoint::now()};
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
  approvedEarlier("AB12CD34");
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

TEST_F(PairingTest, AResidentCopyNamesEveryTechnicianTheRelayGivesRights) {
  app->unattended = true;
  onWelcome(*app, welcome("AB12CD34", false, "Minh"));
  onWelcome(*app, welcome("AB12CD34", true, "Minh"));
  const TimePoint firstRights = app->pairedAt;
  ASSERT_FALSE(firstRights.isZero());
  onWelcome(*app, welcome("AB12CD34", false));
  onWelcome(*app, welcome("AB12CD34", true));
  onWelcome(*app, welcome("NEWCODE1", true, "Someone Else"));
  EXPECT_EQ(app->pairedAt.mono, firstRights.mono)
      << "the relay's unpaired word in between started the four hours again";
  std::vector<std::string> named;
  for (const Activity& a : journal()) {
    EXPECT_EQ(a.Tool, "connect");
    EXPECT_EQ(a.Status, "ok");
    named.push_back(a.Detail);
  }
  EXPECT_EQ(named, (std::vector<std::string>{
                       "Minh được toàn quyền hỗ trợ như bạn đã cho phép khi cài hỗ trợ thường trú",
                       "Someone Else được toàn quyền hỗ trợ như bạn đã cho phép khi cài hỗ trợ thường trú",
                   }));
}

TEST_F(PairingTest, AnAlreadyPairedRequestIsApprovedAtOnceWithoutAQuestion) {
  approvedEarlier("AB12CD34");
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
  approvedEarlier("AB12CD34");
  onWelcome(*app, welcome("AB12CD34", true));
  request.ID = "p5";
  answerPairAtOnce(*app, conn, request);
  EXPECT_EQ(conn->frames(),
            (std::vector<std::string>{R"({"approved":false,"id":"p4","type":"pair_response"})",
                                      R"({"approved":true,"id":"p5","type":"pair_response"})"}));
  EXPECT_TRUE(journal().empty());
}

TEST(WelcomeResumes, OnlyTheApprovedTechnicianUnderTheApprovedCodeOrToken) {
  const PairingGrant minh{"Minh", "AB12CD34", "tok-1", TimePoint::now()};
  const PairingGrant noLink{"Minh", "", "", TimePoint::now()};
  const struct {
    const char* name;
    std::optional<PairingGrant> grant;
    bool saysPaired;
    const char *code, *token, *operatorName;
    bool resumes;
  } cases[] = {
      {"the same link back", minh, true, "AB12CD34", "tok-1", "Minh", true},
      {"a new token, the same code", minh, true, "AB12CD34", "tok-2", "Minh", true},
      {"a new code, the same token", minh, true, "NEWCODE1", "tok-1", "Minh", true},
      {"the relay says unpaired", minh, false, "AB12CD34", "tok-1", "Minh", false},
      {"no yes was ever given", std::nullopt, true, "AB12CD34", "tok-1", "Minh", false},
      {"another technician", minh, true, "AB12CD34", "tok-1", "Someone Else", false},
      {"a name that differs in case", minh, true, "AB12CD34", "tok-1", "minh", false},
      {"a new code and token", minh, true, "NEWCODE1", "tok-2", "Minh", false},
      {"empty code and token match nothing", noLink, true, "", "", "Minh", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(welcomeResumes(c.grant, c.saysPaired, c.code, c.token, c.operatorName), c.resumes) << c.name;
}

// The customer's yes to Minh under AB12CD34, then what the relay does next.
struct AfterYesCase {
  const char* name;
  std::function<void(App&, test::RecordingConnection&)> then;
  bool paired;
};

InMsg withToken(InMsg m, const std::string& token) {
  m.ResumeToken = token;
  return m;
}

InMsg pairRequest(const std::string& id) {
  InMsg m;
  m.Type = "pair_request";
  m.ID = id;
  return m;
}

// Asks and lets the question lapse or answers it, as `respond` says.
void requestAnswered(App& app, test::RecordingConnection& conn, const std::function<void(App&)>& respond) {
  auto shared = std::shared_ptr<test::RecordingConnection>(&conn, [](auto*) {});
  std::thread asker([&] { handlePair(app, shared, pairRequest("p-next")); });
  if (respond) {
    ASSERT_TRUE(test::waitForQuestion(app));
    respond(app);
  }
  asker.join();
}

TEST_F(PairingTest, OnlyTheCustomersYesPairsAndNothingButTheSameLinkResumesIt) {
  const AfterYesCase cases[] = {
      {"the same link back", [](App& a, auto&) { onWelcome(a, welcome("AB12CD34", true)); }, true},
      {"the same link back, named again",
       [](App& a, auto&) { onWelcome(a, welcome("AB12CD34", true, "Minh")); }, true},
      {"unpaired, then paired again",
       [](App& a, auto&) {
         onWelcome(a, welcome("AB12CD34", false));
         onWelcome(a, welcome("AB12CD34", true));
       },
       false},
      {"another technician refused, then paired again",
       [](App& a, auto& conn) {
         onWelcome(a, welcome("AB12CD34", false, "Tech B"));
         requestAnswered(a, conn, [](App& x) { answerOldest(x, false); });
         onWelcome(a, welcome("AB12CD34", true, "Minh"));
       },
       false},
      {"another technician's question lapsed, then paired again",
       [](App& a, auto& conn) {
         onWelcome(a, welcome("AB12CD34", false, "Tech B"));
         requestAnswered(a, conn, nullptr);
         onWelcome(a, welcome("AB12CD34", true, "Minh"));
       },
       false},
      {"a new code and technician",
       [](App& a, auto&) {
         onWelcome(a, welcome("NEWCODE1", false, "Someone Else"));
         onWelcome(a, welcome("NEWCODE1", true, "Someone Else"));
       },
       false},
      {"another technician, paired at once",
       [](App& a, auto&) { onWelcome(a, welcome("AB12CD34", true, "Someone Else")); }, false},
      {"a new code for the same technician",
       [](App& a, auto&) { onWelcome(a, welcome("NEWCODE1", true, "Minh")); }, false},
      {"a new code under the same token",
       [](App& a, auto&) { onWelcome(a, withToken(welcome("NEWCODE1", true), "tok-AB12CD34")); }, true},
  };
  for (const AfterYesCase& c : cases) {
    SCOPED_TRACE(c.name);
    Timings t = test::shortRelayTimings();
    t.pairPrompt = 300ms;  // for the lapse; the first question is answered as it comes
    CapturedConsole out;
    std::unique_ptr<App> a = newApp("ws://127.0.0.1:1/agent/connect", platform, out, t);
    onWelcome(*a, welcome("AB12CD34", false, "Minh"));
    test::RecordingConnection conn;
    TimePoint approvedAt;
    for (int attempt = 0; attempt < 20 && approvedAt.isZero(); ++attempt) {
      requestAnswered(*a, conn, [](App& x) { answerOldest(x, true); });
      std::lock_guard lock(a->mu);
      approvedAt = a->pairedAt;
    }
    ASSERT_FALSE(approvedAt.isZero()) << "the customer's yes paired";
    // A lost link: the relay loop leaves the pairing as it is.
    a->setStatus(status::offline);

    c.then(*a, conn);

    std::lock_guard lock(a->mu);
    EXPECT_EQ(a->paired, c.paired);
    EXPECT_EQ(a->status, c.paired ? status::paired : status::waiting);
    EXPECT_TRUE(a->prompts.empty()) << "no question from a welcome";
    if (c.paired) {
      EXPECT_EQ(a->pairedAt.mono, approvedAt.mono) << "the 4-hour limit counts from the yes";
    } else {
      EXPECT_TRUE(a->pairedAt.isZero());
    }
  }
}

TEST_F(PairingTest, APendingQuestionGoesWithItsLinkItsCodeOrItsTechnician) {
  const struct {
    const char* name;
    std::function<void(App&)> meanwhile;
    bool stays;
  } cases[] = {
      {"the link ends", [](App& a) { withdrawPairingQuestions(a); }, false},
      {"a new code", [](App& a) { onWelcome(a, welcome("NEWCODE1", false, "Tech B")); }, false},
      {"another technician", [](App& a) { onWelcome(a, welcome("AB12CD34", false, "Tech B")); }, false},
      {"the same welcome again", [](App& a) { onWelcome(a, welcome("AB12CD34", false, "Minh")); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedConsole out;
    std::unique_ptr<App> a = newApp("ws://127.0.0.1:1/agent/connect", platform, out, test::shortRelayTimings());
    onWelcome(*a, welcome("AB12CD34", false, "Minh"));
    auto conn = std::make_shared<test::RecordingConnection>();
    std::promise<void> answered;
    std::thread asker([&] {
      handlePair(*a, conn, pairRequest("p9"));
      answered.set_value();
    });
    ASSERT_TRUE(test::waitForQuestion(*a));
    c.meanwhile(*a);
    if (!c.stays) {
      {
        std::lock_guard lock(a->mu);
        EXPECT_TRUE(a->prompts.empty()) << "off the page and the console at once";
      }
      EXPECT_EQ(answered.get_future().wait_for(5s), std::future_status::ready);
      EXPECT_FALSE(answerOldest(*a, true)) << "nothing left to answer";
      EXPECT_NE(out.text().find("    (câu hỏi này không còn hiệu lực — không cần trả lời)\n"), std::string::npos);
    } else {
      EXPECT_TRUE(answerOldest(*a, true));
    }
    asker.join();
    EXPECT_EQ(conn->frames(), (std::vector<std::string>{std::string(R"({"approved":)") +
                                                        (c.stays ? "true" : "false") +
                                                        R"(,"id":"p9","type":"pair_response"})"}));
    onWelcome(*a, welcome("AB12CD34", true, "Minh"));
    std::lock_guard lock(a->mu);
    EXPECT_EQ(a->paired, c.stays) << "a yes to a question taken back gives nothing to resume";
    EXPECT_EQ(a->activity.back()->Status, c.stays ? "ok" : "denied");
  }
}

// The yes is in the question's slot but its asker has not woken yet when the
// link ends: it wakes to a question taken back, and pairs nothing.
TEST_F(PairingTest, AYesThatMeetsTheLinksEndPairsNothing) {
  onWelcome(*app, welcome("AB12CD34", false, "Minh"));
  auto conn = std::make_shared<test::RecordingConnection>();
  std::thread asker([&] { handlePair(*app, conn, pairRequest("p10")); });
  ASSERT_TRUE(test::waitForQuestion(*app));
  {
    std::lock_guard lock(app->mu);
    ASSERT_TRUE(app->prompts.front()->offer(true));
  }
  withdrawPairingQuestions(*app);
  asker.join();
  EXPECT_EQ(conn->frames(),
            (std::vector<std::string>{R"({"approved":false,"id":"p10","type":"pair_response"})"}));
  onWelcome(*app, welcome("AB12CD34", true, "Minh"));
  Snapshot s = state();
  EXPECT_FALSE(s.paired);
  EXPECT_TRUE(s.pairedAt.isZero());
  EXPECT_EQ(journal().back().Status, "denied");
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
