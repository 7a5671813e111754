#include "platform/windows/connection_owner.h"

#include <algorithm>
#include <cstring>

namespace vk::connection_owner {

namespace {

// MIB_TCP_STATE_ESTAB
constexpr std::uint32_t established = 5;

}  // namespace

std::uint32_t loopbackAddress() {
  const unsigned char bytes[4] = {127, 0, 0, 1};
  std::uint32_t address;
  std::memcpy(&address, bytes, sizeof address);
  return address;
}

std::uint32_t tablePort(std::uint16_t port) {
  const unsigned char bytes[2] = {static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port & 0xFF)};
  std::uint16_t inNetworkOrder;
  std::memcpy(&inNetworkOrder, bytes, sizeof inNetworkOrder);
  return inNetworkOrder;
}

std::optional<std::uint32_t> ownerOf(std::span<const TcpRow> rows, std::uint16_t clientPort,
                                     std::uint16_t serverPort) {
  const std::uint32_t loopback = loopbackAddress();
  const auto found = std::find_if(rows.begin(), rows.end(), [&](const TcpRow& r) {
    return r.state == established && r.localAddr == loopback && r.remoteAddr == loopback &&
           (r.localPort & 0xFFFF) == tablePort(clientPort) && (r.remotePort & 0xFFFF) == tablePort(serverPort);
  });
  if (found == rows.end()) return std::nullopt;
  return found->owningPid;
}

bool mayDecide(const Owner& owner, std::uint32_t agentPid) {
  if (!owner.pid) return false;
  if (*owner.pid == agentPid) return true;
  return owner.queried && !owner.inSessionJob;
}

}  // namespace vk::connection_owner
