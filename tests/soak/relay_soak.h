// The agent's relay session, in a process of its own (soak_agent), against a
// relay that misbehaves for thousands of connections: frames cut short by a
// dropped TCP connection, opening handshakes left unanswered, garbage and
// binary frames, messages at and one byte past the 8 MiB the agent reads,
// bursts of 1,000 calls with repeated ids, and session ends, the relay's and
// the customer's own, in the middle of calls. Shared by the soak test and its
// benchmark (bench/relay_soak_bench.cpp).
#pragma once
#include <dirent.h>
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
#include <optional>
#include <string>
#include <vector>

#include "devrelay/dev_relay.h"
#include "support/process_status.h"
#include "support/child_process.h"
#include "support/process_watch.h"

namespace vk::soak {

using namespace std::chrono_literals;
using devrelay::Mischief;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A warm-up, then two phases of the same length: what a sound agent holds
// after the first it still holds after the second.
struct Plan {
  int warmUp;       // connections
  int phase;        // connections in each phase
  int bursts;       // in each phase, of 1,000 calls, each followed by the customer's end
};

inline Plan planFromEnvironment() {
  const char* mode = std::getenv("VK_SOAK");
  if (mode != nullptr && std::string(mode) == "full") return {300, 4850, 5};
  return {60, 240, 1};
}

// Every way of cutting a link the relay has, in turn; the relay drops links
// that outlast their mischief once the agent has sent three frames.
inline const std::vector<Mischief> roughPlan = {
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

inline std::size_t entriesIn(const std::string& folder, const std::string& prefix = "") {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(prefix)) ++n;
  return n;
}

inline long residentKiB(pid_t pid) { return test::statusKiB(pid, "VmRSS"); }

// Processes whose parent is pid.
inline std::size_t childrenOf(pid_t pid) {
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
inline std::string descriptorsOf(pid_t pid) {
  std::string out;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out += it->path().filename().string() + " -> " + fs::read_symlink(it->path(), ec).string() + "\n";
  return out;
}

struct Usage {
  long rssKiB, heapKiB;
  std::size_t descriptors, threads, children, scripts;
};

// The soak's relay and agent process, and the phases that drive them. Each
// step gives back an empty text when it went as planned, else what went wrong.
class RelaySoakRun {
 public:
  // Empty when both started.
  std::string start(const std::string& agentExe) {
    char folder[] = "/tmp/vk-soak-XXXXXX";
    if (mkdtemp(folder) == nullptr) return "mkdtemp failed";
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
        agentExe,
        std::vector<std::string>{"--relay",
                                 "ws://127.0.0.1:" + std::to_string(relay->port()) + "/agent/connect"},
        std::vector<std::string>{"TMPDIR=" + tmp});
    if (!agent->waitForStdout("ready", 30s)) return "the agent did not start: " + agent->err();
    return "";
  }

  ~RelaySoakRun() {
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
  std::string rough(int total) {
    relay->setMischief(roughPlan, roughDropAfter);
    relay->dropAgents();
    if (!waitFor([&](const auto& s) { return s.agentConnections >= total; }, 600s))
      return "rough links stopped at " + std::to_string(relay->stats().agentConnections) + " connections";
    return "";
  }

  // A burst of 1,000 calls on one link, every id answered; then, when
  // customerEnds, a burst the customer's end cuts short.
  std::string burst(bool customerEnds) {
    const devrelay::Stats before = relay->stats();
    relay->setMischief({Mischief::calls});
    relay->dropAgents();
    if (!waitFor([&](const auto& s) { return s.relayCalls >= before.relayCalls + burstSize; }))
      return "the burst was not sent";
    const int ids = relay->stats().relayCallIds - before.relayCallIds;
    relay->setMischief({Mischief::none});
    if (!waitFor([&](const auto& s) { return s.answeredIds >= before.answeredIds + ids; }, 120s))
      return "answered " + std::to_string(relay->stats().answeredIds - before.answeredIds) + " of " +
             std::to_string(ids) + " ids; connections since the burst began: " +
             std::to_string(relay->stats().agentConnections - before.agentConnections);
    if (!customerEnds) return "";

    const int sent = relay->stats().relayCalls;
    const std::size_t ended = endings();
    relay->setMischief({Mischief::calls});
    relay->dropAgents();
    if (!waitFor([&](const auto& s) { return s.relayCalls >= sent + burstSize; }))
      return "the burst before the customer's end was not sent";
    relay->setMischief({Mischief::none});
    agent->writeStdin("end\n");
    if (!agent->waitForStdout("ended\n", 30s, ended + 1)) return "the customer's end did not end the session";
    return "";
  }

  // Rough links until the relay has seen `more` connections beyond now,
  // with `bursts` bursts spread among them.
  std::string phase(int more, int bursts) {
    const int until = relay->stats().agentConnections + more;
    const int between = more / (bursts + 1);
    for (int i = 0; i < bursts; ++i) {
      if (std::string failed = rough(relay->stats().agentConnections + between); !failed.empty()) return failed;
      if (std::string failed = burst(true); !failed.empty()) return failed;
    }
    return rough(until);
  }

  // The bytes the agent holds allocated, from its answer to "heap"; -1 when
  // it gave none.
  long heapKiB() {
    const std::size_t asked = agent->countInStdout("heap ");
    agent->writeStdin("heap\n");
    if (!agent->waitForStdout("heap ", 30s, asked + 1)) return -1;
    const std::string out = agent->out();
    const std::size_t at = out.rfind("heap ");
    return std::atol(out.c_str() + at + 5) / 1024;
  }

  Usage usage() {
    const pid_t pid = agent->pid();
    const std::string proc = "/proc/" + std::to_string(pid);
    return {residentKiB(pid), heapKiB(), entriesIn(proc + "/fd"), entriesIn(proc + "/task"), childrenOf(pid),
            entriesIn(tmp, "vkagent-")};
  }

  // With the agent on a quiet link, its calls done and `enough` true of
  // what it holds: that usage. Empty when the link or the state never came.
  std::optional<Usage> settled(const std::function<bool(const Usage&)>& enough = {}) {
    relay->setMischief({Mischief::none});
    const int before = relay->stats().agentConnections;
    relay->dropAgents();
    if (!waitFor([&](const auto& s) { return s.agentConnections > before; }, 30s)) return std::nullopt;
    // The last calls end with their children and scripts.
    Usage now = usage();
    for (const auto end = Clock::now() + 60s;
         (now.children != 0 || now.scripts != 0 || (enough && !enough(now))) && Clock::now() < end;
         now = usage())
      agent->waitForStdout("\x01", 20ms);
    return now;
  }

  std::string root, tmp;
  std::unique_ptr<devrelay::DevRelay> relay;
  std::unique_ptr<test::ChildProcess> agent;
};

inline void printSoak(const devrelay::Stats& stats, std::size_t endings, double seconds,
                      const std::vector<Usage>& samples) {
  std::printf(
      "soak: %d connections, %d calls sent (%d ids), %d results (%d for an id already answered), "
      "%zu session ends, %.1f s\n",
      stats.agentConnections, stats.relayCalls, stats.relayCallIds, stats.results, stats.duplicateResults, endings,
      seconds);
  const char* names[] = {"after warm-up", "after phase 1", "after phase 2"};
  for (std::size_t i = 0; i < samples.size() && i < 3; ++i)
    std::printf("agent %-14s %ld KiB resident, %ld KiB allocated, %zu descriptors, %zu threads, %zu children, "
                "%zu scripts\n",
                names[i], samples[i].rssKiB, samples[i].heapKiB, samples[i].descriptors, samples[i].threads,
                samples[i].children, samples[i].scripts);
}

}  // namespace vk::soak
