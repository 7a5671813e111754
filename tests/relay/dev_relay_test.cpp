// The agent's relay loop against the development relay: a technician pairs,
// calls and ends through it, sessions resume across lost links, and a relay
// that misbehaves for hundreds of connections costs the agent nothing.
#include "devrelay/dev_relay.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "devrelay/tech_link.h"
#include "policy/prompts.h"
#include "relay/relay_loop.h"
#include "support/child_process.h"
#include "support/fake_platform.h"
#include "support/relay_fixtures.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using devrelay::TechLink;
using Json = nlohmann::json;

std::string codeOf(App& app) {
  std::lock_guard lock(app.mu);
  return app.code;
}

std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
    ++n;
  return n;
}

class AgentAgainstDevRelay : public ::testing::Test {
 protected:
  std::unique_ptr<devrelay::DevRelay> relay;
  test::FakePlatform platform;
  CapturedConsole console;
  std::unique_ptr<App> app;
  std::thread loop;

  void start(devrelay::Options options = {}, Timings t = test::shortRelayTimings()) {
    relay = std::make_unique<devrelay::DevRelay>(std::move(options));
    app = newApp(agentURL(), platform, console, t);
    loop = std::thread([this] { runRelay(*app); });
  }
  std::string agentURL() const {
    return "ws://127.0.0.1:" + std::to_string(relay->port()) + "/agent/connect";
  }
  std::string techURL() const { return "ws://127.0.0.1:" + std::to_string(relay->port()); }

  std::string waitForCode() {
    std::string code;
    test::eventually([&] { return !(code = codeOf(*app)).empty(); });
    return code;
  }

  // The technician asks; the customer answers yes once the question is up.
  bool pair(TechLink& tech) {
    std::thread customer([this] {
      if (test::waitForQuestion(*app)) answerOldest(*app, true);
    });
    const std::optional<bool> approved = tech.pair(10s);
    customer.join();
    return approved == std::optional<bool>(true);
  }

  void TearDown() override {
    if (app) app->shutdown(reason::customerDisconnected);
    if (loop.joinable()) loop.join();
    app.reset();
  }
};

TEST_F(AgentAgainstDevRelay, ATechnicianPairsCallsAndEnds) {
  start();
  const std::string code = waitForCode();
  ASSERT_EQ(code.size(), 8u);
  TechLink tech(techURL(), code.substr(0, 4) + "-" + code.substr(4), "Minh");
  EXPECT_EQ(tech.joined()["agent_online"], true);
  EXPECT_EQ(tech.joined()["hello"]["type"], "hello");

  const std::optional<Json> early = tech.call("run_command", {{"command", "dir"}}, 5s);
  ASSERT_TRUE(early);
  EXPECT_EQ((*early)["error_code"], "not_paired");

  std::thread customer([this] {
    const auto question = test::waitForQuestion(*app);
    EXPECT_TRUE(question && question->title == "Minh muốn kết nối để sửa máy của bạn");
    answerOldest(*app, true);
  });
  EXPECT_EQ(tech.pair(10s), std::optional<bool>(true));
  customer.join();

  // Calls in flight together; each result carries its own id.
  constexpr int calls = 50;
  for (int i = 0; i < calls; ++i)
    tech.send({{"type", "call"},
               {"id", "n" + std::to_string(i)},
               {"tool", "no_such_tool"},
               {"args", nullptr}});
  std::set<std::string> answered;
  while (answered.size() < calls) {
    const std::optional<Json> msg = tech.receive(10s);
    ASSERT_TRUE(msg);
    if ((*msg)["type"] != "result") continue;
    EXPECT_EQ((*msg)["error"], "agent không hỗ trợ thao tác \"no_such_tool\"");
    answered.insert((*msg)["id"].get<std::string>());
  }

  tech.end("expired");
  std::optional<Json> bye = tech.receive(5s);
  while (bye && (*bye)["type"] != "bye") bye = tech.receive(5s);
  ASSERT_TRUE(bye);
  loop.join();
  std::lock_guard lock(app->mu);
  EXPECT_EQ(app->endReason, reason::expired);
  EXPECT_EQ(relay->stats().malformedFrames, 0);
}

// Consoles that join the same session one after another: each one's calls
// are answered, none taken for a repeat of an earlier console's.
TEST_F(AgentAgainstDevRelay, EveryConsoleInTurnGetsItsAnswers) {
  start();
  const std::string code = waitForCode();
  for (int console = 1; console <= 3; ++console) {
    SCOPED_TRACE(console);
    TechLink tech(techURL(), code);
    const std::optional<Json> result = tech.call("no_such_tool", Json::object(), 5s);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["error_code"], "not_paired");
  }
}

TEST_F(AgentAgainstDevRelay, APairedSessionResumesAfterALostLink) {
  devrelay::Options options;
  options.dropAfter = 3;  // hello, the pairing answer, one ping: then the link drops
  Timings t = test::shortRelayTimings();
  t.keepAliveInterval = 1s;
  t.idleLimit = 5s;
  start(options, t);
  const std::string code = waitForCode();
  TechLink tech(techURL(), code, "Minh");
  ASSERT_TRUE(pair(tech));
  TimePoint pairedAt;
  {
    std::lock_guard lock(app->mu);
    pairedAt = app->pairedAt;
  }

  ASSERT_TRUE(test::eventually(
      [&] {
        return console.text().find("  Đã nối lại với máy chủ, phiên hỗ trợ tiếp tục.\n") !=
               std::string::npos;
      },
      10s));
  const std::optional<Json> result = tech.call("no_such_tool", Json::object(), 5s);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["error_code"], "tool_error") << "still paired after the resume";
  EXPECT_EQ(codeOf(*app), code);
  EXPECT_EQ(count(console.text(), "MÃ KẾT NỐI CỦA BẠN"), 1u);
  std::lock_guard lock(app->mu);
  EXPECT_EQ(app->pairedAt.mono, pairedAt.mono);
}

TEST_F(AgentAgainstDevRelay, TheRelaysWordAlonePairsOnlyAResidentCopy) {
  // A relay that says "paired" before any question was asked: the customer of
  // an attended run never said yes, the resident copy's did at the install.
  const struct {
    const char* name;
    bool unattended;
    const char* errorCode;
  } cases[] = {
      {"attended", false, "not_paired"},
      {"unattended", true, "tool_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devrelay::Options options;
    options.paired = true;
    relay = std::make_unique<devrelay::DevRelay>(options);
    CapturedConsole out;
    app = newApp(agentURL(), platform, out, test::shortRelayTimings());
    app->unattended = c.unattended;
    loop = std::thread([this] { runRelay(*app); });
    const std::string code = waitForCode();
    TechLink tech(techURL(), code, "Minh");
    const std::optional<Json> result = tech.call("no_such_tool", Json::object(), 5s);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["error_code"], c.errorCode);
    {
      std::lock_guard lock(app->mu);
      EXPECT_EQ(app->paired, c.unattended);
      EXPECT_EQ(app->status, c.unattended ? status::paired : status::waiting);
    }
    if (!c.unattended) {
      EXPECT_NE(out.text().find("MÃ KẾT NỐI CỦA BẠN"), std::string::npos) << out.text();
      EXPECT_EQ(out.text().find("Đã nối lại"), std::string::npos) << out.text();
    }
    app->shutdown(reason::customerDisconnected);
    loop.join();
    app.reset();
  }
}

// What devtech, the technician's command line, sends for what is typed: a
// path with spaces and Vietnamese letters reaches the agent whole, quoted, or
// the line is refused. No file is ever written anywhere else.
TEST_F(AgentAgainstDevRelay, DevtechTakesQuotedPathsWhole) {
  namespace fs = std::filesystem;
  start();
  const std::string code = waitForCode();
  {
    TechLink tech(techURL(), code, "Minh");
    ASSERT_TRUE(pair(tech));
  }
  std::string scratch = (fs::temp_directory_path() / "vk-devtech-XXXXXX").string();
  ASSERT_NE(mkdtemp(scratch.data()), nullptr);
  const fs::path root = scratch;
  fs::create_directory(root / "khách hàng");
  const std::string dir = (root / "khách hàng").string();

  const struct {
    std::string line;
    std::string shown;  // part of devtech's output
  } cases[] = {
      {"write \"" + dir + "/báo cáo tháng 5.txt\" xin chào  thế giới", "\"bytes_written\": 23"},
      {"write '" + dir + "/ghi chú.txt'   một", "\"bytes_written\": 5"},
      {"read \"" + dir + "/báo cáo tháng 5.txt\"", "xin chào  thế giới"},
      {"read '" + dir + "/ghi chú.txt'  ", "một"},
      // Paging: from a byte offset, at most so many bytes ("chào" is 5).
      {"read \"" + dir + "/báo cáo tháng 5.txt\" 4 5", "\"content\": \"chào\""},
      {"read " + dir + "/báo cáo tháng 5.txt 9", "\"content\": \"  thế giới\""},
      {"read " + dir + "/báo cáo tháng 5.txt 9", "\"offset\": 9"},
      {"read " + dir + "/báo cáo tháng 5.txt", "xin chào  thế giới"},
      {"ls \"" + dir + "\"", "ghi chú.txt"},
      {"ls '" + dir + "'", "báo cáo tháng 5.txt"},
      {"ls " + dir, "báo cáo tháng 5.txt"},
      // Unquoted, the path would end at "khách": refused, not written there.
      {"write " + dir + "/báo cáo.txt nội dung", "not written: the path seems to go on after a space"},
      // Two spaces: the word after the path holds no separator, the next one does.
      {"write " + root.string() + "/Thư mục mới/a.txt nội dung",
       "not written: the path seems to go on after a space (\"" + root.string() + "/Thư mục mới/a.txt\")"},
      {"write " + dir + "/Thư mục mới/a.txt nội dung", "not written: the path seems to go on after a space"},
      // A path of its own later in the text is text.
      {"write " + root.string() + "/plain.txt xem /etc/hosts", "\"bytes_written\": 14"},
      {"write \"" + dir + "/báo cáo.txt nội dung", "not written: the path's closing \" is missing"},
      {"write \"" + dir + "/a\"b.txt nội dung", "not written: the closing quote must end the path"},
      {"write \"\" nội dung", "not written: the path is empty"},
      {"read \"" + dir + "/ghi chú.txt\" thừa", "not sent: text after the quoted path"},
      {"ls '" + dir + "' '/tmp'", "not sent: text after the quoted path"},
  };
  for (const auto& c : cases) {
    const test::RunResult run = test::runProgram(VK_DEVTECH_EXE, {techURL(), code, c.line});
    EXPECT_EQ(run.status, 0) << c.line << "\n" << run.err;
    EXPECT_NE(run.out.find(c.shown), std::string::npos) << c.line << "\n" << run.out;
  }

  std::set<std::string> written, top;
  for (const auto& entry : fs::directory_iterator(dir)) written.insert(entry.path().filename().string());
  for (const auto& entry : fs::directory_iterator(root)) top.insert(entry.path().filename().string());
  EXPECT_EQ(written, (std::set<std::string>{"báo cáo tháng 5.txt", "ghi chú.txt"}));
  EXPECT_EQ(top, (std::set<std::string>{"khách hàng", "plain.txt"}));
  fs::remove_all(root);
}

// While the customer's question holds a call, devtech says what it waits for.
TEST_F(AgentAgainstDevRelay, DevtechSaysACallWaitsForTheCustomer) {
  start();
  const std::string code = waitForCode();
  {
    TechLink tech(techURL(), code, "Minh");
    ASSERT_TRUE(pair(tech));
  }
  {
    std::lock_guard lock(app->mu);
    app->askEvery = true;
  }
  test::ChildProcess devtech(VK_DEVTECH_EXE, {techURL(), code, "info"});
  ASSERT_TRUE(test::waitForQuestion(*app));
  EXPECT_TRUE(devtech.waitForStdout("waiting for the customer…", 10s)) << devtech.out() << devtech.err();
  answerOldest(*app, false);
  EXPECT_TRUE(devtech.waitForStdout("error (declined)", 10s)) << devtech.out();
  EXPECT_EQ(devtech.wait(10s), 0);
  EXPECT_EQ(devtech.countInStdout("waiting for the customer…"), 1u) << devtech.out();
}

TEST(Devtech, ItsHelpSaysTheCustomerNeverReadsTheEndReason) {
  const test::RunResult run = test::runProgram(VK_DEVTECH_EXE, {});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("the customer never reads REASON"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("read PATH [OFFSET [MAX]]"), std::string::npos) << run.err;
}

// A technician waiting at the prompt learns at once that the agent's link
// went down, came back, and that the customer ended the session.
TEST_F(AgentAgainstDevRelay, DevtechPrintsTheDisconnectAsItComes) {
  start();
  const std::string code = waitForCode();
  test::ChildProcess devtech(VK_DEVTECH_EXE, {techURL(), code});
  ASSERT_TRUE(devtech.waitForStdout("tech> ", 10s)) << devtech.out() << devtech.err();

  relay->dropAgents();
  EXPECT_TRUE(devtech.waitForStdout("relay: {\"type\":\"agent_offline\"}", 10s)) << devtech.out();
  EXPECT_TRUE(devtech.waitForStdout("relay: {\"type\":\"agent_online\"}", 10s)) << devtech.out();
  app->shutdown(reason::customerDisconnected);
  EXPECT_TRUE(devtech.waitForStdout("relay: {\"type\":\"bye\"} (the agent ended the session)", 10s))
      << devtech.out();
  EXPECT_EQ(devtech.wait(10s), 0) << "ends after the bye without a line typed";
  EXPECT_NE(devtech.out().find("the session is over"), std::string::npos) << devtech.out();
}

std::size_t entriesIn(const char* folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

TEST_F(AgentAgainstDevRelay, AFloodCostsFewThreadsAndTheTechnicianStillGetsIn) {
  Timings t = test::shortRelayTimings();
  t.keepAliveInterval = 1s;
  t.idleLimit = 20s;
  t.pairPrompt = 60s;
  start({}, t);
  TechLink tech(techURL(), waitForCode(), "Minh");
  const std::size_t threadsBefore = entriesIn("/proc/self/task");
  const std::size_t descriptorsBefore = entriesIn("/proc/self/fd");

  constexpr std::size_t flood = 2000;
  const std::vector<std::string> ids = tech.burst({{"type", "pair_request"}}, flood);
  auto answered = tech.answers(ids, flood - 4, 60s);
  ASSERT_EQ(answered.size(), flood - 4) << "all but the four questions answered at once";
  for (const auto& [id, list] : answered) {
    EXPECT_EQ(list.size(), 1u) << id;
    EXPECT_EQ(list.front()["approved"], false) << id;
  }
  {
    std::lock_guard lock(app->mu);
    EXPECT_EQ(app->prompts.size(), 4u);
  }
  EXPECT_LE(entriesIn("/proc/self/task"), threadsBefore + 8);
  EXPECT_LE(entriesIn("/proc/self/fd"), descriptorsBefore + 2);

  // The customer refuses the four; then the real request is asked and let in.
  while (answerOldest(*app, false)) {
  }
  std::vector<std::string> held;
  for (const std::string& id : ids)
    if (!answered.contains(id)) held.push_back(id);
  EXPECT_EQ(tech.answers(held, held.size(), 10s).size(), 4u);
  ASSERT_TRUE(pair(tech));
  const std::optional<Json> result = tech.call("run_command", {{"command", "echo xin chào"}}, 30s);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["ok"], true) << result->dump();
  EXPECT_NE((*result)["data"]["stdout"].get<std::string>().find("xin chào"), std::string::npos);
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST(AgentAgainstAMisbehavingRelay, HundredsOfBadConnectionsLeaveItRunningAndItsMemoryFlat) {
  // The relay is a program of its own, so this process's memory is the agent's.
  test::ChildProcess relay(
      VK_DEVRELAY_EXE, {"--port", "0", "--quiet", "--mischief", "garbage,binary,oversize,silent",
                        "--drop-after", "4"});
  ASSERT_TRUE(relay.waitForStdout("/agent/connect", 10s)) << relay.err();
  const std::string marker = "ws://127.0.0.1:";
  const std::string port =
      std::to_string(std::stoi(relay.out().substr(relay.out().find(marker) + marker.size())));

  Timings t = test::shortRelayTimings();
  t.reconnectStep = 1ms;
  t.keepAliveInterval = 10ms;
  t.idleLimit = 25ms;
  test::FakePlatform platform;
  CapturedConsole console;
  std::unique_ptr<App> app =
      newApp("ws://127.0.0.1:" + port + "/agent/connect", platform, console, t);
  std::thread loop([&] { runRelay(*app); });
  const auto cycles = [&] { return count(console.text(), "Tự thử lại sau"); };

  constexpr std::size_t warmUp = 50, total = 300;
  ASSERT_TRUE(test::eventually([&] { return cycles() >= warmUp; }, 60s));
  const long before = residentKiB();
  ASSERT_TRUE(test::eventually([&] { return cycles() >= total; }, 120s));
  const long after = residentKiB();
  app->shutdown(reason::customerDisconnected);
  loop.join();

  std::printf("resident memory after %zu links: %ld KiB; after %zu links: %ld KiB (%+.2f%%)\n",
              warmUp, before, cycles(), after,
              100.0 * static_cast<double>(after - before) / static_cast<double>(before));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(after - before, 8 * 1024) << "KiB grown over " << total - warmUp << " links";
#endif
  std::lock_guard lock(app->mu);
  EXPECT_EQ(app->endReason, reason::customerDisconnected);
}

}  // namespace
}  // namespace vk
