#pragma once
// One WebSocket link to the relay. Any task may write: frames queue up and go
// out whole, one after another. Only the reading task reads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "core/result.h"
#include "core/timings.h"

namespace vk {

struct Frame {
  bool text = false;
  std::string payload;
};

class RelayConnection {
 public:
  explicit RelayConnection(Duration messageWriteLimit) : messageWriteLimit(messageWriteLimit) {}
  virtual ~RelayConnection() = default;
  RelayConnection(const RelayConnection&) = delete;
  RelayConnection& operator=(const RelayConnection&) = delete;

  // What `send` allows one message, counted from the call.
  const Duration messageWriteLimit;

  // One text frame. The limit counts from this call, the wait behind earlier
  // frames included; a frame already on the wire when it passes closes the link.
  virtual Status writeText(std::string payload, Duration limit) = 0;
  // Waits for the next whole message, however long it takes.
  virtual Result<Frame> read() = 0;
  // Drops the link without a closing handshake; harmless when already closed.
  virtual void closeNow() = 0;
  // Closes with the closing handshake, bounded by the dial options' close limit.
  virtual void close(std::uint16_t code, const std::string& reason) = 0;
};

struct DialOptions {
  Duration dialTimeout;
  Duration messageWriteLimit;
  Duration closeTimeout;
  std::size_t readLimit;
  std::string userAgent;
};

// Connects and completes the opening handshake within the dial time-out; wss://
// checks the relay's certificate and host name against the system's roots.
// A stop on `cancel` abandons the dial.
Result<std::shared_ptr<RelayConnection>> dialRelay(const std::string& address,
                                                   const DialOptions& options,
                                                   std::stop_token cancel);

}  // namespace vk
