#pragma once
// Cancellation: the session context is a std::stop_source owned by the App;
// tasks hold its std::stop_token. These helpers wait on a token.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace vk {

// Sleeps until the deadline; false when the token was stopped first.
template <class Clock, class Dur>
bool sleepUntil(std::stop_token token, std::chrono::time_point<Clock, Dur> deadline) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_until(lock, token, deadline, [] { return false; });
  return !token.stop_requested();
}

template <class Rep, class Period>
bool sleepFor(std::stop_token token, std::chrono::duration<Rep, Period> d) {
  return sleepUntil(token, std::chrono::steady_clock::now() + d);
}

// At most a fixed number of holders at once; the others wait their turn, or
// give up when their token stops.
class CountingGate {
 public:
  explicit CountingGate(std::size_t places) : free_(places) {}
  CountingGate(const CountingGate&) = delete;
  CountingGate& operator=(const CountingGate&) = delete;

  // A held place, given back when it goes.
  class Place {
   public:
    explicit Place(CountingGate& gate) : gate_(&gate) {}
    Place(Place&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Place& operator=(Place&& other) noexcept {
      std::swap(gate_, other.gate_);
      return *this;
    }
    ~Place() {
      if (gate_ != nullptr) gate_->leave();
    }

   private:
    CountingGate* gate_;
  };

  // A place once one is free; none when the token stopped first.
  std::optional<Place> enter(std::stop_token token) {
    std::unique_lock lock(m_);
    if (!cv_.wait(lock, token, [&] { return free_ > 0; })) return std::nullopt;
    --free_;
    return std::optional<Place>(std::in_place, *this);
  }

 private:
  void leave() {
    {
      std::lock_guard lock(m_);
      ++free_;
    }
    cv_.notify_one();
  }

  std::mutex m_;
  std::condition_variable_any cv_;
  std::size_t free_;
};

// A one-shot signal: closed once, awaited by any number of tasks.
class OneShot {
 public:
  void close() {
    {
      std::lock_guard lock(m_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(m_);
    return closed_;
  }
  void wait() const {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return closed_; });
  }
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, d, [&] { return closed_; });
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace vk
