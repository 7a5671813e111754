// The command runner's interpreter, child processes and process-group kill.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/linux_platform.h"
#include "platform/linux/system_error.h"

extern char** environ;

namespace vk {

namespace {

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

class LinuxChildProcess final : public Platform::ChildProcess {
 public:
  LinuxChildProcess(pid_t pid, int outFd, int errFd, int wakeFd)
      : pid_(pid), out_(outFd), err_(errFd), wake_(wakeFd) {}

  ~LinuxChildProcess() override {
    if (!ended_.load()) static_cast<void>(killTree());
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(out_);
    ::close(err_);
    ::close(wake_);
  }

  void copyOutput(const Sink& sink) override {
    pollfd fds[] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const Stream streams[] = {Stream::out, Stream::err};
    char buffer[64 * 1024];
    int open = 2;
    while (open > 0) {
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[2].revents != 0) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          sink(streams[i], std::string_view(buffer, static_cast<std::size_t>(n)));
        } else if (n == 0 || errno != EINTR) {
          fds[i].fd = -1;  // poll skips it from now on
          --open;
        }
      }
    }
  }

  void closeOutput() override { eventfd_write(wake_, 1); }

  Result<std::uint32_t> waitExit() override {
    // WNOWAIT leaves the ended child as a zombie until the destructor, so its
    // pid, and with it the id of its process group, cannot be reused by an
    // unrelated process while killTree may still signal that group.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) return fail(std::string("waitid: ") + std::strerror(errno));
    }
    ended_.store(true);
    // A child ended by a signal reports 128 + the signal number, as shells do.
    if (info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status);
    return 128u + static_cast<std::uint32_t>(info.si_status);
  }

  Status killTree() override {
    // The child leads a session and process group of its own, which holds
    // everything it started that did not leave the group.
    if (::kill(-pid_, SIGKILL) == 0) return {};
    if (::kill(pid_, SIGKILL) == 0) return {};
    return fail(std::string("kill: ") + std::strerror(errno));
  }

  void kill() override { ::kill(pid_, SIGKILL); }

 private:
  const pid_t pid_;
  const int out_, err_, wake_;
  std::atomic<bool> ended_{false};
};

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

Result<Platform::ShellScript> LinuxPlatform::shellCommand(std::string_view text) {
  std::string dir = tempDir();
  if (!dir.ends_with('/')) dir += '/';
  std::string path = dir + "vkagent-XXXXXX.sh";
  // mkostemps creates the file with mode 0600, so no other account reads it.
  const int fd = mkostemps(path.data(), 3, O_CLOEXEC);
  if (fd < 0) return fail(systemError("createtemp", dir + "vkagent-*.sh", errno));
  const Status written = writeAll(fd, text);
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    ::unlink(path.c_str());
    return fail("không ghi được script tạm");
  }
  // bash keeps the last command's status as the script's own.
  const bool haveBash = access("/bin/bash", X_OK) == 0;
  ShellScript script;
  script.program = haveBash ? "/bin/bash" : "/bin/sh";
  if (haveBash) script.args = {"--noprofile", "--norc"};
  script.args.push_back(path);
  script.remove = [path] { ::unlink(path.c_str()); };
  return script;
}

Result<std::unique_ptr<Platform::ChildProcess>> LinuxPlatform::startProcess(const ProcessSpec& spec) {
  if (!spec.workingDir.empty()) {
    // posix_spawn reports a failed chdir like a missing program; check first
    // so the error names the folder.
    struct stat st{};
    if (::stat(spec.workingDir.c_str(), &st) != 0) return fail(systemError("chdir", spec.workingDir, errno));
    if (!S_ISDIR(st.st_mode)) return fail(systemError("chdir", spec.workingDir, ENOTDIR));
  }
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (pipe2(errPipe, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);
  UniqueFd wake(eventfd(0, EFD_CLOEXEC));
  if (wake.get() < 0) return fail(std::string("eventfd: ") + std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
  if (!spec.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.workingDir.c_str());

  // The agent holds its terminate signals and ignores SIGPIPE; a command
  // gets neither, or pipelines and time-outs inside it would misbehave.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argStore;
  argStore.reserve(spec.args.size() + 1);
  argStore.push_back(spec.program);
  argStore.insert(argStore.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, spec.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(systemError("fork/exec", spec.program, rc));

  // The write ends close on return, so the pipes end when the child's copies do.
  std::unique_ptr<ChildProcess> child =
      std::make_unique<LinuxChildProcess>(pid, outRead.release(), errRead.release(), wake.release());
  return child;
}

}  // namespace vk
