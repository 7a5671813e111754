#pragma once
// End-to-end runs through the development relay: starts the devrelay program
// and the agent's executable against it, pairs a technician (answering "y" on
// the agent's console) and leaves the test a TechLink to call tools with.
//
//   test::DevRelayHarness h;
//   h.startAgent();
//   std::unique_ptr<devrelay::TechLink> tech = h.pairTechnician();
//   auto result = tech->call("run_command", {{"command", "echo hi"}}, 30s);
//   // result: the agent's "result" message as JSON, empty when none came
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "devrelay/tech_link.h"
#include "support/child_process.h"

namespace vk::test {

class DevRelayHarness {
 public:
  using Millis = std::chrono::milliseconds;

  // Starts devrelay on a free port; relayArgs are extra options such as
  // {"--cert", file, "--key", file} or {"--mischief", "garbage"}.
  explicit DevRelayHarness(const std::vector<std::string>& relayArgs = {});

  int port() const { return port_; }
  // ws://127.0.0.1:PORT/agent/connect, or the same path for another scheme and host.
  std::string agentURL(const std::string& scheme = "ws",
                       const std::string& host = "127.0.0.1") const;
  // What a TechLink is given: ws://127.0.0.1:PORT.
  std::string techURL() const;
  ChildProcess& relayProcess() { return *relay_; }

  // How the agent is started: its executable, or a loader and the executable
  // (Wine and VelkaroAgent.exe).
  std::vector<std::string> agentCommand{VK_AGENT_EXE};
  // Options every start adds; by default no session record, so that tests
  // leave nothing in the account's documents.
  std::vector<std::string> agentOptions{"--no-record"};

  // Starts agentCommand with --relay agentURL() (unless relayURL is given),
  // --no-browser, --no-elevate and agentOptions, plus the extra arguments, and with the
  // extra "NAME=value" variables set over the inherited ones.
  ChildProcess& startAgent(const std::vector<std::string>& extraArgs = {},
                           const std::vector<std::string>& extraEnv = {},
                           const std::string& relayURL = "");
  // The same with the descriptor limit of a desktop session, 1024, for the
  // agent, and this process raised to its hard limit for the many
  // connections a hostile test opens.
  ChildProcess& startAgentWithDesktopDescriptorLimit();
  ChildProcess& agent() { return *agent_; }

  // The code from the box on the agent's console; empty when none came.
  std::string waitForCode(Millis limit = std::chrono::seconds(15));

  // Joins the agent's session as the named technician, asks to pair and
  // answers "y" on the agent's console. Fails the test and returns null when
  // the pairing did not happen.
  std::unique_ptr<devrelay::TechLink> pairTechnician(const std::string& name = "Minh",
                                                     Millis limit = std::chrono::seconds(15));

 private:
  std::unique_ptr<ChildProcess> relay_;
  std::unique_ptr<ChildProcess> agent_;
  int port_ = 0;
};

}  // namespace vk::test
