// The resident memory of an agent that waits for its relay: customers leave
// it running for hours, most of them with nothing happening.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/sanitized_build.h"


namespace vk {
namespace {

using namespace std::chrono_literals;

constexpr long budgetKiB = 9 * 1024;

// The kB figures and counts of /proc/PID/status, by field name.
std::map<std::string, long> processStatus(pid_t pid) {
  std::map<std::string, long> fields;
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(file, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream value(line.substr(colon + 1));
    long number = 0;
    if (value >> number) fields[line.substr(0, colon)] = number;
  }
  return fields;
}

std::string describe(const std::map<std::string, long>& status) {
  std::string text;
  for (const char* name : {"VmRSS", "RssAnon", "RssFile", "RssShmem", "Threads"})
    if (const auto it = status.find(name); it != status.end())
      text += std::string(name) + " " + std::to_string(it->second) + "  ";
  return text;
}

TEST(IdleMemory, AgentWaitingForAnUnreachableRelayStaysUnderBudget) {
  if (test::sanitizedBuild) GTEST_SKIP() << "sanitizers multiply the memory of every allocation";

  // Nothing listens on the discard port, so the agent keeps dialling; it
  // waits 1 s after the first failure, 2 s after the second, 4 s after the
  // third. Sampled at the later two, past the start and across a retry.
  test::ChildProcess agent(VK_AGENT_EXE, {"-relay", "ws://127.0.0.1:9/agent/connect", "-no-browser",
                                          "-no-elevate"});
  long largest = 0;
  std::map<std::string, long> atLargest;
  for (const std::string retry : {"sau 2s", "sau 4s"}) {
    ASSERT_TRUE(agent.waitForStdout(retry, 15s)) << "no retry announced; output:\n" << agent.out() << agent.err();
    const std::map<std::string, long> status = processStatus(agent.pid());
    ASSERT_TRUE(status.contains("VmRSS")) << "the agent ended; output:\n" << agent.out() << agent.err();
    if (status.at("VmRSS") >= largest) {
      largest = status.at("VmRSS");
      atLargest = status;
    }
  }
  EXPECT_LT(largest, budgetKiB) << describe(atLargest);
}

}  // namespace
}  // namespace vk
