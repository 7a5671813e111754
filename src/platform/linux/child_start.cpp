#include "platform/linux/child_start.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/linux/system_error.h"

extern char** environ;

namespace vk {

namespace {

// Owns the two attribute records of one spawn.
class SpawnSettings {
 public:
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
  ~SpawnSettings() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

constexpr int agentIgnoredSignals[] = {SIGPIPE};

// The signals the agent ignores, those its own parent started it with
// ignored (nohup, a shell's trap ''), and the two that glibc keeps for its
// threads: posix_spawn would start the child with those ignored. sigaddset
// leaves those two out, so their bits are set by hand.
sigset_t changedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : agentIgnoredSignals) sigaddset(&set, sig);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction now {};
    if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) sigaddset(&set, sig);
  }
  constexpr int bitsPerWord = 8 * sizeof set.__val[0];
  for (int sig = 32; sig < SIGRTMIN; ++sig) set.__val[(sig - 1) / bitsPerWord] |= 1UL << ((sig - 1) % bitsPerWord);
  return set;
}

void streamTo(posix_spawn_file_actions_t& actions, int target, int fd) {
  if (fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, fd, target);
  else
    posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
}

// A child that must die with the thread that started it: posix_spawn has no
// step between fork and exec for that, so the child is started by hand, with
// async-signal-safe calls only between the two.
Result<pid_t> startTied(const ChildStart& start, char** argv, char** envp, const sigset_t& changed) {
  std::string path = start.program;
  if (path.find('/') == std::string::npos) {
    const char* searchPath = std::getenv("PATH");
    std::string_view dirs = searchPath != nullptr ? searchPath : "/usr/bin:/bin";
    path.clear();
    while (path.empty() && !dirs.empty()) {
      const std::size_t colon = dirs.find(':');
      std::string candidate(dirs.substr(0, colon));
      dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
      candidate = (candidate.empty() ? std::string(".") : candidate) + "/" + start.program;
      if (access(candidate.c_str(), X_OK) == 0) path = std::move(candidate);
    }
    if (path.empty()) return fail(systemError("fork/exec", start.program, ENOENT));
  }
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return fail(systemError("fork/exec", start.program, errno));
  const pid_t starter = getpid();
  // The child borrows the agent's memory until its exec instead of copying
  // it: copying a busy agent's page tables took longer than the rest of the
  // start. No handler of the agent's may run in the child on that memory, so
  // every signal is held across the start; the child, whose pid nobody knows
  // yet, empties its mask only at the exec.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = vfork();
  const int forkError = errno;
  if (pid != 0) pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) {
    const int err = forkError;
    ::close(report[0]);
    ::close(report[1]);
    return fail(systemError("fork/exec", start.program, err));
  }
  if (pid == 0) {
    const auto giveUp = [&](int err) {
      while (::write(report[1], &err, sizeof err) < 0 && errno == EINTR) {
      }
      _exit(127);
    };
    // The death signal is sent when the starting thread ends; a starter that
    // ended before it was set leaves the child with another parent already.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) giveUp(errno);
    if (getppid() != starter) _exit(127);
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) giveUp(errno);
    const int null = open("/dev/null", O_RDWR);
    if (null < 0) giveUp(errno);
    if (dup2(null, 0) < 0 || dup2(start.output >= 0 ? start.output : null, 1) < 0 ||
        dup2(start.errors >= 0 ? start.errors : null, 2) < 0)
      giveUp(errno);
    // Every descriptor but the three and the report pipe, which closes at exec.
    const unsigned keep = static_cast<unsigned>(report[1]);
    if (keep > 3) syscall(SYS_close_range, 3u, keep - 1, 0u);
    syscall(SYS_close_range, keep + 1, ~0u, 0u);
    if (!start.workingDir.empty() && chdir(start.workingDir.c_str()) != 0) giveUp(errno);
    if (start.ownSession && setsid() < 0) giveUp(errno);
    // Ignored signals stay ignored across exec; caught ones are reset by it.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
      if (sigismember(&changed, sig) == 1) sigaction(sig, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(path.c_str(), argv, envp);
    giveUp(errno);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t got;
  while ((got = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == sizeof err) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(systemError("fork/exec", start.program, err));
  }
  return pid;
}

Result<pid_t> spawnChild(const ChildStart& start, const sigset_t& changed) {
  std::vector<std::string> argText{start.program};
  argText.insert(argText.end(), start.args.begin(), start.args.end());
  std::vector<char*> argv;
  for (std::string& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Made before any fork: nothing is allocated between fork and exec.
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view setting(*e);
    const bool replaced = std::any_of(start.extraEnv.begin(), start.extraEnv.end(), [&](const std::string& x) {
      const std::size_t eq = x.find('=');
      return setting.size() > eq && setting.substr(0, eq + 1) == std::string_view(x).substr(0, eq + 1);
    });
    if (!replaced) envp.push_back(*e);
  }
  std::vector<std::string> extra = start.extraEnv;
  for (std::string& x : extra) envp.push_back(x.data());
  envp.push_back(nullptr);
  if (start.tiedToStarter) return startTied(start, argv.data(), envp.data(), changed);

  SpawnSettings s;
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  streamTo(s.actions, 1, start.output);
  streamTo(s.actions, 2, start.errors);
  // The relay link, the control page's listener and whatever our own parent
  // left open are not the child's: a command running as another account
  // could otherwise answer the customer's page, or keep the link alive after
  // the agent is gone.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (!start.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&s.actions, start.workingDir.c_str());

  // The agent holds its terminate signals and ignores SIGPIPE; a child gets
  // neither, or pipelines, time-outs and Ctrl+C inside it would misbehave.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&s.attributes, &none);
  posix_spawnattr_setsigdefault(&s.attributes, &changed);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (start.ownSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&s.attributes, flags);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, start.program.c_str(), &s.actions, &s.attributes, argv.data(), envp.data());
  if (rc != 0) return fail(systemError("fork/exec", start.program, rc));
  return pid;
}

}  // namespace

void ignoreAgentSignals() {
  for (const int sig : agentIgnoredSignals) signal(sig, SIG_IGN);
}

OwnChildren::OwnChildren() : listed_(std::make_shared<Listed>()), changedSignals_(changedSignals()) {}

Result<pid_t> OwnChildren::start(const ChildStart& start) {
  // Listed before it can end, so collectAdopted never takes its status.
  std::lock_guard lock(listed_->mu);
  Result<pid_t> started = spawnChild(start, changedSignals_);
  if (started) listed_->pids.push_back(started.value());
  return started;
}

void OwnChildren::collect(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(listed_->mu);
  std::vector<pid_t>& pids = listed_->pids;
  pids.erase(std::remove(pids.begin(), pids.end(), pid), pids.end());
}

void OwnChildren::collectInBackground(pid_t pid) {
  try {
    std::thread([listed = listed_, pid] {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      std::lock_guard lock(listed->mu);
      listed->pids.erase(std::remove(listed->pids.begin(), listed->pids.end(), pid), listed->pids.end());
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child stays a zombie until collectAdopted
    // would take it, which it does not while it is listed.
  }
}

std::vector<pid_t> OwnChildren::listed() const {
  std::lock_guard lock(listed_->mu);
  return listed_->pids;
}

void OwnChildren::collectAdopted(std::span<const lineage::ProcessFacts> table) {
  const pid_t self = getpid();
  std::lock_guard lock(listed_->mu);
  for (const lineage::ProcessFacts& p : table) {
    if (p.parent != self || p.state != 'Z') continue;
    if (std::find(listed_->pids.begin(), listed_->pids.end(), p.pid) != listed_->pids.end()) continue;
    waitpid(p.pid, nullptr, WNOHANG);
  }
}

}  // namespace vk
