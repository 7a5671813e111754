#pragma once
// The activity journal: the customer's running record of what the technician
// did, newest 300 entries, in memory only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/json.h"

namespace vk {

class App;

struct Activity {
  std::int64_t Time = 0;
  std::string Tool;
  std::string Detail;
  std::string Status;  // changed only under `mu`
  std::string Danger;
  // Kept for the session record, never sent: the call waited for the
  // customer, and when the entry was made.
  bool asked = false;
  std::chrono::steady_clock::time_point began{};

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
void addBurstActivity(App& app, const std::string& kind, const std::string& tool,
                      const std::function<std::string()>& describe, const std::string& status,
                      const std::string& why);
void setActivity(App& app, const std::shared_ptr<Activity>& entry, const std::string& status);

// Appends the entry's JSON wire form, fields in record order; read it under `mu`.
void appendActivityJson(std::string& out, const Activity& a);

}  // namespace vk
