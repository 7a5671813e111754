#include "relay/relay_loop.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_set>

#include "core/app.h"
#include "core/build_settings.h"
#include "platform/platform.h"
#include "relay/call_handling.h"
#include "relay/connection.h"
#include "relay/messages.h"
#include "relay/pairing.h"

namespace vk {

namespace {

constexpr std::size_t readLimit = 8 * 1024 * 1024;

// Tasks at once, whatever the relay sends: past these the reading task
// answers by itself, so a flood costs neither a thread per message nor the
// customer a question per message. Calls come a few at a time in a session.
constexpr int maxCallsInFlight = 32;
constexpr int maxPairQuestions = 4;
// The frames of the calls in flight and the results they hold, together. A
// call keeps its frame's text and, while its tool starts, a few passing
// copies of it, then its result until it has left: a flood of the largest
// calls stays within a desktop's memory this way.
constexpr std::size_t maxCallBytesInFlight = 32 * 1024 * 1024;

// Counts the tasks that calls and pairing requests hold, and the bytes of the
// calls. Shared by every connection of the session: tasks outlive the link
// they came on, and a relay that drops and refloods must not get a fresh
// allowance.
struct InFlight {
  std::atomic<int> calls{0};
  std::atomic<int> pairs{0};
  std::atomic<std::size_t> callBytes{0};
};

// Starts the task unless `count` has reached `limit`, its bytes would pass
// the bytes allowed, or no thread can be had; false then, and the caller
// answers for it. Only the reading task starts tasks; results that grow the
// bytes meanwhile pass the bound by no more than their own size.
bool startCounted(App& app, const std::shared_ptr<InFlight>& flight, std::atomic<int> InFlight::*count,
                  int limit, std::size_t bytes, std::function<void()> task) {
  std::atomic<int>& n = (*flight).*count;
  if (n.load() >= limit) return false;
  if (bytes > 0 && flight->callBytes.load() + bytes > maxCallBytesInFlight) return false;
  ++n;
  flight->callBytes += bytes;
  const bool started = app.tasks.spawn([flight, count, bytes, task = std::move(task)]() mutable {
    struct Release {
      InFlight& flight;
      std::atomic<int>& n;
      std::size_t bytes;
      ~Release() {
        flight.callBytes -= bytes;
        --n;
      }
    } release{*flight, (*flight).*count, bytes};
    task();
    task = nullptr;  // the message goes before its bytes are given back
  });
  if (!started) {
    flight->callBytes -= bytes;
    --n;
  }
  return started;
}

// The ids of a connection's recent calls. A call whose id came before on the
// same connection is the relay repeating itself: the first copy's result
// answers both, and the technician gets one result per id. Hashes of the
// last few thousand ids are kept, so a flood of ids cannot grow memory.
class RecentCallIDs {
 public:
  // False when the id came before.
  bool firstSighting(std::string_view id) {
    const std::size_t hash = std::hash<std::string_view>{}(id);
    if (!seen_.insert(hash).second) return false;
    order_.push_back(hash);
    if (order_.size() > capacity) {
      seen_.erase(order_.front());
      order_.pop_front();
    }
    return true;
  }

 private:
  static constexpr std::size_t capacity = 4096;
  std::unordered_set<std::size_t> seen_;
  std::deque<std::size_t> order_;
};

// What a call holds while in flight: its texts, every copy and description
// of it made from them.
std::size_t textBytes(const InMsg& msg) {
  return msg.Type.size() + msg.ID.size() + msg.Code.size() + msg.ResumeToken.size() +
         msg.Operator.size() + msg.Reason.size() + msg.Tool.size() + (msg.Args ? msg.Args->size() : 0);
}

struct SessionOutcome {
  bool welcomed = false;
  Status error;
};

std::int64_t monotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// toldProxy: what the customer was last told about the proxy settings, said
// once rather than at every attempt to reconnect.
DialOptions dialOptions(App& app, std::string& toldProxy) {
  const Timings& t = app.timings;
  DialOptions options{t.dialTimeout, t.sendTimeout, t.closeHandshakeTimeout, readLimit,
                      std::string("VelkaroAgent/") + build::version};
  // A proxy configuration script gets no longer than the dial itself.
  options.proxyFor = [&app](const std::string& host, const std::string& port) {
    return app.platform.proxyFor(host, port, app.ctx(), std::chrono::steady_clock::now() + app.timings.dialTimeout);
  };
  options.proxyUnusable = [&app, &toldProxy](const std::string& why) {
    if (toldProxy == why) return;
    toldProxy = why;
    app.console.write("  Không dùng được proxy trong cài đặt mạng của máy, nên chưa kết nối được: " + why +
                      ". Hãy sửa hoặc bỏ cài đặt proxy.\n");
  };
  options.systemTrust = app.platform.serverChainCheck();
  options.proxySignIn = [&app](const std::string& scheme, const std::string& proxyHost) {
    return app.platform.proxySignIn(scheme, proxyHost);
  };
  return options;
}

void keepAlive(const Timings& timings, RelayConnection& conn, std::stop_token connCtx,
               const std::atomic<std::int64_t>& lastReceive) {
  const auto idleLimit = std::chrono::nanoseconds(timings.idleLimit).count();
  auto nextTick = std::chrono::steady_clock::now() + timings.keepAliveInterval;
  while (sleepUntil(connCtx, nextTick)) {
    nextTick += timings.keepAliveInterval;
    if (monotonicNanos() - lastReceive.load() > idleLimit) {
      conn.closeNow();
      return;
    }
    if (!conn.writeText("ping", timings.pingWriteTimeout)) {
      conn.closeNow();
      return;
    }
  }
}

const char* endReason(const InMsg& msg) {
  return msg.Reason == "expired" ? reason::expired : reason::technicianEnded;
}

// Reads and dispatches until the link fails or the relay ends the session;
// an "end" returns no error.
Status readMessages(App& app, const std::shared_ptr<RelayConnection>& conn,
                    const std::shared_ptr<InFlight>& flight,
                    std::atomic<std::int64_t>& lastReceive, bool& welcomed) {
  RecentCallIDs calls;
  for (;;) {
    Result<Frame> frame = conn->read();
    if (!frame) return frame.error();
    lastReceive.store(monotonicNanos());
    if (!frame->text || frame->payload == "pong") continue;
    std::optional<InMsg> msg = decodeInMsg(frame->payload);
    if (!msg) {
      // The technician waits for a result to every call id, readable or not.
      if (std::optional<InMsg> call = unreadableCall(frame->payload); call && calls.firstSighting(call->ID))
        refuseCall(app, conn, *call, CallRefusal::unreadable);
      continue;
    }

    if (msg->Type == msgType::end) {
      app.shutdown(endReason(*msg));
      return {};
    }
    if (msg->Type == msgType::welcome) {
      onWelcome(app, *msg);
      welcomed = true;
    } else if (msg->Type == msgType::call) {
      if (!calls.firstSighting(msg->ID)) continue;
      auto m = std::make_shared<const InMsg>(std::move(*msg));
      if (!startCounted(app, flight, &InFlight::calls, maxCallsInFlight, textBytes(*m),
                        [&app, conn, m, flight] { handleCall(app, conn, *m, flight->callBytes); }))
        refuseCall(app, conn, *m, CallRefusal::busy);
    } else if (msg->Type == msgType::pairRequest) {
      auto m = std::make_shared<const InMsg>(std::move(*msg));
      if (!startCounted(app, flight, &InFlight::pairs, maxPairQuestions, 0,
                        [&app, conn, m, link = pairingLink(app)] { handlePair(app, conn, *m, link); }))
        answerPairAtOnce(app, conn, *m);
    }
  }
}

SessionOutcome session(App& app, const std::shared_ptr<InFlight>& flight, std::string& toldProxy) {
  std::stop_source connCtx;
  std::stop_callback endWithSession(app.ctx(), [&connCtx] { connCtx.request_stop(); });

  Result<std::shared_ptr<RelayConnection>> dialed =
      dialRelay(app.relay, dialOptions(app, toldProxy), connCtx.get_token());
  if (!dialed) return {false, dialed.error()};
  const std::shared_ptr<RelayConnection> conn = std::move(dialed).value();
  // True, under mu, while this link's bye sender is listed in the App. Once
  // shutdown has taken it, the sender closes the link after its last word.
  bool byeListed = false;
  std::stop_callback closeWithContext(connCtx.get_token(), [&app, &conn, &byeListed] {
    {
      std::lock_guard lock(app.mu);
      if (byeListed && !app.sendBye) return;
    }
    conn->closeNow();
  });

  if (Status sent = send(*conn, helloMessage(app)); !sent) {
    conn->closeNow();
    return {false, sent};
  }
  {
    std::lock_guard lock(app.mu);
    app.sendBye = [conn, limit = app.timings.byeWriteLimit] {
      // A relay that did not take the bye in time would not answer a close either.
      if (send(*conn, byeMessage(), limit))
        conn->close(1000, "bye");
      else
        conn->closeNow();
    };
    byeListed = true;
  }

  std::atomic<std::int64_t> lastReceive{monotonicNanos()};
  std::jthread keeper([&app, &conn, &connCtx, &lastReceive] {
    keepAlive(app.timings, *conn, connCtx.get_token(), lastReceive);
  });

  SessionOutcome outcome;
  outcome.error = readMessages(app, conn, flight, lastReceive, outcome.welcomed);
  // A yes given after the link went would go to whoever the relay names next.
  withdrawPairingQuestions(app);

  {
    std::lock_guard lock(app.mu);
    if (byeListed) app.sendBye = nullptr;
    byeListed = false;
  }
  conn->closeNow();
  connCtx.request_stop();
  return outcome;
}

// True once shutdown has begun: a link it closes is no lost connection.
bool sessionEnding(App& app) {
  if (app.ctx().stop_requested()) return true;
  std::lock_guard lock(app.mu);
  return app.status == status::ended;
}

}  // namespace

void runRelay(App& app) {
  const std::stop_token ctx = app.ctx();
  int delaySteps = 1;
  const auto flight = std::make_shared<InFlight>();
  std::string toldProxy;
  while (!ctx.stop_requested()) {
    const SessionOutcome outcome = session(app, flight, toldProxy);
    if (sessionEnding(app)) return;
    app.setStatus(status::offline);
    if (outcome.welcomed) delaySteps = 1;
    if (!outcome.error) {
      app.console.write("  Mất kết nối tới máy chủ, kiểm tra mạng của bạn. Tự thử lại sau " +
                        std::to_string(delaySteps) + "s…\n");
    }
    if (!sleepFor(ctx, delaySteps * app.timings.reconnectStep)) return;
    if (delaySteps < 15) delaySteps *= 2;
  }
}

}  // namespace vk
