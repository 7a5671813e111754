#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <stdexcept>

extern char** environ;

namespace vk::test {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& extraEnv) {
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
    throw std::runtime_error("pipe");
  // The extra settings replace the test's own of the same name.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    const bool replaced =
        std::any_of(extraEnv.begin(), extraEnv.end(), [&](const std::string& extra) { return extra.starts_with(name); });
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    setpgid(0, 0);
    // Sockets the test opened (a relay's listener) stay with the test; a
    // program started from the child would otherwise keep them open.
    close_range(3, ~0U, 0);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  in_ = inPipe[1];
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
}

ChildProcess::~ChildProcess() {
  if (!exited_ && pid_ > 0) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, outFd_, errFd_})
    if (fd >= 0) close(fd);
}

void ChildProcess::writeStdin(const std::string& text) {
  if (in_ >= 0 && ::write(in_, text.data(), text.size()) < 0) {
  }
}

void ChildProcess::closeStdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void ChildProcess::signal(int sig) { kill(pid_, sig); }

void ChildProcess::pump(std::chrono::milliseconds limit) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (poll(fds, 2, static_cast<int>(limit.count())) <= 0) return;
  char buf[65536];
  if (fds[0].revents) {
    const ssize_t n = read(outFd_, buf, sizeof buf);
    if (n > 0) out_.append(buf, static_cast<std::size_t>(n));
    else fds[0].fd = -1;
  }
  if (fds[1].revents) {
    const ssize_t n = read(errFd_, buf, sizeof buf);
    if (n > 0) err_.append(buf, static_cast<std::size_t>(n));
  }
}

std::size_t ChildProcess::countInStdout(const std::string& needle) const {
  std::size_t count = 0;
  for (std::size_t at = out_.find(needle); at != std::string::npos; at = out_.find(needle, at + needle.size()))
    ++count;
  return count;
}

bool ChildProcess::waitForStdout(const std::string& needle, std::chrono::milliseconds limit, std::size_t times) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (countInStdout(needle) < times) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pump(std::min(left, std::chrono::milliseconds(50)));
  }
  return true;
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!exited_) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() > end) return -1;
    pump(std::chrono::milliseconds(20));
  }
  // Collect what is left in the pipes.
  for (int i = 0; i < 20; ++i) pump(std::chrono::milliseconds(5));
  return status_;
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& extraEnv) {
  ChildProcess child(program, args, extraEnv);
  child.closeStdin();
  const int status = child.wait();
  return {status, child.out(), child.err()};
}

}  // namespace vk::test
