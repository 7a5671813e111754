#pragma once
// The places where a PC keeps what runs on it and who may use it, read at a
// session's pairing and at its end, so that the customer is told what the
// session changed. Reading only, with the agent's own rights.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk {

enum class PlaceKind {
  autostart,      // Run/RunOnce keys, Startup folders, XDG autostart entries
  scheduledTask,  // Task Scheduler tasks, cron tables' lines
  service,        // Windows services, systemd units
  program,        // installed programs and packages
  administrator,  // members of Administrators / sudo, wheel, admin
  account,        // local accounts
  sshKey,         // lines of the account's authorized keys
  shellStart,     // the account's shell start files
  hostsLine,      // the hosts file's lines that differ from the stock ones
  proxy,          // the proxy settings
  certificate,    // trusted root certificates
  defender,       // Windows Defender's state and exclusions
  firewall,       // the firewall's profiles
};

struct PlaceItem {
  PlaceKind kind = PlaceKind::autostart;
  // What identifies the item within its kind: a key and value name, a unit's
  // name, a task's path, a package's name.
  std::string name;
  // What the customer is shown of it, one line: a command, a version, a state.
  std::string facts;
  // Of `facts`: the same name with another digest is a changed item.
  std::uint64_t digest = 0;
  // When the system says the item (its file or key) was last written, where
  // it keeps that; a change is matched to the call running then.
  std::optional<std::chrono::system_clock::time_point> writtenAt;
  // The file it was read from, as the system names it; empty where no one
  // file holds it. A write_file call to that path made it.
  std::string file;
};

struct PlacesSnapshot {
  std::vector<PlaceItem> items;
  // Places that could not be read (no right, missing tool, time ran out), as
  // short English names for the technician's log and the record.
  std::vector<std::string> unreadable;
  // True when the size or time bound cut the reading short.
  bool cut = false;
  // The kinds that the bounds cut short: their items are not compared, or
  // what the cut left out would read as removed.
  std::vector<PlaceKind> unfinished;
};

// The digest of an item's facts: a fast 64-bit hash, not a cryptographic one;
// it only tells two readings of one item apart.
std::uint64_t placeDigest(std::string_view bytes);

}  // namespace vk
