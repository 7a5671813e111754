#pragma once
// Consent prompts: yes/no questions to the customer with a time-out, answered
// on the control page (by id) or in the console (the oldest pending one).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <istream>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/timings.h"
#include "policy/danger.h"

namespace vk {

class App;

struct Prompt {
  std::string ID;
  std::string Kind;
  std::string Title;
  std::string Detail;
  std::string Reason;
  std::int64_t Deadline = 0;
  // Of a command: its lines that carry a danger, and how many lines it has.
  std::vector<DangerLine> Marked;
  std::size_t Lines = 0;
  // Whoever stops it takes the question back; it may take it off the list at once.
  std::stop_token withdrawnBy;

  // The one-slot answer queue: -1 empty, 0 no, 1 yes. Offered without waiting
  // (and without a lock, since offers happen under `mu`); the asker is woken
  // after `mu` is released.
  std::atomic<int> slot{-1};
  std::mutex wakeMu;
  std::condition_variable_any wake;

  bool offer(bool allow) {
    int empty = -1;
    return slot.compare_exchange_strong(empty, allow ? 1 : 0);
  }
  void notify() {
    { std::lock_guard lock(wakeMu); }
    wake.notify_all();
  }
};

namespace promptKind {
inline constexpr const char* pair = "pair";
inline constexpr const char* command = "command";
}  // namespace promptKind

// The prompt's JSON form for the control page; read it under `mu`. Its title
// and detail are kept cut to 600 code points, as the console shows them.
Json promptJson(const Prompt& p);

struct AskOutcome {
  bool allowed = false;
  bool answered = false;
};

// What the page shows of a command beside its detail, which is cut.
struct CommandView {
  std::vector<DangerLine> marked;
  std::size_t lines = 0;
};

// A stop of `withdrawn` takes the question back: off the page and the
// console, answered as if it had lapsed.
AskOutcome ask(App& app, const std::string& kind, const std::string& title,
               const std::string& detail, const std::string& reason, Duration timeout,
               std::stop_token withdrawn = {}, CommandView view = {});
// The page's answer, by id. The answer that counts is told on the console.
bool answer(App& app, const std::string& id, bool allow);
bool answerOldest(App& app, bool allow);

// Reads y/n words from the input until it ends or a line passes 64 KiB.
// Typed on the console, it prints a fresh link to the control page.
inline constexpr std::string_view pageWord = "trang";
void readConsole(App& app, std::istream& input);

}  // namespace vk
