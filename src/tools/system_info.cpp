#include "tools/system_info.h"

#include <fmt/format.h>

#include <cmath>

#include "core/app.h"
#include "core/build_settings.h"
#include "platform/platform.h"

namespace vk {

namespace {

std::string orEmpty(const Result<std::string>& value) { return value ? value.value() : std::string(); }

std::string dayText(const LocalClock& c) { return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day); }

std::string minuteText(const LocalClock& c) {
  return fmt::format("{} {:02}:{:02}", dayText(c), c.hour, c.minute);
}

std::string secondText(const LocalClock& c) { return fmt::format("{}:{:02}", minuteText(c), c.second); }

// Gibibytes rounded to the nearest with halves to even, a whole number
// written without a fraction: the inventory's numbers as technicians know them.
Json gibibytes(std::uint64_t bytes, int decimals) {
  const double scale = std::pow(10.0, decimals);
  const double rounded = std::nearbyint(static_cast<double>(bytes) / (1ull << 30) * scale) / scale;
  if (rounded == std::trunc(rounded)) return static_cast<std::int64_t>(rounded);
  return rounded;
}

template <class T>
Json orNull(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json inventoryJson(const Inventory& inv, Platform& platform) {
  const auto when = [&](const std::optional<Inventory::WallTime>& t, std::string (*text)(const LocalClock&)) {
    return t ? text(platform.localClock(*t)) : std::string();
  };
  const auto memory = [](const std::optional<std::uint64_t>& bytes) {
    return bytes ? gibibytes(*bytes, 1) : Json(nullptr);
  };
  Json volumes = Json::array();
  for (const Inventory::Volume& v : inv.volumes) {
    Json volume;
    volume["drive"] = v.drive;
    volume["label"] = v.label;
    volume["fs"] = v.fs;
    volume["size_gb"] = gibibytes(v.sizeBytes, 1);
    volume["free_gb"] = gibibytes(v.freeBytes, 1);
    volumes.push_back(std::move(volume));
  }
  Json disks = Json::array();
  for (const Inventory::Disk& d : inv.physicalDisks) {
    Json disk;
    disk["model"] = d.model;
    disk["size_gb"] = gibibytes(d.sizeBytes, 0);
    disk["status"] = d.status;
    disks.push_back(std::move(disk));
  }

  Json out;
  out["os"] = inv.os;
  out["version"] = inv.version;
  out["build"] = inv.build;
  out["os_arch"] = inv.osArch;
  out["installed"] = when(inv.installed, dayText);
  out["last_boot"] = when(inv.lastBoot, minuteText);
  out["manufacturer"] = inv.manufacturer;
  out["model"] = inv.model;
  out["serial"] = inv.serial;
  out["bios"] = inv.bios;
  out["cpu"] = inv.cpu;
  out["cores"] = orNull(inv.cores);
  out["threads"] = orNull(inv.threads);
  out["ram_total_gb"] = memory(inv.ramTotalBytes);
  out["ram_free_gb"] = memory(inv.ramFreeBytes);
  out["gpus"] = Json(inv.gpus);
  out["volumes"] = std::move(volumes);
  out["physical_disks"] = std::move(disks);
  out["ipv4"] = Json(inv.ipv4);
  return out;
}

}  // namespace

Result<Payload> toolSystemInfo(App& app) {
  Platform& platform = app.platform;
  const LocalClock now = platform.localClock(std::chrono::system_clock::now());
  Result<Inventory> inventory =
      platform.readInventory(app.ctx(), std::chrono::steady_clock::now() + app.timings.systemInfoTimeout);

  Map payload;
  payload["hostname"] = platform.hostName();
  payload["os"] = platform.osName();
  payload["arch"] = platform.archName();
  payload["username"] = platform.accountName();
  payload["elevated"] = platform.isElevated();
  payload["home_dir"] = orEmpty(platform.homeDir());
  payload["agent_cwd"] = orEmpty(platform.workingDir());
  payload["temp_dir"] = platform.tempDir();
  payload["local_time"] = secondText(now);
  // Whole hours, truncated toward zero: an offset of +5:30 shows as UTC+5.
  payload["timezone"] = fmt::format("{} (UTC{:+d})", now.zoneName, now.utcOffsetSeconds / 3600);
  payload["shell"] = platform.shellName();
  payload["agent_version"] = build::version;
  payload["details"] = inventory ? encodeJson(inventoryJson(*inventory, platform))
                                 : "(không lấy được chi tiết: " + inventory.error().message + ")";
  return Payload(Json(std::move(payload)));
}

}  // namespace vk
