#pragma once
// The readers of the places, one per source, sharing one reading: what was
// found, what could not be read, and when to stop. Each reads only, with
// the agent's own rights; a refusal is an unreadable place, never a failure.
#include <windows.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/windows/place_facts.h"

namespace vk {

struct PlaceReading {
  PlacesCollector collector;
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline;

  // True once the session ended, the time ran out or the snapshot is full;
  // the first two leave it marked cut.
  bool over() {
    if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) collector.markCut();
    return collector.full();
  }
  void unreadable(const std::string& place, DWORD code);
};

std::optional<std::chrono::system_clock::time_point> fromFileTime(const FILETIME& time);

// windows_places_registry.cpp
void readAutostartKeys(PlaceReading& reading);
void readInstalledPrograms(PlaceReading& reading);
void readDefender(PlaceReading& reading);
void readFirewall(PlaceReading& reading);
// The last write of a key (64-bit view), for items kept there; none when
// it cannot be opened.
std::optional<std::chrono::system_clock::time_point> keyWrittenAt(HKEY root, const std::wstring& path);

// windows_places_system.cpp
void readStartupFolders(PlaceReading& reading);
void readServices(PlaceReading& reading);
void readAdministrators(PlaceReading& reading);
void readAccounts(PlaceReading& reading);
void readProxy(PlaceReading& reading);
void readHostsFile(PlaceReading& reading);
void readRootCertificates(PlaceReading& reading);

// windows_places_tasks.cpp
void readScheduledTasks(PlaceReading& reading);

}  // namespace vk
