#pragma once
// One WebSocket link to the relay. Any task may write: frames queue up and go
// out whole, one after another. Only the reading task reads.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/timings.h"
#include "platform/platform.h"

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

// The addresses of a host name, as text. It may block for as long as the
// system's resolver likes; a dial waits for it only until its deadline or stop.
using NameLookup = std::function<Result<std::vector<std::string>>(const std::string& host)>;
Result<std::vector<std::string>> systemNameLookup(const std::string& host);

struct DialOptions {
  Duration dialTimeout;
  Duration messageWriteLimit;
  Duration closeTimeout;
  std::size_t readLimit;
  std::string userAgent;
  // Asked with the relay's host and port: the http:// proxy URLs to tunnel
  // through with CONNECT, each tried when the one before cannot be reached
  // (an empty one: direct); none to go direct. Unset: always direct.
  std::function<std::vector<std::string>(const std::string& host, const std::string& port)> proxyFor = nullptr;
  // Told why a proxy that proxyFor named cannot be used. The dial then fails
  // without going around it, as curl does: the settings asked for a proxy.
  std::function<void(const std::string& why)> proxyUnusable = nullptr;
  // Asked when a proxy demands a sign-in in a scheme of the system's
  // ("Negotiate", "NTLM"), with the proxy's host: the account's answer for
  // that exchange, or null. Unset: only the address's credentials, as Basic.
  std::function<std::unique_ptr<Platform::AccountSignIn>(const std::string& scheme, const std::string& proxyHost)>
      proxySignIn = nullptr;
  NameLookup lookup = systemNameLookup;
  // Where set, the one judge of the relay's certificate, asked with the chain
  // the relay sent (DER, its own first), the host dialled and the dial's
  // deadline; the TLS library's own roots are then not read. Unset: the
  // system's TLS verifies against those (on Linux OpenSSL's default
  // locations and SSL_CERT_FILE).
  std::function<Status(const std::vector<std::string>& chain, const std::string& host,
                       std::chrono::steady_clock::time_point deadline)>
      systemTrust = nullptr;
};

// Connects and completes the opening handshake within the dial time-out, name
// lookup and proxy included; wss:// checks the relay's certificate and host
// name, by systemTrust or else against the TLS library's roots. A stop on
// `cancel` abandons the dial.
Result<std::shared_ptr<RelayConnection>> dialRelay(const std::string& address,
                                                   const DialOptions& options,
                                                   std::stop_token cancel);

}  // namespace vk
