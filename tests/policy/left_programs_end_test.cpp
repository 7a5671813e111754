// The end of a real session on this system: what a call left running, in
// the background and in a session of its own, is found with its call, then
// ended by a resident agent, or left to run when nobody at the screen
// chooses; the record says which.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "core/app.h"
#include "policy/journal.h"
#include "policy/left_programs.h"
#include "policy/session_record.h"
#include "resident/temp_folder.h"
#include "support/fake_platform.h"
#include "support/process_watch.h"
#include "tools/dispatch.h"

namespace vk {
namespace {

using namespace std::chrono_literals;

// The running programs with that command line.
std::vector<pid_t> runningWith(const std::string& commandLine) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = test::readFile(entry.path() / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    while (line.ends_with(' ')) line.pop_back();
    const pid_t pid = std::stoi(name);
    if (line == commandLine && test::isRunning(pid)) found.push_back(pid);
  }
  return found;
}

// Told apart from those of a test that runs beside this one.
const std::string mark = std::to_string(::getpid());
const std::vector<std::string> leftBehind = {"sleep 445." + mark, "sleep 778." + mark};
const std::string leavingCall = leftBehind[0] + " &\nsetsid nohup " + leftBehind[1] + " &";

class LeftAtTheEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    Timings timings;
    timings.pageQuietLimit = 300ms;
    timings.leftCheckPause = 20ms;
    timings.drainLimit = 300ms;
    app = newApp("x", platform, console, timings);
    RecordPlace place;
    place.folder = temp.path();
    const RecordHead head{"0.1.0", "may", "Linux", "khach", "relay"};
    app->record = std::make_shared<SessionRecord>(platform, console, true, std::move(place), head, TimePoint::now());
    {
      std::lock_guard lock(app->mu);
      app->operatorName = "Minh";
      app->paired = true;
      app->pairedAt = TimePoint::now();
    }
    addActivity(*app, "connect", "Bạn đã cho phép Minh toàn quyền hỗ trợ trong phiên này", activityStatus::ok,
                "");
  }
  void TearDown() override {
    for (const std::string& c : leftBehind)
      for (const pid_t pid : runningWith(c)) ::kill(pid, SIGKILL);
  }

  // The call as call handling makes it, its journal entry first.
  void runLeavingCall() {
    const std::string args = encodeJson(Json{{"command", leavingCall}});
    const auto entry =
        addActivity(*app, "run_command", describeCall(*app, "run_command", args), activityStatus::running, "");
    recordCallStart(*app, entry);
    const Result<Payload> ran = execTool(*app, "run_command", args);
    ASSERT_TRUE(ran.ok()) << ran.error().message;
    setActivity(*app, entry, activityStatus::ok);
    recordCallEnd(*app, entry, {args, ran.value(), "", ""});
    for (const std::string& c : leftBehind)
      ASSERT_TRUE(test::waitUntil([&] { return runningWith(c).size() == 1; }, 20s)) << c << " runs after its call";
  }
  // The end as start-up makes it; the record's text.
  std::string end() {
    app->shutdown(reason::customerDisconnected);
    recordSessionEnd(*app);
    EndFindings found;
    settleLeftPrograms(*app, found);
    app->record->endFound(std::move(found));
    app->record->close(10s);
    EXPECT_FALSE(app->record->path().empty()) << app->record->pageText();
    return test::readFile(app->record->path());
  }
  App::LeftRunning left() {
    std::lock_guard lock(app->mu);
    return app->left;
  }

  test::TempFolder temp{"vk-left-"};
  test::FakePlatform platform;
  CapturedConsole console;
  std::unique_ptr<App> app;
};

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST_F(LeftAtTheEnd, AResidentAgentEndsWhatTheCallsLeftAndRecordsIt) {
  app->unattended = true;
  runLeavingCall();
  const std::string record = end();
  for (const std::string& c : leftBehind) EXPECT_TRUE(runningWith(c).empty()) << c << " was ended";
  const App::LeftRunning found = left();
  EXPECT_TRUE(found.settled);
  ASSERT_EQ(found.programs.size(), 2u);
  for (const App::LeftProgram& p : found.programs) {
    EXPECT_EQ(p.name, "sleep");
    EXPECT_EQ(p.call, leavingCall) << p.commandLine << " is named by its call";
    EXPECT_TRUE(p.ended) << p.commandLine;
  }
  for (const std::string& c : leftBehind) EXPECT_NE(record.find("<code>" + c + "</code>"), std::string::npos) << c;
  // Said in the end part and in the summary after it, which the page shows first.
  const std::size_t summary = record.find("<section id=\"summary\"");
  ASSERT_NE(summary, std::string::npos);
  EXPECT_EQ(countOf(record.substr(0, summary), "— đã dừng"), 2u) << record;
  EXPECT_EQ(countOf(record.substr(summary), "— đã dừng"), 2u) << record;
  EXPECT_EQ(record.find("Không còn gì chạy trên máy bạn"), std::string::npos);
}

TEST_F(LeftAtTheEnd, WithNoPageToChooseOnTheProgramsRunOnAndTheRecordSaysSo) {
  runLeavingCall();
  const std::string record = end();
  for (const std::string& c : leftBehind) EXPECT_EQ(runningWith(c).size(), 1u) << c << " still runs";
  const App::LeftRunning found = left();
  EXPECT_TRUE(found.settled);
  EXPECT_EQ(found.choice, "");
  EXPECT_EQ(found.programs.size(), 2u);
  for (const std::string& c : leftBehind) EXPECT_NE(record.find("<code>" + c + "</code>"), std::string::npos) << c;
  EXPECT_EQ(countOf(record, "— đã dừng"), 0u);
  EXPECT_NE(console.text().find("vẫn còn chạy trên máy bạn"), std::string::npos) << "the console is told too";
  EXPECT_NE(console.text().find("Các chương trình đó vẫn chạy sau khi Velkaro Agent đóng."), std::string::npos)
      << console.text();
}

TEST_F(LeftAtTheEnd, ACallThatLeavesNothingEndsWithTheSentence) {
  app->unattended = true;
  const Result<Payload> ran = execTool(*app, "run_command", encodeJson(Json{{"command", "sleep 0.1"}}));
  ASSERT_TRUE(ran.ok());
  const std::string record = end();
  EXPECT_TRUE(left().programs.empty());
  EXPECT_NE(record.find("Không còn gì chạy trên máy bạn."), std::string::npos);
}

}  // namespace
}  // namespace vk
