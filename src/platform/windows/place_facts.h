#pragma once
// The decisions of reading the places on Windows, apart from the calls that
// feed them: how an item's facts are composed and bounded, its digest, which
// hosts lines are the system's own, how a registry key is named, what a
// service's start type and the firewall's profiles read as. Pure, so they
// are built and tested on both systems.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine_places.h"

namespace vk {

// A machine with a few hundred programs, services and tasks and the stock
// root store stays far below these; a snapshot that reaches them is cut.
struct PlaceBounds {
  std::size_t maxItems = 20000;
  std::size_t maxFactsBytes = 512;
  std::size_t maxNameBytes = 512;
  std::size_t maxTotalBytes = 4u << 20;
  std::size_t maxUnreadable = 200;
  // A blocking list in the hosts file holds tens of thousands of lines,
  // which would leave no room for the other places.
  std::size_t maxHostsLines = 2000;
};

// One line of the parts that are not empty, joined by "; ", each control
// character a space.
std::string composeFacts(std::initializer_list<std::string_view> parts);

// Cut to at most `bytes`, at a character's start, "…" marking the cut.
std::string cutText(std::string_view text, std::size_t bytes);

// FILETIME's count of 100 ns since 1601; none for zero.
std::optional<std::chrono::system_clock::time_point> fromFileTime(std::uint64_t ticks);

// Gathers the items within the bounds. The digest is of the whole facts, so
// a change past the shown part still counts.
class PlacesCollector {
 public:
  explicit PlacesCollector(PlaceBounds bounds = {}) : bounds_(bounds) {}

  // False once the snapshot is full; it is then marked cut.
  bool add(PlaceKind kind, std::string_view name, std::string_view facts,
           std::optional<std::chrono::system_clock::time_point> writtenAt = std::nullopt);
  void unreadable(std::string_view place);
  void markCut() { snapshot_.cut = true; }
  // A kind whose reading the bounds or the time cut short: its items are not
  // compared, or what was left out would read as removed.
  void markUnfinished(PlaceKind kind);
  bool full() const { return snapshot_.cut; }
  const PlaceBounds& bounds() const { return bounds_; }
  PlacesSnapshot take() { return std::move(snapshot_); }

 private:
  PlaceBounds bounds_;
  PlacesSnapshot snapshot_;
  std::size_t bytes_ = 0;
};

// The hosts file's lines worth telling: not comments, not blank, not the
// loopback lines every system ships. Each with its address and names
// separated by single spaces, the trailing comment dropped.
struct HostsLine {
  std::string names;  // the host names, the line's identity
  std::string line;   // address and names
};
struct HostsLines {
  std::vector<HostsLine> lines;  // the first `limit`
  std::size_t leftOut = 0;       // those past it
};
HostsLines hostsLinesOfNote(std::string_view fileText, std::size_t limit);

// A registry key as the kernel names it ("\REGISTRY\MACHINE\SOFTWARE\...",
// "\REGISTRY\USER\S-1-5-21-...\Software\...") in the hive names a person
// reads ("HKLM\SOFTWARE\...", "HKCU\Software\..."); empty when it is neither.
std::string registryDisplayPath(std::string_view kernelPath);

// The programs a scheduled task's XML starts, each "command arguments",
// its entities decoded; other kinds of action are left out.
std::vector<std::string> execActionsOfTaskXml(std::string_view xml);

// SERVICE_*_START as a word.
std::string serviceStartWord(std::uint32_t startType);

// One firewall profile: the policy's setting, where one is set, overrides
// the profile's own.
std::string firewallState(std::optional<std::uint32_t> policyEnabled, std::optional<std::uint32_t> localEnabled);

// The hex of a digest's bytes, upper case, as certificate tools show a
// thumbprint.
std::string hexOf(const unsigned char* bytes, std::size_t n);

}  // namespace vk
