#include "platform/linux/child_start.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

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

sigset_t everySignal() {
  sigset_t all;
  sigfillset(&all);
  // sigfillset and sigaddset leave out the two signals that glibc keeps for
  // its threads, and posix_spawn would start the child with those ignored;
  // the bits are set by hand.
  constexpr int bitsPerWord = 8 * sizeof all.__val[0];
  for (int sig = 1; sig < SIGRTMIN; ++sig) all.__val[(sig - 1) / bitsPerWord] |= 1UL << ((sig - 1) % bitsPerWord);
  return all;
}

void streamTo(posix_spawn_file_actions_t& actions, int target, int fd) {
  if (fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, fd, target);
  else
    posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
}

}  // namespace

Result<pid_t> startChild(const ChildStart& start) {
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
  const sigset_t all = everySignal();
  posix_spawnattr_setsigmask(&s.attributes, &none);
  posix_spawnattr_setsigdefault(&s.attributes, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (start.ownSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&s.attributes, flags);

  std::vector<std::string> argText{start.program};
  argText.insert(argText.end(), start.args.begin(), start.args.end());
  std::vector<char*> argv;
  for (std::string& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, start.program.c_str(), &s.actions, &s.attributes, argv.data(), environ);
  if (rc != 0) return fail(systemError("fork/exec", start.program, rc));
  return pid;
}

void reapInBackground(pid_t pid) {
  try {
    std::thread([pid] {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child stays a zombie until the agent ends.
  }
}

}  // namespace vk
