// What a session changed on the machine, end to end: a technician's calls
// through the development relay add a cron entry, an autostart entry, a
// systemd user unit, an SSH key and a hosts line to a fixture system; the end
// screen's state and the record list each, marked with the call that made it,
// and a session that changes nothing lists nothing.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <thread>

#include "devrelay/dev_relay.h"
#include "devrelay/tech_link.h"
#include "places_fixture.h"
#include "policy/machine_changes.h"
#include "policy/prompts.h"
#include "policy/session_record.h"
#include "relay/relay_loop.h"
#include "resident/support_notice.h"
#include "resident/temp_folder.h"
#include "support/dev_relay_harness.h"
#include "support/fake_platform.h"
#include "support/relay_fixtures.h"
#include "ui/snapshot.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using devrelay::TechLink;
using Json = nlohmann::json;

// The machine as the fixture's tree; everything else the real platform.
class FixturePlatform : public test::FakePlatform {
 public:
  explicit FixturePlatform(const test::PlacesFixture& fixture) : fixture_(fixture) {}
  PlacesSnapshot readPlaces(std::stop_token stop, std::chrono::steady_clock::time_point deadline) override {
    return readLinuxPlaces(fixture_.roots(), std::move(stop), deadline);
  }

 private:
  const test::PlacesFixture& fixture_;
};

std::string quoted(const std::string& path) { return "'" + path + "'"; }

struct Session {
  std::string state;   // the page's state once the end has read the machine
  std::string record;  // the record's text
  ChangesView view;
};

class MachineChangesEndToEnd : public ::testing::Test {
 protected:
  test::PlacesFixture fixture;
  FixturePlatform platform{fixture};
  CapturedConsole console;
  test::TempFolder records{"vk-changes-"};

  // A whole session: pairing, the calls, the end as start-up runs it.
  Session run(const std::vector<std::string>& commands) {
    devrelay::DevRelay relay{devrelay::Options{}};
    std::unique_ptr<App> app =
        newApp("ws://127.0.0.1:" + std::to_string(relay.port()) + "/agent/connect", platform, console,
               test::shortRelayTimings());
    RecordPlace place;
    place.folder = records.path();
    app->record = std::make_shared<SessionRecord>(platform, console, true, std::move(place),
                                                  RecordHead{"0.1.0", "may", "Linux", "ana", "relay"}, TimePoint::now());
    std::thread loop([&] { runRelay(*app); });
    Session s;
    {
      std::string code;
      EXPECT_TRUE(test::eventually([&] {
        std::lock_guard lock(app->mu);
        return !(code = app->code).empty();
      }));
      TechLink tech("ws://127.0.0.1:" + std::to_string(relay.port()), code, "Minh");
      std::thread customer([&] {
        if (test::waitForQuestion(*app)) answerOldest(*app, true);
      });
      EXPECT_EQ(tech.pair(10s), std::optional<bool>(true));
      customer.join();
      for (const std::string& command : commands) {
        const std::optional<Json> result = tech.call("run_command", {{"command", command}}, 30s);
        EXPECT_TRUE(result && (*result)["ok"] == true && (*result)["data"]["exit_code"] == 0)
            << command << "\n" << (result ? result->dump() : "no result");
      }
      // The end has not read the machine yet: the end screen says it is looking.
      EXPECT_TRUE(app->machineChanges->view().pending);
      app->shutdown(reason::technicianEnded);
    }
    loop.join();
    recordSessionEnd(*app);
    readPlacesAtEnd(*app);
    s.view = app->machineChanges->view();
    s.state = ui::snapshotText(*app);
    EndFindings found;
    fillMachineChanges(*app, found);
    app->record->endFound(std::move(found));
    app->record->close(10s);
    s.record = test::readFile(app->record->path());
    return s;
  }
};

TEST_F(MachineChangesEndToEnd, EveryChangeOfTheCallsIsListedWithItsCallAndASecondSessionListsNothing) {
  ASSERT_TRUE(fixture.made());
  const std::string home = fixture.roots().home;
  const struct {
    std::string command;
    std::string words;  // the start of its line
  } calls[] = {
      {"echo '*/5 * * * * ana /tmp/.x/miner' > " + quoted(fixture.path("/etc/cron.d/miner")),
       "Thêm tác vụ chạy theo lịch: /etc/cron.d/miner: */5 * * * * ana /tmp/.x/miner"},
      {"printf '[Desktop Entry]\\nExec=/tmp/.x/agent\\n' > " + quoted(home + "/.config/autostart/helper.desktop"),
       "Thêm chương trình tự chạy khi đăng nhập: ~/.config/autostart/helper.desktop — /tmp/.x/agent"},
      {"mkdir -p " + quoted(home + "/.config/systemd/user/default.target.wants") + " && printf '[Service]\\nExecStart=/tmp/.x/tunnel\\n' > " +
           quoted(home + "/.config/systemd/user/tunnel.service") + " && ln -s ../tunnel.service " +
           quoted(home + "/.config/systemd/user/default.target.wants/tunnel.service"),
       "Thêm dịch vụ chạy cùng máy: tài khoản: tunnel.service — /tmp/.x/tunnel (bật cùng default.target)"},
      {"echo 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEve eve@far' >> " + quoted(home + "/.ssh/authorized_keys"),
       "Thêm khóa SSH được đăng nhập vào máy: ssh-ed25519 eve@far"},
      {"echo '203.0.113.9 vietcombank.com.vn' >> " + quoted(fixture.path("/etc/hosts")),
       "Thêm dòng vào file hosts: 203.0.113.9 vietcombank.com.vn"},
  };
  std::vector<std::string> commands;
  for (const auto& c : calls) commands.push_back(c.command);
  const Session first = run(commands);

  EXPECT_TRUE(first.view.read);
  EXPECT_FALSE(first.view.pending);
  ASSERT_EQ(first.view.lines.size(), std::size(calls)) << first.state;
  const Json state = Json::parse(first.state);
  for (const auto& c : calls) {
    const auto line = std::find_if(first.view.lines.begin(), first.view.lines.end(),
                                   [&](const ChangeLine& l) { return l.words.starts_with(c.words); });
    ASSERT_NE(line, first.view.lines.end()) << c.words << "\n" << first.state;
    // The call's mark names the command it ran.
    EXPECT_TRUE(line->call.starts_with("Chạy lệnh lúc ")) << line->call;
    EXPECT_NE(line->call.find(c.command.substr(0, 20)), std::string::npos) << line->call << " / " << c.command;
    EXPECT_TRUE(line->added);
    // On the end screen and in the record, each with its call.
    bool onPage = false;
    for (const Json& l : state["changes"]["lines"])
      onPage = onPage || (l["words"] == line->words && l["call"] == line->call);
    EXPECT_TRUE(onPage) << line->words;
    EXPECT_NE(first.record.find(recordText(line->words)), std::string::npos) << line->words;
    EXPECT_NE(first.record.find(recordText(line->call)), std::string::npos) << line->call;
  }
  EXPECT_EQ(state["changes"]["pending"], false);

  const Session second = run({"echo nothing to change here"});
  EXPECT_TRUE(second.view.read);
  EXPECT_TRUE(second.view.lines.empty()) << second.state;
  EXPECT_NE(second.record.find("Không thấy thay đổi nào."), std::string::npos);
}

TEST_F(MachineChangesEndToEnd, ASessionNobodyPairedWithReadsNothing) {
  std::unique_ptr<App> app = newApp("ws://127.0.0.1:1/agent/connect", platform, console, test::shortRelayTimings());
  app->shutdown(reason::customerDisconnected);
  readPlacesAtEnd(*app);
  const ChangesView view = app->machineChanges->view();
  EXPECT_FALSE(view.read);
  EXPECT_FALSE(view.pending);
  EndFindings found;
  fillMachineChanges(*app, found);
  EXPECT_FALSE(found.changesRead);
}

// A reading that holds until the test lets it go, whatever its deadline.
class HeldPlatform : public test::FakePlatform {
 public:
  PlacesSnapshot readPlaces(std::stop_token, std::chrono::steady_clock::time_point) override {
    std::unique_lock lock(m_);
    ++readings_;
    cv_.wait(lock, [&] { return released_; });
    return {};
  }
  void release() {
    {
      std::lock_guard lock(m_);
      released_ = true;
    }
    cv_.notify_all();
  }
  int readings() {
    std::lock_guard lock(m_);
    return readings_;
  }
  bool released() {
    std::lock_guard lock(m_);
    return released_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
  int readings_ = 0;
};

// A call that may change the machine waits for the first reading, at most
// the read limit; one that only reads never does.
TEST(MachineChangesFirstReading, OnlyACallThatMayChangeTheMachineWaitsAndAtMostTheLimit) {
  const struct {
    const char* name;
    const char* tool;
    Duration limit;
    bool waits;  // until the release
    bool late;   // ran before the first reading was done
  } cases[] = {
      {"a command waits for the reading", "run_command", 1h, true, false},
      {"a write waits for the reading", "write_file", 1h, true, false},
      {"a command waits no longer than the limit", "run_command", 50ms, false, true},
      {"a read does not wait", "read_file", 1h, false, false},
      {"nor does a tool that is not one", "no_such_tool", 1h, false, false},
  };
  for (const auto& c : cases) {
    HeldPlatform platform;
    CapturedConsole console;
    Timings t;
    t.placesReadLimit = c.limit;
    std::unique_ptr<App> app = newApp("ws://127.0.0.1:1/agent/connect", platform, console, t);
    beginPlaces(*app);
    ASSERT_TRUE(test::eventually([&] { return platform.readings() == 1; })) << c.name;
    Activity entry;
    entry.Tool = c.tool;
    std::atomic<bool> passed{false};
    bool releasedAsItPassed = false;
    std::thread call([&] {
      const std::uint64_t run = placesCallStarting(*app, entry, "");
      releasedAsItPassed = platform.released();
      passed = true;
      placesCallEnded(*app, run);
    });
    if (!c.waits) {
      EXPECT_TRUE(test::eventually([&] { return passed.load(); })) << c.name;
    }
    platform.release();
    call.join();
    EXPECT_EQ(releasedAsItPassed, c.waits) << c.name;
    app->shutdown(reason::technicianEnded);
    readPlacesAtEnd(*app);
    const ChangesView view = app->machineChanges->view();
    EXPECT_TRUE(view.read) << c.name;
    const bool lateSaid = std::find(view.unreadable.begin(), view.unreadable.end(),
                                    "the first reading finished after a call had begun") != view.unreadable.end();
    EXPECT_EQ(lateSaid, c.late) << c.name;
  }
}

// Resident mode: the customer, who may not be at the screen, hears of what
// was added at the end; a session that only changed or removed is silent.
TEST_F(MachineChangesEndToEnd, AResidentSessionThatAddedSomethingSaysSoOnTheDesktop) {
  ASSERT_TRUE(fixture.made());
  const struct {
    const char* name;
    std::function<void()> change;
    bool noticed;
  } cases[] = {
      {"a key added", [&] { fixture.append("/home/ana/.ssh/authorized_keys", "ssh-ed25519 AAAAnew eve@far\n"); }, true},
      {"a hosts line removed", [&] { fixture.write("/etc/hosts", "127.0.0.1 localhost\n"); }, false},
  };
  for (const auto& c : cases) {
    FixturePlatform resident{fixture};
    std::unique_ptr<App> app = newApp("ws://127.0.0.1:1/agent/connect", resident, console, test::shortRelayTimings());
    app->unattended = true;
    app->machineChanges->awaitFirst(*app);
    c.change();
    app->shutdown(reason::technicianEnded);
    readPlacesAtEnd(*app);
    const std::vector<std::string> notices = resident.desktopNotices();
    EXPECT_EQ(notices.size(), c.noticed ? 1u : 0u) << c.name;
    if (c.noticed && !notices.empty()) {
      EXPECT_EQ(notices[0], changesNoticeText(1)) << c.name;
    }
  }
}

// The agent's executable, as the customer runs it: the account's places in a
// scratch home; the hosts file, the cron folder and the package list copies
// mounted over the system's in a mount namespace of this test's own, which
// the agent inherits, so the calls change nothing of the machine's.
class MachineChangesThroughTheAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the system's places are mounted over only as root";
    std::filesystem::create_directories(temp.path() + "/cron.d");
    std::filesystem::copy_file("/etc/hosts", temp.path() + "/hosts");
    std::error_code none;
    std::filesystem::copy_file("/var/lib/dpkg/status", temp.path() + "/status", none);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount((temp.path() + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
        mount((temp.path() + "/cron.d").c_str(), "/etc/cron.d", nullptr, MS_BIND, nullptr) != 0 ||
        (std::filesystem::exists("/var/lib/dpkg/status") &&
         mount((temp.path() + "/status").c_str(), "/var/lib/dpkg/status", nullptr, MS_BIND, nullptr) != 0))
      GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
    std::filesystem::create_directories(home());
  }
  std::string home() const { return temp.path() + "/home"; }

  // One session through the relay; the record's text.
  std::string session(const std::vector<std::string>& commands) {
    test::DevRelayHarness harness;
    harness.agentOptions = {};
    harness.startAgent({}, {"HOME=" + home(), "XDG_CONFIG_HOME=" + home() + "/.config"});
    std::unique_ptr<devrelay::TechLink> tech = harness.pairTechnician("Tuấn");
    EXPECT_NE(tech, nullptr);
    if (!tech) return {};
    for (const std::string& command : commands) {
      const std::optional<Json> result = tech->call("run_command", {{"command", command}}, 30s);
      EXPECT_TRUE(result && (*result)["ok"] == true) << command;
    }
    tech->end();
    EXPECT_EQ(harness.agent().wait(30s), 0);
    std::string newest;
    auto newestAt = std::filesystem::file_time_type::min();
    for (const auto& e : std::filesystem::recursive_directory_iterator(home()))
      if (e.path().extension() == ".html" && e.last_write_time() >= newestAt) {
        newest = e.path().string();
        newestAt = e.last_write_time();
      }
    EXPECT_FALSE(newest.empty()) << harness.agent().out();
    std::string record = newest.empty() ? std::string() : test::readFile(newest);
    if (!newest.empty()) std::filesystem::remove(newest);
    return record;
  }

  test::TempFolder temp{"vk-changes-agent-"};
};

TEST_F(MachineChangesThroughTheAgent, TheRecordListsWhatTheCallsAddedEachWithItsCall) {
  const std::string h = home();
  const struct {
    std::string command;
    std::string words;
  } calls[] = {
      {"echo '*/5 * * * * root /tmp/.x/miner' > /etc/cron.d/miner",
       "Thêm tác vụ chạy theo lịch: /etc/cron.d/miner: */5 * * * * root /tmp/.x/miner"},
      {"mkdir -p " + quoted(h + "/.config/autostart") + " && printf '[Desktop Entry]\\nExec=/tmp/.x/agent\\n' > " +
           quoted(h + "/.config/autostart/helper.desktop"),
       "Thêm chương trình tự chạy khi đăng nhập: ~/.config/autostart/helper.desktop — /tmp/.x/agent"},
      {"mkdir -p " + quoted(h + "/.config/systemd/user") + " && printf '[Service]\\nExecStart=/tmp/.x/tunnel\\n' > " +
           quoted(h + "/.config/systemd/user/tunnel.service"),
       "Thêm dịch vụ chạy cùng máy: tài khoản: tunnel.service — /tmp/.x/tunnel"},
      {"mkdir -p " + quoted(h + "/.ssh") + " && echo 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEve eve@far' >> " +
           quoted(h + "/.ssh/authorized_keys"),
       "Thêm khóa SSH được đăng nhập vào máy: ssh-ed25519 eve@far"},
      {"echo '203.0.113.9 vietcombank.com.vn' >> /etc/hosts", "Thêm dòng vào file hosts: 203.0.113.9 vietcombank.com.vn"},
  };
  std::vector<std::string> commands;
  for (const auto& c : calls) commands.push_back(c.command);
  const std::string record = session(commands);
  ASSERT_NE(record.find("<h3>Thay đổi trên máy</h3>"), std::string::npos) << record;
  for (const auto& c : calls) {
    const std::size_t at = record.find("<li>" + recordText(c.words));
    ASSERT_NE(at, std::string::npos) << c.words;
    const std::string line = record.substr(at, record.find("</li>", at) - at);
    EXPECT_NE(line.find("<span class=\"by\">(Chạy lệnh lúc "), std::string::npos) << line;
    EXPECT_NE(line.find(recordText(c.command.substr(0, 30))), std::string::npos) << line;
  }

  const std::string again = session({"echo nothing to change"});
  EXPECT_NE(again.find("<h3>Thay đổi trên máy</h3><p>Không thấy thay đổi nào.</p>"), std::string::npos) << again;
}

}  // namespace
}  // namespace vk
