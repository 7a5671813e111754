// The agent's own executable against a relay that stops reading once paired:
// the write limit gives the link up, the agent dials again and the session
// goes on, and the customer's disconnect still ends the process.
#include <gtest/gtest.h>

#include "support/stalled_relay.h"

namespace vk {
namespace {

using namespace std::chrono_literals;

TEST(StalledRelay, IsLeftAtTheWriteLimitAndTheSessionGoesOnOverANewLink) {
  test::DevRelayHarness harness{{"--mischief", "stall,none"}};
  harness.startAgent();
  test::expectTheAgentLeavesAStalledRelay(
      harness, [](const std::filesystem::path& p) { return p.string(); }, 45s);
}

}  // namespace
}  // namespace vk
