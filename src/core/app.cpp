#include "core/app.h"

#include <utility>
#include <vector>

#include "platform/platform.h"

// Complete types so the record can drop its lists.
#include "policy/journal.h"
#include "policy/machine_changes.h"
#include "policy/prompts.h"
#include "tools/tools_context.h"

namespace vk {

std::int64_t TimePoint::unixMillis() const {
  if (!set) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
}

std::int64_t unixMillisNow() { return TimePoint::now().unixMillis(); }

App::App(std::string relayAddress, Platform& p, Console& c, Timings t)
    : relay(std::move(relayAddress)), platform(p), console(c), timings(t), callPrograms(p.newCallPrograms()),
      tools(std::make_shared<ToolsContext>()),
      machineChanges(std::make_shared<MachineChanges>(p)) {
  startedAt = TimePoint::now();
}

App::~App() {
  // Tasks still holding the record must stop before it goes.
  uiServer.reset();
  cancel();
  tasks.joinAll();
}

void App::setStatus(const std::string& newStatus) {
  std::lock_guard lock(mu);
  if (status != status::ended) status = newStatus;
}

bool App::isPaired() const {
  std::lock_guard lock(mu);
  return paired;
}

void App::watchLimits() {
  const std::stop_token token = ctx();
  auto nextTick = std::chrono::steady_clock::now() + timings.limitTick;
  auto nextCollect = std::chrono::steady_clock::now() + timings.orphanCollectInterval;
  while (sleepUntil(token, nextTick)) {
    nextTick += timings.limitTick;
    if (std::chrono::steady_clock::now() >= nextCollect) {
      callPrograms->collectEnded();
      nextCollect = std::chrono::steady_clock::now() + timings.orphanCollectInterval;
    }
    bool isPairedNow;
    TimePoint started, pairedSince;
    {
      std::lock_guard lock(mu);
      isPairedNow = paired;
      started = startedAt;
      pairedSince = pairedAt;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!isPairedNow && now - started.mono > timings.waitingLimit) {
      shutdown(reason::waitingLimit);
      return;
    }
    if (isPairedNow && !pairedSince.isZero() && now - pairedSince.mono > timings.pairedLimit) {
      shutdown(reason::pairedLimit);
      return;
    }
  }
}

void App::shutdown(const std::string& reason) {
  std::call_once(once_, [&] {
    std::function<void()> bye;
    {
      std::lock_guard lock(mu);
      status = status::ended;
      endReason = reason;
      paired = false;
      bye = std::exchange(sendBye, nullptr);
    }
    // The calls stop first, whatever the link does: a command must not run on
    // while a relay that has stopped reading holds up the bye.
    cancel();
    if (bye) bye();
    tools->close();
    done_.close();
  });
}

std::unique_ptr<App> newApp(std::string relay, Platform& platform, Console& console,
                            Timings timings) {
  return std::make_unique<App>(std::move(relay), platform, console, timings);
}

std::string randHex(Platform& platform, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::vector<std::uint8_t> bytes(n);
  platform.secureRandom(bytes);
  std::string out;
  out.reserve(2 * n);
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

}  // namespace vk
