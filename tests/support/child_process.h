#pragma once
// Runs a program as a child with pipes, for tests of the agent's executable.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vk::test {

class ChildProcess {
 public:
  // Starts program with args; stdin, stdout and stderr are pipes.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& extraEnv = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void writeStdin(const std::string& text);
  void closeStdin();
  void signal(int sig);
  // Reads stdout until it contains needle the given number of times or the
  // time runs out.
  bool waitForStdout(const std::string& needle, std::chrono::milliseconds limit, std::size_t times = 1);
  std::size_t countInStdout(const std::string& needle) const;
  // Waits for the exit; returns the status, or -1 after the time ran out.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void pump(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int in_ = -1, outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
  int status_ = -1;
  bool exited_ = false;
};

// Runs to completion: {status, stdout, stderr}.
struct RunResult {
  int status;
  std::string out;
  std::string err;
};
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& extraEnv = {});

}  // namespace vk::test
