#pragma once
// The client side of TLS, working on bytes in memory: the link carries them
// to and from the peer. Each system brings its own TLS (OpenSSL on Linux,
// Schannel on Windows), so the link code above is one for both.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vk {

class TlsClient {
 public:
  virtual ~TlsClient() = default;
  // One step of the handshake. Takes the peer's bytes, erasing from
  // `received` what it used, and appends to `toSend` what goes back. True
  // once the link carries data; what `received` still holds is data then.
  virtual Result<bool> handshake(std::string& received, std::string& toSend) = 0;
  // After the handshake: the peer's certificates as it sent them, DER, its
  // own first.
  virtual std::vector<std::string> peerChain() = 0;
  // Appends the records that carry `plain`.
  virtual Status seal(std::string_view plain, std::string& toSend) = 0;
  // Takes every whole record in `received`: their data goes to `plain`,
  // what the protocol owes the peer in return to `toSend`. False once the
  // peer has said it is closing.
  virtual Result<bool> open(std::string& received, std::string& plain, std::string& toSend) = 0;
  // The record that tells the peer this side is closing.
  virtual std::string closing() = 0;
};

// For a server dialled by `host`. checkPeer: the handshake fails unless the
// certificate is trusted by the system's own roots and issued for `host`;
// without it the caller judges peerChain() before sending anything.
Result<std::unique_ptr<TlsClient>> startTlsClient(const std::string& host, bool checkPeer);

}  // namespace vk
