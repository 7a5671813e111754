// Which process holds the other end of a loopback connection on Windows,
// from the rows of the system's TCP table, and whether it may decide for
// the customer.
#include "platform/windows/connection_owner.h"

#include <gtest/gtest.h>

#include <vector>

namespace vk::connection_owner {
namespace {

constexpr std::uint32_t established = 5, timeWait = 11;

TcpRow row(std::uint32_t state, std::uint16_t local, std::uint16_t remote, std::uint32_t pid,
           std::uint32_t localAddr = loopbackAddress()) {
  return {state, localAddr, tablePort(local), loopbackAddress(), tablePort(remote), pid};
}

TEST(ConnectionOwner, TheClientsRowNamesItsProcess) {
  const std::uint32_t other = loopbackAddress() ^ tablePort(0x0200);  // 127.0.0.2 in the table's order
  const std::vector<TcpRow> rows = {
      row(established, 8080, 50000, 10),  // the server's end
      row(established, 50000, 8080, 20),
      row(timeWait, 50001, 8080, 0),
      row(established, 50002, 8080, 30, other),
      row(established, 50003, 9090, 40),
  };
  struct Case {
    std::uint16_t client;
    std::optional<std::uint32_t> owner;
  } cases[] = {{50000, 20}, {8080, std::nullopt}, {50001, std::nullopt}, {50002, std::nullopt},
               {50003, std::nullopt}, {50009, std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(ownerOf(rows, c.client, 8080), c.owner) << c.client;
}

TEST(ConnectionOwner, OnlyTheAgentAndProcessesOutsideTheSessionsJobMayDecide) {
  constexpr std::uint32_t agent = 4;
  struct Case {
    const char* what;
    Owner owner;
    bool decides;
  } cases[] = {
      {"the agent's own client", {agent, false, false}, true},
      {"the customer's browser", {8, true, false}, true},
      {"a call's program, also one its parent left", {12, true, true}, false},
      {"an owner that cannot be asked", {16, false, false}, false},
      {"no row for the connection", {std::nullopt, false, false}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(mayDecide(c.owner, agent), c.decides) << c.what;
}

}  // namespace
}  // namespace vk::connection_owner
