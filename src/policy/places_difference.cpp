#include "policy/places_difference.h"

#include <algorithm>
#include <map>

namespace vk {

namespace {

using Key = std::pair<PlaceKind, std::string>;

std::map<Key, const PlaceItem*> byKey(const PlacesSnapshot& s, const std::vector<std::string>& ownFiles,
                                      const std::vector<PlaceKind>& skipped) {
  std::map<Key, const PlaceItem*> items;
  for (const PlaceItem& item : s.items) {
    if (std::find(skipped.begin(), skipped.end(), item.kind) != skipped.end()) continue;
    if (!item.file.empty() && std::find(ownFiles.begin(), ownFiles.end(), item.file) != ownFiles.end()) continue;
    items.emplace(Key{item.kind, item.name}, &item);  // a name twice: the first one counts
  }
  return items;
}

}  // namespace

std::vector<PlaceChange> placesDifference(const PlacesSnapshot& before, const PlacesSnapshot& after,
                                          const std::vector<std::string>& ownFiles) {
  std::vector<PlaceKind> skipped = before.unfinished;
  skipped.insert(skipped.end(), after.unfinished.begin(), after.unfinished.end());
  const auto was = byKey(before, ownFiles, skipped);
  const auto is = byKey(after, ownFiles, skipped);
  std::vector<PlaceChange> changes;
  // Both maps in key order: one walk finds all three.
  auto w = was.begin();
  auto i = is.begin();
  while (w != was.end() || i != is.end()) {
    PlaceChange c;
    if (i == is.end() || (w != was.end() && w->first < i->first)) {
      c.how = ChangeHow::removed;
      c.kind = w->first.first;
      c.before = *w->second;
      ++w;
    } else if (w == was.end() || i->first < w->first) {
      c.how = ChangeHow::added;
      c.kind = i->first.first;
      c.after = *i->second;
      ++i;
    } else {
      const bool same = w->second->digest == i->second->digest;
      c.how = ChangeHow::changed;
      c.kind = i->first.first;
      c.before = *w->second;
      c.after = *i->second;
      ++w;
      ++i;
      if (same) continue;
    }
    changes.push_back(std::move(c));
  }
  return changes;
}

void markCalls(std::vector<PlaceChange>& changes, const PlacesSnapshot& after, const std::vector<CallRun>& calls,
               std::chrono::milliseconds slack) {
  std::map<std::string, std::chrono::system_clock::time_point> fileTimes;
  for (const PlaceItem& item : after.items)
    if (!item.file.empty() && item.writtenAt) fileTimes.emplace(item.file, *item.writtenAt);
  for (PlaceChange& c : changes) {
    const PlaceItem& item = c.after ? *c.after : *c.before;
    bool timed = c.after && c.after->writtenAt;
    std::chrono::system_clock::time_point at = timed ? *c.after->writtenAt : std::chrono::system_clock::time_point{};
    if (!timed && !item.file.empty()) {
      if (auto it = fileTimes.find(item.file); it != fileTimes.end()) {
        at = it->second;
        timed = true;
      }
    }
    const CallRun* wrote = nullptr;
    const CallRun* during = nullptr;
    std::chrono::system_clock::duration nearest{};
    for (const CallRun& run : calls) {
      // The latest of several: a later write to the same file is the one the end read.
      if (!item.file.empty() && run.wrotePath == item.file) wrote = &run;
      // A stamp never runs ahead of the write, so never past its call's end;
      // it may lag behind the write's start by up to the slack.
      if (!timed || at < run.began - slack || at > run.ended) continue;
      // Inside a run counts before the slack of another; of two runs holding
      // it, the one that began later is the one inside the other.
      const auto off = at < run.began ? run.began - at : std::chrono::system_clock::duration::zero();
      if (!during || off < nearest || (off == nearest && run.began >= during->began)) {
        during = &run;
        nearest = off;
      }
    }
    if (during) c.call = during->mark;
    else if (wrote) c.call = wrote->mark;
  }
}

}  // namespace vk
