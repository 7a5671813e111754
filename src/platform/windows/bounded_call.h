#pragma once
// A system call that may block far longer than the agent waits (WMI's
// connect, finding the proxy) runs on a thread of its own; the caller stops
// waiting at the deadline or the stop, as the X11 connect does on Linux.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

namespace vk {

// Handed to the work to give its result: false when nobody waits any more,
// and the value then stays with the work to release on its own thread.
template <class T>
class Delivery {
 public:
  virtual ~Delivery() = default;
  virtual bool give(T& value) = 0;
};

// The work's result; none when the wait ended first or no thread could be
// had. At that moment giveUp runs on the waiting thread, to cut the call
// short where the system allows; the work then finishes alone.
template <class T>
std::optional<T> boundedCall(std::function<void(Delivery<T>&)> work, std::stop_token stop,
                             std::chrono::steady_clock::time_point deadline,
                             std::function<void()> giveUp = nullptr) {
  struct Shared final : Delivery<T> {
    std::mutex m;
    std::condition_variable_any done;
    std::optional<T> result;
    bool finished = false;
    bool abandoned = false;
    bool give(T& value) override {
      std::lock_guard lock(m);
      if (abandoned) return false;
      result.emplace(std::move(value));
      return true;
    }
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, work = std::move(work)] {
      work(*shared);
      std::lock_guard lock(shared->m);
      shared->finished = true;
      shared->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::unique_lock lock(shared->m);
  const auto finished = [&] { return shared->finished; };
  if (deadline == std::chrono::steady_clock::time_point::max())
    shared->done.wait(lock, stop, finished);
  else
    shared->done.wait_until(lock, stop, deadline, finished);
  if (!shared->finished && !shared->result) {
    shared->abandoned = true;
    lock.unlock();
    if (giveUp) giveUp();
    return std::nullopt;
  }
  return std::move(shared->result);
}

}  // namespace vk
