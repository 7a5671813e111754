// The places a session may change, read for the comparison at its end.
#include "platform/windows/windows_places.h"

#include "platform/windows/bounded_call.h"
#include "platform/windows/com_objects.h"
#include "platform/windows/windows_platform.h"
#include "platform/windows/windows_text.h"

namespace vk {

namespace {

using std::chrono::steady_clock;

struct Source {
  const char* name;
  void (*read)(PlaceReading&);
  PlaceKind kind;
};

// The cheap registry reads first, so a short deadline still finds them.
constexpr Source kSources[] = {
    {"Run and RunOnce keys", readAutostartKeys, PlaceKind::autostart},
    {"Startup folders", readStartupFolders, PlaceKind::autostart},
    {"hosts file", readHostsFile, PlaceKind::hostsLine},
    {"proxy settings", readProxy, PlaceKind::proxy},
    {"firewall profiles", readFirewall, PlaceKind::firewall},
    {"Windows Defender", readDefender, PlaceKind::defender},
    {"installed programs", readInstalledPrograms, PlaceKind::program},
    {"Administrators group", readAdministrators, PlaceKind::administrator},
    {"local accounts", readAccounts, PlaceKind::account},
    {"services", readServices, PlaceKind::service},
    {"scheduled tasks", readScheduledTasks, PlaceKind::scheduledTask},
    {"root certificates", readRootCertificates, PlaceKind::certificate},
};

PlacesSnapshot readOnThisThread(std::stop_token stop, steady_clock::time_point deadline) {
  PlaceReading reading{PlacesCollector(), std::move(stop), deadline};
  const ComOnThisThread com;
  for (const Source& source : kSources) {
    if (reading.over()) {
      if (reading.stop.stop_requested())
        reading.collector.unreadable(std::string(source.name) + ": the session ended");
      else if (steady_clock::now() >= reading.deadline)
        reading.collector.unreadable(std::string(source.name) + ": time ran out");
      reading.collector.markUnfinished(source.kind);
      continue;
    }
    source.read(reading);
    // A reader that saw the time run out stopped partway.
    if (reading.over()) reading.collector.markUnfinished(source.kind);
  }
  return reading.collector.take();
}

PlacesSnapshot nothingRead(bool stopped) {
  PlacesCollector none;
  none.markCut();
  none.unreadable(stopped ? "every place: the session ended" : "every place: time ran out");
  for (const Source& source : kSources) none.markUnfinished(source.kind);
  return none.take();
}

}  // namespace

void PlaceReading::unreadable(const std::string& place, DWORD code) {
  collector.unreadable(place + ": " + systemErrorText(code));
}

std::optional<std::chrono::system_clock::time_point> fromFileTime(const FILETIME& time) {
  return fromFileTime((std::uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

PlacesSnapshot WindowsPlatform::readPlaces(std::stop_token stop, steady_clock::time_point deadline) {
  const steady_clock::time_point start = steady_clock::now();
  // The readers stop a tenth of the time early, so that what they found is
  // handed over before this wait ends; a call the system holds past that
  // (the Task Scheduler's connect, the service manager) is left behind.
  const steady_clock::time_point readUntil =
      deadline == steady_clock::time_point::max() || deadline <= start ? deadline : start + (deadline - start) * 9 / 10;
  std::optional<PlacesSnapshot> read = boundedCall<PlacesSnapshot>(
      [stop, readUntil](Delivery<PlacesSnapshot>& delivery) {
        PlacesSnapshot snapshot = readOnThisThread(stop, readUntil);
        delivery.give(snapshot);
      },
      stop, deadline);
  if (read) return std::move(*read);
  return nothingRead(stop.stop_requested());
}

}  // namespace vk
