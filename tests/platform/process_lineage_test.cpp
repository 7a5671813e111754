// Which local process may decide for the customer, from the facts /proc
// gives: the stat line, the TCP tables, and the chain of parents up from a
// socket's owner.
#include "platform/linux/process_lineage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vk::lineage {
namespace {

TEST(ProcessLineage, StatLinesGiveParentSessionAndStartTime) {
  // From the flags to the start time, then the first fields after it.
  const std::string tail = " 4194560 120 0 0 0 1 2 0 0 20 0 1 0 987654 9000000 300 18446744073709551615";
  struct Case {
    std::string line;
    bool parsed;
    ProcessFacts want;
  } cases[] = {
      {"4242 (bash) S 4241 4242 4242 34816 4242" + tail, true, {4242, 4241, 4242, 987654, 'S'}},
      // A command name may hold spaces and parentheses; the last ")" ends it.
      {"77 (a) b (c) Z 1 70 70 0 -1" + tail, true, {77, 1, 70, 987654, 'Z'}},
      {"77 (sleep) R 5", false, {}},
      {"x (sleep) R 5 5 5 0 -1" + tail, false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    const std::optional<ProcessFacts> got = parseStat(c.line);
    ASSERT_EQ(got.has_value(), c.parsed) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->pid, c.want.pid) << c.line;
    EXPECT_EQ(got->parent, c.want.parent) << c.line;
    EXPECT_EQ(got->session, c.want.session) << c.line;
    EXPECT_EQ(got->started, c.want.started) << c.line;
    EXPECT_EQ(got->state, c.want.state) << c.line;
  }
}

TEST(ProcessLineage, TheClientsSocketIsFoundInEitherTable) {
  // Port 0xC350 = 50000 talks to 0x1F90 = 8080; the server's own socket of
  // the same connection and a closed one are not the client's.
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 111 1 0\n"
      "   1: 0100007F:C351 0100007F:1F90 06 00000000:00000000 03:00000F9C 00000000     0        0 0 3 0\n"
      "   2: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 222 1 0\n"
      "   3: 0200007F:C352 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 333 1 0\n";
  const std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0000000000000000FFFF00000100007F:C353 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 "
      "00:00000000 00000000  1000        0 444 1 0\n"
      "   1: 00000000000000000000000001000000:C354 00000000000000000000000001000000:1F90 01 00000000:00000000 "
      "00:00000000 00000000  1000        0 555 1 0\n";
  struct Case {
    const std::string& table;
    std::uint16_t client;
    std::optional<std::uint64_t> inode;
  } cases[] = {
      {v4, 50000, 222},
      {v4, 8080, std::nullopt},    // the server's end is not a client
      {v4, 50001, std::nullopt},   // TIME_WAIT: no socket
      {v4, 50002, std::nullopt},   // from 127.0.0.2, not the loopback the page serves
      {v6, 50003, 444},            // an IPv6 socket on the IPv4 loopback
      {v6, 50004, std::nullopt},   // ::1 is not where the page listens
      {v4, 50003, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(findLoopbackSocket(c.table, c.client, 8080), c.inode) << c.client;
}

TEST(ProcessLineage, OnlyTheAgentAndWhatTheCallsDidNotStartMayDecide) {
  constexpr std::int32_t agent = 100;
  const ProcessFacts agentFacts{agent, 50, 50, 1000, 'S'};
  const ProcessFacts login{50, 1, 50, 10, 'S'};
  // A call's shell leads its own session; the browser launch does too.
  const Root shell{200, 2000};
  const Root browserLaunch{300, 1500};
  const std::vector<Root> calls{shell};
  const std::vector<Root> others{browserLaunch};
  struct Case {
    const char* what;
    std::vector<ProcessFacts> chain;
    Origin origin;
  } cases[] = {
      {"the agent's own client", {agentFacts, login}, Origin::agent},
      {"the customer's browser, started before the agent", {{60, 50, 50, 900, 'S'}, login}, Origin::outside},
      {"the shell itself", {{200, agent, 200, 2000, 'S'}, agentFacts, login}, Origin::call},
      {"a program the shell runs", {{201, 200, 200, 2010, 'S'}, {200, agent, 200, 2000, 'S'}, agentFacts, login},
       Origin::call},
      {"left in the background after the shell ended, taken in by the agent",
       {{202, agent, 200, 2020, 'S'}, agentFacts, login},
       Origin::call},
      {"in a session of its own below the living shell",
       {{203, 200, 203, 2030, 'S'}, {200, agent, 200, 2000, 'S'}, agentFacts, login},
       Origin::call},
      {"in a session of its own, taken in by the agent", {{204, agent, 204, 2040, 'S'}, agentFacts, login},
       Origin::adopted},
      {"a child of such an orphan", {{205, 204, 204, 2050, 'S'}, {204, agent, 204, 2040, 'S'}, agentFacts, login},
       Origin::adopted},
      {"a later process that was given the shell's pid, outside the agent",
       {{200, 1, 200, 9000, 'S'}},
       Origin::call},
      {"a later process given the shell's pid in a session of its own, below the agent",
       {{200, agent, 200 + 0, 9000, 'S'}, agentFacts, login},
       Origin::call},
      {"the browser the agent opened, still below its launch",
       {{301, 300, 300, 1510, 'S'}, {300, agent, 300, 1500, 'S'}, agentFacts, login},
       Origin::otherChild},
      {"the browser taken in by the agent after its launch ended",
       {{302, agent, 300, 1520, 'S'}, agentFacts, login},
       Origin::otherChild},
      {"a browser helper in a session of its own, below the browser",
       {{303, 302, 303, 1530, 'S'}, {302, agent, 300, 1520, 'S'}, agentFacts, login},
       Origin::otherChild},
      {"nothing known", {}, Origin::unknown},
  };
  for (const Case& c : cases) {
    const Origin got = originOf(c.chain, agent, calls, others);
    EXPECT_EQ(got, c.origin) << c.what;
    const bool decides = c.origin == Origin::agent || c.origin == Origin::outside || c.origin == Origin::otherChild;
    EXPECT_EQ(mayDecide(got), decides) << c.what;
  }
}

// The mark a call's program hands down is read from the environment as
// /proc gives it; lookalike names and broken numbers mark nothing.
TEST(ProcessLineage, TheCallsMarkIsReadFromTheEnvironment) {
  using namespace std::string_literals;
  struct Case {
    std::string settings;
    std::optional<std::uint64_t> mark;
  };
  const Case cases[] = {
      {"PATH=/usr/bin\0VELKARO_CALL=7\0HOME=/root\0"s, 7},
      {"VELKARO_CALL=12"s, 12},
      {"VELKARO_CALL=3\0VELKARO_CALL=4\0"s, 3},
      {"PATH=/usr/bin\0HOME=/root\0"s, std::nullopt},
      {""s, std::nullopt},
      {"VELKARO_CALLS=7\0"s, std::nullopt},
      {"XVELKARO_CALL=7\0"s, std::nullopt},
      {"VELKARO_CALL=\0"s, std::nullopt},
      {"VELKARO_CALL=7x\0"s, std::nullopt},
      {"VELKARO_CALL=-1\0"s, std::nullopt},
      {"VELKARO_CALL\0"s, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(callMarkOf(c.settings), c.mark) << c.settings;
}

}  // namespace
}  // namespace vk::lineage
