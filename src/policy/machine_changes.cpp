#include "policy/machine_changes.h"

#include <algorithm>
#include <utility>

#include "core/app.h"
#include "core/text.h"
#include "platform/platform.h"
#include "policy/change_words.h"
#include "policy/journal.h"
#include "policy/session_record.h"
#include "resident/support_notice.h"

namespace vk {

namespace {

// A call as the change names it: what it was, when, and its start.
constexpr std::size_t markDetailLimit = 80;

std::string twoDigits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

std::string callMark(std::int64_t zoneOffsetSeconds, const Activity& entry) {
  constexpr std::int64_t day = 24 * 3600;
  const std::int64_t local = ((entry.Time / 1000 + zoneOffsetSeconds) % day + day) % day;
  const std::string_view word = toolWord(entry.Tool);
  std::string mark = std::string(word.empty() ? "Thao tác" : word) + " lúc " + twoDigits(static_cast<int>(local / 3600)) + ":" +
                     twoDigits(static_cast<int>(local / 60 % 60)) + ":" + twoDigits(static_cast<int>(local % 60));
  const std::string detail = cutCodePoints(entry.Detail.substr(0, entry.Detail.find('\n')), markDetailLimit);
  if (!detail.empty()) mark += ": " + detail;
  return mark;
}

}  // namespace

MachineChanges::MachineChanges(Platform& platform)
    : zoneOffsetSeconds_(platform.localClock(std::chrono::system_clock::now()).utcOffsetSeconds) {}

void MachineChanges::begin(App& app) {
  {
    std::lock_guard lock(m_);
    if (first_ != First::none) return;
    first_ = First::reading;
  }
  if (!app.tasks.spawn([this, &app] { readFirst(app); })) readFirst(app);
}

void MachineChanges::readFirst(App& app) {
  PlacesSnapshot read;
  try {
    read = app.platform.readPlaces(app.ctx(), std::chrono::steady_clock::now() + app.timings.placesReadLimit);
  } catch (...) {
    read = {};
    read.unreadable.push_back("the first reading failed");
  }
  {
    std::lock_guard lock(m_);
    before_ = std::move(read);
    first_ = First::done;
  }
  cv_.notify_all();
}

void MachineChanges::awaitFirst(App& app) {
  begin(app);
  std::unique_lock lock(m_);
  const auto deadline = std::chrono::steady_clock::now() + app.timings.placesReadLimit;
  if (!cv_.wait_until(lock, deadline, [&] { return first_ == First::done; })) firstLate_ = true;
}

std::uint64_t MachineChanges::callStarted(App& app, const Activity& entry, const std::string& wrotePath) {
  CallRun run;
  run.mark = callMark(zoneOffsetSeconds_, entry);
  run.wrotePath = wrotePath;
  run.began = app.platform.writeClockNow();
  std::lock_guard lock(m_);
  if (ended_) return 0;
  calls_.push_back(std::move(run));
  return calls_.size();
}

void MachineChanges::callEnded(App& app, std::uint64_t id) {
  const auto now = app.platform.writeClockNow();
  std::lock_guard lock(m_);
  if (id == 0 || id > calls_.size()) return;
  calls_[id - 1].ended = now;
}

void MachineChanges::readAtEnd(App& app) {
  std::vector<CallRun> calls;
  PlacesSnapshot before;
  {
    std::unique_lock lock(m_);
    if (ended_) return;
    if (first_ == First::none) {
      ended_ = true;
      return;
    }
    // A first reading still under way ends with the session context.
    cv_.wait_for(lock, app.timings.placesReadLimit, [&] { return first_ == First::done; });
    if (first_ != First::done) {
      ended_ = true;
      view_.unreadable.push_back("the first reading did not finish");
      return;
    }
    before = *before_;
    const auto now = app.platform.writeClockNow();
    // A call the end cut short ran until now.
    for (CallRun& run : calls_)
      if (run.ended == std::chrono::system_clock::time_point{}) run.ended = now;
    calls = calls_;
  }
  // The session context has ended: this reading has its own bound only.
  PlacesSnapshot after;
  try {
    after = app.platform.readPlaces({}, std::chrono::steady_clock::now() + app.timings.placesReadLimit);
  } catch (...) {
    after = {};
    after.unreadable.push_back("the end's reading failed");
    after.unfinished = {PlaceKind::autostart,     PlaceKind::scheduledTask, PlaceKind::service,  PlaceKind::program,
                        PlaceKind::administrator, PlaceKind::account,       PlaceKind::sshKey,   PlaceKind::shellStart,
                        PlaceKind::hostsLine,     PlaceKind::proxy,         PlaceKind::certificate,
                        PlaceKind::defender,      PlaceKind::firewall};
  }
  std::vector<std::string> own;
  if (app.record)
    if (std::string path = app.record->path(); !path.empty()) own.push_back(std::move(path));
  std::vector<PlaceChange> changes = placesDifference(before, after, own);
  markCalls(changes, after, calls, app.timings.placesWrittenSlack);

  ChangesView view;
  view.read = true;
  std::size_t added = 0;
  for (const PlaceChange& c : changes) {
    if (c.how == ChangeHow::added) ++added;
    if (view.lines.size() < shownChangesLimit)
      view.lines.push_back({changeWords(c), c.call, c.how == ChangeHow::added});
  }
  if (changes.size() > shownChangesLimit)
    view.lines.push_back({"Và " + std::to_string(changes.size() - shownChangesLimit) + " thay đổi khác.", "", false});
  // Each place once, whichever reading could not read it.
  for (const PlacesSnapshot* s : {&before, &after})
    for (const std::string& u : s->unreadable)
      if (std::find(view.unreadable.begin(), view.unreadable.end(), u) == view.unreadable.end())
        view.unreadable.push_back(u);
  {
    std::lock_guard lock(m_);
    if (firstLate_) view.unreadable.insert(view.unreadable.begin(), "the first reading finished after a call had begun");
    view_ = std::move(view);
    ended_ = true;
  }
  if (added > 0) maybeChangesNotice(app, added);
}

ChangesView MachineChanges::view() const {
  std::lock_guard lock(m_);
  ChangesView v = view_;
  v.pending = first_ != First::none && !ended_;
  return v;
}

void beginPlaces(App& app) { app.machineChanges->begin(app); }

std::uint64_t placesCallStarting(App& app, const Activity& entry, const std::string& wrotePath) {
  // The other tools only read: they neither wait for the first reading nor
  // hold a burst of calls in flight behind it.
  if (entry.Tool != "run_command" && entry.Tool != "write_file") return 0;
  app.machineChanges->awaitFirst(app);
  return app.machineChanges->callStarted(app, entry, wrotePath);
}

void placesCallEnded(App& app, std::uint64_t id) { app.machineChanges->callEnded(app, id); }

void readPlacesAtEnd(App& app) { app.machineChanges->readAtEnd(app); }

void fillMachineChanges(App& app, EndFindings& found) {
  const ChangesView view = app.machineChanges->view();
  found.changesRead = view.read;
  found.changes.clear();
  for (const ChangeLine& line : view.lines) found.changes.push_back({line.words, line.call});
  found.unreadable = view.unreadable;
}

}  // namespace vk
