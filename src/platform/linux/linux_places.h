#pragma once
// The places of a Linux system that a session may change, read from the
// files that hold them under a root folder: "/" for the machine, a folder
// tree made by a test for its fixtures.
#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>

#include "platform/machine_places.h"

namespace vk {

struct LinuxPlaceRoots {
  std::string root = "/";
  std::string home;     // the account's home, as the system names it (not under root)
  std::string account;  // its login name, for its cron table
};

// One reading's bounds: past them the snapshot says it was cut.
struct LinuxPlaceLimits {
  std::size_t items = 50000;
  std::size_t bytes = 8 * 1024 * 1024;     // of names and facts
  std::size_t fileBytes = 64 * 1024 * 1024;  // of one file read whole (the package list)
  std::size_t lineFileBytes = 1024 * 1024;   // of a file read for its lines or its digest
};

// An item's name and facts are cut to this many code points.
inline constexpr std::size_t placeTextLimit = 300;

PlacesSnapshot readLinuxPlaces(const LinuxPlaceRoots& roots, std::stop_token stop,
                               std::chrono::steady_clock::time_point deadline, const LinuxPlaceLimits& limits = {});

}  // namespace vk
