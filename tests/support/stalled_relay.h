#pragma once
// An agent's executable against a development relay started with
// --mischief stall,none: the first link stops being read once the pairing is
// approved, the links after it are served as usual.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "support/dev_relay_harness.h"

namespace vk::test {

// Pairs with the started agent and has the technician ask for far more than
// the buffers of both ends hold. Checks that the agent gives the link up at
// its write limit, dials again within `redialLimit` and resumes the session
// (a call goes through), and that the page's disconnect then ends the
// process with status 0. `agentPath` writes a path of this system as the
// agent reads it.
void expectTheAgentLeavesAStalledRelay(DevRelayHarness& harness,
                                       const std::function<std::string(const std::filesystem::path&)>& agentPath,
                                       std::chrono::milliseconds redialLimit);

}  // namespace vk::test
