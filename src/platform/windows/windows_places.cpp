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
};

// The cheap registry reads first, so a short deadline still finds them.
constexpr Source kSources[] = {
    {"Run and RunOnce keys", readAutostartKeys},
    {"Startup folders", readStartupFolders},
    {"hosts file", readHostsFile},
    {"proxy settings", readProxy},
    {"firewall profiles", readFirewall},
    {"Windows Defender", readDefender},
    {"installed programs", readInstalledPrograms},
    {"Administrators group", readAdministrators},
    {"local accounts", readAccounts},
    {"services", readServices},
    {"scheduled tasks", readScheduledTasks},
    {"root certificates", readRootCertificates},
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
      continue;
    }
    source.read(reading);
  }
  return reading.collector.take();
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
  PlacesSnapshot none;
  none.cut = true;
  none.unreadable.push_back(stop.stop_requested() ? "every place: the session ended" : "every place: time ran out");
  return none;
}

}  // namespace vk
