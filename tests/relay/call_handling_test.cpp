#include "relay/call_handling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "policy/journal.h"
#include "policy/prompts.h"
#include "relay/messages.h"
#include "support/fake_platform.h"
#include "support/relay_fixtures.h"

namespace vk {
namespace {

using namespace std::chrono_literals;

// A tool of the test's own, so these cases do not depend on what the real
// tools do on this machine.
Result<Payload> echoTool(App&, const std::string&, std::string_view rawArgs, const CallTarget&) {
  return Payload(Json{{"args", std::string(rawArgs)}});
}

InMsg callOf(const std::string& id, const std::string& tool, const std::string& args = "{}") {
  InMsg m;
  m.Type = "call";
  m.ID = id;
  m.Tool = tool;
  m.Args = args;
  return m;
}

class CallTest : public ::testing::Test {
 protected:
  test::FakePlatform platform;
  CapturedConsole console;
  std::unique_ptr<App> app =
      newApp("ws://127.0.0.1:1/agent/connect", platform, console, test::shortRelayTimings());
  std::shared_ptr<test::RecordingConnection> conn = std::make_shared<test::RecordingConnection>();

  void pair(bool askEvery = false) {
    std::lock_guard lock(app->mu);
    app->paired = true;
    app->pairedAt = TimePoint::now();
    app->askEvery = askEvery;
  }
  std::vector<Activity> journal() {
    std::lock_guard lock(app->mu);
    std::vector<Activity> out;
    for (const auto& a : app->activity) out.push_back(*a);
    return out;
  }
  // Runs the call in a task of its own, as the reading loop does.
  std::thread start(const InMsg& msg, ToolExecutor exec = echoTool) {
    return std::thread([this, msg, exec] { handleCall(*app, conn, msg, exec); });
  }
};

TEST_F(CallTest, UnpairedCallsAreRefusedWithoutATrace) {
  handleCall(*app, conn, callOf("c1", "run_command"), echoTool);
  pair();
  app->shutdown(reason::customerDisconnected);  // the end unpairs
  handleCall(*app, conn, callOf("c2", "run_command"), echoTool);
  EXPECT_EQ(
      conn->frames(),
      (std::vector<std::string>{
          R"({"type":"result","id":"c1","ok":false,"error":"Máy khách chưa cho phép kết nối.","error_code":"not_paired"})",
          R"({"type":"result","id":"c2","ok":false,"error":"Máy khách chưa cho phép kết nối.","error_code":"not_paired"})"}));
  EXPECT_TRUE(journal().empty());
}

TEST_F(CallTest, WithoutAskEveryAPairedCallRunsAtOnce) {
  pair();
  handleCall(*app, conn, callOf("c1", "list_dir", R"({"path":"C:\\"})"), echoTool);
  EXPECT_EQ(conn->frames().at(0),
            R"({"type":"result","id":"c1","ok":true,"data":{"args":"{\"path\":\"C:\\\\\"}"}})");
  const auto entries = journal();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Tool, "list_dir");
  EXPECT_EQ(entries[0].Status, "ok");
  {
    std::lock_guard lock(app->mu);
    EXPECT_TRUE(app->prompts.empty());
  }
}

TEST_F(CallTest, ToolOutcomesBecomeResults) {
  struct Case {
    const char* name;
    ToolExecutor exec;
    std::string wire;
    const char* journalStatus;
  };
  const Case cases[] = {
      {"no payload: ok and no data",
       [](App&, const std::string&, std::string_view, const CallTarget&) -> Result<Payload> { return Payload(); },
       R"({"type":"result","id":"c1","ok":true})", "ok"},
      {"error text unchanged",
       [](App&, const std::string&, std::string_view, const CallTarget&) -> Result<Payload> {
         return fail("thiếu lệnh");
       },
       R"({"type":"result","id":"c1","ok":false,"error":"thiếu lệnh","error_code":"tool_error"})",
       "error"},
      {"a C++ exception",
       [](App&, const std::string&, std::string_view, const CallTarget&) -> Result<Payload> {
         throw std::out_of_range("vector::_M_range_check: __n is 5");
       },
       R"({"type":"result","id":"c1","ok":false,"error":"lỗi nội bộ của agent: vector::_M_range_check: __n is 5","error_code":"tool_error"})",
       "error"},
      {"something thrown that is no exception",
       [](App&, const std::string&, std::string_view, const CallTarget&) -> Result<Payload> { throw 42; },
       R"({"type":"result","id":"c1","ok":false,"error":"lỗi nội bộ của agent: lỗi không xác định","error_code":"tool_error"})",
       "error"},
  };
  pair();
  for (const Case& c : cases) {
    auto link = std::make_shared<test::RecordingConnection>();
    handleCall(*app, link, callOf("c1", "system_info"), c.exec);
    EXPECT_EQ(link->frames(), std::vector<std::string>{c.wire}) << c.name;
    EXPECT_EQ(journal().back().Status, c.journalStatus) << c.name;
  }
  // A fault costs its call only: the next one is handled as usual.
  handleCall(*app, conn, callOf("c2", "system_info"), echoTool);
  EXPECT_EQ(conn->frames().at(0), R"({"type":"result","id":"c2","ok":true,"data":{"args":"{}"}})");
}

TEST_F(CallTest, SafeExecRunsTheRealDispatcher) {
  const Result<Payload> unknown = safeExec(*app, "Run_Command", "{}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "agent không hỗ trợ thao tác \"Run_Command\"");
}

// A tool's error may quote what the call was given; it goes out cut as the
// journal cuts texts, whatever the tool.
TEST_F(CallTest, AToolsErrorGoesOutCutAsTheJournalCutsIt) {
  pair();
  const struct {
    std::string error, sent;
  } cases[] = {
      {std::string(2000, '&'), std::string(2000, '&')},
      {std::string(2001, '&'), std::string(2000, '&') + "…"},
      {"open " + std::string(7000000, 'a') + ": No such file", "open " + std::string(1995, 'a') + "…"},
      {std::string(3000, 'e') + "Ã©", std::string(2000, 'e') + "…"},
  };
  for (const auto& c : cases) {
    auto link = std::make_shared<test::RecordingConnection>();
    handleCall(*app, link, callOf("c", "read_file"),
               [&](App&, const std::string&, std::string_view, const CallTarget&) -> Result<Payload> {
                 return fail(c.error);
               });
    ASSERT_EQ(link->frames().size(), 1u);
    EXPECT_EQ(Json::parse(link->frames()[0])["error"], c.sent) << c.error.substr(0, 40);
  }
}

// A result waiting to leave counts with the bytes of the calls in flight, and
// is given back once it has left.
TEST_F(CallTest, AResultCountsWithTheCallsInFlightUntilItHasLeft) {
  class Watching final : public RelayConnection {
   public:
    explicit Watching(std::atomic<std::size_t>& held) : RelayConnection(1s), held_(held) {}
    Status writeText(std::string payload, Duration) override {
      sizes.push_back(payload.size());
      heldThen.push_back(held_.load());
      return {};
    }
    Result<Frame> read() override { return fail("never read"); }
    void closeNow() override {}
    void close(std::uint16_t, const std::string&) override {}
    std::vector<std::size_t> sizes, heldThen;

   private:
    std::atomic<std::size_t>& held_;
  };
  pair();
  std::atomic<std::size_t> held{100};  // what other calls hold meanwhile
  auto link = std::make_shared<Watching>(held);
  handleCall(*app, link, callOf("c1", "no_such_tool"), held);
  handleCall(*app, link, callOf("c2", "list_dir", R"({"path":")" + std::string(5000, 'a') + R"("})"), held);
  ASSERT_EQ(link->sizes.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(link->heldThen[i], 100 + link->sizes[i]);
  EXPECT_EQ(held.load(), 100u);
}

TEST_F(CallTest, AskEveryModeWaitsForTheCustomer) {
  struct Case {
    const char* name;
    std::function<void(App&)> respond;  // nothing: the question lapses
    Duration questionLimit;
    std::string wire;
    const char* finalStatus;
    const char* finalOutcome;
  };
  const Case cases[] = {
      {"yes runs the tool", [](App& a) { answerOldest(a, true); }, 10s,
       R"({"type":"result","id":"c1","ok":true,"data":{"args":"{}"}})", "ok", ""},
      {"no declines", [](App& a) { answerOldest(a, false); }, 10s,
       R"({"type":"result","id":"c1","ok":false,"error":"Khách đã từ chối thao tác này.","error_code":"declined"})",
       "denied", ""},
      {"no answer times out", nullptr, 100ms,
       R"({"type":"result","id":"c1","ok":false,"error":"Khách chưa xác nhận trong thời gian chờ.","error_code":"confirm_timeout"})",
       "denied", "lapsed"},
      {"the session ends", [](App& a) { a.shutdown(reason::customerDisconnected); }, 10s,
       R"({"type":"result","id":"c1","ok":false,"error":"Khách chưa xác nhận trong thời gian chờ.","error_code":"confirm_timeout"})",
       "denied", "lapsed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Timings t = test::shortRelayTimings();
    t.commandPrompt = c.questionLimit;
    CapturedConsole out;
    std::unique_ptr<App> a = newApp("ws://127.0.0.1:1/agent/connect", platform, out, t);
    {
      std::lock_guard lock(a->mu);
      a->paired = true;
      a->askEvery = true;
    }
    auto link = std::make_shared<test::RecordingConnection>();
    std::thread call([&] { handleCall(*a, link, callOf("c1", "screenshot"), echoTool); });
    if (c.respond) {
      const auto question = test::waitForQuestion(*a);
      ASSERT_TRUE(question);
      EXPECT_EQ(question->kind, "command");
      EXPECT_EQ(question->title, "Kỹ thuật viên muốn: chụp màn hình");
      EXPECT_EQ(question->reason, "Bạn đang bật chế độ hỏi trước mọi thao tác");
      {
        std::lock_guard lock(a->mu);
        EXPECT_EQ(a->activity.back()->Status, "waiting");
      }
      c.respond(*a);
    }
    call.join();
    EXPECT_EQ(link->frames(), std::vector<std::string>{c.wire});
    std::lock_guard lock(a->mu);
    ASSERT_EQ(a->activity.size(), 1u);
    EXPECT_EQ(a->activity.back()->Status, c.finalStatus);
    EXPECT_EQ(a->activity.back()->Outcome, c.finalOutcome);
  }
}

TEST_F(CallTest, ACommandThatRanSaysHowItEndedWhileItsResultStaysOk) {
  struct Case {
    const char* name;
    Json data;
    bool endsSession;  // the disconnect comes while it runs
    const char* status;
    std::string outcome;
    std::int64_t exitCode;
  };
  const Case cases[] = {
      {"exit 0", {{"exit_code", 0}, {"timed_out", false}}, false, "ok", "", 0},
      {"exit 3", {{"exit_code", 3}, {"timed_out", false}}, false, "ok", "exit_code", 3},
      {"its time-out", {{"exit_code", 137}, {"timed_out", true}}, false, "ok", "timed_out", 137},
      {"killed by the disconnect", {{"exit_code", 137}, {"timed_out", false}}, true, "ok", "stopped", 137},
      {"fields of other types are no code", {{"exit_code", "3"}, {"timed_out", 1}}, false, "ok", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<App> a = newApp("ws://127.0.0.1:1/agent/connect", platform, console, test::shortRelayTimings());
    {
      std::lock_guard lock(a->mu);
      a->paired = true;
    }
    auto link = std::make_shared<test::RecordingConnection>();
    handleCall(*a, link, callOf("c1", "run_command", R"({"command":"x"})"),
               [&](App& app, const std::string&, std::string_view, const CallTarget&) -> Result<Payload> {
                 if (c.endsSession) app.shutdown(reason::customerDisconnected);
                 return Payload(c.data);
               });
    ASSERT_EQ(link->frames().size(), 1u);
    EXPECT_TRUE(link->frames()[0].starts_with(R"({"type":"result","id":"c1","ok":true,)")) << link->frames()[0];
    std::lock_guard lock(a->mu);
    ASSERT_EQ(a->activity.size(), 1u);
    EXPECT_EQ(a->activity.back()->Status, c.status);
    EXPECT_EQ(a->activity.back()->Outcome, c.outcome);
    if (!c.outcome.empty()) {
      EXPECT_EQ(a->activity.back()->ExitCode, c.exitCode);
    }
  }
  // A tool that fails as the session ends was stopped by it too.
  std::unique_ptr<App> a = newApp("ws://127.0.0.1:1/agent/connect", platform, console, test::shortRelayTimings());
  {
    std::lock_guard lock(a->mu);
    a->paired = true;
  }
  handleCall(*a, conn, callOf("c2", "run_command", R"({"command":"x"})"),
             [](App& app, const std::string&, std::string_view, const CallTarget&) -> Result<Payload> {
               app.shutdown(reason::customerDisconnected);
               return fail("không chạy được lệnh: phiên hỗ trợ đã kết thúc");
             });
  std::lock_guard lock(a->mu);
  EXPECT_EQ(a->activity.back()->Status, "error");
  EXPECT_EQ(a->activity.back()->Outcome, "stopped");
}

TEST_F(CallTest, AQuestionOnACommandShowsItsDangerousLinesAndItsLength) {
  pair(true);
  std::thread call = start(callOf("c1", "run_command", R"({"command":"echo 1\necho 2\nrm -rf /tmp/x\necho 4"})"));
  std::optional<Json> shown;
  test::eventually([&] {
    std::lock_guard lock(app->mu);
    if (app->prompts.empty()) return false;
    shown = promptJson(*app->prompts.front());
    return true;
  });
  answerOldest(*app, false);
  call.join();
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["lines"], 4);
  EXPECT_EQ(encodeJson((*shown)["marked"]),
            R"([{"line":3,"text":"rm -rf /tmp/x","reason":"Lệnh xóa file hoặc thư mục"}])");
}

TEST_F(CallTest, AskEveryNamesAnUnknownToolAsItCameAndTheDispatcherRefusesIt) {
  pair(true);
  std::thread call([&] { handleCall(*app, conn, callOf("c9", "format_c")); });
  const auto question = test::waitForQuestion(*app);
  ASSERT_TRUE(question);
  EXPECT_EQ(question->title, "Kỹ thuật viên muốn: format_c");
  answerOldest(*app, true);
  call.join();
  EXPECT_EQ(
      conn->frames().at(0),
      R"({"type":"result","id":"c9","ok":false,"error":"agent không hỗ trợ thao tác \"format_c\"","error_code":"tool_error"})");
}

TEST_F(CallTest, TheAskEverySettingIsReadOncePerCall) {
  pair(false);
  std::mutex gate;
  std::unique_lock held(gate);
  std::atomic<bool> running{false};
  std::thread call = start(callOf("c1", "run_command"),
                           [&](App& a, const std::string& tool, std::string_view args, const CallTarget& t) {
                             running = true;
                             std::lock_guard wait(gate);
                             return echoTool(a, tool, args, t);
                           });
  ASSERT_TRUE(test::eventually([&] { return running.load(); }));
  {
    std::lock_guard lock(app->mu);
    app->askEvery = true;
  }
  held.unlock();
  call.join();
  EXPECT_EQ(conn->frames().size(), 1u);
  EXPECT_NE(conn->frames().at(0).find(R"("ok":true)"), std::string::npos);
}

// The real platform, with a fault planted where a call's road reaches it.
class FaultyPlatform : public test::FakePlatform {
 public:
  // getEnv("FAULT") throws at its read number `envFaultAt` (from 0); -1 never.
  std::atomic<int> envFaultAt{-1};
  std::atomic<bool> randomFaults{false};
  std::atomic<bool> noticeFaults{false};

  std::optional<std::string> getEnv(std::string_view name) override {
    if (name == "FAULT" && envReads_++ == envFaultAt) throw std::runtime_error("env");
    return FakePlatform::getEnv(name);
  }
  void secureRandom(std::span<std::uint8_t> out) override {
    if (randomFaults) throw std::system_error(std::make_error_code(std::errc::io_error), "random");
    FakePlatform::secureRandom(out);
  }
  void showDesktopNotice(const std::string& text) override {
    if (noticeFaults) throw std::bad_alloc();
    FakePlatform::showDesktopNotice(text);
  }

 private:
  std::atomic<int> envReads_{0};
};

// Its first write throws, as an encoder or a queue out of memory would; the
// later ones are recorded.
class FaultyConnection final : public RelayConnection {
 public:
  FaultyConnection() : RelayConnection(1s) {}
  Status writeText(std::string payload, Duration limit) override {
    if (!faulted_.exchange(true)) throw std::bad_alloc();
    return recorded.writeText(std::move(payload), limit);
  }
  Result<Frame> read() override { return recorded.read(); }
  void closeNow() override {}
  void close(std::uint16_t, const std::string&) override {}

  test::RecordingConnection recorded;

 private:
  std::atomic<bool> faulted_{false};
};

TEST(CallFaults, AFaultAnywhereOnTheRoadStillGivesOneResultAndAnErrorEntry) {
  struct Case {
    const char* name;
    std::function<void(FaultyPlatform&, App&)> plant;
    std::string tool, args;
    bool faultySend = false;
  };
  const Case cases[] = {
      {"support notice", [](FaultyPlatform& p, App& a) {
         p.noticeFaults = true;
         a.unattended = true;
       },
       "system_info", "{}"},
      {"the write's target", [](FaultyPlatform& p, App&) { p.envFaultAt = 0; }, "write_file",
       R"({"path":"%FAULT%/a.txt","content":"x"})"},
      {"description", [](FaultyPlatform& p, App&) { p.envFaultAt = 1; }, "write_file",
       R"({"path":"%FAULT%/a.txt","content":"x"})"},
      {"danger reason", [](FaultyPlatform& p, App&) { p.envFaultAt = 2; }, "write_file",
       R"({"path":"%FAULT%/a.txt","content":"x"})"},
      {"question", [](FaultyPlatform& p, App& a) {
         p.randomFaults = true;
         a.askEvery = true;
       },
       "system_info", "{}"},
      {"send", [](FaultyPlatform&, App&) {}, "system_info", "{}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyPlatform platform;
    CapturedConsole console;
    std::unique_ptr<App> app =
        newApp("ws://127.0.0.1:1/agent/connect", platform, console, test::shortRelayTimings());
    {
      std::lock_guard lock(app->mu);
      app->paired = true;
      c.plant(platform, *app);
    }
    auto faulty = std::make_shared<FaultyConnection>();
    auto recording = std::make_shared<test::RecordingConnection>();
    std::shared_ptr<RelayConnection> conn = c.faultySend ? std::shared_ptr<RelayConnection>(faulty)
                                                         : recording;
    handleCall(*app, conn, callOf("c1", c.tool, c.args), echoTool);

    const std::vector<std::string> frames =
        c.faultySend ? faulty->recorded.frames() : recording->frames();
    ASSERT_EQ(frames.size(), 1u);
    const Json result = Json::parse(frames[0]);
    EXPECT_EQ(result["id"], "c1");
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["error_code"], "tool_error");
    EXPECT_TRUE(result["error"].get<std::string>().starts_with("lỗi nội bộ của agent: "))
        << result["error"];
    std::lock_guard lock(app->mu);
    ASSERT_EQ(app->activity.size(), 1u) << "the call is in the journal";
    EXPECT_EQ(app->activity.front()->Tool, c.tool);
    EXPECT_EQ(app->activity.front()->Status, "error");
    EXPECT_TRUE(app->prompts.empty());
  }
}

TEST_F(CallTest, ARefusedCallIsAnsweredAtOnceAndJournalledWhilePaired) {
  const std::string busy =
      R"({"type":"result","id":"c1","ok":false,"error":"agent đang bận với quá nhiều thao tác cùng lúc, hãy thử lại sau","error_code":"tool_error"})";
  const std::string unreadable =
      R"({"type":"result","id":"c2","ok":false,"error":"agent không đọc được lời gọi này","error_code":"tool_error"})";
  const std::string notPaired =
      R"({"type":"result","id":"c0","ok":false,"error":"Máy khách chưa cho phép kết nối.","error_code":"not_paired"})";

  refuseCall(*app, conn, callOf("c0", "run_command"), CallRefusal::busy);
  EXPECT_TRUE(journal().empty()) << "unpaired: refused as any call is";
  pair(true);
  refuseCall(*app, conn, callOf("c1", "run_command", R"({"command":"format C:"})"),
             CallRefusal::busy);
  InMsg cut = callOf("c2", "read_file");
  cut.Args.reset();
  refuseCall(*app, conn, cut, CallRefusal::unreadable);

  EXPECT_EQ(conn->frames(), (std::vector<std::string>{notPaired, busy, unreadable}));
  const auto entries = journal();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Tool, "run_command");
  EXPECT_EQ(entries[0].Detail, "format C:");
  EXPECT_EQ(entries[0].Status, "error");
  EXPECT_EQ(entries[1].Tool, "read_file");
  EXPECT_EQ(entries[1].Status, "error");
  EXPECT_EQ(entries[0].Outcome, "busy") << "refused, and why, for the page and the record";
  EXPECT_EQ(entries[1].Outcome, "unreadable");
  std::lock_guard lock(app->mu);
  EXPECT_TRUE(app->prompts.empty()) << "no question even in ask-every mode";
}

TEST(ToolLabels, KnownToolsAreNamedInVietnameseOthersAsTheyCame) {
  const std::pair<const char*, const char*> cases[] = {
      {"run_command", "chạy một lệnh"}, {"read_file", "đọc một file"},
      {"write_file", "ghi một file"},   {"list_dir", "xem danh sách thư mục"},
      {"screenshot", "chụp màn hình"},  {"system_info", "xem thông tin máy"},
      {"Run_Command", "Run_Command"},   {"", ""},
  };
  for (const auto& [tool, label] : cases) EXPECT_EQ(toolLabel(tool), label) << tool;
}

}  // namespace
}  // namespace vk
