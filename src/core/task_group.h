#pragma once
// Tasks that outlive their starter (one per tool call, one per pairing
// request). The group joins them when the owner goes, so nothing runs on a
// freed record; in the agent process that is at exit, in tests at teardown.
#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace vk {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { joinAll(); }

  void spawn(std::function<void()> fn) {
    std::lock_guard lock(m_);
    reapFinished();
    auto& slot = tasks_.emplace_back();
    slot.thread = std::thread([fn = std::move(fn), &slot] {
      fn();
      slot.finished.store(true, std::memory_order_release);
    });
  }

  void joinAll() {
    std::list<Slot> all;
    {
      std::lock_guard lock(m_);
      all.splice(all.end(), tasks_);
    }
    for (auto& t : all)
      if (t.thread.joinable()) t.thread.join();
  }

 private:
  struct Slot {
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  // Called with m_ held; keeps the list short in a long session.
  void reapFinished() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->finished.load(std::memory_order_acquire)) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex m_;
  std::list<Slot> tasks_;
};

}  // namespace vk
