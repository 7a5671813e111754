#include "ui/snapshot.h"

#include <algorithm>
#include <vector>

#include "core/app.h"
#include "core/build_settings.h"
#include "platform/platform.h"
#include "policy/journal.h"
#include "policy/machine_changes.h"
#include "policy/prompts.h"
#include "policy/session_record.h"

namespace vk::ui {

std::string displayCode(const std::string& code) {
  if (code.size() != 8) return code;
  return code.substr(0, 4) + "-" + code.substr(4);
}

Json changesJson(const ChangesView& view) {
  Json lines = Json::array();
  for (const ChangeLine& line : view.lines) {
    Json one;
    one["added"] = line.added;
    if (!line.call.empty()) one["call"] = line.call;
    one["words"] = line.words;
    lines.push_back(std::move(one));
  }
  Json out;
  out["lines"] = std::move(lines);
  out["pending"] = view.pending;
  out["read"] = view.read;
  out["unreadable"] = view.unreadable;
  return out;
}

std::string snapshotText(App& app) {
  // System questions stay outside the lock.
  const std::string hostname = app.platform.hostName();
  const std::string os = app.platform.osName();
  const bool elevated = app.platform.isElevated();
  // The record has a lock of its own, never taken under `mu`.
  const std::string record = app.record ? app.record->pageText() : std::string();
  // So has what the session changed; the end screen shows it.
  Json changes = changesJson(app.machineChanges->view());

  // Everything is copied under one hold of the lock, so the state is
  // consistent; the journal part is turned into JSON after it is released.
  Json state;
  Json prompts = Json::array();
  std::vector<Activity> newestFirst;
  {
    std::lock_guard lock(app.mu);
    for (const auto& p : app.prompts) prompts.push_back(promptJson(*p));
    newestFirst.reserve(std::min(app.activity.size(), snapshotJournalEntries));
    for (auto it = app.activity.rbegin();
         it != app.activity.rend() && newestFirst.size() < snapshotJournalEntries; ++it)
      newestFirst.push_back(**it);
    // Keys in byte order after "activity", which comes first and is written
    // apart below.
    state["askEvery"] = app.askEvery;
    state["changes"] = std::move(changes);
    state["code"] = displayCode(app.code);
    state["elevated"] = elevated;
    state["endReason"] = app.endReason;
    state["hostname"] = hostname;
    if (app.left.looked) {
      Json programs = Json::array();
      for (const App::LeftProgram& p : app.left.programs)
        programs.push_back({{"call", p.call}, {"commandLine", p.commandLine}, {"ended", p.ended}, {"name", p.name}});
      state["left"] = {{"choice", app.left.choice},
                       {"known", app.left.known},
                       {"programs", std::move(programs)},
                       {"settled", app.left.settled}};
    }
    state["now"] = unixMillisNow();
    state["operator"] = app.operatorName;
    state["os"] = os;
    state["pairedAt"] = app.pairedAt.unixMillis();
    state["prompts"] = std::move(prompts);
    state["status"] = app.status;
    state["version"] = build::version;
  }
  std::string out = "{\"activity\":[";
  for (const Activity& entry : newestFirst) {
    if (out.back() != '[') out += ',';
    appendActivityJson(out, entry);
  }
  out += "],";
  out += std::string_view(encodeJson(state)).substr(1);  // its members, after the opening brace
  // "record" comes last, after the keys in byte order.
  out.pop_back();
  out += ",\"record\":";
  appendJsonString(out, record);
  out += '}';
  return out;
}

}  // namespace vk::ui
