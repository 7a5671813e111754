// The control page's latency under the soak's load, as figures: the state
// pollers' p50 and p99 on a quiet machine and while 1,000 hostile connections
// are held, and the loaded p99 as a ratio of the quiet one, measured in the
// same run. The soak test holds the agent to what shows a fault (no poller
// starved or dropped); how slow a loaded machine makes each reply is this
// program's to report.
//   page_soak_bench [SECONDS]   each phase's length (10 by default)
#include <cstdio>
#include <cstdlib>

#include "soak/page_soak.h"

int main(int argc, char** argv) {
  using namespace vk::soak;
  const Clock::duration length =
      argc > 1 ? Clock::duration(std::chrono::seconds(std::atoi(argv[1]))) : Clock::duration(10s);
  vk::test::DevRelayHarness harness{{"--quiet"}};
  harness.startAgentWithDesktopDescriptorLimit();
  if (!harness.agent().waitForStdout("http://127.0.0.1:", 15s) || harness.waitForCode().empty()) {
    std::fprintf(stderr, "the agent did not start: %s\n", harness.agent().err().c_str());
    return 1;
  }
  const auto page = pageOf(harness.agent().out());
  if (!page) {
    std::fprintf(stderr, "no page address in the banner\n");
    return 1;
  }
  const PageSoakRun r = soakPage(harness.agent().pid(), page->first, page->second, length);
  printPageSoak(r, length);
  const double quiet = msFine(r.quiet.p99), loaded = msFine(r.loaded.p99);
  std::printf("loaded p99 / quiet p99: %.2f (%.2fms / %.2fms); loaded p50 / quiet p50: %.2f\n",
              quiet > 0 ? loaded / quiet : 0.0, loaded, quiet,
              msFine(r.quiet.p50) > 0 ? msFine(r.loaded.p50) / msFine(r.quiet.p50) : 0.0);
  return 0;
}
