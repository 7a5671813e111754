// What system_info reports about the machine, read natively from the kernel's
// files and calls; whatever cannot be read stays empty.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <mntent.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <re2/re2.h>

#include <charconv>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/text.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/pci_names.h"

namespace vk {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string readTrimmed(const std::string& path) { return std::string(trimSpace(readFile(path))); }

template <class Number>
std::optional<Number> parseNumber(std::string_view text) {
  text = trimSpace(text);
  Number n{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return n;
}

// sysfs writes PCI ids as "0x8086".
std::optional<std::uint16_t> parsePciId(std::string_view text) {
  text = trimSpace(text);
  if (text.starts_with("0x")) text.remove_prefix(2);
  std::uint16_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 16);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return id;
}

std::string canonical(const std::string& path) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  return ec ? path : real.string();
}

// os-release values may be quoted, with backslash escapes inside.
std::string osReleaseValue(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

void readSystemNames(Inventory& inv) {
  std::string release = readFile("/etc/os-release");
  if (release.empty()) release = readFile("/usr/lib/os-release");
  std::istringstream lines(release);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("PRETTY_NAME=")) inv.os = osReleaseValue(line.substr(12));
  utsname names{};
  if (uname(&names) == 0) {
    inv.version = names.release;
    inv.build = names.version;
    inv.osArch = names.machine;
  }
}

void readInstallAndBoot(Inventory& inv) {
  // The root file system's birth is the closest thing to an install date;
  // images built with their clock at zero say 1970, which is no date at all.
  struct statx root{};
  if (statx(AT_FDCWD, "/", 0, STATX_BTIME, &root) == 0 && (root.stx_mask & STATX_BTIME) != 0 &&
      root.stx_btime.tv_sec > 0)
    inv.installed = Clock::time_point(std::chrono::seconds(root.stx_btime.tv_sec));
  const std::string uptimeLine = readFile("/proc/uptime");
  if (const auto uptime = parseNumber<double>(std::string_view(uptimeLine).substr(0, uptimeLine.find(' '))))
    inv.lastBoot = Clock::now() - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*uptime));
}

void readFirmware(Inventory& inv) {
  // The serial number is readable only by root.
  const std::string dmi = "/sys/class/dmi/id/";
  inv.manufacturer = readTrimmed(dmi + "sys_vendor");
  inv.model = readTrimmed(dmi + "product_name");
  inv.serial = readTrimmed(dmi + "product_serial");
  inv.bios = readTrimmed(dmi + "bios_version");
}

void readCpu(Inventory& inv) {
  // Only the first processor's block: on a machine with several sockets,
  // cores and siblings count one package.
  std::istringstream lines(readFile("/proc/cpuinfo"));
  for (std::string line; std::getline(lines, line) && !line.empty();) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view key = trimSpace(std::string_view(line).substr(0, colon));
    const std::string_view value = trimSpace(std::string_view(line).substr(colon + 1));
    if (key == "model name") inv.cpu = value;
    if (key == "cpu cores") inv.cores = parseNumber<std::int64_t>(value);
    if (key == "siblings") inv.threads = parseNumber<std::int64_t>(value);
  }
}

void readMemory(Inventory& inv) {
  std::istringstream lines(readFile("/proc/meminfo"));
  for (std::string line; std::getline(lines, line);) {
    const auto kib = [&](std::string_view key) -> std::optional<std::uint64_t> {
      if (!line.starts_with(key)) return std::nullopt;
      const auto n = parseNumber<std::uint64_t>(std::string_view(line).substr(key.size()));
      return n ? std::optional(*n * 1024) : std::nullopt;
    };
    if (auto total = kib("MemTotal:")) inv.ramTotalBytes = total;
    if (auto available = kib("MemAvailable:")) inv.ramFreeBytes = available;
  }
}

void readGpus(Inventory& inv) {
  static const RE2 card(R"(card\d+)");
  std::set<std::string> seen;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/class/drm", ec)) {
    if (!RE2::FullMatch(entry.path().filename().string(), card)) continue;
    const std::string device = canonical(entry.path().string() + "/device");
    if (!seen.insert(device).second) continue;
    const auto vendor = parsePciId(readFile(device + "/vendor"));
    const auto product = parsePciId(readFile(device + "/device"));
    std::string name;
    if (vendor && product) name = pciDeviceName("/usr/share/misc/pci.ids", *vendor, *product);
    // Without a database entry, or on a board without PCI, the driver names it.
    if (name.empty()) name = fs::path(canonical(device + "/driver")).filename().string();
    inv.gpus.push_back(name);
  }
}

// udev writes unsafe bytes of a label, blanks among them, as "\x20".
std::string udevUnescaped(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned value = 0;
    if (name.substr(i, 2) == "\\x" && i + 4 <= name.size()) {
      const char* first = name.data() + i + 2;
      const auto [end, ec] = std::from_chars(first, first + 2, value, 16);
      if (ec == std::errc() && end == first + 2) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += name[i];
  }
  return out;
}

std::string volumeLabel(const std::string& device) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev/disk/by-label", ec))
    if (canonical(entry.path().string()) == device) return udevUnescaped(entry.path().filename().string());
  return "";
}

// A partition's flags live on its whole disk.
bool isRemovable(const std::string& device) {
  std::string block = canonical("/sys/class/block/" + fs::path(device).filename().string());
  std::error_code ec;
  if (fs::exists(block + "/partition", ec)) block = fs::path(block).parent_path().string();
  return readTrimmed(block + "/removable") == "1";
}

void readVolumes(Inventory& inv) {
  FILE* table = setmntent("/proc/self/mounts", "r");
  if (table == nullptr) return;
  std::set<std::string> seen;
  mntent entry{};
  char buffer[4096];
  while (getmntent_r(table, &entry, buffer, sizeof buffer) != nullptr) {
    // Local disks only: network, virtual and loop-mounted images are not drives.
    const std::string source = entry.mnt_fsname;
    if (!source.starts_with("/dev/") || source.starts_with("/dev/loop")) continue;
    const std::string device = canonical(source);
    if (!seen.insert(device).second || isRemovable(device)) continue;
    struct statvfs space{};
    if (statvfs(entry.mnt_dir, &space) != 0) continue;
    inv.volumes.push_back({entry.mnt_dir, volumeLabel(device), entry.mnt_type,
                           std::uint64_t{space.f_blocks} * space.f_frsize, std::uint64_t{space.f_bavail} * space.f_frsize});
  }
  endmntent(table);
}

void readDisks(Inventory& inv) {
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator("/sys/block", ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name.starts_with("loop") || name.starts_with("ram") || name.starts_with("zram") || name.starts_with("dm-"))
      continue;
    const std::string dir = "/sys/block/" + name;
    // The size file counts 512-byte sectors whatever the disk's own sector size.
    const auto sectors = parseNumber<std::uint64_t>(readFile(dir + "/size"));
    inv.physicalDisks.push_back({readTrimmed(dir + "/device/model"), sectors.value_or(0) * 512,
                                 readTrimmed(dir + "/device/state")});
  }
}

void readAddresses(Inventory& inv) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) inv.ipv4.emplace_back(text);
  }
  freeifaddrs(list);
}

}  // namespace

std::string LinuxPlatform::shellName() {
  // The same choice as the command runner's: bash when there is one.
  if (access("/bin/bash", X_OK) != 0) return "sh";
  auto child = startProcess({"/bin/bash", {"--version"}, ""});
  if (!child) return "GNU bash";
  std::string banner;
  (*child)->copyOutput([&](ChildProcess::Stream stream, std::string_view bytes) {
    if (stream == ChildProcess::Stream::out) banner += bytes;
  });
  static_cast<void>((*child)->waitExit());
  // "GNU bash, version 5.2.15(1)-release (x86_64-pc-linux-gnu)"
  static const RE2 version(R"(version (\d+\.\d+))");
  std::string number;
  if (!RE2::PartialMatch(banner, version, &number)) return "GNU bash";
  return "GNU bash " + number;
}

LocalClock LinuxPlatform::localClock(std::chrono::system_clock::time_point when) {
  const std::time_t t = Clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
          local.tm_zone != nullptr ? local.tm_zone : "", local.tm_gmtoff};
}

Result<Inventory> LinuxPlatform::readInventory(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  using Step = void (*)(Inventory&);
  static constexpr Step kSteps[] = {readSystemNames, readInstallAndBoot, readFirmware, readCpu, readMemory,
                                    readGpus,        readVolumes,        readDisks,    readAddresses};
  Inventory inv;
  for (const Step step : kSteps) {
    if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) break;
    step(inv);
  }
  return inv;
}

}  // namespace vk
