#include "policy/left_programs.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "core/app.h"
#include "core/text.h"
#include "platform/platform.h"
#include "policy/journal.h"
#include "policy/session_record.h"

namespace vk {

namespace {

using Clock = std::chrono::steady_clock;

// The calls the end cut short are being killed; their shells are no program
// left behind. Bounded like the record's wait for them.
void waitForCallsToStop(App& app) {
  const auto until = Clock::now() + app.timings.killGrace + app.timings.drainLimit;
  const auto busy = [&app] {
    std::lock_guard lock(app.mu);
    return std::any_of(app.activity.begin(), app.activity.end(), [](const std::shared_ptr<Activity>& a) {
      return a->Status == activityStatus::running || a->Status == activityStatus::waiting;
    });
  };
  while (busy() && Clock::now() < until) std::this_thread::sleep_for(app.timings.leftCheckPause);
}

std::vector<App::LeftProgram> programsOf(const std::vector<CallPrograms::Running>& running) {
  std::vector<App::LeftProgram> programs;
  for (const CallPrograms::Running& r : running)
    programs.push_back({r.name, cutCodePoints(r.commandLine, journalDetailLimit), r.call});
  return programs;
}

std::string firstLine(const std::string& text) {
  const std::size_t end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end) + " …";
}

// Each listed program that no longer runs is marked ended.
void markEnded(std::vector<App::LeftProgram>& listed, const std::vector<CallPrograms::Running>& running) {
  for (App::LeftProgram& p : listed)
    p.ended = std::none_of(running.begin(), running.end(), [&](const CallPrograms::Running& r) {
      return r.name == p.name && cutCodePoints(r.commandLine, journalDetailLimit) == p.commandLine;
    });
}

void tellConsole(App& app, const std::vector<App::LeftProgram>& programs) {
  std::string text = "\n  Chương trình kỹ thuật viên đã chạy vẫn còn chạy trên máy bạn:\n";
  for (const App::LeftProgram& p : programs)
    text += "    - " + p.name + ": " + firstLine(p.commandLine) +
            (p.call.empty() ? "" : " (lệnh: " + firstLine(p.call) + ")") + "\n";
  app.console.write(text);
}

// After the end, what became of them.
void tellConsoleOutcome(App& app, const std::vector<EndFindings::Program>& programs) {
  const bool allEnded =
      std::all_of(programs.begin(), programs.end(), [](const EndFindings::Program& p) { return p.ended; });
  app.console.write(allEnded ? "  Đã dừng các chương trình đó.\n"
                             : "  Các chương trình đó vẫn chạy sau khi Velkaro Agent đóng.\n");
}

}  // namespace

LeftStep nextLeftStep(const LeftMoment& now, const Timings& timings) {
  if (!now.known || now.running == 0 || now.systemEnding) return LeftStep::finish;
  if (now.resident) return LeftStep::endThem;
  if (now.choice == leftChoice::end) return LeftStep::endThem;
  if (now.choice == leftChoice::keep) return LeftStep::finish;
  // Nobody is left to choose: the page is closed, or the customer is away.
  if (now.pageQuiet > timings.pageQuietLimit || now.waited >= timings.leftChoiceLimit) return LeftStep::finish;
  return LeftStep::wait;
}

void chooseLeft(App& app, bool endThem) {
  std::lock_guard lock(app.mu);
  if (!app.left.looked || app.left.settled || !app.left.choice.empty() || app.left.programs.empty()) return;
  app.left.choice = endThem ? leftChoice::end : leftChoice::keep;
}

void settleLeftPrograms(App& app, EndFindings& findings) {
  const bool systemEnding = app.platform.endIsTimed();
  // The record's close waits for the calls within the system's time.
  if (!systemEnding) waitForCallsToStop(app);
  CallPrograms& calls = *app.callPrograms;
  calls.collectEnded();
  std::vector<CallPrograms::Running> running = calls.stillRunning();
  const bool known = calls.canTell();
  const auto shownAt = Clock::now();
  {
    std::lock_guard lock(app.mu);
    app.left.looked = true;
    app.left.known = known;
    app.left.programs = programsOf(running);
  }
  const bool tell = !running.empty() && !app.unattended;
  if (tell) tellConsole(app, programsOf(running));

  for (;;) {
    LeftMoment now;
    now.resident = app.unattended;
    now.systemEnding = systemEnding;
    now.running = running.size();
    const auto at = Clock::now();
    now.waited = std::chrono::duration_cast<Duration>(at - shownAt);
    {
      std::lock_guard lock(app.mu);
      now.known = app.left.known;
      now.choice = app.left.choice;
      now.pageQuiet = app.pageSeenAt == Clock::time_point{}
                          ? Duration::max()
                          : std::chrono::duration_cast<Duration>(at - app.pageSeenAt);
    }
    const LeftStep step = nextLeftStep(now, app.timings);
    if (step == LeftStep::wait) {
      std::this_thread::sleep_for(app.timings.leftCheckPause);
      // What ends by itself meanwhile is no longer left.
      calls.collectEnded();
      running = calls.stillRunning();
      std::lock_guard lock(app.mu);
      app.left.programs = programsOf(running);
      continue;
    }
    if (step == LeftStep::endThem) {
      calls.endStillRunning(app.timings.killGrace);
      running = calls.stillRunning();
    }
    break;
  }

  {
    std::lock_guard lock(app.mu);
    markEnded(app.left.programs, running);
    app.left.settled = true;
    findings.programsKnown = app.left.known;
    for (const App::LeftProgram& p : app.left.programs)
      findings.leftRunning.push_back({p.name, p.commandLine, p.call, p.ended});
  }
  if (tell && !findings.leftRunning.empty()) tellConsoleOutcome(app, findings.leftRunning);
}

}  // namespace vk
