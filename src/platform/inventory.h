#pragma once
// Hardware and operating-system facts for system_info, read natively by the
// platform. Whatever cannot be read stays empty.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vk {

struct Inventory {
  struct Volume {
    std::string drive;  // drive letter on Windows, mount point elsewhere
    std::string label;
    std::string fs;
    std::uint64_t sizeBytes = 0;
    std::uint64_t freeBytes = 0;
  };
  struct Disk {
    std::string model;
    std::uint64_t sizeBytes = 0;
    std::string status;
  };
  using WallTime = std::chrono::system_clock::time_point;

  std::string os;
  std::string version;
  std::string build;
  std::string osArch;
  std::optional<WallTime> installed;
  std::optional<WallTime> lastBoot;
  std::string manufacturer;
  std::string model;
  std::string serial;
  std::string bios;
  std::string cpu;
  std::optional<std::int64_t> cores;
  std::optional<std::int64_t> threads;
  std::optional<std::uint64_t> ramTotalBytes;
  std::optional<std::uint64_t> ramFreeBytes;
  std::vector<std::string> gpus;
  std::vector<Volume> volumes;
  std::vector<Disk> physicalDisks;
  std::vector<std::string> ipv4;
};

// A wall-clock moment read in the machine's zone.
struct LocalClock {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  std::string zoneName;  // as the C library names it: "IST", "+07"
  std::int64_t utcOffsetSeconds = 0;
};

}  // namespace vk
