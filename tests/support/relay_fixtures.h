#pragma once
// Shared pieces of the relay link's tests: shortened timings, a poll-until
// helper and a connection that records what is written to it.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "policy/prompts.h"
#include "relay/connection.h"

namespace vk::test {

using namespace std::chrono_literals;

// Every relay interval a few milliseconds long; the console still names the
// reconnection steps in seconds.
inline Timings shortRelayTimings() {
  Timings t;
  t.reconnectStep = 5ms;
  t.dialTimeout = 3s;
  t.keepAliveInterval = 100ms;
  t.idleLimit = 250ms;
  t.pingWriteTimeout = 1s;
  t.sendTimeout = 3s;
  t.closeHandshakeTimeout = 2s;
  t.pairPrompt = 5s;
  t.commandPrompt = 5s;
  return t;
}

template <class Pred>
// The limit is a deadline for a state that must come: generous, since a loaded
// machine running the sanitizers' build can be many times slower.
bool eventually(Pred pred, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

struct PendingQuestion {
  std::string kind, title, detail, reason;
};

// The oldest pending consent question, once there is one.
inline std::optional<PendingQuestion> waitForQuestion(App& app,
                                                      std::chrono::milliseconds limit = 30s) {
  std::optional<PendingQuestion> found;
  eventually(
      [&] {
        std::lock_guard lock(app.mu);
        if (app.prompts.empty()) return false;
        const Prompt& p = *app.prompts.front();
        found = PendingQuestion{p.Kind, p.Title, p.Detail, p.Reason};
        return true;
      },
      limit);
  return found;
}

class RecordingConnection final : public RelayConnection {
 public:
  RecordingConnection() : RelayConnection(1s) {}

  Status writeText(std::string payload, Duration) override {
    {
      std::lock_guard lock(m_);
      frames_.push_back(std::move(payload));
    }
    cv_.notify_all();
    return {};
  }
  Result<Frame> read() override { return fail("a recording connection is never read"); }
  void closeNow() override {}
  void close(std::uint16_t, const std::string&) override {}

  std::vector<std::string> frames() const {
    std::lock_guard lock(m_);
    return frames_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> frames_;
};

}  // namespace vk::test
