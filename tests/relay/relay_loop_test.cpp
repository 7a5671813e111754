#include "relay/relay_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <thread>

#include "core/build_settings.h"
#include "core/text.h"
#include "policy/journal.h"
#include "policy/prompts.h"
#include "relay/call_handling.h"
#include "relay/connection.h"
#include "relay/messages.h"
#include "support/fake_platform.h"
#include "support/relay_fixtures.h"
#include "support/sanitized_build.h"
#include "support/scripted_relay.h"
#include "tools/tool_fixture.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using test::ScriptedRelay;
using Peer = ScriptedRelay::Peer;

const std::string lostLinePrefix =
    "  Mất kết nối tới máy chủ, kiểm tra mạng của bạn. Tự thử lại sau ";

// The delays named by the lost-connection lines so far, in order.
std::vector<std::string> lostDelays(const std::string& console) {
  std::vector<std::string> delays;
  for (std::size_t at = console.find(lostLinePrefix); at != std::string::npos;
       at = console.find(lostLinePrefix, at + 1)) {
    const std::size_t start = at + lostLinePrefix.size();
    const std::size_t end = console.find("…\n", start);
    delays.push_back(console.substr(start, end - start));
  }
  return delays;
}

std::string closedPortURL() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  return "ws://127.0.0.1:" + std::to_string(port) + "/agent/connect";
}

nlohmann::json parsed(const std::optional<test::RelayFrame>& frame) {
  if (!frame || !frame->text) return nullptr;
  return nlohmann::json::parse(frame->payload, nullptr, false);
}

// Intervals for tests that take their time: silence is not what they are about.
Timings patientTimings() {
  Timings t = test::shortRelayTimings();
  t.keepAliveInterval = 1s;
  t.idleLimit = 20s;
  t.pairPrompt = 60s;
  t.commandPrompt = 60s;
  return t;
}

// The next n answers (results and pairing responses), pings passed over; fewer
// when the link goes quiet for `quiet`.
std::vector<nlohmann::json> answers(Peer& peer, std::size_t n,
                                    std::chrono::milliseconds quiet = 10s) {
  std::vector<nlohmann::json> out;
  while (out.size() < n) {
    const std::optional<test::RelayFrame> frame = peer.read(quiet);
    if (!frame) break;
    if (frame->payload == "ping") continue;
    out.push_back(parsed(frame));
  }
  return out;
}

std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

class RelayLoopTest : public ::testing::Test {
 protected:
  ScriptedRelay relay;
  test::FakePlatform platform;
  CapturedConsole console;
  std::unique_ptr<App> app;
  std::thread loop;

  void startAgent(Timings t = test::shortRelayTimings(), const std::string& url = "") {
    app = newApp(url.empty() ? relay.url() : url, platform, console, t);
    loop = std::thread([this] { runRelay(*app); });
  }

  void TearDown() override {
    if (app) app->shutdown(reason::customerDisconnected);
    if (loop.joinable()) loop.join();
  }

  // The agent's next connection, with its hello read.
  std::unique_ptr<Peer> connected(nlohmann::json* hello = nullptr) {
    std::unique_ptr<Peer> peer = relay.accept();
    if (!peer) return nullptr;
    const std::optional<test::RelayFrame> first = peer->read();
    const nlohmann::json msg = parsed(first);
    EXPECT_EQ(msg.value("type", ""), "hello") << (first ? first->payload : "nothing");
    if (hello) *hello = msg;
    return peer;
  }

  void welcome(Peer& peer, const std::string& code, const std::string& token = "T1") {
    ASSERT_TRUE(peer.send(R"({"type":"welcome","code":")" + code + R"(","resume_token":")" + token +
                          R"(","paired":false})"));
  }

  void welcomeAs(Peer& peer, const std::string& code, const std::string& token, bool paired,
                 const std::string& technician) {
    nlohmann::json w{{"type", "welcome"}, {"code", code}, {"resume_token", token}, {"paired", paired}};
    if (!technician.empty()) w["operator"] = technician;
    ASSERT_TRUE(peer.send(w.dump()));
  }

  // The answer with that id, the others and pings passed over.
  nlohmann::json answerTo(Peer& peer, const std::string& id) {
    for (;;) {
      const std::optional<test::RelayFrame> frame = peer.read(10s);
      if (!frame) return nullptr;
      const nlohmann::json msg = parsed(frame);
      if (msg.is_object() && msg.value("id", "") == id) return msg;
    }
  }

  // The customer says yes to the relay's pairing request; a question that
  // lapsed first (the short limits of a lapse case) is asked again.
  bool pairedByYes(Peer& peer) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      const std::string id = "yes" + std::to_string(attempt);
      if (!peer.send(R"({"type":"pair_request","id":")" + id + R"("})")) return false;
      if (test::waitForQuestion(*app)) answerOldest(*app, true);
      if (answerTo(peer, id).value("approved", false)) return true;
    }
    return false;
  }

  // What a command call gets back on this link.
  nlohmann::json commandResult(Peer& peer, const std::string& id) {
    if (!peer.send(R"({"type":"call","id":")" + id + R"(","tool":"run_command","args":{"command":"echo ok"}})"))
      return nullptr;
    return answerTo(peer, id);
  }

  std::string status() {
    std::lock_guard lock(app->mu);
    return app->status;
  }
  std::size_t pendingPrompts(const char* kind) {
    std::lock_guard lock(app->mu);
    return static_cast<std::size_t>(std::count_if(app->prompts.begin(), app->prompts.end(),
                                                  [&](const auto& p) { return p->Kind == kind; }));
  }
  std::map<std::string, std::size_t> journalStatuses() {
    std::lock_guard lock(app->mu);
    std::map<std::string, std::size_t> out;
    for (const auto& a : app->activity) ++out[a->Status];
    return out;
  }
};

TEST_F(RelayLoopTest, AnUnreachableRelayIsRetriedWithGrowingDelays) {
  startAgent(test::shortRelayTimings(), closedPortURL());
  ASSERT_TRUE(test::eventually([&] { return lostDelays(console.text()).size() >= 7; }));
  const std::vector<std::string> delays = lostDelays(console.text());
  const std::vector<std::string> first7(delays.begin(), delays.begin() + 7);
  EXPECT_EQ(first7, (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "16s", "16s"}));
  EXPECT_NE(console.text().find(lostLinePrefix + "1s…\n"), std::string::npos);
  EXPECT_EQ(status(), status::offline);
}

// A proxy setting the agent cannot use fails every attempt as curl's would,
// never going around it, and the customer is told why once.
TEST_F(RelayLoopTest, AProxySettingThatCannotBeUsedIsNamedOnceAndNotGoneAround) {
  // https_proxy is how a Linux user names a proxy; Windows has its own settings.
  if (platform.pathRules() == Platform::PathRules::windows) GTEST_SKIP() << "the proxy comes from Windows' settings";
  const struct {
    const char* setting;
    std::string why;
  } cases[] = {
      {"socks5://127.0.0.1:1080", "proxy phải bắt đầu bằng http:// (đang là \"socks5://127.0.0.1:1080\")"},
      {"https://agent:s3cret@proxy.corp", "proxy phải bắt đầu bằng http:// (đang là \"https://***@proxy.corp\")"},
      {"http://proxy.corp:bad", "địa chỉ proxy không hợp lệ: \"http://proxy.corp:bad\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    TearDown();
    const std::size_t from = console.text().size();
    const auto seen = [&] { return console.text().substr(from); };
    platform.env["https_proxy"] = c.setting;
    startAgent();
    ASSERT_TRUE(test::eventually([&] { return lostDelays(seen()).size() >= 3; }));
    const std::string line =
        "  Không dùng được proxy trong cài đặt mạng của máy, nên chưa kết nối được: " + c.why +
        ". Hãy sửa hoặc bỏ cài đặt proxy.\n";
    EXPECT_TRUE(seen().starts_with(line)) << seen();
    EXPECT_EQ(seen().find(line, 1), std::string::npos) << "told once";
    EXPECT_FALSE(relay.accept(100ms)) << "gone around the proxy";
  }
}

TEST_F(RelayLoopTest, OnlyAWelcomedConnectionResetsTheDelay) {
  startAgent();
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<Peer> peer = connected();
    ASSERT_TRUE(peer);
    peer->drop();
  }
  std::unique_ptr<Peer> peer = connected();
  ASSERT_TRUE(peer);
  welcome(*peer, "AB12CD34");
  ASSERT_TRUE(test::eventually([&] { return status() == status::waiting; }));
  peer->drop();
  ASSERT_TRUE(test::eventually([&] { return lostDelays(console.text()).size() >= 3; }));
  EXPECT_EQ(lostDelays(console.text()), (std::vector<std::string>{"1s", "2s", "1s"}));
  ASSERT_TRUE(test::eventually([&] { return status() == status::offline; }));
}

TEST_F(RelayLoopTest, TheHandshakeAnnouncesTheAgentAndAReconnectionResumes) {
  startAgent();
  nlohmann::json hello;
  std::unique_ptr<Peer> peer = connected(&hello);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->header("User-Agent"), std::string("VelkaroAgent/") + build::version);
  EXPECT_FALSE(peer->hasHeader("Sec-WebSocket-Protocol"));
  EXPECT_FALSE(peer->hasHeader("Sec-WebSocket-Extensions"));
  EXPECT_FALSE(hello.contains("resume"));
  EXPECT_FALSE(hello.contains("enroll"));
  EXPECT_EQ(hello.value("version", ""), build::version);

  welcome(*peer, "AB12CD34", "T1");
  ASSERT_TRUE(test::eventually([&] { return status() == status::waiting; }));
  peer->drop();

  peer = relay.accept();
  ASSERT_TRUE(peer);
  const std::optional<test::RelayFrame> second = peer->read();
  ASSERT_TRUE(second);
  EXPECT_NE(second->payload.find(R"("resume":{"code":"AB12CD34","token":"T1"},"type":"hello")"),
            std::string::npos)
      << second->payload;
}

TEST_F(RelayLoopTest, ADialThatNeverCompletesTimesOut) {
  Timings t = test::shortRelayTimings();
  t.dialTimeout = 200ms;
  // The relay's port takes the connection but nobody answers the handshake.
  startAgent(t);
  ASSERT_TRUE(test::eventually([&] { return lostDelays(console.text()).size() >= 2; }));
  EXPECT_EQ(status(), status::offline);
}

TEST_F(RelayLoopTest, ASilentRelayIsDroppedAtTheFirstTickPastTheIdleLimit) {
  // Ticks every 100 ms, idle limit 250 ms: pings at 100 and 200, the drop at
  // 300. A tick that comes late may find the limit passed one tick earlier.
  startAgent();
  std::unique_ptr<Peer> peer = connected();
  ASSERT_TRUE(peer);
  const auto helloAt = std::chrono::steady_clock::now();
  int pings = 0;
  while (std::optional<test::RelayFrame> frame = peer->read(3s)) {
    EXPECT_TRUE(frame->text && frame->payload == "ping") << frame->payload;
    ++pings;
  }
  ASSERT_TRUE(peer->ended());
  EXPECT_GE(std::chrono::steady_clock::now() - helloAt, 250ms);
  EXPECT_GE(pings, 1);
  EXPECT_LE(pings, 2) << "no ping once the limit has passed";
  EXPECT_FALSE(peer->closeStatus()) << "dropped without a closing handshake";
  EXPECT_TRUE(connected()) << "the agent dials again";
}

TEST_F(RelayLoopTest, EveryFrameCountsAsTrafficAndNoneOfThemChangesState) {
  Timings t = test::shortRelayTimings();
  t.keepAliveInterval = 200ms;
  t.idleLimit = 600ms;
  startAgent(t);
  std::unique_ptr<Peer> peer = connected();
  ASSERT_TRUE(peer);
  const std::vector<std::string> ignored = {
      "PONG",
      " pong",
      "pong",
      R"({"type":"END"})",
      R"({"type":"welcome","code":"AB12CD34","paired":"true"})",
      R"({"type":"no_such_type"})",
      "[1,2]",
      R"({"type":"end",)",
  };
  // Three times the idle limit, with a frame every 80 ms.
  for (int round = 0; round < 3; ++round) {
    for (const std::string& frame : ignored) {
      ASSERT_TRUE(peer->send(frame));
      peer->read(40ms);
      ASSERT_TRUE(peer->sendBinary(R"({"type":"end"})"));
      peer->read(40ms);
    }
  }
  EXPECT_FALSE(peer->ended());
  EXPECT_EQ(status(), status::connecting);
  EXPECT_TRUE(lostDelays(console.text()).empty());
  {
    std::lock_guard lock(app->mu);
    EXPECT_EQ(app->code, "");
  }
}

TEST_F(RelayLoopTest, TheRelaysEndIsAnsweredWithByeAndANormalClose) {
  struct Case {
    std::string frame;
    const char* reason;
  };
  const Case cases[] = {
      {R"({"type":"end","reason":"expired"})", reason::expired},
      {R"({"TYPE":"end","reason":"EXPIRED"})", reason::technicianEnded},
      {R"({"type":"end"})", reason::technicianEnded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    CapturedConsole out;
    std::unique_ptr<App> a = newApp(relay.url(), platform, out, test::shortRelayTimings());
    std::thread agentLoop([&] { runRelay(*a); });
    std::unique_ptr<Peer> peer = connected();
    ASSERT_TRUE(peer);
    welcome(*peer, "AB12CD34");
    ASSERT_TRUE(peer->send(c.frame));
    std::optional<test::RelayFrame> bye = peer->read();
    while (bye && bye->payload == "ping") bye = peer->read();
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->payload, R"({"type":"bye"})");
    ASSERT_TRUE(peer->waitEnd());
    const std::optional<test::CloseStatus> closed = peer->closeStatus();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 1000);
    EXPECT_EQ(closed->reason, "bye");
    agentLoop.join();  // no redial: the loop is over
    EXPECT_TRUE(lostDelays(out.text()).empty());
    std::lock_guard lock(a->mu);
    EXPECT_EQ(a->status, status::ended);
    EXPECT_EQ(a->endReason, c.reason);
  }
}

TEST_F(RelayLoopTest, TheCustomerEndingWhileConnectedSaysBye) {
  startAgent();
  std::unique_ptr<Peer> peer = connected();
  ASSERT_TRUE(peer);
  welcome(*peer, "AB12CD34");
  ASSERT_TRUE(test::eventually([&] { return status() == status::waiting; }));
  std::thread ender([&] { app->shutdown(reason::customerDisconnected); });
  std::optional<test::RelayFrame> bye = peer->read();
  while (bye && bye->payload == "ping") bye = peer->read();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->payload, R"({"type":"bye"})");
  ASSERT_TRUE(peer->waitEnd());
  ASSERT_TRUE(peer->closeStatus());
  EXPECT_EQ(peer->closeStatus()->code, 1000);
  EXPECT_EQ(peer->closeStatus()->reason, "bye");
  ender.join();
  loop.join();
  EXPECT_TRUE(lostDelays(console.text()).empty());
}

TEST_F(RelayLoopTest, EndingWhileDisconnectedSendsNothing) {
  Timings t = test::shortRelayTimings();
  t.reconnectStep = 1h;
  startAgent(t);
  std::unique_ptr<Peer> peer = connected();
  ASSERT_TRUE(peer);
  peer->drop();
  ASSERT_TRUE(test::eventually([&] { return lostDelays(console.text()).size() == 1; }));
  {
    std::lock_guard lock(app->mu);
    EXPECT_FALSE(app->sendBye);
  }
  app->shutdown(reason::customerDisconnected);
  loop.join();
  EXPECT_FALSE(relay.accept(100ms));
}

TEST_F(RelayLoopTest, AMessageAboveTheReadLimitCostsAReconnectionOnly) {
#if defined(__SANITIZE_THREAD__)
  // Megabytes through an instrumented, unoptimised parser take over a minute on
  // a loaded machine; a frame's size has nothing to race, the other builds check it.
  GTEST_SKIP() << "too slow under ThreadSanitizer";
#endif
  Timings t = test::shortRelayTimings();
  // Megabytes take a while on a busy machine; silence is not what this is about.
  t.keepAliveInterval = 1s;
  t.idleLimit = 10s;
  startAgent(t);
  std::unique_ptr<Peer> peer = connected();
  ASSERT_TRUE(peer);
  const std::string head = R"({"type":"no_such_type","pad":")";
  const std::string tail = R"("})";
  // Exactly at the limit: read and ignored.
  ASSERT_TRUE(
      peer->send(head + std::string(8 * 1024 * 1024 - head.size() - tail.size(), 'x') + tail));
  welcome(*peer, "AB12CD34");
  ASSERT_TRUE(test::eventually([&] { return status() == status::waiting; }, 60s));

  peer->send(head + std::string(9 * 1024 * 1024, 'x') + tail);
  ASSERT_TRUE(peer->waitEnd());
  nlohmann::json hello;
  peer = connected(&hello);
  ASSERT_TRUE(peer);
  EXPECT_EQ(hello["resume"]["code"], "AB12CD34");
  EXPECT_EQ(lostDelays(console.text()), std::vector<std::string>{"1s"});
  welcome(*peer, "AB12CD34");
  ASSERT_TRUE(test::eventually([&] { return status() == status::waiting; }));
  EXPECT_FALSE(app->ctx().stop_requested());
}

TEST_F(RelayLoopTest, ATextFrameThatIsNotUtf8CostsAReconnectionOnly) {
  // The WebSocket layer fails such a link, as RFC 6455 requires of it.
  startAgent();
  std::unique_ptr<Peer> peer = connected();
  ASSERT_TRUE(peer);
  welcome(*peer, "AB12CD34");
  ASSERT_TRUE(peer->send("{\"type\":\"welcome\",\"code\":\"\xff\"}"));
  ASSERT_TRUE(peer->waitEnd());
  nlohmann::json hello;
  peer = connected(&hello);
  ASSERT_TRUE(peer);
  EXPECT_EQ(hello["resume"]["code"], "AB12CD34");
  std::lock_guard lock(app->mu);
  EXPECT_EQ(app->code, "AB12CD34");
}

TEST_F(RelayLoopTest, CallsAndPairingRequestsAreAnsweredOnTheLinkTheyCameOn) {
  startAgent();
  std::unique_ptr<Peer> peer = connected();
  ASSERT_TRUE(peer);
  welcome(*peer, "AB12CD34");
  ASSERT_TRUE(peer->send(R"({"type":"call","id":"c0","tool":"run_command","args":"text"})"));
  ASSERT_TRUE(peer->send(R"({"type":"pair_request","id":"p1"})"));
  ASSERT_TRUE(test::waitForQuestion(*app));

  std::map<std::string, nlohmann::json> answers;
  const auto readUntil = [&](const std::string& id) {
    while (!answers.contains(id)) {
      const nlohmann::json msg = parsed(peer->read());
      if (msg.is_null()) return false;
      if (msg.is_object() && msg.contains("id")) answers[msg["id"]] = msg;
    }
    return true;
  };
  // The call runs on a task of its own: it is answered as unpaired only while
  // the pairing question is still open.
  ASSERT_TRUE(readUntil("c0"));
  answerOldest(*app, true);
  ASSERT_TRUE(readUntil("p1"));
  EXPECT_EQ(answers["c0"]["error_code"], "not_paired");
  EXPECT_EQ(answers["p1"]["approved"], true);
}

TEST_F(RelayLoopTest, ManyResultsAtOnceArriveAsWholeFrames) {
  startAgent();
  std::unique_ptr<Peer> peer = connected();
  ASSERT_TRUE(peer);
  std::shared_ptr<RelayConnection> conn;
  std::thread dialer([&] {
    // Whole frames are the point, not speed: under a sanitizer the last of
    // the 200 senders may wait long for the others.
    DialOptions options{3s, 120s, 1s, 8 * 1024 * 1024, "test"};
    auto dialed = dialRelay(relay.url(), options, app->ctx());
    if (dialed) conn = dialed.value();
  });
  std::unique_ptr<Peer> direct = relay.accept();
  dialer.join();
  ASSERT_TRUE(direct && conn);
  {
    std::lock_guard lock(app->mu);
    app->paired = true;
  }

  constexpr int calls = 200;
  // Each payload is large enough to need many writes on the socket.
  const ToolExecutor bulky = [](App&, const std::string&,
                                std::string_view rawArgs, const CallTarget&) -> Result<Payload> {
    const std::string id = nlohmann::json::parse(rawArgs)["id"];
    return Payload(Json{{"id", id}, {"fill", std::string(64 * 1024, id.back())}});
  };
  for (int i = 0; i < calls; ++i) {
    InMsg call;
    call.Type = "call";
    call.ID = "c" + std::to_string(i);
    call.Tool = "bulk";
    call.Args = R"({"id":")" + call.ID + R"("})";
    app->tasks.spawn([this, conn, call, bulky] { handleCall(*app, conn, call, bulky); });
  }
  std::set<std::string> seen;
  for (int i = 0; i < calls; ++i) {
    const nlohmann::json msg = parsed(direct->read(20s));
    ASSERT_TRUE(msg.is_object()) << "frame " << i << " is not one whole JSON object";
    const std::string id = msg["id"];
    EXPECT_EQ(msg["data"]["id"], id);
    EXPECT_EQ(msg["data"]["fill"], std::string(64 * 1024, id.back()));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(calls));
}

TEST_F(RelayLoopTest, APairingFloodAsksFourQuestionsAndAnswersTheRestAtOnce) {
  startAgent(patientTimings());
  std::unique_ptr<Peer> peer = connected();
  ASSERT_TRUE(peer);
  welcome(*peer, "AB12CD34");
  const std::size_t threadsBefore = threadCount();
  constexpr int flood = 300;
  for (int i = 0; i < flood; ++i)
    ASSERT_TRUE(peer->send(R"({"type":"pair_request","id":"p)" + std::to_string(i) + R"("})"));

  // The first four hold questions; every other one is refused at once.
  std::map<std::string, int> answered;
  for (const nlohmann::json& a : answers(*peer, flood - 4)) {
    EXPECT_EQ(a["approved"], false);
    ++answered[a["id"]];
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(flood - 4));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(answered.contains("p" + std::to_string(i)));
  // The four tasks may put their questions after the refusals went out.
  const auto asked = [&] {
    std::size_t n = 0;
    const std::string said = console.text();
    for (std::size_t at = said.find("CẦN BẠN XÁC NHẬN"); at != std::string::npos;
         at = said.find("CẦN BẠN XÁC NHẬN", at + 1))
      ++n;
    return n;
  };
  EXPECT_TRUE(test::eventually([&] { return pendingPrompts("pair") == 4u && asked() == 4u; }))
      << pendingPrompts("pair") << " pending, " << asked() << " asked";
  EXPECT_LE(threadCount(), threadsBefore + 8) << "no thread per message";
  EXPECT_EQ(pendingPrompts("pair"), 4u);
  EXPECT_EQ(asked(), 4u);
  EXPECT_TRUE(journalStatuses().empty()) << "refusals at once leave the journal alone";

  // The customer lets the oldest question in (the four tasks may have asked
  // in any order); the technician pairs and works.
  ASSERT_TRUE(answerOldest(*app, true));
  std::vector<nlohmann::json> yes = answers(*peer, 1);
  ASSERT_EQ(yes.size(), 1u);
  EXPECT_TRUE(std::set<std::string>({"p0", "p1", "p2", "p3"}).contains(yes[0]["id"])) << yes[0];
  EXPECT_EQ(yes[0]["approved"], true);
  ++answered[yes[0]["id"]];
  ASSERT_TRUE(peer->send(R"({"type":"pair_request","id":"again"})"));
  ASSERT_TRUE(peer->send(R"({"type":"call","id":"c1","tool":"no_such_tool","args":{}})"));
  std::map<std::string, nlohmann::json> byId;
  for (const nlohmann::json& a : answers(*peer, 2)) byId[a["id"]] = a;
  EXPECT_EQ(byId["again"]["approved"], true);
  EXPECT_EQ(byId["c1"]["error"], "agent không hỗ trợ thao tác \"no_such_tool\"");
  while (answerOldest(*app, false)) {
  }
  for (const nlohmann::json& a : answers(*peer, 3)) ++answered[a["id"]];
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(flood)) << "every request one answer";
  for (const auto& [id, n] : answered) EXPECT_EQ(n, 1) << id;
}

TEST_F(RelayLoopTest, ACallFloodKeeps32InFlightAndEveryCallGetsOneResult) {
  startAgent(patientTimings());
  std::unique_ptr<Peer> peer = connected();
  ASSERT_TRUE(peer);
  welcome(*peer, "AB12CD34");
  ASSERT_TRUE(test::eventually([&] { return status() == status::waiting; }));
  {
    // Ask-every mode holds each running call at its question.
    std::lock_guard lock(app->mu);
    app->paired = true;
    app->askEvery = true;
  }
  const std::size_t threadsBefore = threadCount();
  constexpr int flood = 200;
  for (int i = 0; i < flood; ++i) {
    ASSERT_TRUE(peer->send(R"({"type":"call","id":"c)" + std::to_string(i) +
                           R"(","tool":"run_command","args":{"command":"echo )" +
                           std::to_string(i) + R"("}})"));
    // The held calls are journalled first, so the refusals come as one burst.
    if (i == 31) {
      ASSERT_TRUE(test::eventually([&] { return pendingPrompts("command") == 32; }));
    }
  }

  std::map<std::string, int> results;
  for (const nlohmann::json& r : answers(*peer, flood - 32)) {
    EXPECT_EQ(r["error_code"], "tool_error");
    EXPECT_EQ(r["error"], "agent đang bận với quá nhiều thao tác cùng lúc, hãy thử lại sau");
    ++results[r["id"]];
  }
  EXPECT_EQ(results.size(), static_cast<std::size_t>(flood - 32));
  ASSERT_TRUE(test::eventually([&] { return pendingPrompts("command") == 32; }));
  EXPECT_LE(threadCount(), threadsBefore + 40);
  const std::map<std::string, std::size_t> heldAndRefused{{"error", 1}, {"waiting", 32}};
  EXPECT_TRUE(test::eventually([&] { return journalStatuses() == heldAndRefused; }));
  EXPECT_EQ(journalStatuses(), heldAndRefused)
      << "the refused calls are journalled as one entry, which pushes no held call out";
  {
    std::lock_guard lock(app->mu);
    EXPECT_TRUE(app->activity.back()->Detail.ends_with(
        "\n(" + std::to_string(flood - 32) +
        " lời gọi liền nhau: agent đang bận với quá nhiều thao tác cùng lúc, hãy thử lại sau)"))
        << app->activity.back()->Detail;
  }

  // Answered, the held calls make room: the next call is asked again.
  while (answerOldest(*app, false)) {
  }
  for (const nlohmann::json& r : answers(*peer, 32)) {
    EXPECT_EQ(r["error_code"], "declined");
    ++results[r["id"]];
  }
  ASSERT_TRUE(peer->send(R"({"type":"call","id":"after","tool":"no_such_tool","args":{}})"));
  ASSERT_TRUE(test::eventually([&] { return pendingPrompts("command") == 1; }));
  answerOldest(*app, true);
  const std::vector<nlohmann::json> last = answers(*peer, 1);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]["error"], "agent không hỗ trợ thao tác \"no_such_tool\"");
  EXPECT_TRUE(answers(*peer, 1, 300ms).empty()) << "nothing answered twice";
  EXPECT_EQ(results.size(), static_cast<std::size_t>(flood));
  for (const auto& [id, n] : results) EXPECT_EQ(n, 1) << id;
}

TEST_F(RelayLoopTest, EveryCallFrameWithATextIdGetsAResult) {
  startAgent(patientTimings());
  std::unique_ptr<Peer> peer = connected();
  ASSERT_TRUE(peer);
  welcome(*peer, "AB12CD34");
  ASSERT_TRUE(peer->send(R"({"type":"call","id":"u0","tool":5})"));
  const std::vector<nlohmann::json> unpaired = answers(*peer, 1);
  ASSERT_EQ(unpaired.size(), 1u);
  EXPECT_EQ(unpaired[0]["error_code"], "not_paired");
  EXPECT_TRUE(journalStatuses().empty());
  {
    std::lock_guard lock(app->mu);
    app->paired = true;
  }

  const std::string unreadable = "agent không đọc được lời gọi này";
  const struct {
    std::string frame, id, error;
  } cases[] = {
      {R"({"type":"call","id":"s1","tool":"no_such\ud83d","args":{"path":"\udc00"}})", "s1",
       "agent không hỗ trợ thao tác " + quotedText("no_such\xEF\xBF\xBD")},
      {R"({"type":"call","id":"s2","tool":7})", "s2", unreadable},
      {R"({"type":"call","id":"s3","tool":"read_file","args":{"path":)", "s3", unreadable},
      {R"({"type":"call","id":"s4","tool":"list_dir","args":{}} {})", "s4", unreadable},
  };
  std::map<std::string, nlohmann::json> byId;
  // The call that runs is answered first, so its entry comes before the refusals'.
  ASSERT_TRUE(peer->send(cases[0].frame));
  for (const nlohmann::json& r : answers(*peer, 1)) byId[r["id"]] = r;
  for (const auto& c : std::span(cases).subspan(1)) ASSERT_TRUE(peer->send(c.frame));
  for (const nlohmann::json& r : answers(*peer, std::size(cases) - 1)) byId[r["id"]] = r;
  for (const auto& c : cases) {
    EXPECT_EQ(byId[c.id]["error_code"], "tool_error") << c.id;
    EXPECT_EQ(byId[c.id]["error"], c.error) << c.id;
  }
  EXPECT_TRUE(answers(*peer, 1, 300ms).empty()) << "nothing answered twice";
  // The unreadable calls in a row are one entry that counts them.
  EXPECT_TRUE(test::eventually([&] { return journalStatuses()["error"] == 2; }));
  EXPECT_EQ(journalStatuses(), (std::map<std::string, std::size_t>{{"error", 2}}));
  {
    std::lock_guard lock(app->mu);
    EXPECT_TRUE(app->activity.back()->Detail.ends_with("\n(3 lời gọi liền nhau: " + unreadable + ")"))
        << app->activity.back()->Detail;
  }

  // Invalid UTF-8 fails the link in the WebSocket layer, before any reading:
  // no result and no entry, as for any lost link.
  ASSERT_TRUE(peer->send("{\"type\":\"call\",\"id\":\"s5\",\"tool\":\"list_dir\xff\"}"));
  EXPECT_TRUE(answers(*peer, 1, 2s).empty());
  ASSERT_TRUE(peer->waitEnd());
  EXPECT_EQ(journalStatuses(), (std::map<std::string, std::size_t>{{"error", 2}}));
  EXPECT_TRUE(connected()) << "the agent dials again";
}

// A relay that stops reading leaves the results in the socket's buffers until
// the write limit gives up on the link. The read waiting beside the stalled
// write must learn of it at once, whenever the system hands the cancelled
// operations back: under Wine a close alone never did, and the agent stayed
// on the dead link. The session then goes on over a new one, and its end
// does not wait for the old link either.
TEST_F(RelayLoopTest, ARelayThatStopsReadingIsDroppedAtTheWriteLimitAndRedialled) {
  Timings t = patientTimings();
  t.sendTimeout = 2s;
  startAgent(t);
  std::unique_ptr<Peer> stalled = connected();
  ASSERT_TRUE(stalled);
  welcome(*stalled, "AB12CD34");
  ASSERT_TRUE(test::eventually([&] { return status() == status::waiting; }));
  {
    std::lock_guard lock(app->mu);
    app->paired = true;
  }
  // Far more than the buffers of both ends hold: base64 of random bytes.
  test::ScratchFolder folder;
  std::string bytes(400000, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  const std::string file = folder / "random.bin";
  std::ofstream(file, std::ios::binary) << bytes;
  const nlohmann::json args = {{"path", file}, {"max_bytes", 400000}};
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(stalled->send(
        nlohmann::json{{"type", "call"}, {"id", "r" + std::to_string(i)}, {"tool", "read_file"}, {"args", args}}
            .dump()));

  std::unique_ptr<Peer> peer = relay.accept(20s);
  ASSERT_TRUE(peer) << "no new link after the write limit";
  EXPECT_EQ(lostDelays(console.text()), std::vector<std::string>{"1s"});
  const nlohmann::json hello = parsed(peer->read());
  EXPECT_EQ(hello["resume"]["code"], "AB12CD34") << hello;
  welcome(*peer, "AB12CD34");
  ASSERT_TRUE(peer->send(R"({"type":"call","id":"after","tool":"no_such_tool","args":{}})"));
  const std::vector<nlohmann::json> after = answers(*peer, 1);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["id"], "after");

  const auto start = std::chrono::steady_clock::now();
  app->shutdown(reason::customerDisconnected);
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "the end waited on the dropped link";
}

// A relay that repeats a call id on one connection gets one result for it,
// whether the copies could be read or not; on a new connection the id is new.
TEST_F(RelayLoopTest, ACallIdRepeatedOnOneConnectionIsAnsweredOnce) {
  startAgent(patientTimings());
  std::unique_ptr<Peer> peer = connected();
  ASSERT_TRUE(peer);
  welcome(*peer, "AB12CD34");
  const std::string call = R"({"type":"call","id":"d1","tool":"list_dir","args":{}})";
  const std::string unreadable = R"({"type":"call","id":"d2","tool":7})";
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(peer->send(call));
    ASSERT_TRUE(peer->send(unreadable));
  }
  std::map<std::string, int> count;
  for (const nlohmann::json& r : answers(*peer, 2)) ++count[r["id"]];
  EXPECT_EQ(count, (std::map<std::string, int>{{"d1", 1}, {"d2", 1}}));
  EXPECT_TRUE(answers(*peer, 1, 1s).empty()) << "a copy answered again";

  peer->drop();
  peer = connected();
  ASSERT_TRUE(peer);
  welcome(*peer, "AB12CD34");
  ASSERT_TRUE(peer->send(call));
  EXPECT_EQ(answers(*peer, 1).size(), 1u);
}

// A relay that stops reading while results pile up: the customer's end stops
// the running command at once and waits for the bye only briefly, although
// each message may wait much longer for its write.
TEST_F(RelayLoopTest, ARelayThatStopsReadingHoldsUpNeitherTheCallsNorTheEnd) {
  // A POSIX shell's sleep and a POSIX path written raw into the call's JSON.
  if (platform.pathRules() == Platform::PathRules::windows) GTEST_SKIP() << "written for a POSIX shell and paths";
  Timings t = patientTimings();
  t.sendTimeout = 30s;
  t.byeWriteLimit = 300ms;
  startAgent(t);
  std::unique_ptr<Peer> peer = connected();
  ASSERT_TRUE(peer);
  welcome(*peer, "AB12CD34");
  ASSERT_TRUE(test::eventually([&] { return status() == status::waiting; }));
  {
    std::lock_guard lock(app->mu);
    app->paired = true;
  }
  // A window of a file that is not text goes out as base64: half a megabyte
  // a result, far more than the link's buffers hold.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("vk-stalled-" + std::to_string(::getpid()));
  {
    std::ofstream out(file, std::ios::binary);
    out << std::string(400000, '\xff');
  }
  ASSERT_TRUE(peer->send(R"({"type":"call","id":"cmd","tool":"run_command","args":{"command":"sleep 60"}})"));
  constexpr int reads = 31;
  for (int i = 0; i < reads; ++i)
    ASSERT_TRUE(peer->send(R"({"type":"call","id":"r)" + std::to_string(i) +
                           R"(","tool":"read_file","args":{"max_bytes":400000,"path":")" + file.string() +
                           R"("}})"));
  const auto commandStatus = [&] {
    std::lock_guard lock(app->mu);
    for (const auto& a : app->activity)
      if (a->Tool == "run_command") return a->Status;
    return std::string();
  };
  // Each call is a task of its own: the command's entry may come after the
  // reads' ends (its danger check is the session's first and compiles the rules).
  ASSERT_TRUE(test::eventually([&] { return journalStatuses()["ok"] == reads && commandStatus() == "running"; }, 120s))
      << journalStatuses()["ok"] << " reads done, the command " << commandStatus();

  const auto start = std::chrono::steady_clock::now();
  std::thread ender([&] { app->shutdown(reason::customerDisconnected); });
  // A write waiting its full 30 s would hold both far past these bounds.
  EXPECT_TRUE(test::eventually([&] { return commandStatus() != "running"; }, 15s))
      << "the command still runs while the bye waits";
  ender.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 15s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  loop.join();
  std::filesystem::remove(file);
}

// The calls in flight hold their texts; past 32 MiB of them a call is
// answered busy at once, and the calls that fit keep only the cut texts that
// the customer is shown.
TEST_F(RelayLoopTest, CallsPastTheBytesInFlightAreAnsweredBusyAtOnce) {
  if (test::sanitizedBuild) GTEST_SKIP() << "megabytes of JSON are too slow under the sanitizers";
  startAgent(patientTimings());
  std::unique_ptr<Peer> peer = connected();
  ASSERT_TRUE(peer);
  welcome(*peer, "AB12CD34");
  ASSERT_TRUE(test::eventually([&] { return status() == status::waiting; }));
  {
    std::lock_guard lock(app->mu);
    app->paired = true;
    app->askEvery = true;
  }
  const std::string command(7 * 1024 * 1024, 'x');
  constexpr int sent = 6;
  for (int i = 0; i < sent; ++i)
    ASSERT_TRUE(peer->send(R"({"type":"call","id":"big)" + std::to_string(i) +
                           R"(","tool":"run_command","args":{"command":")" + command + R"("}})"));
  // Four of 7 MiB fit in 32 MiB; the fifth and sixth do not.
  const std::vector<nlohmann::json> refused = answers(*peer, 2);
  ASSERT_EQ(refused.size(), 2u);
  for (const nlohmann::json& r : refused) {
    EXPECT_EQ(r["error"], "agent đang bận với quá nhiều thao tác cùng lúc, hãy thử lại sau");
    EXPECT_TRUE(r["id"] == "big4" || r["id"] == "big5") << r["id"];
  }
  ASSERT_TRUE(test::eventually([&] { return pendingPrompts("command") == 4; }));
  {
    std::lock_guard lock(app->mu);
    for (const auto& p : app->prompts) EXPECT_EQ(p->Detail, std::string(600, 'x') + "…");
    for (const auto& a : app->activity) EXPECT_LE(a->Detail.size(), 2100u);
  }

  // Answered, the held calls give their bytes back: a call of the same size is asked again.
  while (answerOldest(*app, false)) {
  }
  EXPECT_EQ(answers(*peer, 4).size(), 4u);
  ASSERT_TRUE(peer->send(R"({"type":"call","id":"again","tool":"run_command","args":{"command":")" + command +
                         R"("}})"));
  EXPECT_TRUE(test::eventually([&] { return pendingPrompts("command") == 1; }));
}

// The customer said yes to Tech A on a link with code AB12CD34; what the
// relay does next either resumes that yes or ends it, and only a new yes pairs
// again. A welcome never asks the question for the customer.
TEST_F(RelayLoopTest, ARelaysPairedWordResumesOnlyTheYesItWasGivenUnder) {
  using Steps = std::function<void(std::unique_ptr<Peer>&)>;
  const auto otherRequest = [this](bool answer) {
    return [this, answer](std::unique_ptr<Peer>& peer) {
      welcomeAs(*peer, "AB12CD34", "T1", false, "Tech B");
      ASSERT_TRUE(peer->send(R"({"type":"pair_request","id":"b1"})"));
      ASSERT_TRUE(test::waitForQuestion(*app));
      if (answer) answerOldest(*app, false);
      EXPECT_EQ(answerTo(*peer, "b1").value("approved", true), false);
      welcomeAs(*peer, "AB12CD34", "T1", true, "Tech A");
    };
  };
  const auto newLink = [this](std::unique_ptr<Peer>& peer) {
    peer->drop();
    peer = connected();
    ASSERT_TRUE(peer);
  };
  const struct {
    const char* name;
    Steps then;
    bool paired;
    Duration questionLimit = 60s;
  } cases[] = {
      {"the link back with its code",
       [&](std::unique_ptr<Peer>& peer) {
         newLink(peer);
         welcomeAs(*peer, "AB12CD34", "T1", true, "Tech A");
       },
       true},
      {"another technician refused, then paired", otherRequest(true), false},
      {"another technician's question lapsed, then paired", otherRequest(false), false, 300ms},
      {"unpaired, then paired",
       [this](std::unique_ptr<Peer>& peer) {
         welcomeAs(*peer, "AB12CD34", "T1", false, "");
         welcomeAs(*peer, "AB12CD34", "T1", true, "");
       },
       false},
      {"a new code and technician",
       [this](std::unique_ptr<Peer>& peer) {
         welcomeAs(*peer, "ZZ99YY88", "T2", false, "Someone Else");
         welcomeAs(*peer, "ZZ99YY88", "T2", true, "Someone Else");
       },
       false},
      {"another technician on the same code",
       [this](std::unique_ptr<Peer>& peer) { welcomeAs(*peer, "AB12CD34", "T1", true, "Someone Else"); },
       false},
      {"a new link with a new code",
       [&](std::unique_ptr<Peer>& peer) {
         newLink(peer);
         welcomeAs(*peer, "ZZ99YY88", "T2", true, "Tech A");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    Timings t = patientTimings();
    t.pairPrompt = c.questionLimit;
    startAgent(t);
    std::unique_ptr<Peer> peer = connected();
    ASSERT_TRUE(peer);
    welcomeAs(*peer, "AB12CD34", "T1", false, "Tech A");
    ASSERT_TRUE(pairedByYes(*peer));
    TimePoint approvedAt;
    {
      std::lock_guard lock(app->mu);
      approvedAt = app->pairedAt;
    }

    ASSERT_NO_FATAL_FAILURE(c.then(peer));

    // The call comes after the last welcome on the link, so it meets its outcome.
    const nlohmann::json result = commandResult(*peer, "c1");
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result.value("error_code", "") == "not_paired", !c.paired) << result.dump();
    EXPECT_EQ(pendingPrompts("pair"), 0u) << "a welcome asks nothing";
    std::lock_guard lock(app->mu);
    EXPECT_EQ(app->paired, c.paired);
    EXPECT_EQ(app->status, c.paired ? status::paired : status::waiting);
    EXPECT_EQ(app->pairedAt.isZero() ? approvedAt.mono : app->pairedAt.mono, approvedAt.mono)
        << "the 4-hour limit counts from the customer's yes";
  }
}

// A pairing question asked on one link is taken back when its link ends or
// its code changes: the page and the console lose it, and a yes after the
// next welcome pairs nobody.
TEST_F(RelayLoopTest, APairingQuestionGoesWithItsLinkOrItsCode) {
  const struct {
    const char* name;
    bool newLink;
  } cases[] = {{"its link ends", true}, {"its code changes", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    startAgent(patientTimings());
    std::unique_ptr<Peer> peer = connected();
    ASSERT_TRUE(peer);
    welcomeAs(*peer, "AB12CD34", "T1", false, "Tech A");
    ASSERT_TRUE(peer->send(R"({"type":"pair_request","id":"p1"})"));
    ASSERT_TRUE(test::waitForQuestion(*app));
    std::string questionID;
    {
      std::lock_guard lock(app->mu);
      questionID = app->prompts.front()->ID;
    }

    if (c.newLink) {
      peer->drop();
      peer = connected();
      ASSERT_TRUE(peer);
    }
    welcomeAs(*peer, "ZZ99YY88", "T2", false, "Tech B");
    ASSERT_TRUE(test::eventually([&] {
      std::lock_guard lock(app->mu);
      return app->code == "ZZ99YY88";
    }));
    EXPECT_EQ(pendingPrompts("pair"), 0u);
    EXPECT_FALSE(answer(*app, questionID, true)) << "the page's yes finds nothing";
    EXPECT_FALSE(answerOldest(*app, true)) << "the console's yes finds nothing";
    if (!c.newLink) {
      EXPECT_EQ(answerTo(*peer, "p1").value("approved", true), false);
    }

    EXPECT_EQ(commandResult(*peer, "c1").value("error_code", ""), "not_paired");
    welcomeAs(*peer, "ZZ99YY88", "T2", true, "Tech B");
    EXPECT_EQ(commandResult(*peer, "c2").value("error_code", ""), "not_paired");
    std::lock_guard lock(app->mu);
    EXPECT_FALSE(app->paired);
    EXPECT_TRUE(app->pairedAt.isZero());
  }
}

}  // namespace
}  // namespace vk
