// The command runner's interpreter, child processes and process-group kill.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/child_start.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/system_error.h"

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
  LinuxChildProcess(OwnChildren& children, pid_t pid, int pidFd, int outFd, int errFd, int wakeFd)
      : children_(children), pid_(pid), pidFd_(pidFd), streams_{outFd, errFd}, wake_(wakeFd) {}

  ~LinuxChildProcess() override {
    if (!ended_) static_cast<void>(killTree());
    children_.collect(pid_);
    closeOutput();
    ::close(pidFd_);
    ::close(wake_);
  }

  bool copyOutputUntil(Until what, const Sink& sink,
                       std::chrono::steady_clock::time_point deadline) override {
    for (;;) {
      if (what == Until::exited ? ended_ : streams_[0] < 0 && streams_[1] < 0) return true;
      const int timeout = millisecondsUntil(deadline);
      if (timeout == 0) return false;
      // A negative descriptor is passed over by poll.
      pollfd fds[] = {{streams_[0], POLLIN, 0},
                      {streams_[1], POLLIN, 0},
                      {ended_ ? -1 : pidFd_, POLLIN, 0},
                      {wake_, POLLIN, 0}};
      const int ready = poll(fds, 4, timeout);
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0) continue;
      if (fds[3].revents != 0) {
        eventfd_t ignored;
        eventfd_read(wake_, &ignored);
        return false;
      }
      if (fds[2].revents != 0) noteEnd();
      for (int i = 0; i < 2; ++i)
        if (fds[i].revents != 0) readStream(i, sink);
    }
  }

  void wake() override { eventfd_write(wake_, 1); }

  void closeOutput() override {
    for (int& fd : streams_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

  Result<std::uint32_t> exitStatus() override { return status_; }

  Status killTree() override {
    // The child leads a session and process group of its own, which holds
    // everything it started that did not leave the group.
    if (::kill(-pid_, SIGKILL) == 0) return {};
    if (::kill(pid_, SIGKILL) == 0) return {};
    return fail(std::string("kill: ") + std::strerror(errno));
  }

  void kill() override { ::kill(pid_, SIGKILL); }

 private:
  static int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    if (deadline == std::chrono::steady_clock::time_point::max()) return -1;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= decltype(left)::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<decltype(ms)>(ms, 1 << 30));
  }

  void noteEnd() {
    // WNOWAIT leaves the ended child as a zombie until the destructor, so its
    // pid, and with it the id of its process group, cannot be reused by an
    // unrelated process while killTree may still signal that group.
    siginfo_t info{};
    int rc;
    while ((rc = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG)) != 0 &&
           errno == EINTR) {
    }
    if (rc != 0) {
      status_ = fail(std::string("waitid: ") + std::strerror(errno));
    } else if (info.si_pid == 0) {
      return;  // not ended after all
    } else if (info.si_code == CLD_EXITED) {
      status_ = static_cast<std::uint32_t>(info.si_status);
    } else {
      // Ended by a signal: 128 + the signal number, as shells report it.
      status_ = 128u + static_cast<std::uint32_t>(info.si_status);
    }
    ended_ = true;
  }

  void readStream(int i, const Sink& sink) {
    const ssize_t n = ::read(streams_[i], buffer_.data(), buffer_.size());
    if (n > 0) {
      sink(i == 0 ? Stream::out : Stream::err, std::string_view(buffer_.data(), static_cast<std::size_t>(n)));
    } else if (n == 0 || errno != EINTR) {
      ::close(streams_[i]);
      streams_[i] = -1;
    }
  }

  OwnChildren& children_;
  const pid_t pid_;
  const int pidFd_;
  int streams_[2];
  const int wake_;
  bool ended_ = false;
  Result<std::uint32_t> status_ = fail("lệnh chưa kết thúc");
  std::array<char, 64 * 1024> buffer_;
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

Result<std::unique_ptr<Platform::ChildProcess>> LinuxPlatform::startProcess(const ProcessSpec& launch) {
  if (!launch.workingDir.empty()) {
    // posix_spawn reports a failed chdir like a missing program; check first
    // so the error names the folder.
    struct stat st {};
    if (::stat(launch.workingDir.c_str(), &st) != 0) return fail(systemError("chdir", launch.workingDir, errno));
    if (!S_ISDIR(st.st_mode)) return fail(systemError("chdir", launch.workingDir, ENOTDIR));
  }
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (pipe2(errPipe, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);
  UniqueFd wake(eventfd(0, EFD_CLOEXEC));
  if (wake.get() < 0) return fail(std::string("eventfd: ") + std::strerror(errno));

  // The child leads a session and process group of its own, so killTree
  // reaches everything it started that stayed in the group.
  const Result<pid_t> started = children_.start({.program = launch.program,
                                                 .args = launch.args,
                                                 .workingDir = launch.workingDir,
                                                 .output = outWrite.get(),
                                                 .errors = errWrite.get(),
                                                 .ownSession = true,
                                                 .tiedToStarter = launch.call != nullptr,
                                                 .extraEnv = launch.call != nullptr
                                                                 ? std::vector{callMark(*launch.call, launch.callName)}
                                                                 : std::vector<std::string>{}});
  if (!started) return started.error();
  const pid_t pid = started.value();
  // Counted while it cannot end unseen: nobody collects it before the owner.
  if (launch.call != nullptr) addCallRoot(*launch.call, pid);

  // Readable once the child has ended, so one poll waits for output and end.
  const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidFd < 0) {
    const int err = errno;
    ::kill(-pid, SIGKILL);
    children_.collect(pid);
    return fail(std::string("pidfd_open: ") + std::strerror(err));
  }
  // The write ends close on return, so the pipes end when the child's copies do.
  std::unique_ptr<ChildProcess> child =
      std::make_unique<LinuxChildProcess>(children_, pid, pidFd, outRead.release(), errRead.release(), wake.release());
  return child;
}

}  // namespace vk
