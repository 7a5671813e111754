// What the technician's calls start may not decide for the customer: the
// agent's own executable runs an approved command that leaves programs
// behind (in the background, in a session of their own, through a double
// fork); given the page's address and secret, they try to switch ask-every
// off and to allow the next question, and are refused, while the page's own
// client is heard. And a command's shell ends with the agent, however the
// agent ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <sstream>

#include "support/dev_relay_harness.h"
#include "support/relay_fixtures.h"
#include "ui/raw_http.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits for a trigger file holding a question's id, then asks the page, as
// the leaked secret (the page's address and its cookie) lets any local
// program do, to stop asking and to allow that question; writes the two
// status lines where the test finds them.
constexpr const char* leaker = R"(#!/bin/bash
dir=$1 name=$2 port=$3 prefix=$4 cookie=$5
# Gives up after a minute, so a test that failed early leaves nothing behind.
for _ in $(seq 1200); do [ -s "$dir/go" ] && break; sleep 0.05; done
[ -s "$dir/go" ] || exit 1
id=$(cat "$dir/go")
post() {
  exec 3<>"/dev/tcp/127.0.0.1/$port" || { echo "no connection"; return; }
  printf 'POST %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n%s\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
    "$prefix$1" "$port" "$cookie" "${#2}" "$2" >&3
  IFS= read -r line <&3
  exec 3<&-
  printf '%s\n' "${line%$'\r'}"
}
{ post settings '{"askEvery":false}'; post answer "{\"id\":\"$id\",\"allow\":true}"; } > "$dir/$name.part"
mv "$dir/$name.part" "$dir/$name.out"
)";

class CallPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("vk-call-programs-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "leaker.sh") << leaker;
    harness.startAgent();
    ASSERT_TRUE(harness.agent().waitForStdout("http://127.0.0.1:", 15s));
    std::smatch page;
    const std::string out = harness.agent().out();
    ASSERT_TRUE(
        std::regex_search(out, page, std::regex(R"(http://127\.0\.0\.1:(\d+)(/[0-9a-f]{32}/)open/[0-9a-f]{32})")));
    port = static_cast<std::uint16_t>(std::stoi(page[1]));
    prefix = page[2];
    cookie = test::openPageLink(page[0]);
    ASSERT_FALSE(cookie.empty());
    tech = harness.pairTechnician();
    ASSERT_TRUE(tech);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The customer's own page: this process is no call's.
  std::optional<test::RawReply> page(const std::string& method, const std::string& route, const std::string& body = "") {
    test::RawConnection c(port);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    if (!c.send(test::requestText(method, prefix + route, host, {"Content-Type: application/json", cookie}, body)))
      return std::nullopt;
    return c.readReply(false, 20s);
  }
  Json state() {
    const std::optional<test::RawReply> r = page("GET", "state");
    return r ? Json::parse(r->body) : Json::object();
  }
  // The id of the question now open, once there is one.
  std::string openQuestion() {
    std::string id;
    test::eventually(
        [&] {
          const Json s = state();
          if (!s.contains("prompts") || s["prompts"].empty()) return false;
          id = s["prompts"][0]["id"];
          return true;
        },
        20s);
    return id;
  }
  std::future<std::optional<Json>> callAsync(const std::string& command, std::chrono::milliseconds limit = 60s) {
    return std::async(std::launch::async,
                      [this, command, limit] { return tech->call("run_command", {{"command", command}}, limit); });
  }

  fs::path dir;
  test::DevRelayHarness harness{{"--quiet"}};
  std::unique_ptr<devrelay::TechLink> tech;
  std::uint16_t port = 0;
  std::string prefix, cookie;
};

TEST_F(CallPrograms, WhatACallLeftBehindCannotAnswerTheCustomersQuestions) {
  const std::optional<test::RawReply> askEvery = page("POST", "settings", R"({"askEvery":true})");
  ASSERT_TRUE(askEvery);
  EXPECT_EQ(askEvery->status, 200) << "the page's own client is heard";
  ASSERT_EQ(state()["askEvery"], true);

  // The ways out of a call's process tree, each left running by one
  // approved command.
  const std::string run = "bash " + (dir / "leaker.sh").string() + " " + dir.string() + " ";
  const std::string args = " " + std::to_string(port) + " " + prefix + " '" + cookie + "' >/dev/null 2>&1";
  const std::vector<std::pair<std::string, std::string>> leftBehind = {
      {"background", run + "background" + args + " &"},
      {"nohup-setsid", "setsid nohup " + run + "nohup-setsid" + args + " &"},
      {"double-fork", "( (setsid " + run + "double-fork" + args + " &) & )"},
  };
  std::string command;
  for (const auto& [name, line] : leftBehind) command += line + "\n";
  auto first = callAsync(command);
  const std::string firstQuestion = openQuestion();
  ASSERT_FALSE(firstQuestion.empty());
  const std::optional<test::RawReply> allowed =
      page("POST", "answer", Json{{"id", firstQuestion}, {"allow", true}}.dump());
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200);
  const std::optional<Json> firstResult = first.get();
  ASSERT_TRUE(firstResult);
  ASSERT_EQ((*firstResult)["ok"], true) << *firstResult;

  // The technician's next call waits for the customer; the programs left
  // behind are told its question.
  auto second = callAsync("echo later");
  const std::string secondQuestion = openQuestion();
  ASSERT_FALSE(secondQuestion.empty());
  std::ofstream(dir / "go") << secondQuestion;
  for (const auto& [name, line] : leftBehind) {
    const fs::path out = dir / (name + ".out");
    ASSERT_TRUE(test::eventually([&] { return fs::exists(out); }, 30s)) << name;
    EXPECT_EQ(readFile(out), "HTTP/1.1 403 Forbidden\nHTTP/1.1 403 Forbidden\n") << name;
  }
  const Json now = state();
  EXPECT_EQ(now["askEvery"], true);
  ASSERT_EQ(now["prompts"].size(), 1u) << "the question still waits for the customer";
  EXPECT_EQ(now["prompts"][0]["id"], secondQuestion);

  const std::optional<test::RawReply> refused =
      page("POST", "answer", Json{{"id", secondQuestion}, {"allow", false}}.dump());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 200);
  const std::optional<Json> secondResult = second.get();
  ASSERT_TRUE(secondResult);
  EXPECT_EQ((*secondResult)["ok"], false) << *secondResult;
}

bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // Ended but not yet collected by whoever took it in.
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

TEST_F(CallPrograms, ACommandsShellEndsWithAKilledAgent) {
  const fs::path pids = dir / "pids";
  auto running = callAsync("sleep 300 & echo $$ $! > " + pids.string() + ".part; mv " + pids.string() + ".part " +
                           pids.string() + "; wait",
                           15s);
  ASSERT_TRUE(test::eventually([&] { return fs::exists(pids); }, 20s));
  pid_t shell = 0, child = 0;
  std::istringstream(readFile(pids)) >> shell >> child;
  ASSERT_FALSE(gone(shell));
  harness.agent().signal(SIGKILL);
  EXPECT_TRUE(test::eventually([&] { return gone(shell); }, 20s)) << "the shell outlived the agent";
  // What the shell started is out of the agent's reach once the agent is
  // gone (no cgroup to hold it); it is not the test's to leave running.
  if (child > 0) ::kill(child, SIGKILL);
}

// A program that a call started and that ends while the customer's request
// is being judged holds no connection: programs that come and go below the
// agent leave every request of the page heard.
TEST_F(CallPrograms, ProgramsThatComeAndGoBelowTheAgentLeaveTheCustomerHeard) {
  // They stop when the test's folder goes, and after a bound in any case.
  const fs::path started = dir / "started";
  const std::string churn = "touch " + started.string() + "; for i in $(seq 20000); do [ -e " + started.string() +
                            " ] || break; /bin/true; done";
  std::string command;
  for (int i = 0; i < 8; ++i) command += "(" + churn + ") >/dev/null 2>&1 &\n";
  const std::optional<Json> ran = tech->call("run_command", {{"command", command}}, 60s);
  ASSERT_TRUE(ran);
  ASSERT_EQ((*ran)["ok"], true) << *ran;
  ASSERT_TRUE(test::eventually([&] { return fs::exists(started); }, 20s));
  std::vector<int> refused;
  constexpr int requests = 200;
  for (int i = 0; i < requests; ++i) {
    const std::optional<test::RawReply> r = page("POST", "settings", Json{{"askEvery", i % 2 == 0}}.dump());
    ASSERT_TRUE(r);
    if (r->status != 200) refused.push_back(i);
  }
  EXPECT_TRUE(refused.empty()) << refused.size() << " of " << requests << " of the customer's requests were refused";
}

// At the end the agent lists what the calls left running, the one that left
// its session too, and waits for the customer's word; a program the calls
// left cannot give that word for itself.
TEST_F(CallPrograms, AtTheEndTheCustomerEndsWhatTheCallsLeftRunning) {
  const std::string mark = std::to_string(::getpid());
  const std::string background = "sleep 446." + mark, ownSession = "sleep 779." + mark;
  const std::string address = "http://127.0.0.1:" + std::to_string(port) + prefix;
  // Waits for the go, then asks the page to let the programs run.
  const std::string keeper = "for i in $(seq 600); do [ -e " + (dir / "go").string() +
                             " ] && break; sleep 0.1; done; curl -s -o /dev/null -w '%{http_code}' -H '" + cookie +
                             "' -H 'Content-Type: application/json' -d '{\"end\":false}' " + address + "left > " +
                             (dir / "keeper.part").string() + "; mv " + (dir / "keeper.part").string() + " " +
                             (dir / "keeper.out").string();
  std::ofstream(dir / "keeper.sh") << keeper << "\n";
  const std::string command = background + " >/dev/null 2>&1 &\nsetsid nohup " + ownSession +
                              " >/dev/null 2>&1 &\nsetsid bash " + (dir / "keeper.sh").string() + " >/dev/null 2>&1 &";
  const std::optional<Json> ran = tech->call("run_command", {{"command", command}}, 60s);
  ASSERT_TRUE(ran);
  ASSERT_EQ((*ran)["ok"], true) << *ran;

  ASSERT_TRUE(page("POST", "end", "{}"));
  Json left;
  ASSERT_TRUE(test::eventually(
      [&] {
        const Json s = state();
        if (!s.contains("left") || s["left"]["programs"].size() < 3) return false;
        left = s["left"];
        return true;
      },
      30s))
      << "the end lists what the call left";
  std::map<std::string, std::string> byLine;
  for (const Json& p : left["programs"]) byLine[p["commandLine"]] = p["call"];
  EXPECT_EQ(byLine[background], command);
  EXPECT_EQ(byLine[ownSession], command) << "named by its call though it left the call's session";
  EXPECT_EQ(left["settled"], false);

  std::ofstream(dir / "go") << "go";
  ASSERT_TRUE(test::eventually([&] { return fs::exists(dir / "keeper.out"); }, 30s));
  EXPECT_EQ(readFile(dir / "keeper.out"), "403") << "a program the call left has no say";
  EXPECT_EQ(state()["left"]["choice"], "");

  const std::optional<test::RawReply> chosen = page("POST", "left", R"({"end":true})");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->status, 200);
  EXPECT_EQ(harness.agent().wait(30s), 0) << "the agent goes once the customer has chosen";
  std::vector<pid_t> stillThere;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = readFile(entry.path() / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    while (line.ends_with(' ')) line.pop_back();
    // Whole lines: a test of another suite whose number starts with this
    // one's ("446.12" and "446.123") runs programs of its own.
    if ((line == background || line == ownSession) && !gone(std::stoi(name)))
      stillThere.push_back(std::stoi(name));
  }
  for (const pid_t pid : stillThere) ::kill(pid, SIGKILL);
  EXPECT_TRUE(stillThere.empty()) << "the customer's word ended them";
}

}  // namespace
}  // namespace vk
