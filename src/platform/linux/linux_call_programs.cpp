// What the technician's calls started: found through /proc, judged by
// process_lineage.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/linux/linux_platform.h"
#include "platform/linux/process_lineage.h"

namespace vk {

namespace {

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::int32_t> pidName(const char* name) {
  std::int32_t pid = 0;
  const char* end = name + std::char_traits<char>::length(name);
  const auto [stop, error] = std::from_chars(name, end, pid);
  if (error != std::errc() || stop != end || pid <= 0) return std::nullopt;
  return pid;
}

// Every process /proc shows, each as its stat line gives it.
std::vector<lineage::ProcessFacts> readProcessTable() {
  std::vector<lineage::ProcessFacts> table;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return table;
  while (const dirent* entry = readdir(proc)) {
    if (!pidName(entry->d_name)) continue;
    if (const auto facts = lineage::parseStat(readWhole(std::string("/proc/") + entry->d_name + "/stat")))
      table.push_back(*facts);
  }
  closedir(proc);
  return table;
}

// Whether one of the process's descriptors is the socket; none when its
// descriptors cannot be read (another account's process). One collected
// since the table was read holds nothing: counted as unreadable, a call's
// program that ended as the customer answered had the answer refused.
std::optional<bool> holdsSocket(std::int32_t pid, const std::string& socketLink) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(folder.c_str());
  if (fds == nullptr && errno == ENOENT) return false;
  if (fds == nullptr) return std::nullopt;
  bool holds = false;
  char target[64];
  while (const dirent* entry = readdir(fds)) {
    if (!pidName(entry->d_name) && std::string_view(entry->d_name) != "0") continue;
    const ssize_t n = readlinkat(dirfd(fds), entry->d_name, target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == socketLink) {
      holds = true;
      break;
    }
  }
  closedir(fds);
  return holds;
}

class LinuxCallPrograms final : public CallPrograms {
 public:
  LinuxCallPrograms(OwnChildren& children, const StartedRoots& others) : children_(children), others_(others) {
    // Orphans of the calls' programs stay below the agent, whatever session
    // they made for themselves, instead of going to init.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  bool startedConnection(std::uint16_t peerPort, std::uint16_t ownPort) override {
    std::optional<std::uint64_t> inode;
    for (const char* tableName : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      inode = lineage::findLoopbackSocket(readWhole(tableName), peerPort, ownPort);
      if (inode) break;
    }
    if (!inode) return true;
    const std::string socketLink = "socket:[" + std::to_string(*inode) + "]";
    const std::vector<lineage::ProcessFacts> table = readProcessTable();
    const std::int32_t self = getpid();
    const std::vector<lineage::Root> calls = calls_.roots();
    const std::vector<lineage::Root> others = others_.roots();

    // Only this process and what is below it can be a call's; a program
    // elsewhere is the customer's own whatever socket it holds.
    std::vector<std::int32_t> ours{self};
    for (std::size_t i = 0; i < ours.size(); ++i)
      for (const lineage::ProcessFacts& p : table)
        if (p.parent == ours[i] && p.pid != self) ours.push_back(p.pid);
    bool unreadable = false;
    bool found = false;
    for (const std::int32_t pid : ours) {
      const std::optional<bool> holds = holdsSocket(pid, socketLink);
      if (!holds) {
        unreadable = true;
        continue;
      }
      if (!*holds) continue;
      found = true;
      if (!lineage::mayDecide(lineage::originOf(chainOf(pid, table), self, calls, others))) return true;
    }
    // A program below the agent whose descriptors are closed to it (one that
    // a call started through sudo) may hold the socket.
    return !found && unreadable;
  }

  void collectEnded() override { children_.collectAdopted(readProcessTable()); }

  std::vector<Running> stillRunning() override {
    const std::vector<lineage::ProcessFacts> table = readProcessTable();
    const std::int32_t self = getpid();
    const std::vector<lineage::Root> calls = calls_.roots();
    // The agent's own helpers (capture programs, notices) and the browser
    // are no call's, though they run below the agent too.
    std::vector<lineage::Root> others = others_.roots();
    for (const pid_t pid : children_.listed()) {
      const auto own = std::find_if(table.begin(), table.end(), [&](const auto& p) { return p.pid == pid; });
      const bool isCall = std::any_of(calls.begin(), calls.end(), [&](const lineage::Root& r) { return r.pid == pid; });
      if (own != table.end() && !isCall) others.push_back({pid, own->started});
    }
    std::vector<Running> running;
    for (const lineage::ProcessFacts& p : table) {
      if (p.pid == self || p.state == 'Z') continue;
      const lineage::Origin origin = lineage::originOf(chainOf(p.pid, table), self, calls, others);
      if (origin != lineage::Origin::call && origin != lineage::Origin::adopted) continue;
      const std::string folder = "/proc/" + std::to_string(p.pid);
      std::string commandLine = readWhole(folder + "/cmdline");
      std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
      while (commandLine.ends_with(' ')) commandLine.pop_back();
      std::string name = readWhole(folder + "/comm");
      while (name.ends_with('\n')) name.pop_back();
      std::string call;
      if (const auto mark = lineage::callMarkOf(readWhole(folder + "/environ"))) call = nameOf(*mark);
      running.push_back({static_cast<std::uint32_t>(p.pid), std::move(name), std::move(commandLine), std::move(call)});
    }
    return running;
  }

  bool canTell() override { return access("/proc/self/stat", R_OK) == 0; }

  void endStillRunning(Duration grace) override {
    for (const Running& r : stillRunning()) ::kill(static_cast<pid_t>(r.pid), SIGTERM);
    const auto until = std::chrono::steady_clock::now() + grace;
    std::vector<Running> left;
    while (!(left = stillRunning()).empty() && std::chrono::steady_clock::now() < until) {
      collectEnded();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const Running& r : left) ::kill(static_cast<pid_t>(r.pid), SIGKILL);
    collectEnded();
  }

  // The setting that marks what the next call's program starts; the name
  // goes with its number.
  std::string markFor(const std::string& callName) {
    std::lock_guard lock(namesMu_);
    names_.push_back(callName);
    return std::string(lineage::callMarkName) + "=" + std::to_string(names_.size());
  }

  void add(pid_t pid) { calls_.add(pid); }

 private:
  static std::vector<lineage::ProcessFacts> chainOf(std::int32_t pid, const std::vector<lineage::ProcessFacts>& table) {
    std::vector<lineage::ProcessFacts> chain;
    while (pid > 0 && chain.size() < table.size()) {
      const auto found = std::find_if(table.begin(), table.end(), [&](const auto& p) { return p.pid == pid; });
      if (found == table.end()) break;
      chain.push_back(*found);
      pid = found->parent;
    }
    return chain;
  }

  std::string nameOf(std::uint64_t mark) {
    std::lock_guard lock(namesMu_);
    return mark >= 1 && mark <= names_.size() ? names_[mark - 1] : std::string();
  }

  OwnChildren& children_;
  const StartedRoots& others_;
  StartedRoots calls_;
  std::mutex namesMu_;
  std::vector<std::string> names_;  // by mark, from 1
};

}  // namespace

void StartedRoots::add(pid_t pid) {
  const auto facts = lineage::parseStat(readWhole("/proc/" + std::to_string(pid) + "/stat"));
  std::lock_guard lock(mu_);
  // A child whose start time cannot be read still marks its session.
  roots_.push_back({pid, facts ? facts->started : 0});
}

std::vector<lineage::Root> StartedRoots::roots() const {
  std::lock_guard lock(mu_);
  return roots_;
}

std::shared_ptr<CallPrograms> LinuxPlatform::newCallPrograms() {
  return std::make_shared<LinuxCallPrograms>(children_, browserRoots_);
}

void addCallRoot(CallPrograms& calls, pid_t pid) { static_cast<LinuxCallPrograms&>(calls).add(pid); }

std::string callMark(CallPrograms& calls, const std::string& callName) {
  return static_cast<LinuxCallPrograms&>(calls).markFor(callName);
}

}  // namespace vk
