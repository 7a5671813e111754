// An agent whose session the browser tests drive: it serves the real control
// page and takes one JSON command per line on standard input, answering with
// one JSON event per line on standard output.
//
//   {"do":"status","status":"waiting","code":"K7QX2M9P"}
//   {"do":"pair","operator":"Anh Tuấn"}
//   {"do":"log","tool":"run_command","detail":"...","status":"running","danger":""}
//       -> {"event":"logged","index":N}
//   {"do":"setlog","index":N,"status":"ok"}  (optionally "outcome":"exit_code","exitCode":3)
//   {"do":"ask","kind":"command","title":"...","detail":"...","reason":"...","seconds":90}
//       (a command question carries the detail's dangerous lines, as a call's does)
//       -> later {"event":"answered","title":"...","allowed":true,"answered":true}
//   {"do":"askEvery","value":false}     {"do":"elevated","value":true}
//   {"do":"query"}  -> {"event":"state","askEvery":false,"status":"...","endReason":"..."}
//   {"do":"end","reason":"..."}
//   {"do":"link"}  -> {"event":"link","url":"..."}: a fresh link that opens the page once
//   {"do":"run","command":"..."}  runs the command as a technician's call, with its journal entry
//       -> {"event":"ran","ok":true}
//   {"do":"placesFirst"}  the machine's places read, as at a pairing (a fixture tree)
//   {"do":"placesCall","line":"..."}  a run_command call that adds the line to its hosts file
//   {"do":"placesEnd"}  the end's reading and the difference
// The first event, {"event":"url","url":"...","page":"..."}, gives such a link
// and the page's own address.
// Every command is acknowledged with {"event":"ok"}; the end of the session,
// however it came, with {"event":"ended","reason":"..."}.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/json.h"
#include "policy/danger.h"
#include "policy/danger_rules.h"
#include "places_fixture.h"
#include "policy/journal.h"
#include "policy/left_programs.h"
#include "policy/machine_changes.h"
#include "policy/prompts.h"
#include "policy/session_record.h"
#include "support/fake_platform.h"
#include "tools/dispatch.h"
#include "ui/control_server.h"

namespace {

using namespace vk;

std::mutex outMu;

void emit(const Json& event) {
  std::lock_guard lock(outMu);
  std::cout << encodeJson(event) << std::endl;
}

Json event(const char* name) {
  Json e;
  e["event"] = name;
  return e;
}

// The machine's places are a fixture tree's.
class FixturePlatform : public test::FakePlatform {
 public:
  test::PlacesFixture places;
  PlacesSnapshot readPlaces(std::stop_token stop, std::chrono::steady_clock::time_point deadline) override {
    return readLinuxPlaces(places.roots(), std::move(stop), deadline);
  }
};

void run(const Map& cmd, App& app, FixturePlatform& platform,
         std::vector<std::shared_ptr<Activity>>& entries) {
  const std::string what = cmd.value("do", "");
  if (what == "status") {
    std::lock_guard lock(app.mu);
    app.status = cmd.value("status", app.status);
    app.code = cmd.value("code", app.code);
  } else if (what == "pair") {
    std::lock_guard lock(app.mu);
    app.status = status::paired;
    app.paired = true;
    app.pairedAt = TimePoint::now();
    app.operatorName = cmd.value("operator", app.operatorName);
  } else if (what == "log") {
    entries.push_back(addActivity(app, cmd.value("tool", ""), cmd.value("detail", ""),
                                  cmd.value("status", ""), cmd.value("danger", "")));
    Json e = event("logged");
    e["index"] = entries.size() - 1;
    emit(e);
  } else if (what == "setlog") {
    if (cmd.contains("outcome"))
      setActivity(app, entries.at(cmd.value("index", 0u)), cmd.value("status", ""), cmd.value("outcome", ""),
                  cmd.value("exitCode", std::int64_t{0}));
    else
      setActivity(app, entries.at(cmd.value("index", 0u)), cmd.value("status", ""));
  } else if (what == "ask") {
    app.tasks.spawn([&app, cmd] {
      const std::string title = cmd.value("title", "");
      const std::string kind = cmd.value("kind", promptKind::command);
      const std::string detail = cmd.value("detail", "");
      CommandView view;
      if (kind == promptKind::command) view = {dangerLines(detail, commandRules()), lineCount(detail)};
      const AskOutcome outcome = ask(app, kind, title, detail, cmd.value("reason", ""),
                                     std::chrono::seconds(cmd.value("seconds", 90)), {}, std::move(view));
      Json e = event("answered");
      e["title"] = title;
      e["allowed"] = outcome.allowed;
      e["answered"] = outcome.answered;
      emit(e);
    });
  } else if (what == "askEvery") {
    std::lock_guard lock(app.mu);
    app.askEvery = cmd.value("value", false);
  } else if (what == "elevated") {
    platform.elevated = cmd.value("value", false);
  } else if (what == "query") {
    Json e = event("state");
    {
      std::lock_guard lock(app.mu);
      e["askEvery"] = app.askEvery;
      e["status"] = app.status;
      e["endReason"] = app.endReason;
    }
    emit(e);
  } else if (what == "link") {
    Json e = event("link");
    e["url"] = app.pageLink(std::chrono::minutes(1));
    emit(e);
  } else if (what == "run") {
    const std::string args = encodeJson(Json{{"command", cmd.value("command", "")}});
    const std::shared_ptr<Activity> entry =
        addActivity(app, "run_command", describeCall(app, "run_command", args), activityStatus::running, "");
    const Result<Payload> result = execTool(app, "run_command", args);
    setActivity(app, entry, result ? activityStatus::ok : activityStatus::error);
    Json e = event("ran");
    e["ok"] = result.ok();
    emit(e);
  } else if (what == "end") {
    app.shutdown(cmd.value("reason", ""));
  } else if (what == "placesFirst") {
    app.machineChanges->awaitFirst(app);
  } else if (what == "placesCall") {
    const std::string line = cmd.value("line", "");
    auto entry = addActivity(app, "run_command", "echo '" + line + "' >> /etc/hosts", activityStatus::running, "");
    const std::uint64_t run = placesCallStarting(app, *entry, "");
    platform.places.append("/etc/hosts", line + "\n");
    placesCallEnded(app, run);
    setActivity(app, entry, activityStatus::ok);
  } else if (what == "placesEnd") {
    readPlacesAtEnd(app);
  }
}

}  // namespace

int main() {
  FixturePlatform platform;
  platform.elevated = false;
  CapturedConsole console;
  std::unique_ptr<App> app = newApp("wss://relay.example/agent/connect", platform, console);
  Result<std::string> url = startUI(*app);
  if (!url) {
    std::cerr << url.error().message << std::endl;
    return 1;
  }
  app->tasks.spawn([&app = *app] {
    app.done().wait();
    // What the calls left is shown and settled as at a real end.
    EndFindings found;
    settleLeftPrograms(app, found);
    Json e = event("ended");
    {
      std::lock_guard lock(app.mu);
      e["reason"] = app.endReason;
    }
    emit(e);
  });
  Json started = event("url");
  started["url"] = app->pageLink(std::chrono::minutes(1));
  started["page"] = url.value();
  emit(started);

  std::vector<std::shared_ptr<Activity>> entries;
  std::string line;
  while (std::getline(std::cin, line)) {
    const Map cmd = Map::parse(line, nullptr, false);
    if (!cmd.is_object()) continue;
    run(cmd, *app, platform, entries);
    emit(event("ok"));
  }
  // Ends the watcher above before the record goes.
  app->shutdown("");
  return 0;
}
