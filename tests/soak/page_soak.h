// The control page polled the way the page itself polls the state, first on
// a quiet machine and then while a local program holds 1,000 connections
// that trickle a header, never read a page or send nothing at all, opening a
// new one whenever the agent drops one. Shared by the soak test, which holds
// the agent to what shows a fault, and the benchmark, which reports latency.
#pragma once
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/dev_relay_harness.h"
#include "support/process_watch.h"
#include "ui/control_server.h"
#include "ui/raw_http.h"

namespace vk::soak {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::microseconds;

constexpr int pollerCount = 50;
// The page asks every second; a short interval makes each phase hold
// thousands of samples.
constexpr auto pollInterval = 50ms;
constexpr auto warmUp = 1s;
// A reply later than this counts as a poller starved.
constexpr auto replyLimit = 5s;
constexpr int hostileCount = 1000;
// The agent closes most hostile connections at once (it keeps
// pageConnectionLimit); the attacker opens replacements at this pace, so new
// connections keep arriving for the whole phase.
constexpr auto attackerTick = 100ms;
constexpr int reopensPerTick = 25;

inline Clock::duration phaseLength() {
  const char* mode = std::getenv("VK_SOAK");
  return mode != nullptr && std::string(mode) == "full" ? Clock::duration(60s) : Clock::duration(10s);
}

inline std::size_t descriptorsOf(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

// The processor time the agent has used so far, user and system.
inline Micros cpuTimeOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoll(field);
    if (i == 15) system = std::stoll(field);
  }
  return Micros((user + system) * 1'000'000 / sysconf(_SC_CLK_TCK));
}

// Connections waiting in the listener's queue for the agent to accept them,
// from the kernel's table; nullopt when the listener is not found.
inline std::optional<std::size_t> acceptBacklog(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues;
    fields >> slot >> address >> remote >> state >> queues;
    if (address == local && state == "0A" && queues.size() == 17)
      return std::stoul(queues.substr(9), nullptr, 16);
  }
  return std::nullopt;
}

struct Figures {
  std::size_t samples = 0, starved = 0, reconnects = 0;
  Micros p50{}, p99{}, worst{};
};

inline long long ms(Micros d) { return d.count() / 1000; }
inline double msFine(Micros d) { return static_cast<double>(d.count()) / 1000.0; }

// One page tab: a keep-alive connection asking for the state at a fixed pace,
// one request at a time. Like a browser, it sends again once on a fresh
// connection when the server has closed the one it reused.
class Poller {
 public:
  Poller(std::uint16_t port, std::string request) : port_(port), request_(std::move(request)) {}

  // Latencies count from `counted` on; a request left unanswered counts
  // whenever it happens.
  void run(Clock::time_point from, Clock::time_point counted, Clock::time_point until) {
    for (auto next = from; next < until; next += pollInterval) {
      std::this_thread::sleep_until(next);
      const auto start = Clock::now();
      bool answered = ask(start);
      if (!answered && reused_ && Clock::now() - start < replyLimit) {
        if (start >= counted) ++reconnects_;
        conn_.reset();
        answered = ask(start);
      }
      if (start >= counted) latencies_.push_back(std::chrono::duration_cast<Micros>(Clock::now() - start));
      if (!answered) {
        ++starved_;
        conn_.reset();
      }
      if (Clock::now() > next + pollInterval) next = Clock::now() - pollInterval;
    }
    conn_.reset();
  }

  std::vector<Micros> latencies_;
  std::size_t starved_ = 0, reconnects_ = 0;

 private:
  bool ask(Clock::time_point start) {
    reused_ = conn_ != nullptr;
    if (!conn_) conn_ = std::make_unique<test::RawConnection>(port_);
    if (!conn_->connected() || !conn_->send(request_)) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(replyLimit - (Clock::now() - start));
    std::optional<test::RawReply> reply = conn_->readReply(false, std::max(left, std::chrono::milliseconds(1)));
    if (!reply || reply->status != 200 || reply->body.empty() || reply->body.front() != '{') return false;
    if (test::RawReply::lower(reply->header("Connection").value_or("")) == "close") conn_.reset();
    return true;
  }

  std::uint16_t port_;
  std::string request_;
  std::unique_ptr<test::RawConnection> conn_;
  bool reused_ = false;
};

inline Figures pollFor(std::uint16_t port, const std::string& request, Clock::duration length) {
  std::vector<std::unique_ptr<Poller>> pollers;
  for (int i = 0; i < pollerCount; ++i) pollers.push_back(std::make_unique<Poller>(port, request));
  // Tabs opened at different moments do not ask in step. The first second,
  // fifty tabs opening at once, is not the steady pace being measured.
  const auto from = Clock::now();
  const auto counted = from + warmUp;
  const auto until = counted + length;
  std::vector<std::thread> threads;
  for (int i = 0; i < pollerCount; ++i)
    threads.emplace_back([&p = pollers[static_cast<std::size_t>(i)], from, counted, until, i] {
      p->run(from + pollInterval * i / pollerCount, counted, until);
    });
  for (auto& t : threads) t.join();

  Figures f;
  std::vector<Micros> all;
  for (const auto& p : pollers) {
    all.insert(all.end(), p->latencies_.begin(), p->latencies_.end());
    f.starved += p->starved_;
    f.reconnects += p->reconnects_;
  }
  f.samples = all.size();
  if (all.empty()) return f;
  std::sort(all.begin(), all.end());
  f.p50 = all[all.size() / 2];
  f.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  f.worst = all.back();
  return f;
}

// One state request on a fresh connection: how long the answer took, or
// nothing when none came within replyLimit.
inline std::optional<Micros> askOnce(std::uint16_t port, const std::string& request) {
  const auto start = Clock::now();
  test::RawConnection conn(port);
  if (!conn.send(request)) return std::nullopt;
  if (!conn.readReply(false, std::chrono::duration_cast<std::chrono::milliseconds>(replyLimit)))
    return std::nullopt;
  return std::chrono::duration_cast<Micros>(Clock::now() - start);
}

// The local attacker's connections, each one of three kinds, kept at
// hostileCount from a thread of its own.
class Attacker {
 public:
  enum Kind { trickle, unread, silent };

  Attacker(std::uint16_t port, std::string prefix) : port_(port) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    // Longer than the agent's read limit lets through at one byte per tick.
    trickleText_ = test::requestText("GET", prefix + "state", host, {"X-Pad: " + std::string(300, 'p')});
    // Megabytes of page replies: the agent's writes stall once the small
    // receive window is full.
    for (int i = 0; i < 200; ++i) unreadText_ += test::requestText("GET", prefix, host);
    slots_.resize(hostileCount);
    for (int i = 0; i < hostileCount; ++i) open(slots_[static_cast<std::size_t>(i)], static_cast<Kind>(i % 3));
    thread_ = std::thread([this] { loop(); });
  }

  ~Attacker() {
    stop_ = true;
    thread_.join();
    for (Slot& s : slots_) ::close(s.fd);
  }

  std::size_t reopened() const { return reopened_; }

 private:
  struct Slot {
    int fd = -1;
    Kind kind = silent;
    std::size_t sent = 0;
  };

  void open(Slot& s, Kind kind) {
    if (s.fd >= 0) ::close(s.fd);
    s = Slot{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), kind, 0};
    // Small, so the kernel does not buffer megabytes of unread pages for us.
    const int window = 4096;
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    if (kind == unread) (void)::send(s.fd, unreadText_.data(), unreadText_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  void loop() {
    std::vector<pollfd> watch(slots_.size());
    while (!stop_) {
      std::this_thread::sleep_for(attackerTick);
      for (std::size_t i = 0; i < slots_.size(); ++i) watch[i] = {slots_[i].fd, POLLRDHUP, 0};
      ::poll(watch.data(), watch.size(), 0);
      int reopens = 0;
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = slots_[i];
        const bool dropped = (watch[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        if (dropped) {
          if (reopens < reopensPerTick) {
            open(s, s.kind);
            ++reopens;
            ++reopened_;
          }
          continue;
        }
        if (s.kind == trickle && s.sent < trickleText_.size() &&
            ::send(s.fd, trickleText_.data() + s.sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
          ++s.sent;
      }
    }
  }

  std::uint16_t port_;
  std::string trickleText_, unreadText_;
  std::vector<Slot> slots_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> reopened_{0};
  std::thread thread_;
};

// Samples the agent's descriptors until stopped; keeps the highest count.
class DescriptorWatch {
 public:
  explicit DescriptorWatch(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            highest_ = std::max<std::size_t>(highest_, descriptorsOf(pid));
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  std::size_t stop() {
    stop_ = true;
    thread_.join();
    return highest_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> highest_{0};
  std::thread thread_;
};

// What one soak of the page measured.
struct PageSoakRun {
  Figures quiet, loaded;
  std::optional<Micros> burstAnswer;
  Micros settled{}, quietCpu{}, loadedCpu{};
  std::size_t reopened = 0, atStart = 0, quietHighest = 0, loadedHighest = 0, after = 0;
  bool settledInTime = false;
};

// The agent of `harness` is running and shows its page at `port`/`prefix`.
inline PageSoakRun soakPage(pid_t agent, std::uint16_t port, const std::string& prefix, Clock::duration length) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  // What fetch("state", {cache: "no-store"}) sends, give or take headers the
  // agent ignores.
  const std::string request =
      test::requestText("GET", prefix + "state", host, {"Accept: */*", "Cache-Control: no-cache"});
  PageSoakRun run;
  run.atStart = descriptorsOf(agent);

  DescriptorWatch quietWatch(agent);
  const Micros cpuBefore = cpuTimeOf(agent);
  run.quiet = pollFor(port, request, length);
  run.quietCpu = cpuTimeOf(agent) - cpuBefore;
  run.quietHighest = quietWatch.stop();
  {
    DescriptorWatch loadWatch(agent);
    Attacker attacker(port, prefix);
    // The opening burst waits in the listener's queue; a tab asking now
    // waits behind it. The phase measures what follows.
    run.burstAnswer = askOnce(port, request);
    const auto settleStart = Clock::now();
    run.settledInTime =
        test::waitUntil([&] { return acceptBacklog(port) == std::optional<std::size_t>(0); }, 20s);
    run.settled = std::chrono::duration_cast<Micros>(Clock::now() - settleStart);
    const Micros cpuAtLoad = cpuTimeOf(agent);
    run.loaded = pollFor(port, request, length);
    run.loadedCpu = cpuTimeOf(agent) - cpuAtLoad;
    run.reopened = attacker.reopened();
    run.loadedHighest = loadWatch.stop();
  }
  // The agent sees every close at once, but a write stalled on an unread
  // page ends only with its own error.
  run.after = descriptorsOf(agent);
  test::waitUntil([&] { return (run.after = descriptorsOf(agent)) <= run.atStart + 2; }, 15s);
  return run;
}

inline void printPageSoak(const PageSoakRun& r, Clock::duration length) {
  std::printf(
      "phase %llds, %d pollers every %lldms\n"
      "  quiet:  %zu requests, p50 %.2fms p99 %.2fms worst %lldms, %zu starved, %zu reconnects\n"
      "  loaded: %zu requests, p50 %.2fms p99 %.2fms worst %lldms, %zu starved, %zu reconnects; "
      "%d hostile connections held, %zu reopened after the agent dropped them\n"
      "  first answer after opening them: %s; listener queue empty %lldms later\n"
      "  agent processor time: quiet %lldms, loaded %lldms\n"
      "  agent descriptors: at start %zu, quiet highest %zu, loaded highest %zu, after %zu\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(length).count()), pollerCount,
      static_cast<long long>(pollInterval.count()), r.quiet.samples, msFine(r.quiet.p50), msFine(r.quiet.p99),
      ms(r.quiet.worst), r.quiet.starved, r.quiet.reconnects, r.loaded.samples, msFine(r.loaded.p50),
      msFine(r.loaded.p99), ms(r.loaded.worst), r.loaded.starved, r.loaded.reconnects, hostileCount, r.reopened,
      r.burstAnswer ? (std::to_string(ms(*r.burstAnswer)) + "ms").c_str() : "none", ms(r.settled), ms(r.quietCpu),
      ms(r.loadedCpu), r.atStart, r.quietHighest, r.loadedHighest, r.after);
}

// The page's address from the agent's banner: its port and path prefix.
inline std::optional<std::pair<std::uint16_t, std::string>> pageOf(const std::string& out) {
  std::smatch page;
  if (!std::regex_search(out, page, std::regex(R"(http://127\.0\.0\.1:(\d+)(/[0-9a-f]{32}/))"))) return std::nullopt;
  return std::pair{static_cast<std::uint16_t>(std::stoi(page[1])), std::string(page[2])};
}

}  // namespace vk::soak
