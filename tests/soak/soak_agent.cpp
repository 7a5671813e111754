// The agent's relay session in a process of its own, with relay intervals a
// few milliseconds long, for the relay soak: /proc/<pid> then counts the
// agent's memory, descriptors and threads alone.
//
//   soak_agent --relay ws://127.0.0.1:PORT/agent/connect
//
// Sessions follow one another: when one ends (the relay's "end", or "end" on
// standard input, the customer's own) the next starts at once. "quit" or the
// end of standard input ends the last one and the program. It writes "ready"
// once, then "ended" after every session; "heap" asks for the bytes it holds
// allocated ("heap N").
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/app.h"
#include "core/console.h"
#include "platform/platform.h"
#include "relay/relay_loop.h"

namespace {

using namespace std::chrono_literals;

// The customer's console: its text would only pile up here.
class NoConsole final : public vk::Console {
 public:
  void write(std::string_view) override {}
};

vk::Timings soakTimings() {
  vk::Timings t;
  t.reconnectStep = 1ms;
  t.dialTimeout = 3s;
  // A relay whose pong waits behind a burst's results is not silent: the
  // idle limit leaves room for a loaded machine.
  t.keepAliveInterval = 50ms;
  t.idleLimit = 250ms;
  t.pingWriteTimeout = 1s;
  t.sendTimeout = 3s;
  t.closeHandshakeTimeout = 200ms;
  t.limitTick = 1s;
  return t;
}

void say(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string relay;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == "--relay") relay = argv[++i];
  if (relay.empty()) {
    std::fputs("usage: soak_agent --relay ws://127.0.0.1:PORT/agent/connect\n", stderr);
    return 2;
  }

  std::unique_ptr<vk::Platform> platform = vk::makePlatform();
  NoConsole console;
  std::mutex mu;
  vk::App* current = nullptr;
  std::atomic<bool> quit{false};

  std::thread input([&] {
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
      if (line == "heap") {
        // What the program holds allocated, without the pages the allocator
        // keeps for later: a leak shows here, an arena's growth does not.
        const struct mallinfo2 m = mallinfo2();
        say(("heap " + std::to_string(m.uordblks + m.hblkhd)).c_str());
        continue;
      }
      if (line != "end") continue;
      std::lock_guard lock(mu);
      if (current) current->shutdown(vk::reason::customerDisconnected);
    }
    quit = true;
    std::lock_guard lock(mu);
    if (current) current->shutdown(vk::reason::customerDisconnected);
  });

  say("ready");
  while (!quit) {
    std::unique_ptr<vk::App> app = vk::newApp(relay, *platform, console, soakTimings());
    // The relay's sessions start paired, as a resumed one does after the
    // customer's yes: here the customer says it to the first code shown.
    std::thread customer([&app = *app] {
      do {
        std::lock_guard lock(app.mu);
        if (app.code.empty()) continue;
        app.grant = vk::PairingGrant{app.operatorName, app.code, app.resumeToken, vk::TimePoint::now()};
        app.paired = true;
        app.pairedAt = app.grant->approvedAt;
        if (app.status != vk::status::ended) app.status = vk::status::paired;
        return;
      } while (vk::sleepFor(app.ctx(), 1ms));
    });
    {
      std::lock_guard lock(mu);
      current = app.get();
    }
    // A quit that came while no session ran ends this one at once.
    if (quit) app->shutdown(vk::reason::customerDisconnected);
    std::thread loop([&app = *app] { vk::runRelay(app); });
    std::thread limits([&app = *app] { app.watchLimits(); });
    app->done().wait();
    loop.join();
    limits.join();
    customer.join();
    {
      std::lock_guard lock(mu);
      current = nullptr;
    }
    app.reset();
    say("ended");
  }
  input.join();
  return 0;
}
