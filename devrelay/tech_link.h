#pragma once
// The technician's side of the development relay: joins an agent's session by
// its code and exchanges messages with the agent through the relay. Meant for
// one thread at a time (a test, or the devtech command line).
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace devrelay {

class TechLink {
 public:
  using Json = nlohmann::json;
  using Millis = std::chrono::milliseconds;

  // relay: "ws://127.0.0.1:PORT". The code may carry a dash. Throws
  // std::runtime_error when the relay cannot be reached or refuses the code.
  TechLink(const std::string& relay, const std::string& code, const std::string& name = "",
           Millis limit = std::chrono::seconds(5));
  ~TechLink();
  TechLink(const TechLink&) = delete;
  TechLink& operator=(const TechLink&) = delete;

  // The relay's greeting: code, agent_online, paired and the agent's hello.
  const Json& joined() const;

  // From now on a "bye" or "agent_offline" that arrives while pair, call or
  // answers waits ends that wait (the message stays for receive): the answer
  // can no longer come. Off at first, for tests that drop links on purpose.
  void endWaitsOnDisconnect(bool on);

  void send(const Json& message);
  // The next message; empty when none came in time or the link is closed.
  std::optional<Json> receive(Millis limit);
  // Sends a pair_request and waits for its answer: approved or not, empty
  // when none came in time.
  std::optional<bool> pair(Millis limit);
  // Sends a call and waits for the result with its id. Other messages that
  // arrive meanwhile stay for receive.
  std::optional<Json> call(const std::string& tool, const Json& args, Millis limit);
  // The same; `whenQuiet` is called once when no result has come for `quietFor`.
  std::optional<Json> call(const std::string& tool, const Json& args, Millis limit, Millis quietFor,
                           const std::function<void()>& whenQuiet);
  void end(const std::string& reason = "");

  // A flood: `count` copies of `message` (a "pair_request" or a "call"), each
  // with an id of its own, written back to back without reading. Returns the ids.
  std::vector<std::string> burst(Json message, int count);
  // Reads until `enough` of these ids have been answered or the limit passes;
  // other messages stay for receive. Every answer that came, by id.
  std::map<std::string, std::vector<Json>> answers(const std::vector<std::string>& ids,
                                                   std::size_t enough, Millis limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace devrelay
