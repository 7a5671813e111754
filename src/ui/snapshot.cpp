#include "ui/snapshot.h"

#include "core/app.h"
#include "core/build_settings.h"
#include "platform/platform.h"
#include "policy/journal.h"
#include "policy/prompts.h"

namespace vk::ui {

std::string displayCode(const std::string& code) {
  if (code.size() != 8) return code;
  return code.substr(0, 4) + "-" + code.substr(4);
}

Json snapshot(App& app) {
  // System questions stay outside the lock.
  const std::string hostname = app.platform.hostName();
  const std::string os = app.platform.osName();
  const bool elevated = app.platform.isElevated();

  std::lock_guard lock(app.mu);
  Json prompts = Json::array();
  for (const auto& p : app.prompts) prompts.push_back(promptJson(*p));
  Json activity = Json::array();
  for (auto it = app.activity.rbegin();
       it != app.activity.rend() && activity.size() < snapshotJournalEntries; ++it)
    activity.push_back(activityJson(**it));

  Json state;
  state["activity"] = std::move(activity);
  state["askEvery"] = app.askEvery;
  state["code"] = displayCode(app.code);
  state["elevated"] = elevated;
  state["endReason"] = app.endReason;
  state["hostname"] = hostname;
  state["now"] = unixMillisNow();
  state["operator"] = app.operatorName;
  state["os"] = os;
  state["pairedAt"] = app.pairedAt.unixMillis();
  state["prompts"] = std::move(prompts);
  state["status"] = app.status;
  state["version"] = build::version;
  return state;
}

}  // namespace vk::ui
