#pragma once
// How the places of a Linux system are read: files opened without blocking
// and bounded, folders listed in order, and one reading's bounds and items.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.h"
#include "platform/linux/linux_places.h"

namespace vk::place_reading {

using SystemTime = std::chrono::system_clock::time_point;

SystemTime fromTimespec(const timespec& t);

struct FileRead {
  bool exists = false;
  std::string error;  // exists but could not be read
  std::string bytes;
  SystemTime writtenAt{};
  bool cut = false;
};

// A regular file's bytes up to the limit. Opened without blocking, so a FIFO
// put where a file was expected cannot hold the reading.
FileRead readPlaceFile(const std::string& path, std::size_t limit);

struct DirEntry {
  std::string name;
  bool isLink = false;
  SystemTime linkWrittenAt{};  // the entry's own time, for a link
};

struct DirRead {
  bool exists = false;
  std::string error;
  std::vector<DirEntry> entries;  // sorted by name, without "." and ".."
};

DirRead listPlaceDir(const std::string& path);

std::string linkTarget(const std::string& path);

std::vector<std::string_view> linesOf(std::string_view text);

// Runs of white space as one space: a line re-spaced is the same line.
std::string squeezed(std::string_view line);

bool isCommentOrBlank(std::string_view line);

std::string hex16(std::uint64_t v);

// One reading: the bounds, the stop and what the snapshot holds so far.
class Reading {
 public:
  Reading(const LinuxPlaceRoots& roots, std::stop_token stop, std::chrono::steady_clock::time_point deadline,
          const LinuxPlaceLimits& limits)
      : roots_(roots), stop_(std::move(stop)), deadline_(deadline), limits_(limits) {}

  // A path of the system, under the root.
  std::string sys(std::string_view path) const {
    std::string root = roots_.root;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root == "/" ? std::string(path) : root + std::string(path);
  }
  // Without a known home the account's places are not looked for.
  std::string home(std::string_view rel) const {
    return roots_.home.empty() ? std::string() : roots_.home + "/" + std::string(rel);
  }
  const LinuxPlaceRoots& roots() const { return roots_; }
  const LinuxPlaceLimits& limits() const { return limits_; }

  // False once the time is up, the stop came or the size bound was reached.
  bool going() {
    if (!full_ && (stop_.stop_requested() || std::chrono::steady_clock::now() >= deadline_)) {
      full_ = true;
      timeUp_ = true;
    }
    return !full_;
  }

  // Unique within its kind: a second item of the same name is numbered.
  void add(PlaceKind kind, std::string name, std::string facts, std::string_view digestOf, SystemTime writtenAt,
           const std::string& file) {
    if (full_) return;
    name = cutCodePoints(name, placeTextLimit);
    facts = cutCodePoints(facts, placeTextLimit);
    std::string unique = name;
    for (int n = 2; !names_.insert({kind, unique}).second; ++n) unique = name + " #" + std::to_string(n);
    bytes_ += unique.size() + facts.size() + file.size();
    if (snapshot_.items.size() >= limits_.items || bytes_ > limits_.bytes) {
      full_ = true;
      return;
    }
    PlaceItem item;
    item.kind = kind;
    item.name = std::move(unique);
    item.facts = std::move(facts);
    item.digest = placeDigest(digestOf);
    item.writtenAt = writtenAt;
    item.file = file;
    snapshot_.items.push_back(std::move(item));
  }

  void unreadable(std::string what) { snapshot_.unreadable.push_back(std::move(what)); }

  FileRead file(const std::string& path, std::size_t limit, const char* what) {
    FileRead read = readPlaceFile(path, limit);
    if (!read.error.empty()) unreadable(std::string(what) + " " + path + " (" + read.error + ")");
    if (read.cut) unreadable(std::string(what) + " " + path + " (cut at " + std::to_string(limit) + " bytes)");
    return read;
  }
  DirRead dir(const std::string& path, const char* what) {
    DirRead read = listPlaceDir(path);
    if (!read.error.empty()) unreadable(std::string(what) + " " + path + " (" + read.error + ")");
    return read;
  }

  // Runs one source; a kind the bounds cut short is marked unfinished.
  void source(std::initializer_list<PlaceKind> kinds, const char* what, const std::function<void()>& read) {
    if (going()) read();
    if (!full_) return;
    for (PlaceKind kind : kinds)
      if (std::find(snapshot_.unfinished.begin(), snapshot_.unfinished.end(), kind) == snapshot_.unfinished.end())
        snapshot_.unfinished.push_back(kind);
    unreadable(std::string(what) + " (" + (timeUp_ ? "time limit" : "size limit") + ")");
  }

  PlacesSnapshot take() && {
    snapshot_.cut = full_;
    return std::move(snapshot_);
  }

 private:
  const LinuxPlaceRoots& roots_;
  std::stop_token stop_;
  std::chrono::steady_clock::time_point deadline_;
  const LinuxPlaceLimits& limits_;
  PlacesSnapshot snapshot_;
  std::set<std::pair<PlaceKind, std::string>> names_;
  std::size_t bytes_ = 0;
  bool full_ = false;
  bool timeUp_ = false;
};

}  // namespace vk::place_reading
