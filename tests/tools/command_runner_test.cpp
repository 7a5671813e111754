#include "tools/command_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/process_watch.h"
#include "tool_fixture.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class CommandRunner : public test::ToolTest {
 protected:
  Json run(const Json& args) { return payload("run_command", args); }

  bool scriptsLeft() const { return !std::filesystem::is_empty(scripts.path()); }

  static bool goneSoon(pid_t pid) {
    return test::waitUntil([pid] { return !test::isRunning(pid); }, 2s);
  }
  static std::vector<pid_t> pids(const std::string& text) {
    std::vector<pid_t> out;
    std::istringstream in(text);
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }

  test::ScratchFolder work;
};

TEST_F(CommandRunner, OutputAndExitCode) {
  const struct {
    const char* command;
    std::string out, err;
    std::int64_t exitCode;
  } cases[] = {
      {"echo xin chào; exit 3", "xin chào\n", "", 3},
      {"echo out; echo err >&2", "out\n", "err\n", 0},
      {"false", "", "", 1},
      {"false; true", "", "", 0},
      {"sh -c 'exit 5'", "", "", 5},
      {"  printf '%s' \"$0\" | grep -c vkagent- ", "1\n", "", 0},
      {"printf 'Ti\\352n \\377\\376 ok'", "Ti\xEF\xBF\xBDn \xEF\xBF\xBD ok", "", 0},
      {"read line; echo \"[$line] $?\"", "[] 1\n", "", 0},                    // standard input is empty
      {"kill -TERM $$; echo not here", "", "", 143},                          // ended by a signal: 128 + 15
      {"yes | head -c 2 >/dev/null; echo ${PIPESTATUS[0]}", "141\n", "", 0},  // SIGPIPE ends writers
      {"printf 'a\\0b'", std::string("a\0b", 3), "", 0},
  };
  // The agent holds its terminate signals; commands must not inherit that.
  sigset_t held, before;
  sigemptyset(&held);
  sigaddset(&held, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &held, &before);
  for (const auto& c : cases) {
    const Json r = run({{"command", c.command}});
    EXPECT_EQ(r["stdout"], c.out) << c.command;
    EXPECT_EQ(r["stderr"], c.err) << c.command;
    EXPECT_EQ(r["exit_code"], c.exitCode) << c.command;
    EXPECT_EQ(r["timed_out"], false) << c.command;
    EXPECT_EQ(r["truncated"], false) << c.command;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  EXPECT_FALSE(scriptsLeft());
}

TEST_F(CommandRunner, ResultRecordInFieldOrder) {
  const Json r = run({{"command", "printf '<b>'"}});
  std::vector<std::string> keys;
  for (const auto& [key, value] : r.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"exit_code", "stdout", "stderr", "timed_out", "duration_ms",
                                            "truncated"}));
  EXPECT_TRUE(encodeJson(r).starts_with(
      R"({"exit_code":0,"stdout":"\u003cb\u003e","stderr":"","timed_out":false,"duration_ms":)"));
}

TEST_F(CommandRunner, OutputBudgetPerStream) {
  const struct {
    std::size_t printed;
    bool truncated;
  } cases[] = {{98304, false}, {100000, true}};
  for (const auto& c : cases) {
    const std::string command = "head -c " + std::to_string(c.printed) +
                                " /dev/zero | tr '\\0' x; "
                                "head -c " +
                                std::to_string(c.printed) + " /dev/zero | tr '\\0' y >&2";
    const Json r = run({{"command", command}});
    const std::string out = r["stdout"], err = r["stderr"];
    if (c.truncated) {
      const std::string marker = "\n\n… [đã lược bỏ 1696 byte ở giữa] …\n\n";
      EXPECT_EQ(out, std::string(49152, 'x') + marker + std::string(49152, 'x'));
      EXPECT_EQ(err, std::string(49152, 'y') + marker + std::string(49152, 'y'));
    } else {
      EXPECT_EQ(out, std::string(c.printed, 'x'));
      EXPECT_EQ(err, std::string(c.printed, 'y'));
    }
    EXPECT_EQ(r["truncated"], c.truncated);
  }
}

TEST_F(CommandRunner, WorkingFolder) {
  platform.env["VK_WORK"] = work.path().string();
  EXPECT_EQ(run({{"command", "pwd"}, {"cwd", "%VK_WORK%/./"}})["stdout"], work.path().string() + "\n");
  EXPECT_EQ(run({{"command", "pwd"}})["stdout"], std::filesystem::current_path().string() + "\n");
  EXPECT_EQ(errorOf("run_command", {{"command", "pwd"}, {"cwd", work / "missing"}}),
            "không chạy được lệnh: chdir " + (work / "missing") + ": No such file or directory");
  EXPECT_FALSE(scriptsLeft());
}

TEST_F(CommandRunner, TimeOutKillsTheWholeGroup) {
  const auto start = Clock::now();
  const Json r = run({{"command", "echo $$; sleep 100 & echo $!; sh -c 'sleep 100' & echo $!; sleep 100"},
                      {"timeout_sec", 1}});
  const auto took = Clock::now() - start;
  EXPECT_EQ(r["timed_out"], true);
  EXPECT_EQ(r["exit_code"], 128 + SIGKILL) << "the status the forced end left";
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 20s) << "the time-out waited for the sleeps";
  EXPECT_GE(r["duration_ms"].get<std::int64_t>(), 1000);
  const std::vector<pid_t> started = pids(r["stdout"]);
  ASSERT_EQ(started.size(), 3u) << r["stdout"];
  for (pid_t p : started) EXPECT_TRUE(goneSoon(p)) << p;
  EXPECT_FALSE(scriptsLeft());
}

TEST_F(CommandRunner, FailedTreeKillEndsTheShellAfterTheGrace) {
  platform.treeKillFails = true;
  const auto start = Clock::now();
  const Json r = run({{"command", "echo $$; sleep 100"}, {"timeout_sec", 1}});
  // One second, then the 300 ms grace of these tests; the sleep left behind
  // holds the output, which is closed rather than drained.
  EXPECT_GE(Clock::now() - start, 1300ms);
  EXPECT_LT(Clock::now() - start, 2500ms);
  EXPECT_EQ(r["timed_out"], true);
  EXPECT_EQ(r["exit_code"], 128 + SIGKILL);
  const pid_t shell = pids(r["stdout"]).at(0);
  EXPECT_TRUE(goneSoon(shell));
  kill(-shell, SIGKILL);
}

TEST_F(CommandRunner, SessionEndKillsTheRun) {
  std::thread ender([&] {
    std::this_thread::sleep_for(300ms);
    app->shutdown("Bạn đã ngắt kết nối.");
  });
  const auto start = Clock::now();
  const Json r = run({{"command", "echo $$; sleep 100"}});
  ender.join();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(r["timed_out"], false);
  EXPECT_EQ(r["exit_code"], 128 + SIGKILL);
  EXPECT_TRUE(goneSoon(pids(r["stdout"]).at(0)));
  // Once the session has ended nothing more runs for long.
  EXPECT_EQ(run({{"command", "sleep 100"}})["exit_code"], 128 + SIGKILL);
  EXPECT_FALSE(scriptsLeft());
}

TEST_F(CommandRunner, OutputHeldOpenAfterTheEnd) {
  // A background process keeps the pipes; the run returns after the drain
  // bound (300 ms in these tests) without waiting for it, with the script's
  // own status and what was printed in time, whatever that status is.
  const std::string pidFile = work / "pid";
  const struct {
    std::string tail;
    int exitCode;
  } cases[] = {{"", 0}, {"; exit 4", 4}};
  for (const auto& c : cases) {
    const auto start = Clock::now();
    const Json r = run({{"command", "sleep 30 & echo $! >> " + pidFile + "; echo early" + c.tail}});
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(r["exit_code"], c.exitCode);
    EXPECT_EQ(r["stdout"], "early\n");
    EXPECT_EQ(r["timed_out"], false);
    EXPECT_EQ(r["truncated"], false);
  }
  // A daemon that left the script's process group and closed nothing.
  const Json r = run({{"command", "setsid sleep 30 & echo $! >> " + pidFile + "; echo daemon"}});
  EXPECT_EQ(r["exit_code"], 0);
  EXPECT_EQ(r["stdout"], "daemon\n");
  std::ifstream started(pidFile);
  for (pid_t p; started >> p;) kill(p, SIGKILL);
}

TEST_F(CommandRunner, SeveralRunsAtOnce) {
  std::vector<std::thread> runs;
  std::vector<Json> results(4);
  for (int i = 0; i < 4; ++i)
    runs.emplace_back([&, i] { results[i] = run({{"command", "sleep 0.2; echo " + std::to_string(i)}}); });
  for (auto& t : runs) t.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(results[i]["stdout"], std::to_string(i) + "\n");
  EXPECT_FALSE(scriptsLeft());
}

TEST_F(CommandRunner, ScriptFileCannotBeCreated) {
  platform.temp = (work / "no-such-folder");
  EXPECT_EQ(errorOf("run_command", {{"command", "true"}}),
            "createtemp " + (work / "no-such-folder") + "/vkagent-*.sh: No such file or directory");
}

}  // namespace
}  // namespace vk
