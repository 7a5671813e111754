// A command that prints 1 GB: the agent's resident memory must grow by less
// than 2 MB while it runs, whatever the output. The time is set against the
// same command with its output thrown away inside the shell, measured in the
// same run.
//
//   command_output_bench [--megabytes N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "core/app.h"
#include "platform/platform.h"
#include "tools/command_runner.h"

namespace {

using Clock = std::chrono::steady_clock;

// A figure of /proc/self/status in kB.
long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  return -1;
}

// Starts a fresh peak so VmHWM shows the highest point from here on.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double runSeconds(vk::App& app, const std::string& command, std::int64_t* printed) {
  const auto start = Clock::now();
  vk::Result<vk::ExecResult> r = vk::runShell(app, app.ctx(), command, "", std::chrono::minutes(5));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!r.ok()) {
    std::fprintf(stderr, "run failed: %s\n", r.error().message.c_str());
    std::exit(1);
  }
  *printed = static_cast<std::int64_t>(r->Stdout.size());
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  long megabytes = 1000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--megabytes") == 0) megabytes = std::atol(argv[i + 1]);
  const std::string bytes = std::to_string(megabytes * 1000000);

  const std::unique_ptr<vk::Platform> platform = vk::makePlatform();
  vk::CapturedConsole console;
  const std::unique_ptr<vk::App> app = vk::newApp("wss://relay.example/agent/connect", *platform, console);

  std::int64_t kept = 0;
  // Warm up: threads, buffers and the allocator's first pools.
  runSeconds(*app, "head -c 200000 /dev/zero", &kept);
  const double discarded = runSeconds(*app, "head -c " + bytes + " /dev/zero > /dev/null", &kept);

  const long before = statusKb("VmRSS:");
  resetPeak();
  const double captured = runSeconds(*app, "head -c " + bytes + " /dev/zero", &kept);
  const long peak = statusKb("VmHWM:");

  std::printf("output: %ld MB, %lld bytes kept\n", megabytes, static_cast<long long>(kept));
  std::printf(
      "resident memory: %ld kB before, %ld kB at the peak, growth %ld kB (limit 2048 kB, ratio %.3f)\n",
      before, peak, std::max(0L, peak - before), std::max(0L, peak - before) / 2048.0);
  std::printf(
      "time: %.2f s captured, %.2f s discarded in the shell, ratio %.2f (%.0f MB/s through the agent)\n",
      captured, discarded, captured / discarded, megabytes / captured);
}
