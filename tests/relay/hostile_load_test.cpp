// The agent's own executable under a hostile load, through the development
// relay: a local process holding 1,000 page connections whose replies it
// never reads, and a technician's flood of 5,000 pairing requests. The
// customer must keep the page and the questions, the technician must still
// pair and run a command, and the agent's threads, descriptors and questions
// must stay bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <vector>

#include "support/dev_relay_harness.h"
#include "support/process_watch.h"
#include "support/relay_fixtures.h"
#include "ui/raw_http.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

std::size_t entriesIn(const std::string& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

struct Usage {
  std::size_t threads, descriptors;
};
Usage usageOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  return {entriesIn(proc + "/task"), entriesIn(proc + "/fd")};
}

// Starts the agent with the descriptor limit of a desktop session, 1024,
// and gives this process room for the hostile connections.
class HostileLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    harness.startAgentWithDesktopDescriptorLimit();
    ASSERT_TRUE(harness.agent().waitForStdout("http://127.0.0.1:", 15s));
    code = harness.waitForCode();
    ASSERT_FALSE(code.empty());
    std::smatch page;
    const std::string out = harness.agent().out();
    ASSERT_TRUE(std::regex_search(out, page, std::regex(R"(http://127\.0\.0\.1:(\d+)(/[0-9a-f]{32}/))")));
    port = static_cast<std::uint16_t>(std::stoi(page[1]));
    prefix = page[2];
  }

  // The customer's page asks for the state; the reply and how long it took.
  std::pair<std::optional<test::RawReply>, Clock::duration> customerState() {
    const auto start = Clock::now();
    test::RawConnection page(port);
    page.send(test::requestText("GET", prefix + "state", "127.0.0.1:" + std::to_string(port)));
    // A locked-out page never answers; a loaded machine running the
    // sanitizers' build takes a few seconds to work through the backlog.
    std::optional<test::RawReply> reply = page.readReply(false, 20s);
    return {std::move(reply), Clock::now() - start};
  }

  // Quiet: the relay's line per event would fill the pipe that the test reads
  // only now and then, and hold the relay itself.
  test::DevRelayHarness harness{{"--quiet"}};
  std::string code, prefix;
  std::uint16_t port = 0;
};

TEST_F(HostileLoad, PageAndPairingSurviveFloods) {
  const Usage before = usageOf(harness.agent().pid());

  // 1,000 local connections, each with pipelined requests whose replies are
  // never read.
  std::string pipelined;
  for (int i = 0; i < 64; ++i)
    pipelined += test::requestText("GET", "/x" + std::string(200, 'x'), "127.0.0.1:" + std::to_string(port));
  std::vector<std::unique_ptr<test::RawConnection>> hostile;
  for (int i = 0; i < 1000; ++i) {
    hostile.push_back(std::make_unique<test::RawConnection>(port));
    (void)hostile.back()->send(pipelined);
  }
  auto [state, took] = customerState();
  ASSERT_TRUE(state.has_value()) << "the page is locked out";
  EXPECT_EQ(state->status, 200);
  const Usage underPageLoad = usageOf(harness.agent().pid());

  // 5,000 pairing requests at once, before any pairing.
  devrelay::TechLink tech(harness.techURL(), code, "Minh");
  const std::vector<std::string> ids = tech.burst({{"type", "pair_request"}}, 5000);
  ASSERT_TRUE(harness.agent().waitForStdout("CẦN BẠN XÁC NHẬN", 15s));
  std::map<std::string, std::vector<Json>> answers = tech.answers(ids, ids.size() - 4, 30s);
  const Usage underFlood = usageOf(harness.agent().pid());
  // The requests that hold a question have been answered by now; their
  // questions may still be on their way to the console, whose pipe only a
  // wait for its text reads.
  harness.agent().waitForStdout("CẦN BẠN XÁC NHẬN", 30s, 4);
  const std::size_t questions = harness.agent().countInStdout("CẦN BẠN XÁC NHẬN");
  EXPECT_EQ(questions, 4u);

  auto [stateNow, tookNow] = customerState();
  ASSERT_TRUE(stateNow.has_value());
  const Json snapshot = Json::parse(stateNow->body);
  EXPECT_EQ(snapshot["prompts"].size(), questions) << "the customer sees every open question";

  // The customer allows the open questions; every request has one answer.
  for (std::size_t i = 0; i < questions; ++i) harness.agent().writeStdin("y\n");
  std::vector<std::string> held;
  for (const std::string& id : ids)
    if (!answers.contains(id)) held.push_back(id);
  const auto rest = tech.answers(held, held.size(), 15s);
  for (const auto& [id, list] : rest) answers[id] = list;
  ASSERT_EQ(answers.size(), ids.size());
  std::size_t approved = 0;
  for (const auto& [id, list] : answers) {
    EXPECT_EQ(list.size(), 1u) << id;
    approved += list.front().value("approved", false) ? 1 : 0;
  }
  EXPECT_EQ(approved, questions);

  // Paired: a command runs within its normal time.
  const auto commandStart = Clock::now();
  const std::optional<Json> result = tech.call("run_command", {{"command", "echo vẫn chạy"}}, 30s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)["ok"], true) << *result;
  EXPECT_EQ((*result)["data"]["stdout"], "vẫn chạy\n");
  EXPECT_LT(Clock::now() - commandStart, 20s);
  const Usage after = usageOf(harness.agent().pid());

  std::printf(
      "agent threads / descriptors: at start %zu / %zu; 1,000 page connections %zu / %zu; "
      "5,000 pairing requests %zu / %zu; after %zu / %zu. Questions asked: %zu. State reply under load: "
      "%lld ms, then %lld ms\n",
      before.threads, before.descriptors, underPageLoad.threads, underPageLoad.descriptors, underFlood.threads,
      underFlood.descriptors, after.threads, after.descriptors, questions,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(tookNow).count()));
  EXPECT_LT(underPageLoad.descriptors, before.descriptors + 100);
  EXPECT_LT(underFlood.threads, before.threads + 50);
  EXPECT_LT(after.descriptors, before.descriptors + 100);
}

}  // namespace
}  // namespace vk
