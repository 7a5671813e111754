#pragma once
// The activity journal: the customer's running record of what the technician
// did, newest 300 entries, in memory only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"

namespace vk {

class App;

struct Activity {
  std::int64_t Time = 0;
  std::string Tool;
  std::string Detail;
  std::string Status;  // changed only under `mu`
  std::string Danger;
  // What the customer reads of how a call ended beyond its status, empty when
  // the status says it all; the exit code goes with exitCode only.
  std::string Outcome;  // changed only under `mu`
  std::int64_t ExitCode = 0;
  // Kept for the session record, never sent: the call waited for the
  // customer, when the entry was made and when the question ended. Under `mu`.
  bool asked = false;
  std::chrono::steady_clock::time_point began{};
  std::chrono::steady_clock::time_point answered{};

  // A burst of alike refusals shares one entry: its kind, how many so far and
  // the first one's detail, which the count is written after. Under `mu`.
  std::string burstKind;
  std::size_t burstCount = 0;
  std::string burstFirst;
};

namespace activityStatus {
inline constexpr const char* running = "running";
inline constexpr const char* waiting = "waiting";
inline constexpr const char* denied = "denied";
inline constexpr const char* error = "error";
inline constexpr const char* ok = "ok";
}  // namespace activityStatus

// How a call ended, seen apart from the protocol's status: a command that
// ran is "ok" to the technician even when it failed on the machine.
namespace activityOutcome {
inline constexpr const char* exitCode = "exit_code";    // ran, ended with a non-zero code
inline constexpr const char* timedOut = "timed_out";    // stopped at its time-out
inline constexpr const char* stopped = "stopped";       // stopped by the end of the session
inline constexpr const char* lapsed = "lapsed";         // the question went unanswered
inline constexpr const char* busy = "busy";             // refused: too many calls at once
inline constexpr const char* unreadable = "unreadable"; // refused: the call could not be read
}  // namespace activityOutcome

// The outcome of a command that ran, from what it reported and whether the
// session had ended by then.
std::string commandOutcome(std::int64_t exitCode, bool timedOut, bool sessionEnded);

// A tool as the customer reads its name ("Chạy lệnh"); empty for a name
// that is no tool of the agent's.
std::string_view toolWord(std::string_view tool);

inline constexpr std::size_t journalCapacity = 300;
inline constexpr std::size_t journalDetailLimit = 2000;
// A tool name past any real one is the relay's text, not a tool's.
inline constexpr std::size_t journalToolLimit = 200;

std::shared_ptr<Activity> addActivity(App& app, const std::string& tool, const std::string& detail,
                                      const std::string& status, const std::string& danger);
// For what may come in a flood, such as calls refused while the agent is
// busy: when the newest entry is of the same kind, it counts this one and
// its detail says how many, with `why`; otherwise a new entry as addActivity
// makes, whose detail `describe` gives, asked outside the lock.
// The burst's kind is its outcome too.
void addBurstActivity(App& app, const std::string& kind, const std::string& tool,
                      const std::function<std::string()>& describe, const std::string& status,
                      const std::string& why);
// A burst that counted more than one call goes to the record again, with its
// count, once it is over: when another entry follows it or the session ends.
void closeBurst(App& app);
void setActivity(App& app, const std::shared_ptr<Activity>& entry, const std::string& status);
void setActivity(App& app, const std::shared_ptr<Activity>& entry, const std::string& status,
                 const std::string& outcome, std::int64_t exitCode = 0);

// Appends the entry's JSON wire form, fields in record order; read it under `mu`.
void appendActivityJson(std::string& out, const Activity& a);

}  // namespace vk
