#include "policy/journal.h"

#include "core/app.h"
#include "core/text.h"
#include "policy/session_record.h"

namespace vk {

namespace {

// Room left in a burst's detail for the line that counts it.
constexpr std::size_t burstFirstLimit = journalDetailLimit - 200;

std::shared_ptr<Activity> newEntry(const std::string& tool, const std::string& detail,
                                   const std::string& status, const std::string& danger) {
  auto entry = std::make_shared<Activity>();
  entry->Time = unixMillisNow();
  entry->began = std::chrono::steady_clock::now();
  entry->Tool = cutCodePoints(tool, journalToolLimit);
  entry->Detail = cutCodePoints(detail, journalDetailLimit);
  entry->Status = status;
  entry->Danger = danger;
  return entry;
}

// Called with `mu` held: the burst this entry ends, when it counted more
// than one call.
std::shared_ptr<Activity> append(App& app, std::shared_ptr<Activity> entry) {
  std::shared_ptr<Activity> ended;
  if (!app.activity.empty() && app.activity.back()->burstCount > 1) ended = app.activity.back();
  app.activity.push_back(std::move(entry));
  while (app.activity.size() > journalCapacity) app.activity.pop_front();
  return ended;
}

// Called with `mu` held: true when the newest entry took this one.
bool countedInBurst(App& app, const std::string& kind, const std::string& why) {
  if (app.activity.empty() || app.activity.back()->burstKind != kind) return false;
  Activity& burst = *app.activity.back();
  ++burst.burstCount;
  burst.Detail = burst.burstFirst + "\n(" + std::to_string(burst.burstCount) +
                 " lời gọi liền nhau: " + cutCodePoints(why, journalDetailLimit - burstFirstLimit - 50) + ")";
  return true;
}

}  // namespace

std::shared_ptr<Activity> addActivity(App& app, const std::string& tool, const std::string& detail,
                                      const std::string& status, const std::string& danger) {
  std::shared_ptr<Activity> entry = newEntry(tool, detail, status, danger);
  std::shared_ptr<Activity> burst;
  {
    std::lock_guard lock(app.mu);
    burst = append(app, entry);
  }
  if (burst) recordJournalEntry(app, burst);
  // Entries made final at once (pairing decisions, refused calls) go to the
  // record now; a call's own entry goes when its answer has gone out.
  if (status != activityStatus::running && status != activityStatus::waiting) recordJournalEntry(app, entry);
  return entry;
}

void addBurstActivity(App& app, const std::string& kind, const std::string& tool,
                      const std::function<std::string()>& describe, const std::string& status,
                      const std::string& why) {
  {
    std::lock_guard lock(app.mu);
    if (countedInBurst(app, kind, why)) return;
  }
  std::string first = cutCodePoints(describe(), burstFirstLimit);
  std::shared_ptr<Activity> entry = newEntry(tool, first, status, "");
  entry->Outcome = kind;
  entry->burstKind = kind;
  entry->burstCount = 1;
  entry->burstFirst = std::move(first);
  std::shared_ptr<Activity> burst;
  {
    std::lock_guard lock(app.mu);
    if (countedInBurst(app, kind, why)) return;
    burst = append(app, entry);
  }
  if (burst) recordJournalEntry(app, burst);
  // The record keeps the burst's first refusal; the page shows the count.
  recordJournalEntry(app, entry);
}

void closeBurst(App& app) {
  std::shared_ptr<Activity> burst;
  {
    std::lock_guard lock(app.mu);
    if (!app.activity.empty() && app.activity.back()->burstCount > 1) burst = app.activity.back();
  }
  if (burst) recordJournalEntry(app, burst);
}

std::string_view toolWord(std::string_view tool) {
  if (tool == "run_command") return "Chạy lệnh";
  if (tool == "read_file") return "Đọc file";
  if (tool == "write_file") return "Ghi file";
  if (tool == "list_dir") return "Xem thư mục";
  if (tool == "screenshot") return "Chụp màn hình";
  if (tool == "system_info") return "Xem thông tin máy";
  return {};
}

std::string commandOutcome(std::int64_t exitCode, bool timedOut, bool sessionEnded) {
  if (timedOut) return activityOutcome::timedOut;
  if (exitCode == 0) return "";
  return sessionEnded ? activityOutcome::stopped : activityOutcome::exitCode;
}

namespace {

// Called with `mu` held. A call's own time counts from the customer's answer.
void leaveWaiting(Activity& entry, const std::string& status) {
  if (entry.Status == activityStatus::waiting && status != activityStatus::waiting)
    entry.answered = std::chrono::steady_clock::now();
}

}  // namespace

void setActivity(App& app, const std::shared_ptr<Activity>& entry, const std::string& status) {
  std::lock_guard lock(app.mu);
  leaveWaiting(*entry, status);
  entry->Status = status;
  if (status == activityStatus::waiting) entry->asked = true;
}

void setActivity(App& app, const std::shared_ptr<Activity>& entry, const std::string& status,
                 const std::string& outcome, std::int64_t exitCode) {
  std::lock_guard lock(app.mu);
  leaveWaiting(*entry, status);
  entry->Status = status;
  entry->Outcome = outcome;
  entry->ExitCode = exitCode;
}

void appendActivityJson(std::string& out, const Activity& a) {
  // Written straight out: the page polls a hundred of these every second.
  out += "{\"time\":";
  out += std::to_string(a.Time);
  out += ",\"tool\":";
  appendJsonString(out, a.Tool);
  out += ",\"detail\":";
  appendJsonString(out, a.Detail);
  out += ",\"status\":";
  appendJsonString(out, a.Status);
  if (!a.Danger.empty()) {
    out += ",\"danger\":";
    appendJsonString(out, a.Danger);
  }
  if (!a.Outcome.empty()) {
    out += ",\"outcome\":";
    appendJsonString(out, a.Outcome);
    if (a.Outcome == activityOutcome::exitCode) out += ",\"exitCode\":" + std::to_string(a.ExitCode);
  }
  out += '}';
}

}  // namespace vk
