#pragma once
// A small relay for development and tests, standing in for the service's
// real one (which is not part of this repository). Agents dial
// /agent/connect; a technician joins an agent's session at /tech?code=CODE
// and talks to the agent through it. One port serves ws:// and, when a
// certificate is given, wss:// too.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace devrelay {

// Ways to treat agents badly, to see that the agent survives them.
enum class Mischief {
  none,
  silent,    // never a word: no welcome, no pong
  garbage,   // after the welcome, frames that are not messages the agent knows
  binary,    // after the welcome, binary frames
  oversize,  // after the welcome, one 9 MiB text message
};

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::string certFile;    // PEM chain and key: wss:// is served too
  std::string keyFile;
  // The n-th agent connection (from 0) gets mischief[n % size]; none when empty.
  std::vector<Mischief> mischief;
  // Drops an agent's connection, without a closing handshake, once it has
  // sent this many frames; 0 never does.
  int dropAfter = 0;
  // One line per event worth telling a person (sessions, pairing, ends).
  std::function<void(const std::string&)> log;
};

struct Stats {
  int agentConnections = 0;
  int agentFrames = 0;
  // Frames from agents that are neither "ping" nor one whole JSON object.
  int malformedFrames = 0;
};

class DevRelay {
 public:
  // Listens at once; throws std::runtime_error when it cannot.
  explicit DevRelay(Options options);
  ~DevRelay();
  DevRelay(const DevRelay&) = delete;
  DevRelay& operator=(const DevRelay&) = delete;

  std::uint16_t port() const;
  Stats stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "garbage,binary" -> list; throws std::invalid_argument on an unknown name.
std::vector<Mischief> parseMischief(const std::string& names);

}  // namespace devrelay
