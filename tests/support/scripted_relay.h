#pragma once
// A relay inside the test, driven step by step by the test's own thread: it
// accepts the agent's connections one at a time and reads and writes exactly
// what the test says, so every byte and close status can be checked.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vk::test {

struct RelayFrame {
  bool text = false;
  std::string payload;
};

struct CloseStatus {
  int code = 0;
  std::string reason;
};

class ScriptedRelay {
 public:
  class Peer;

  ScriptedRelay();  // ws:// on 127.0.0.1, any free port
  ~ScriptedRelay();
  ScriptedRelay(const ScriptedRelay&) = delete;
  ScriptedRelay& operator=(const ScriptedRelay&) = delete;

  std::string url() const;  // ws://127.0.0.1:PORT/agent/connect

  // The agent's next connection, after its opening handshake; null when none
  // came in time.
  std::unique_ptr<Peer> accept(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

class ScriptedRelay::Peer {
 public:
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // A header of the agent's opening handshake; empty when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;

  // Both return false when the write failed (the agent dropped the link).
  bool send(const std::string& text);
  bool sendBinary(const std::string& bytes);

  // The next frame; empty on time-out or when the link has ended.
  std::optional<RelayFrame> read(std::chrono::milliseconds limit = std::chrono::seconds(5));
  bool ended() const;
  // After the end: the agent's close status, empty when the link just dropped.
  std::optional<CloseStatus> closeStatus() const;
  // Reads and discards frames until the link ends; false when it did not in time.
  bool waitEnd(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Closes the TCP connection at once.
  void drop();

 private:
  friend class ScriptedRelay;
  struct State;
  explicit Peer(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace vk::test
