// The agent's executable while a technician sends calls of the largest size
// the link carries, through the development relay: whatever the mode, the
// agent's peak resident memory stays within what a desktop can spare.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <tuple>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "support/process_status.h"
#include "support/crowded_folder.h"
#include "support/dev_relay_harness.h"
#include "support/relay_fixtures.h"
#include "support/sanitized_build.h"
#include "ui/raw_http.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr long budgetKiB = 256 * 1024;

using test::statusKiB;

// The control page's address from the banner: its port and path prefix, and
// the link that opens it.
std::tuple<std::uint16_t, std::string, std::string> pageOf(const std::string& out) {
  std::smatch page;
  if (!std::regex_search(out, page, std::regex(R"(http://127\.0\.0\.1:(\d+)(/[0-9a-f]{32}/)open/[0-9a-f]{32})")))
    return {0, "", ""};
  return {static_cast<std::uint16_t>(std::stoi(page[1])), page[2], page[0]};
}

// A command as long as the link allows: the frame it travels in is just
// under the agent's read limit. It runs long enough for the calls to pile up.
std::string largestCommand() { return "sleep 20 # " + std::string(8 * 1024 * 1024 - 300, 'x'); }

// 32 calls of the largest size at once; every call gets its one result or
// its question, and the agent's peak resident memory stays under budget.
void floodWithLargestCalls(bool askEvery) {
  constexpr int calls = 32;
  test::DevRelayHarness harness{{"--quiet"}};
  harness.startAgent();
  std::unique_ptr<devrelay::TechLink> tech = harness.pairTechnician();
  ASSERT_TRUE(tech);
  const pid_t pid = harness.agent().pid();
  if (askEvery) {
    const auto [port, prefix, link] = pageOf(harness.agent().out());
    ASSERT_NE(port, 0) << harness.agent().out();
    const std::string cookie = test::openPageLink(link);
    ASSERT_FALSE(cookie.empty());
    test::RawConnection page(port);
    const std::string body = R"({"askEvery":true})";
    ASSERT_TRUE(page.send(test::requestText("POST", prefix + "settings", "127.0.0.1:" + std::to_string(port),
                                            {"Content-Type: application/json", cookie}, body)));
    const std::optional<test::RawReply> reply = page.readReply();
    ASSERT_TRUE(reply && reply->status == 200);
  }
  const long before = statusKiB(pid, "VmHWM");
  // The pairing asked its question on the console too: only the calls' count.
  const char* question = "CẦN BẠN XÁC NHẬN";
  const std::size_t pairingQuestions = harness.agent().countInStdout(question);

  const std::vector<std::string> ids =
      tech->burst({{"type", "call"}, {"tool", "run_command"}, {"args", {{"command", largestCommand()}}}}, calls);
  std::map<std::string, std::vector<Json>> answers;
  std::size_t questions = 0;
  if (askEvery) {
    // The calls that fit are held at their questions, the rest refused at once.
    for (const auto end = std::chrono::steady_clock::now() + 200s;
         answers.size() + questions < ids.size() && std::chrono::steady_clock::now() < end;) {
      for (const auto& [id, list] : tech->answers(ids, ids.size(), 500ms)) answers[id] = list;
      harness.agent().waitForStdout(question, 100ms, pairingQuestions + ids.size());
      questions = harness.agent().countInStdout(question) - pairingQuestions;
    }
  } else {
    for (const auto& [id, list] : tech->answers(ids, ids.size(), 200s)) answers[id] = list;
  }
  const long peak = statusKiB(pid, "VmHWM");
  ASSERT_EQ(answers.size() + questions, ids.size()) << "every call gets its result or its question";

  std::size_t busy = 0;
  for (const auto& [id, list] : answers) {
    ASSERT_EQ(list.size(), 1u) << id;
    const Json& r = list.front();
    if (r.value("error", "") == "agent đang bận với quá nhiều thao tác cùng lúc, hãy thử lại sau")
      ++busy;
    else
      EXPECT_EQ(r.value("ok", false), true) << r.dump(0).substr(0, 300);
  }
  std::printf("%s: %d calls of 8 MiB, %zu refused as busy; agent peak resident %ld KiB before, %ld KiB after\n",
              askEvery ? "ask-every" : "full rights", calls, busy, before, peak);
  EXPECT_LT(peak, budgetKiB);
  EXPECT_LT(busy, ids.size()) << "calls within the bound still run";
  EXPECT_GT(busy, 0u) << "the bytes in flight are bounded";
}

TEST(CallMemory, LargestCallsHeldAtTheirQuestionsKeepTheAgentUnder256MiB) {
  if (test::sanitizedBuild) GTEST_SKIP() << "sanitizers multiply the memory of every allocation";
  floodWithLargestCalls(true);
}

TEST(CallMemory, LargestCallsRunAtOnceKeepTheAgentUnder256MiB) {
  if (test::sanitizedBuild) GTEST_SKIP() << "sanitizers multiply the memory of every allocation";
  floodWithLargestCalls(false);
}


// Calls whose arguments or results are large for what they cost the relay:
// a path of `&` comes back escaped in its error, a listing of a crowded
// folder is read in full by the system. The agent's peak resident memory
// stays under budget all the same.
TEST(CallMemory, CallsThatGrowOnTheirWayKeepTheAgentUnder256MiB) {
  if (test::sanitizedBuild) GTEST_SKIP() << "sanitizers multiply the memory of every allocation";
  test::CrowdedFolder folder(200000);
  ASSERT_TRUE(folder.made()) << "could not fill " << folder.path();
  const struct {
    const char* name;
    const char* tool;
    Json args;
    int calls;
  } cases[] = {
      {"4 list_dir of 7.9 MB paths of &", "list_dir", {{"path", std::string(7900000, '&')}}, 4},
      {"32 read_file of 1 MB paths of &", "read_file", {{"path", std::string(1000000, '&')}}, 32},
      {"one list_dir of 200000 entries", "list_dir", {{"path", folder.path()}}, 1},
      {"32 list_dir of 200000 entries", "list_dir", {{"path", folder.path()}}, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::DevRelayHarness harness{{"--quiet"}};
    harness.startAgent();
    std::unique_ptr<devrelay::TechLink> tech = harness.pairTechnician();
    ASSERT_TRUE(tech);
    const pid_t pid = harness.agent().pid();
    const std::vector<std::string> ids =
        tech->burst({{"type", "call"}, {"tool", c.tool}, {"args", c.args}}, c.calls);
    const std::map<std::string, std::vector<Json>> answers = tech->answers(ids, ids.size(), 200s);
    const long peak = statusKiB(pid, "VmHWM");
    std::printf("%s: %zu of %zu answered; agent peak resident %ld KiB\n", c.name, answers.size(), ids.size(), peak);
    EXPECT_LT(peak, budgetKiB);
    EXPECT_EQ(answers.size(), ids.size()) << "every call gets its result";
    for (const auto& [id, list] : answers) {
      EXPECT_EQ(list.size(), 1u) << id;
      const Json& r = list.front();
      if (std::string(c.tool) == "list_dir" && r.value("ok", false)) {
        EXPECT_EQ(r["data"]["entries"].size(), 1000u);
        EXPECT_EQ(r["data"]["entries"][0]["name"], "entry-with-a-name-of-some-length-0000001");
        EXPECT_EQ(r["data"]["truncated"], true);
      }
    }
  }
}

}  // namespace
}  // namespace vk
