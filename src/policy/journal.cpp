#include "policy/journal.h"

#include "core/app.h"
#include "core/text.h"

namespace vk {

std::shared_ptr<Activity> addActivity(App& app, const std::string& tool, const std::string& detail,
                                      const std::string& status, const std::string& danger) {
  auto entry = std::make_shared<Activity>();
  entry->Time = unixMillisNow();
  entry->Tool = tool;
  entry->Detail = cutCodePoints(detail, journalDetailLimit);
  entry->Status = status;
  entry->Danger = danger;
  std::lock_guard lock(app.mu);
  app.activity.push_back(entry);
  while (app.activity.size() > journalCapacity) app.activity.pop_front();
  return entry;
}

void setActivity(App& app, const std::shared_ptr<Activity>& entry, const std::string& status) {
  std::lock_guard lock(app.mu);
  entry->Status = status;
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
