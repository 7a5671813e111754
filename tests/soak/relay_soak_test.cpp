// The relay soak of relay_soak.h: at the end the agent must still run, have
// answered no call id twice on one connection, and hold no more descriptors,
// threads, children or temporary scripts than after the warm-up, and what it
// holds allocated must not grow with the number of connections. How much its
// memory grew is the benchmark's figure (bench/relay_soak_bench.cpp).
//
// VK_SOAK=full runs 10,000 connections and ten bursts; the default is short
// enough for every build.
#include "soak/relay_soak.h"

#include <gtest/gtest.h>

#include "support/sanitized_build.h"

namespace vk {
namespace {

using namespace soak;

class RelaySoak : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(soak.start(VK_SOAK_AGENT_EXE), ""); }
  RelaySoakRun soak;
};

TEST_F(RelaySoak, TheAgentOutlastsAMisbehavingRelay) {
  const Plan plan = planFromEnvironment();
  const auto start = Clock::now();

  // The warm-up meets every mischief, a burst and both session ends once.
  ASSERT_EQ(soak.rough(plan.warmUp), "");
  ASSERT_EQ(soak.burst(true), "");
  const std::optional<Usage> warm = soak.settled();
  ASSERT_TRUE(warm) << "no quiet link after the warm-up";

  ASSERT_EQ(soak.phase(plan.phase, plan.bursts), "");
  const std::optional<Usage> first = soak.settled();
  ASSERT_TRUE(first) << "no quiet link after the first phase";
  ASSERT_EQ(soak.phase(plan.phase, plan.bursts), "");
  // Closed links give their descriptors back as the agent sees each end.
  const std::optional<Usage> last = soak.settled([&](const Usage& u) { return u.descriptors <= warm->descriptors; });
  ASSERT_TRUE(last) << "no quiet link after the second phase";
  const devrelay::Stats stats = soak.relay->stats();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  printSoak(stats, soak.endings(), seconds, {*warm, *first, *last});

  ASSERT_TRUE(test::isRunning(soak.agent->pid())) << "the agent died: " << soak.agent->err();
  EXPECT_EQ(stats.overAnswered, 0) << "calls answered twice";
  EXPECT_EQ(stats.duplicateResults, 0) << "call ids answered twice on one connection";
  EXPECT_EQ(stats.strayResults, 0) << "results for ids never sent on their connection";
  EXPECT_GE(stats.agentConnections, plan.warmUp + 2 * plan.phase);
  if (!test::sanitizedBuild) {
    // A leak grows with the links: the second phase adds as much again as the
    // first, where what levels off (caches filling) does not. Counted in
    // bytes allocated, not resident: the allocator's arenas take and keep
    // pages in steps of megabytes whatever the agent holds. The slack is far
    // above what a sound agent's holdings move between two samples and far
    // below what a link's leaked buffers would add over a phase.
    ASSERT_GE(warm->heapKiB, 0);
    const long firstGrowth = first->heapKiB - warm->heapKiB, secondGrowth = last->heapKiB - first->heapKiB;
    EXPECT_LT(secondGrowth, std::max(1024L, firstGrowth / 2))
        << "KiB allocated: " << firstGrowth << " more in the first phase, " << secondGrowth << " in the second";
  }
  EXPECT_LE(last->descriptors, warm->descriptors) << descriptorsOf(soak.agent->pid());
  // Up to four finished call threads wait for the next call.
  EXPECT_LE(last->threads, warm->threads + 4);
  EXPECT_EQ(last->children, 0u);
  EXPECT_EQ(last->scripts, 0u);

  soak.agent->writeStdin("quit\n");
  EXPECT_EQ(soak.agent->wait(30s), 0) << soak.agent->err();
  EXPECT_EQ(entriesIn(soak.tmp, "vkagent-"), 0u);
}

}  // namespace
}  // namespace vk
