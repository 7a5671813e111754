#include "support/dev_relay_harness.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>

#include <future>
#include <stdexcept>

namespace vk::test {

namespace {

constexpr const char* codeLabel = "MÃ KẾT NỐI CỦA BẠN:  ";

}  // namespace

DevRelayHarness::DevRelayHarness(const std::vector<std::string>& relayArgs) {
  std::vector<std::string> args = {"--port", "0"};
  args.insert(args.end(), relayArgs.begin(), relayArgs.end());
  relay_ = std::make_unique<ChildProcess>(VK_DEVRELAY_EXE, args);
  // The line after the address tells that the address line is whole.
  const std::string marker = "devrelay listening on ws://127.0.0.1:";
  if (!relay_->waitForStdout("/agent/connect", std::chrono::seconds(30)))
    throw std::runtime_error("devrelay did not start: " + relay_->err());
  const std::string& out = relay_->out();
  port_ = std::stoi(out.substr(out.find(marker) + marker.size()));
}

std::string DevRelayHarness::agentURL(const std::string& scheme, const std::string& host) const {
  return scheme + "://" + host + ":" + std::to_string(port_) + "/agent/connect";
}

std::string DevRelayHarness::techURL() const { return "ws://127.0.0.1:" + std::to_string(port_); }

ChildProcess& DevRelayHarness::startAgentWithDesktopDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlimit agentLimit{std::min<rlim_t>(1024, limit.rlim_max), limit.rlim_max};
  setrlimit(RLIMIT_NOFILE, &agentLimit);
  ChildProcess& agent = startAgent();
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  return agent;
}

ChildProcess& DevRelayHarness::startAgent(const std::vector<std::string>& extraArgs,
                                          const std::vector<std::string>& extraEnv,
                                          const std::string& relayURL) {
  // env(1) sets the variables over those the test inherited, such as a
  // system-wide SSL_CERT_FILE.
  std::vector<std::string> args = extraEnv;
  args.insert(args.end(), agentCommand.begin(), agentCommand.end());
  args.insert(args.end(), {"--relay", relayURL.empty() ? agentURL() : relayURL, "--no-browser", "--no-elevate"});
  args.insert(args.end(), agentOptions.begin(), agentOptions.end());
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  agent_ = std::make_unique<ChildProcess>("/usr/bin/env", args);
  return *agent_;
}

std::string DevRelayHarness::waitForCode(Millis limit) {
  // The box's last line tells that the code line is whole.
  if (!agent_ || !agent_->waitForStdout("Đọc mã này cho kỹ thuật viên Velkaro.", limit)) return "";
  const std::string& out = agent_->out();
  const std::size_t at = out.find(codeLabel) + std::string(codeLabel).size();
  std::string code = out.substr(at, out.find(' ', at) - at);
  std::erase(code, '-');
  return code;
}

std::unique_ptr<devrelay::TechLink> DevRelayHarness::pairTechnician(const std::string& name,
                                                                    Millis limit) {
  const std::string code = waitForCode(limit);
  if (code.empty()) {
    ADD_FAILURE() << "the agent showed no code:\n" << (agent_ ? agent_->out() : "");
    return nullptr;
  }
  auto tech = std::make_unique<devrelay::TechLink>(techURL(), code, name);
  // The technician waits for the answer while the customer gives it.
  std::future<std::optional<bool>> approved =
      std::async(std::launch::async, [&] { return tech->pair(limit); });
  const bool asked = agent_->waitForStdout("CẦN BẠN XÁC NHẬN", limit);
  if (asked) agent_->writeStdin("y\n");
  if (!asked || approved.get() != std::optional<bool>(true)) {
    ADD_FAILURE() << "pairing failed; the agent wrote:\n" << agent_->out();
    return nullptr;
  }
  return tech;
}

}  // namespace vk::test
