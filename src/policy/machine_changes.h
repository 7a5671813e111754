#pragma once
// What the session changed on the machine: the places read when a technician
// is first paired (the first call waits for that reading) and again at the
// end, the technician's calls as they ran in between, and the difference, for
// the end screen, the record and the resident notice. One per session, owned
// by the App.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine_places.h"
#include "policy/places_difference.h"

namespace vk {

class App;
class Platform;
struct Activity;
struct EndFindings;

// How much of the difference is shown and kept.
inline constexpr std::size_t shownChangesLimit = 200;

// One line of the difference as the customer reads it.
struct ChangeLine {
  std::string words;
  std::string call;  // the call that made it; empty when unknown
  bool added = false;
};

// The difference as the end screen and the record show it.
struct ChangesView {
  bool pending = false;  // a first reading was taken and the end's is not done yet
  bool read = false;     // both readings were compared
  std::vector<ChangeLine> lines;
  std::vector<std::string> unreadable;
};

class MachineChanges {
 public:
  explicit MachineChanges(Platform& platform);
  // Starts the first reading on the session's tasks, once.
  void begin(App& app);
  // Before a call runs: the first reading, begun now if it was not, bounded
  // by the read limit from now.
  void awaitFirst(App& app);
  // A call's run, for the change it makes; the id goes back to ended().
  std::uint64_t callStarted(App& app, const Activity& entry, const std::string& wrotePath);
  void callEnded(App& app, std::uint64_t id);
  // The end's reading and the comparison, once; nothing when no first
  // reading was taken (no technician was ever paired).
  void readAtEnd(App& app);
  ChangesView view() const;

 private:
  void readFirst(App& app);

  // The local zone's offset, asked once on the thread that makes the session:
  // a call's mark is then its time by arithmetic, no C library zone call on
  // the calls' threads.
  const std::int64_t zoneOffsetSeconds_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  enum class First { none, reading, done } first_ = First::none;
  bool firstLate_ = false;  // a call ran before the first reading was done
  std::optional<PlacesSnapshot> before_;
  std::vector<CallRun> calls_;  // by id - 1
  bool ended_ = false;
  ChangesView view_;
};

// The session's hooks; the core calls them, each bounded.
void beginPlaces(App& app);
// A call that may change the machine (run_command, write_file) waits for the
// first reading and is noted; the id goes to placesCallEnded after the tool
// returns. Other tools pass at once.
std::uint64_t placesCallStarting(App& app, const Activity& entry, const std::string& wrotePath);
void placesCallEnded(App& app, std::uint64_t id);
// At the end, after the calls have stopped and before the end screen's last
// poll and the record's close; in resident mode a notice says when something
// was added.
void readPlacesAtEnd(App& app);
// The change part of the end's findings.
void fillMachineChanges(App& app, EndFindings& found);

}  // namespace vk
