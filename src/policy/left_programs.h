#pragma once
// What the technician's calls left running when the session ended: shown to
// the customer, who ends them or lets them run, and written in the record.
// A resident agent has nobody to ask and ends them.
#include <cstddef>
#include <string>

#include "core/timings.h"

namespace vk {

class App;
struct EndFindings;

namespace leftChoice {
inline constexpr const char* end = "end";
inline constexpr const char* keep = "keep";
}  // namespace leftChoice

enum class LeftStep { finish, wait, endThem };

// The end as it stands at one look.
struct LeftMoment {
  bool resident = false;
  // The system ends the process within seconds (a closed window, a logoff,
  // a shutdown): there is no time to ask, and the record goes first.
  bool systemEnding = false;
  bool known = true;
  std::size_t running = 0;
  std::string choice = {};      // leftChoice, or empty
  Duration waited{};            // since the list was shown
  // Since the page last asked for the state; the most there is when it
  // never did.
  Duration pageQuiet{};
};

LeftStep nextLeftStep(const LeftMoment& now, const Timings& timings);

// The customer's word from the page: taken once, only while the agent waits.
void chooseLeft(App& app, bool endThem);

// Runs at the end, after the calls have stopped: lists what they left,
// waits for the customer's word as nextLeftStep says, ends them when told,
// and puts what it found in `found`.
void settleLeftPrograms(App& app, EndFindings& found);

}  // namespace vk
