// The relay soak's memory, as figures: the agent's resident size and the
// bytes it holds allocated after the warm-up and after each of two phases of
// equal length, the growth of each phase, and the second's as a ratio of the
// first (near 0 for an agent whose
// memory levels off, near 1 for one that leaks with every link). The soak test
// holds the agent to that comparison with a wide slack; this program reports
// how much it grew.
//   relay_soak_bench [CONNECTIONS_PER_PHASE] [BURSTS_PER_PHASE]   (240 and 1 by default)
#include <cstdio>
#include <cstdlib>

#include "soak/relay_soak.h"

int main(int argc, char** argv) {
  using namespace vk::soak;
  Plan plan{60, argc > 1 ? std::atoi(argv[1]) : 240, argc > 2 ? std::atoi(argv[2]) : 1};
  RelaySoakRun soak;
  const auto fail = [](const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    return 1;
  };
  if (std::string failed = soak.start(VK_SOAK_AGENT_EXE); !failed.empty()) return fail(failed);
  const auto start = Clock::now();
  if (std::string failed = soak.rough(plan.warmUp); !failed.empty()) return fail(failed);
  if (std::string failed = soak.burst(true); !failed.empty()) return fail(failed);
  std::vector<Usage> samples;
  for (int i = 0; i <= 2; ++i) {
    if (i > 0)
      if (std::string failed = soak.phase(plan.phase, plan.bursts); !failed.empty()) return fail(failed);
    const std::optional<Usage> u = soak.settled();
    if (!u) return fail("no quiet link");
    samples.push_back(*u);
  }
  printSoak(soak.relay->stats(), soak.endings(), std::chrono::duration<double>(Clock::now() - start).count(),
            samples);
  const auto growth = [&](const char* what, long Usage::*field) {
    const long first = samples[1].*field - samples[0].*field, second = samples[2].*field - samples[1].*field;
    std::printf("%s growth: phase 1 %ld KiB, phase 2 %ld KiB (%d connections each); phase 2 / phase 1: %.2f\n",
                what, first, second, plan.phase,
                first > 0 ? static_cast<double>(second) / static_cast<double>(first) : 0.0);
  };
  growth("resident", &Usage::rssKiB);
  growth("allocated", &Usage::heapKiB);
  soak.agent->writeStdin("quit\n");
  return soak.agent->wait(std::chrono::seconds(30)) == 0 ? 0 : 1;
}
