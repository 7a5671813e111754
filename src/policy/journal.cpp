#include "policy/journal.h"

#include "core/app.h"
#include "core/text.h"
#include "policy/session_record.h"

namespace vk {

std::shared_ptr<Activity> addActivity(App& app, const std::string& tool, const std::string& detail,
                                      const std::string& status, const std::string& danger) {
  auto entry = std::make_shared<Activity>();
  entry->Time = unixMillisNow();
  entry->began = std::chrono::steady_clock::now();
  entry->Tool = tool;
  entry->Detail = cutCodePoints(detail, journalDetailLimit);
  entry->Status = status;
  entry->Danger = danger;
  {
    std::lock_guard lock(app.mu);
    app.activity.push_back(entry);
    while (app.activity.size() > journalCapacity) app.activity.pop_front();
  }
  // Entries made final at once (pairing decisions, refused calls) go to the
  // record now; a call's own entry goes when its answer has gone out.
  if (status != activityStatus::running && status != activityStatus::waiting) recordJournalEntry(app, entry);
  return entry;
}

void setActivity(App& app, const std::shared_ptr<Activity>& entry, const std::string& status) {
  std::lock_guard lock(app.mu);
  entry->Status = status;
  if (status == activityStatus::waiting) entry->asked = true;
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
  out += '}';
}

}  // namespace vk
