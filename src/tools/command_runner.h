#pragma once
// Runs a piece of the technician's shell text and reports what it printed,
// its exit code, whether it ran out of time and how long it took.
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "core/timings.h"

namespace vk {

class App;

struct ExecResult {
  // The process's status; -1 when a time-out left none.
  std::int64_t ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
  bool TimedOut = false;
  std::int64_t DurationMs = 0;
  // Bytes were left out of either stream.
  bool Truncated = false;
  // The language PowerShell held the command to, when not the full one
  // (AppLocker, App Control): sent as "language_mode" only then.
  std::string LanguageMode;
};

Json execResultJson(const ExecResult& r);

// run_command's time-out: 60 s when not given or not positive, at most 300 s.
Duration runCommandTimeout(std::int64_t timeoutSec);

// Blocks until the run is over. The run ends with the time-out or with the
// stop token, which kills the process and everything it started. callName:
// how the journal names the call, for what it leaves running.
Result<ExecResult> runShell(App& app, std::stop_token stop, std::string_view text, const std::string& folder,
                            Duration timeout, const std::string& callName = "");

}  // namespace vk
