// The agent's relay session, in a process of its own (soak_agent), against a
// relay that misbehaves for thousands of connections: frames cut short by a
// dropped TCP connection, opening handshakes left unanswered, garbage and
// binary frames, messages at and one byte past the 8 MiB the agent reads,
// bursts of 1,000 calls with repeated ids, and session ends, the relay's and
// the customer's own, in the middle of calls. At the end the agent must still
// run, have answered no call id twice on one connection, and hold no more
// memory, descriptors, threads, children or temporary scripts than after
// the warm-up.
//
// VK_SOAK=full runs 10,000 connections and ten bursts; the default is short
// enough for every build.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "devrelay/dev_relay.h"
#include "support/child_process.h"
#include "support/process_watch.h"
#include "support/sanitized_build.h"


namespace vk {
namespace {

using namespace std::chrono_literals;
using devrelay::Mischief;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Plan {
  int connections;  // in all, warm-up included
  int warmUp;
  int bursts;       // of 1,000 calls after the warm-up, each followed by the customer's end
};

Plan planFromEnvironment() {
  const char* mode = std::getenv("VK_SOAK");
  if (mode != nullptr && std::string(mode) == "full") return {10000, 300, 10};
  return {300, 60, 1};
}

// Every way of cutting a link the relay has, in turn; the relay drops links
// that outlast their mischief once the agent has sent three frames.
const std::vector<Mischief> roughPlan = {
    Mischief::torn,    Mischief::torn,     Mischief::torn,     Mischief::torn,
    Mischief::torn,    Mischief::torn,     Mischief::torn,     Mischief::torn,
    Mischief::refuse,  Mischief::torn,     Mischief::garbage,  Mischief::torn,
    Mischief::binary,  Mischief::torn,     Mischief::refuse,   Mischief::torn,
    Mischief::oversize, Mischief::torn,    Mischief::overLimit, Mischief::torn,
    Mischief::atLimit, Mischief::torn,     Mischief::endCalls, Mischief::torn,
    Mischief::silent,  Mischief::torn,     Mischief::torn,     Mischief::torn,
};
constexpr int roughDropAfter = 3;
constexpr int burstSize = 1000;

std::size_t entriesIn(const std::string& folder, const std::string& prefix = "") {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(prefix)) ++n;
  return n;
}

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Processes whose parent is pid.
std::size_t childrenOf(pid_t pid) {
  std::size_t n = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  while (const dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    int parent = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == pid) ++n;
  }
  closedir(proc);
  return n;
}

// What the process's descriptors lead to, for the message of a failure.
std::string descriptorsOf(pid_t pid) {
  std::string out;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out += it->path().filename().string() + " -> " + fs::read_symlink(it->path(), ec).string() + "\n";
  return out;
}

struct Usage {
  long rssKiB;
  std::size_t descriptors, threads, children, scripts;
};

class RelaySoak : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/vk-soak-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    root = folder;
    tmp = root + "/tmp";
    fs::create_directory(tmp);
    fs::create_directory(root + "/small");
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) std::ofstream(root + "/small/" + name) << name;
    std::ofstream(root + "/small.txt") << "một tệp nhỏ\n";

    devrelay::Options options;
    options.paired = true;
    options.burstSize = burstSize;
    options.burstCalls = {
        nlohmann::json{{"tool", "list_dir"}, {"args", {{"path", root + "/small"}}}}.dump(),
        nlohmann::json{{"tool", "read_file"}, {"args", {{"path", root + "/small.txt"}}}}.dump(),
        nlohmann::json{{"tool", "run_command"}, {"args", {{"command", "true"}}}}.dump(),
    };
    relay = std::make_unique<devrelay::DevRelay>(options);
    agent = std::make_unique<test::ChildProcess>(
        VK_SOAK_AGENT_EXE,
        std::vector<std::string>{"--relay",
                                 "ws://127.0.0.1:" + std::to_string(relay->port()) + "/agent/connect"},
        std::vector<std::string>{"TMPDIR=" + tmp});
    ASSERT_TRUE(agent->waitForStdout("ready", 10s)) << agent->err();
  }

  void TearDown() override {
    if (agent) {
      agent->closeStdin();
      if (agent->wait(10s) == -1) {
        agent->signal(SIGKILL);
        agent->wait(5s);
      }
    }
    agent.reset();
    relay.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  // Polls the relay while reading the agent's output, so its pipe never
  // fills; false when the time ran out or the agent is gone.
  bool waitFor(const std::function<bool(const devrelay::Stats&)>& done,
               std::chrono::milliseconds limit = 60s) {
    const auto end = Clock::now() + limit;
    for (;;) {
      if (done(relay->stats())) return true;
      if (!test::isRunning(agent->pid()) || Clock::now() > end) return false;
      agent->waitForStdout("\x01", 2ms);
    }
  }

  std::size_t endings() { return agent->countInStdout("ended\n"); }

  // Connections through the rough plan until the relay has seen `total`.
  void rough(int total) {
    relay->setMischief(roughPlan, roughDropAfter);
    relay->dropAgents();
    ASSERT_TRUE(waitFor([&](const auto& s) { return s.agentConnections >= total; }, 600s))
        << "at " << relay->stats().agentConnections << " connections";
  }

  // A burst of 1,000 calls on one link, every id answered; then, when
  // customerEnds, a burst the customer's end cuts short.
  void burst(bool customerEnds) {
    const devrelay::Stats before = relay->stats();
    relay->setMischief({Mischief::calls});
    relay->dropAgents();
    ASSERT_TRUE(waitFor([&](const auto& s) { return s.relayCalls >= before.relayCalls + burstSize; }));
    const int ids = relay->stats().relayCallIds - before.relayCallIds;
    relay->setMischief({Mischief::none});
    ASSERT_TRUE(waitFor([&](const auto& s) { return s.answeredIds >= before.answeredIds + ids; }))
        << "answered " << relay->stats().answeredIds - before.answeredIds << " of " << ids
        << " ids; connections since the burst began: "
        << relay->stats().agentConnections - before.agentConnections;
    if (!customerEnds) return;

    const int sent = relay->stats().relayCalls;
    const std::size_t ended = endings();
    relay->setMischief({Mischief::calls});
    relay->dropAgents();
    ASSERT_TRUE(waitFor([&](const auto& s) { return s.relayCalls >= sent + burstSize; }));
    relay->setMischief({Mischief::none});
    agent->writeStdin("end\n");
    ASSERT_TRUE(agent->waitForStdout("ended\n", 10s, ended + 1));
  }

  // With the agent on a quiet link, its calls done: what it holds.
  Usage settled() {
    relay->setMischief({Mischief::none});
    const int before = relay->stats().agentConnections;
    relay->dropAgents();
    EXPECT_TRUE(waitFor([&](const auto& s) { return s.agentConnections > before; }, 10s));
    // Long enough for the last calls to finish, their children included.
    const auto end = Clock::now() + 4s;
    while (Clock::now() < end) agent->waitForStdout("\x01", 20ms);
    const pid_t pid = agent->pid();
    const std::string proc = "/proc/" + std::to_string(pid);
    return {residentKiB(pid), entriesIn(proc + "/fd"), entriesIn(proc + "/task"), childrenOf(pid),
            entriesIn(tmp, "vkagent-")};
  }

  std::string root, tmp;
  std::unique_ptr<devrelay::DevRelay> relay;
  std::unique_ptr<test::ChildProcess> agent;
};

TEST_F(RelaySoak, TheAgentOutlastsAMisbehavingRelay) {
  const Plan plan = planFromEnvironment();
  const auto start = Clock::now();

  // The warm-up meets every mischief, a burst and both session ends once.
  ASSERT_NO_FATAL_FAILURE(rough(plan.warmUp));
  ASSERT_NO_FATAL_FAILURE(burst(true));
  const Usage warm = settled();

  const int between = (plan.connections - relay->stats().agentConnections) / (plan.bursts + 1);
  for (int i = 0; i < plan.bursts; ++i) {
    ASSERT_NO_FATAL_FAILURE(rough(relay->stats().agentConnections + between));
    ASSERT_NO_FATAL_FAILURE(burst(true));
  }
  ASSERT_NO_FATAL_FAILURE(rough(plan.connections));
  const Usage last = settled();
  const devrelay::Stats stats = relay->stats();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::printf(
      "soak: %d connections, %d calls sent (%d ids), %d results (%d for an id already answered), "
      "%zu session ends, %.1f s\n"
      "agent after warm-up: %ld KiB, %zu descriptors, %zu threads, %zu children, %zu scripts\n"
      "agent at the end:    %ld KiB, %zu descriptors, %zu threads, %zu children, %zu scripts\n",
      stats.agentConnections, stats.relayCalls, stats.relayCallIds, stats.results, stats.duplicateResults, endings(),
      seconds, warm.rssKiB, warm.descriptors, warm.threads, warm.children, warm.scripts,
      last.rssKiB, last.descriptors, last.threads, last.children, last.scripts);

  ASSERT_TRUE(test::isRunning(agent->pid())) << "the agent died: " << agent->err();
  EXPECT_EQ(stats.overAnswered, 0) << "calls answered twice";
  EXPECT_EQ(stats.duplicateResults, 0) << "call ids answered twice on one connection";
  EXPECT_EQ(stats.strayResults, 0) << "results for ids never sent on their connection";
  EXPECT_GE(stats.agentConnections, plan.connections);
  if (!test::sanitizedBuild) {
    EXPECT_LT(last.rssKiB - warm.rssKiB, 1024) << "KiB grown after the warm-up";
  }
  EXPECT_LE(last.descriptors, warm.descriptors) << descriptorsOf(agent->pid());
  // Up to four finished call threads wait for the next call.
  EXPECT_LE(last.threads, warm.threads + 4);
  EXPECT_EQ(last.children, 0u);
  EXPECT_EQ(last.scripts, 0u);

  agent->writeStdin("quit\n");
  EXPECT_EQ(agent->wait(15s), 0) << agent->err();
  EXPECT_EQ(entriesIn(tmp, "vkagent-"), 0u);
}

}  // namespace
}  // namespace vk
