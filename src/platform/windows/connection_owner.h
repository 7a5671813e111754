#pragma once
// Which process holds the other end of a loopback connection, read from the
// system's TCP table, and whether it may decide for the customer: pure, so
// both systems test it.
#include <cstdint>
#include <optional>
#include <span>

namespace vk::connection_owner {

// One row of GetExtendedTcpTable(AF_INET, TCP_TABLE_OWNER_PID_ALL) as the
// system fills MIB_TCPROW_OWNER_PID: addresses in network byte order, ports
// in network byte order in the low 16 bits.
struct TcpRow {
  std::uint32_t state = 0;
  std::uint32_t localAddr = 0;
  std::uint32_t localPort = 0;
  std::uint32_t remoteAddr = 0;
  std::uint32_t remotePort = 0;
  std::uint32_t owningPid = 0;
};

// The owner of the connection from 127.0.0.1:clientPort to
// 127.0.0.1:serverPort; none when no row is that connection.
std::optional<std::uint32_t> ownerOf(std::span<const TcpRow> rows, std::uint16_t clientPort,
                                     std::uint16_t serverPort);

// 127.0.0.1 and a port as the table writes them, for building rows.
std::uint32_t loopbackAddress();
std::uint32_t tablePort(std::uint16_t port);

// What is known of the owner: its pid, whether it could be asked about, and
// whether it is in the session's job, which holds every call's job.
struct Owner {
  std::optional<std::uint32_t> pid;
  bool queried = false;
  bool inSessionJob = false;
};

// The agent itself and a process outside the session's job may decide; a
// call's program, or an owner that cannot be found or asked, may not.
bool mayDecide(const Owner& owner, std::uint32_t agentPid);

}  // namespace vk::connection_owner
