#pragma once
// A small relay for development and tests, standing in for the service's
// real one (which is not part of this repository). Agents dial
// /agent/connect; a technician joins an agent's session at /tech?code=CODE
// and talks to the agent through it. One port serves ws:// and, when a
// certificate is given, wss:// too.
#include <cstddef>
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
  // The agent reads messages of up to 8 MiB: after the welcome, one text
  // message of exactly that size, or of one byte more.
  atLimit,
  overLimit,
  torn,     // after the welcome, part of a frame, then the TCP connection closes;
            // where the frame is cut moves on with every torn link
  refuse,   // the upgrade request gets no answer, or half of one, then the close
  calls,    // after the welcome, a burst of Options::burstSize calls, some ids twice
  endCalls, // after the welcome, a few calls, the session's end, more calls
  stall,    // once the pairing is approved, reads nothing more from the agent
            // (still writes to it): what the agent sends piles up until its
            // write limit gives up on the link
};

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::string certFile;    // PEM chain and key: wss:// is served too
  std::string keyFile;
  // The n-th agent connection (from 0) gets mischief[n % size]; none when empty.
  std::vector<Mischief> mischief;
  // Drops an agent's connection, without a closing handshake, once it has
  // sent this many frames; 0 never does. Connections whose calls end them
  // (calls, atLimit) drop once every call has its answer instead.
  int dropAfter = 0;
  // Sessions start paired, as if a technician had been let in.
  bool paired = false;
  // What the calls mischief sends: how many calls, and the {"tool":..,"args":..}
  // objects (JSON text) they take in turn; run_command "true" when empty.
  int burstSize = 1000;
  std::vector<std::string> burstCalls;
  // One line per event worth telling a person (sessions, pairing, ends).
  std::function<void(const std::string&)> log;
};

struct Stats {
  int agentConnections = 0;
  int agentFrames = 0;
  // Frames from agents that are neither "ping" nor one whole JSON object.
  int malformedFrames = 0;
  // Calls the relay's mischief sent, and the agents' "result" messages.
  int relayCalls = 0;
  int relayCallIds = 0;  // distinct per connection
  int results = 0;
  int answeredIds = 0;   // distinct per connection
  // Results for an id the same connection had already answered, and for an
  // id never sent on that connection.
  int duplicateResults = 0;
  int strayResults = 0;
  // Of the duplicates, those past the number of times the id was sent: one
  // call answered twice.
  int overAnswered = 0;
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
  // The mischief and drop count of connections from now on; the list's turn
  // starts again at the next connection.
  void setMischief(std::vector<Mischief> mischief, int dropAfter = 0);
  // Drops every agent link without a closing handshake.
  void dropAgents();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The most the agent reads in one message.
constexpr std::size_t agentMessageLimit = 8 * 1024 * 1024;

// "garbage,binary" -> list; throws std::invalid_argument on an unknown name.
std::vector<Mischief> parseMischief(const std::string& names);

}  // namespace devrelay
