#pragma once
// What changed between the reading at the pairing and the one at the end, and
// which of the technician's calls made it, where the agent can tell.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine_places.h"

namespace vk {

enum class ChangeHow { added, removed, changed };

struct PlaceChange {
  ChangeHow how = ChangeHow::added;
  PlaceKind kind = PlaceKind::autostart;
  std::optional<PlaceItem> before, after;  // before: none when added; after: none when removed
  // The call that made it, as its mark reads; empty when the agent cannot tell.
  std::string call;
};

// One of the technician's calls as it ran, for matching what it wrote.
struct CallRun {
  std::string mark;  // how the change names it
  std::chrono::system_clock::time_point began{}, ended{};
  std::string wrotePath;  // write_file's target; empty for other tools
};

// Added, removed and changed items, by kind then name. Kinds that either
// reading did not finish are left out. Items read from the agent's own files
// are never changes.
std::vector<PlaceChange> placesDifference(const PlacesSnapshot& before, const PlacesSnapshot& after,
                                          const std::vector<std::string>& ownFiles = {});

// Marks each change with the call that made it: the call whose run holds the
// time its file was written (from `slack` before its start, as a file's time
// may lag the write, to its end), else a write_file call to its file. A
// removed item's time is that of its file when the end still reads it.
void markCalls(std::vector<PlaceChange>& changes, const PlacesSnapshot& after, const std::vector<CallRun>& calls,
               std::chrono::milliseconds slack);

}  // namespace vk
