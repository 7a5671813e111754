// The agent's own executable with its control page under the load of
// page_soak.h: the pollers must all be answered on the connections they keep,
// and the agent must give back the descriptors. The latency figures are the
// benchmark's (bench/page_soak_bench.cpp): a loaded machine moves them.
//
// VK_SOAK=full runs each phase for a minute instead of ten seconds.
#include "soak/page_soak.h"

#include <gtest/gtest.h>

#include "support/sanitized_build.h"

namespace vk {
namespace {

using namespace soak;

class PageSoak : public ::testing::Test {
 protected:
  // The agent gets the descriptor limit of a desktop session, 1024; this
  // process room for the attacker's connections.
  void SetUp() override {
    harness.startAgentWithDesktopDescriptorLimit();
    ASSERT_TRUE(harness.agent().waitForStdout("http://127.0.0.1:", 15s));
    ASSERT_FALSE(harness.waitForCode().empty());
    const auto page = pageOf(harness.agent().out());
    ASSERT_TRUE(page) << harness.agent().out();
    std::tie(port, prefix) = *page;
  }

  test::DevRelayHarness harness{{"--quiet"}};
  std::string prefix;
  std::uint16_t port = 0;
};

TEST_F(PageSoak, StatePollersKeepTheirPaceWhileSlowConnectionsAreHeld) {
  // The sanitizers' build cannot keep up with the churn of 250 connections a
  // second, so its numbers say nothing about the agent's; the descriptor
  // bound under a flood is tested there by the page server's own tests.
  if (test::sanitizedBuild) GTEST_SKIP() << "a soak of the optimised build";
  const pid_t agent = harness.agent().pid();
  const auto length = phaseLength();
  const PageSoakRun r = soakPage(agent, port, prefix, length);
  ASSERT_TRUE(test::isRunning(agent)) << harness.agent().err();
  printPageSoak(r, length);

  EXPECT_TRUE(r.settledInTime) << "the opening burst still queued";
  EXPECT_EQ(r.quiet.starved, 0u);
  EXPECT_EQ(r.quiet.reconnects, 0u);
  EXPECT_TRUE(r.burstAnswer.has_value()) << "the page is locked out by the opening burst";
  // The page takes a failed fetch for an agent that has ended.
  EXPECT_EQ(r.loaded.starved, 0u) << "state requests closed unanswered or left for "
                                  << ms(std::chrono::duration_cast<Micros>(replyLimit)) << "ms";
  // A page whose kept connection the flood pushed out has to reconnect:
  // the hostile connections must make way, never the page's.
  EXPECT_EQ(r.loaded.reconnects, 0u) << "pollers dropped by the agent";
  // The listed connections, and a few displaced ones on their way out.
  EXPECT_LE(r.loadedHighest, r.atStart + pageConnectionLimit + 16);
  EXPECT_LE(r.after, r.atStart + 2) << "descriptors left behind by closed connections";
}

}  // namespace
}  // namespace vk
