// Load on the control page server: many pages polling the state at once,
// with and without stalled clients holding half-sent headers.
//
// Each poller is one keep-alive connection, like a browser tab, sending
// GET state at a fixed rate and timing the whole reply. Phases:
//   1. the bare round trip (a 404 below the prefix): the baseline;
//   2. the state of an empty session;
//   3. the state with 300 journal entries and a pending prompt;
//   4. phase 3 while 20 stalled connections dribble an endless header.
// Figures are reported as latencies, as the CPU time the server's threads
// spent per request, and as ratios to the baseline of the same run, so they
// compare across machines and stay readable on a busy one.
//
// The phases run twice: at the page's own rate of one poll a second, then at
// --interval-ms (twenty times that by default) to show the headroom.
//
//   ui_bench [--page-rate-seconds N] [--seconds N] [--pollers N] [--interval-ms N] [--stalled N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "core/console.h"
#include "platform/platform.h"
#include "policy/journal.h"
#include "policy/prompts.h"
#include "ui/control_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  int seconds = 6;  // per phase at the raised rate
  int pageRateSeconds = 20;
  int pollers = 50;
  int intervalMs = 50;
  int stalled = 20;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (name == "--seconds") o.seconds = value;
    else if (name == "--page-rate-seconds") o.pageRateSeconds = value;
    else if (name == "--pollers") o.pollers = value;
    else if (name == "--interval-ms") o.intervalMs = value;
    else if (name == "--stalled") o.stalled = value;
  }
  return o;
}

int connectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one reply with a Content-Length; false when the connection failed.
bool readReply(int fd, std::string& buffer) {
  char chunk[65536];
  std::size_t headerEnd;
  while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  const std::size_t at = buffer.find("Content-Length: ");
  if (at == std::string::npos || at > headerEnd) return false;
  const std::size_t total = headerEnd + 4 + std::stoul(buffer.substr(at + 16));
  while (buffer.size() < total) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  buffer.erase(0, total);
  return true;
}

struct Figures {
  std::size_t requests = 0;
  std::size_t failures = 0;
  std::size_t replyBytes = 0;
  double p50 = 0, p90 = 0, p99 = 0, max = 0;  // microseconds
  double serverCpuPerRequest = 0;              // microseconds
};

std::set<std::string> threadIds() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(entry.path().filename());
  return ids;
}

// CPU time of the server's threads (those startUI started), which latencies
// on a busy machine cannot show: it does not count time spent waiting for a
// core.
class ServerCpu {
 public:
  explicit ServerCpu(const std::set<std::string>& before) {
    for (const std::string& id : threadIds())
      if (!before.contains(id)) ids_.push_back(id);
  }
  std::size_t threads() const { return ids_.size(); }
  double seconds() const {
    double ticks = 0;
    for (const std::string& id : ids_) {
      std::ifstream stat("/proc/self/task/" + id + "/stat");
      std::string line;
      std::getline(stat, line);
      // Fields after the command name: state is the 3rd field, utime the
      // 14th and stime the 15th.
      std::istringstream rest(line.substr(line.rfind(')') + 2));
      std::vector<std::string> fields(std::istream_iterator<std::string>(rest), {});
      if (fields.size() > 12) ticks += std::stod(fields[11]) + std::stod(fields[12]);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

 private:
  std::vector<std::string> ids_;
};

// pollers connections, each requesting target every interval for the spell.
Figures poll(std::uint16_t port, const std::string& target, const Options& o, const ServerCpu& cpu) {
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::vector<std::vector<double>> samples(o.pollers);
  std::atomic<std::size_t> failures = 0;
  std::atomic<std::size_t> replyBytes = 0;
  const auto interval = std::chrono::milliseconds(o.intervalMs);
  const auto start = Clock::now() + 100ms;
  const auto end = start + std::chrono::seconds(o.seconds);
  const double cpuBefore = cpu.seconds();
  std::vector<std::thread> threads;
  for (int i = 0; i < o.pollers; ++i) {
    threads.emplace_back([&, i] {
      const int fd = connectLoopback(port);
      if (fd < 0) {
        ++failures;
        return;
      }
      std::string buffer;
      // Spread over the interval, as independent pages would be.
      auto next = start + interval * i / o.pollers;
      while (next < end) {
        std::this_thread::sleep_until(next);
        const auto sent = Clock::now();
        if (!sendAll(fd, request) || !readReply(fd, buffer)) {
          ++failures;
          break;
        }
        samples[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        next += interval;
      }
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  const double cpuSpent = cpu.seconds() - cpuBefore;

  std::vector<double> all;
  for (const auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.requests = all.size();
  f.failures = failures;
  if (all.empty()) return f;
  auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))]; };
  f.p50 = at(0.50);
  f.p90 = at(0.90);
  f.p99 = at(0.99);
  f.max = all.back();
  f.serverCpuPerRequest = cpuSpent * 1e6 / static_cast<double>(all.size());
  // One more request for the size of a reply.
  const int fd = connectLoopback(port);
  std::string probe;
  if (fd >= 0 && sendAll(fd, request)) {
    char chunk[65536];
    ssize_t n;
    while (probe.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
      probe.append(chunk, static_cast<std::size_t>(n));
    const std::size_t at = probe.find("Content-Length: ");
    if (at != std::string::npos) f.replyBytes = std::stoul(probe.substr(at + 16));
  }
  if (fd >= 0) ::close(fd);
  return f;
}

// Connections that send the start of a request and then one more header byte
// now and then, never finishing the header block.
class StalledClients {
 public:
  StalledClients(std::uint16_t port, const std::string& target, int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = connectLoopback(port);
      if (fd < 0) continue;
      sendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: ");
      fds_.push_back(fd);
    }
    dribbler_ = std::thread([this] {
      while (!stop_.load()) {
        for (int fd : fds_) sendAll(fd, "a");
        std::this_thread::sleep_for(500ms);
      }
    });
  }
  ~StalledClients() {
    stop_ = true;
    dribbler_.join();
    for (int fd : fds_) ::close(fd);
  }
  std::size_t count() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_ = false;
  std::thread dribbler_;
};

void printRow(const char* name, const Figures& f, const Figures& baseline) {
  std::printf("%-44s %8zu %6zu %8zu %8.0f %8.0f %8.0f %8.0f %9.2f %8.0f %9.2f\n", name, f.requests, f.failures,
              f.replyBytes, f.p50, f.p90, f.p99, f.max, f.p99 / baseline.p99, f.serverCpuPerRequest,
              f.serverCpuPerRequest / baseline.serverCpuPerRequest);
}

// 300 journal entries, a few of them dangerous or still running, and one
// pending prompt that waits until the end of the run.
void fillSession(vk::App& app) {
  for (int i = 0; i < 300; ++i)
    vk::addActivity(app, i % 3 ? "run_command" : "read_file",
                    "Get-ChildItem -Path C:\\Users\\khach\\Documents -Recurse -Filter *.docx | "
                    "Select-Object FullName, Length, LastWriteTime  # " + std::to_string(i),
                    i % 5 ? vk::activityStatus::ok : vk::activityStatus::running,
                    i % 7 ? "" : "Xóa hoặc ghi đè dữ liệu");
  app.tasks.spawn([&app] {
    vk::ask(app, vk::promptKind::command, "Kỹ thuật viên muốn chạy lệnh",
            "Remove-Item C:\\Temp\\*.log -Recurse -Force", "Lệnh xóa file", std::chrono::hours(1));
  });
  std::this_thread::sleep_for(100ms);
}

// The four phases at one polling rate; the journal is filled before phase 3
// and stays filled, so only the first round sees an empty session.
void runPhases(vk::App& app, std::uint16_t port, const std::string& prefix, const Options& o,
               const ServerCpu& cpu) {
  std::printf("%d pollers, one request each every %d ms (%d req/s), %d s per phase\n", o.pollers, o.intervalMs,
              o.pollers * 1000 / o.intervalMs, o.seconds);
  std::printf("%-44s %8s %6s %8s %8s %8s %8s %8s %9s %8s %9s\n", "phase", "requests", "failed", "bytes",
              "p50 us", "p90 us", "p99 us", "max us", "p99/base", "cpu us", "cpu/base");
  const Figures baseline = poll(port, prefix + "missing", o, cpu);
  printRow("baseline: 404 below the prefix", baseline, baseline);
  bool empty;
  {
    std::lock_guard lock(app.mu);
    empty = app.activity.empty();
  }
  if (empty) {
    printRow("state, empty session", poll(port, prefix + "state", o, cpu), baseline);
    fillSession(app);
  }
  const Figures loaded = poll(port, prefix + "state", o, cpu);
  printRow("state, 300 journal entries + a prompt", loaded, baseline);
  StalledClients stalled(port, prefix + "state", o.stalled);
  const Figures withStalled = poll(port, prefix + "state", o, cpu);
  printRow(("same, with " + std::to_string(stalled.count()) + " stalled connections").c_str(), withStalled,
           baseline);
  std::printf("p99 with stalled connections / p99 without: %.2f\n\n", withStalled.p99 / loaded.p99);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseOptions(argc, argv);
  std::unique_ptr<vk::Platform> platform = vk::makePlatform();
  vk::CapturedConsole console;
  std::unique_ptr<vk::App> app = vk::newApp("wss://relay.example/agent/connect", *platform, console);
  const std::set<std::string> threadsBefore = threadIds();
  vk::Result<std::string> url = vk::startUI(*app);
  if (!url) {
    std::fprintf(stderr, "%s\n", url.error().message.c_str());
    return 1;
  }
  const std::string& u = url.value();
  const auto port = static_cast<std::uint16_t>(std::stoi(u.substr(u.rfind(':') + 1)));
  const std::string prefix = u.substr(u.find('/', u.rfind(':')));
  const ServerCpu cpu(threadsBefore);
  std::printf("%u hardware threads, %zu server threads\n\n", std::thread::hardware_concurrency(),
              cpu.threads());

  // The page's own rate, then twenty times that for headroom.
  Options pageRate = o;
  pageRate.intervalMs = 1000;
  pageRate.seconds = o.pageRateSeconds;
  runPhases(*app, port, prefix, pageRate, cpu);
  runPhases(*app, port, prefix, o, cpu);

  app->shutdown(vk::reason::customerDisconnected);
  return 0;
}
