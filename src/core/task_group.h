#pragma once
// Tasks that outlive their starter (one per tool call, one per pairing
// request). The group joins them when the owner goes, so nothing runs on a
// freed record; in the agent process that is at exit, in tests at teardown.
//
// A thread whose task is done waits for the next one instead of ending: a
// call then starts on a thread that is already there, warm, rather than on a
// new one, which on a small machine is a good part of a short call's cost.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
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

  // False when the task cannot start: the system gave no thread (at its
  // process limit, or out of memory). The task is dropped; the caller still
  // holds what it needs to answer for it.
  bool spawn(std::function<void()> fn) {
    std::unique_lock lock(m_);
    try {
      if (idle_ > 0) {
        queue_.push_back(std::move(fn));
        --idle_;  // that waiting thread takes this task
        lock.unlock();
        taskReady_.notify_one();
        return true;
      }
      reapFinished();
      workers_.emplace_back();
    } catch (...) {
      return false;
    }
    auto slot = std::prev(workers_.end());
    try {
      slot->thread = std::thread([this, fn = std::move(fn), &worker = *slot]() mutable {
        work(std::move(fn));
        worker.finished.store(true, std::memory_order_release);
      });
    } catch (...) {
      workers_.erase(slot);
      return false;
    }
    return true;
  }

  // Waits for every task spawned so far; the group can be used again after.
  void joinAll() {
    std::list<Worker> all;
    {
      std::lock_guard lock(m_);
      closing_ = true;
      all.splice(all.end(), workers_);
    }
    taskReady_.notify_all();
    for (auto& w : all)
      if (w.thread.joinable()) w.thread.join();
    std::lock_guard lock(m_);
    closing_ = false;
  }

 private:
  // More waiting threads than this serve no session: a technician's calls
  // come a few at a time.
  static constexpr std::size_t maxIdle = 4;

  struct Worker {
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  void work(std::function<void()> fn) {
    for (;;) {
      fn();
      fn = nullptr;  // what the task held goes now, not when the next one comes
      std::unique_lock lock(m_);
      if (closing_ || idle_ >= maxIdle) return;
      ++idle_;
      taskReady_.wait(lock, [this] { return !queue_.empty() || closing_; });
      if (queue_.empty()) {
        --idle_;
        return;
      }
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
  }

  // Called with m_ held; keeps the list short in a long session.
  void reapFinished() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->finished.load(std::memory_order_acquire)) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex m_;
  std::condition_variable taskReady_;
  std::list<Worker> workers_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  bool closing_ = false;
};

}  // namespace vk
