#pragma once
// Which process sits at the other end of a loopback connection, and whether
// the technician's calls started it: the facts as /proc gives them, and the
// verdict on them as a pure decision.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vk::lineage {

// One process as /proc/PID/stat shows it. `started` counts clock ticks since
// boot and tells a process from a later one that was given the same pid.
struct ProcessFacts {
  std::int32_t pid = 0;
  std::int32_t parent = 0;
  std::int32_t session = 0;
  std::uint64_t started = 0;
  char state = '?';
};

// The contents of /proc/PID/stat; none when it is not such a line.
std::optional<ProcessFacts> parseStat(std::string_view line);

// The socket inode of the connection from 127.0.0.1:clientPort to
// 127.0.0.1:serverPort in a /proc/net/tcp or /proc/net/tcp6 table (an IPv6
// socket reaches the IPv4 loopback as ::ffff:127.0.0.1); none when absent.
std::optional<std::uint64_t> findLoopbackSocket(std::string_view table, std::uint16_t clientPort,
                                                std::uint16_t serverPort);

// A child that the agent started itself: pid and start time. A root that led
// a session of its own also marks every process still in that session, which
// only its descendants can be, whatever parent they have now.
struct Root {
  std::int32_t pid = 0;
  std::uint64_t started = 0;
};

enum class Origin {
  outside,      // not started by the agent: the customer's own browser, the test's client
  agent,        // the agent itself
  call,         // a technician's call started it, directly or not
  otherChild,   // a child the agent started for itself (the browser launch)
  adopted,      // below the agent, no known root above it: an orphan that the
                // agent took in, whose first parent is not known
  unknown,      // the owner could not be found
};

// chain: the owner of the socket first, then its parent and so on, as far as
// /proc knows them. The agent is a subreaper, so an orphan of a call stays
// below it; what reaches the agent without a known root counts as a call's.
Origin originOf(std::span<const ProcessFacts> chain, std::int32_t agentPid, std::span<const Root> calls,
                std::span<const Root> others);

// Whether a process of that origin may decide for the customer.
bool mayDecide(Origin origin);

// The setting each call's program starts with, handed down to all it starts,
// whatever session or parent they end up with: which call it came from.
inline constexpr std::string_view callMarkName = "VELKARO_CALL";
// The call's number in the contents of /proc/PID/environ (settings ended by
// NUL); none when absent or not a number.
std::optional<std::uint64_t> callMarkOf(std::string_view settings);

}  // namespace vk::lineage
