#include "policy/prompts.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>

#include "core/app.h"
#include "core/text.h"

namespace vk {

namespace {

constexpr std::size_t consoleDetailLimit = 600;
constexpr std::size_t consoleLineLimit = 64 * 1024;

// The detail already cut. Line feeds keep their meaning and are indented;
// every other control is shown, so a command cannot hide itself or the lines
// around it.
std::string consoleDetail(const std::string& cut) {
  std::string out;
  out.reserve(cut.size());
  std::string_view rest = cut;
  for (std::size_t lineEnd; (lineEnd = rest.find('\n')) != std::string_view::npos;) {
    out += visibleControls(rest.substr(0, lineEnd)) + "\n    ";
    rest.remove_prefix(lineEnd + 1);
  }
  return out + visibleControls(rest);
}

}  // namespace

Json promptJson(const Prompt& p) {
  Json j;
  j["id"] = p.ID;
  j["kind"] = p.Kind;
  j["title"] = p.Title;
  j["detail"] = p.Detail;
  if (!p.Reason.empty()) j["reason"] = p.Reason;
  j["deadline"] = p.Deadline;
  if (p.Lines > 0) j["lines"] = p.Lines;
  if (!p.Marked.empty()) {
    Json marked = Json::array();
    for (const DangerLine& m : p.Marked) marked.push_back(Json{{"line", m.number}, {"text", m.text}, {"reason", m.reason}});
    j["marked"] = std::move(marked);
  }
  return j;
}

AskOutcome ask(App& app, const std::string& kind, const std::string& title,
               const std::string& detail, const std::string& reason, Duration timeout,
               std::stop_token withdrawn, CommandView view) {
  auto prompt = std::make_shared<Prompt>();
  prompt->ID = randHex(app.platform, 8);
  prompt->Kind = kind;
  // Kept as far as the console and the page show them: the page polls every
  // second, and a command of megabytes would go along each time.
  prompt->Title = cutCodePoints(title, consoleDetailLimit);
  prompt->Detail = cutCodePoints(detail, consoleDetailLimit);
  prompt->Reason = reason;
  prompt->withdrawnBy = withdrawn;
  prompt->Marked = std::move(view.marked);
  prompt->Lines = view.lines;
  prompt->Deadline = unixMillisNow() + std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  {
    std::lock_guard lock(app.mu);
    app.prompts.push_back(prompt);
  }
  // Off the list on every way out, a fault while writing the question included.
  struct Listed {
    App& app;
    const std::shared_ptr<Prompt>& prompt;
    ~Listed() {
      std::lock_guard lock(app.mu);
      std::erase(app.prompts, prompt);
    }
  } listed{app, prompt};

  std::string text = "\n  ▶ CẦN BẠN XÁC NHẬN: " + visibleControls(prompt->Title) + "\n";
  if (!reason.empty()) text += "    Lý do hỏi: " + visibleControls(reason) + "\n";
  if (!detail.empty()) text += "    " + consoleDetail(prompt->Detail) + "\n";
  text += "    Gõ y (cho phép) hoặc n (từ chối) rồi Enter — hoặc bấm trên trang điều khiển.\n";
  app.console.write(text);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::stop_token sessionEnd = app.ctx();
  std::stop_source over;
  const std::stop_callback onSessionEnd(sessionEnd, [&over] { over.request_stop(); });
  const std::stop_callback onWithdrawn(withdrawn, [&over] { over.request_stop(); });
  AskOutcome outcome;
  {
    std::unique_lock lock(prompt->wakeMu);
    const bool got = prompt->wake.wait_until(lock, over.get_token(), deadline,
                                             [&] { return prompt->slot.load() != -1; });
    if (got) {
      outcome = {prompt->slot.load() == 1, true};
    } else if (!sessionEnd.stop_requested()) {
      lock.unlock();
      // The console's "Gõ y …" must not seem to wait for a question that is gone.
      app.console.write(withdrawn.stop_requested()
                            ? "    (câu hỏi này không còn hiệu lực — không cần trả lời)\n"
                            : "    (hết thời gian chờ — coi như từ chối)\n");
    }
  }

  return outcome;
}

bool answer(App& app, const std::string& id, bool allow) {
  std::shared_ptr<Prompt> target;
  bool first = false;
  {
    std::lock_guard lock(app.mu);
    for (const auto& p : app.prompts) {
      if (p->ID == id) {
        target = p;
        break;
      }
    }
    if (!target) return false;
    first = target->offer(allow);
  }
  target->notify();
  // Only the page answers by id. Without this line the console's "Gõ y …"
  // would still seem to wait for an answer that has already been given.
  if (first)
    app.console.write(std::string("    (đã trả lời trên trang điều khiển — ") +
                      (allow ? "cho phép" : "từ chối") + ": " + visibleControls(target->Title) +
                      ")\n");
  return true;
}

bool answerOldest(App& app, bool allow) {
  std::shared_ptr<Prompt> target;
  {
    std::lock_guard lock(app.mu);
    // An answered prompt stays listed until its asker wakes: a second quick
    // "y" belongs to the next question, not to that one.
    for (const auto& p : app.prompts) {
      if (p->offer(allow)) {
        target = p;
        break;
      }
    }
    if (!target) return false;
  }
  target->notify();
  return true;
}

void readConsole(App& app, std::istream& input) {
  static const std::array<std::string, 5> yes = {"y", "c", "co", "có", "yes"};
  static const std::array<std::string, 5> no = {"n", "k", "no", "khong", "không"};
  std::string line;
  for (;;) {
    line.clear();
    bool ended = false;
    for (;;) {
      const int c = input.get();
      if (c == std::char_traits<char>::eof()) {
        ended = true;
        break;
      }
      if (c == '\n') break;
      line += static_cast<char>(c);
      // One byte of room for the carriage return dropped below.
      if (line.size() > consoleLineLimit + 1) return;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > consoleLineLimit) return;
    if (ended && line.empty()) return;

    const std::string word = toLowerUnicode(trimSpace(line));
    // Each page link opens the page once: the customer whose link was spent,
    // or whose browser was closed, asks here for another.
    if (word == pageWord && app.pageLink) {
      app.console.write("  Trang điều khiển: " + app.pageLink(app.timings.consoleLinkLifetime) + "\n");
      if (ended) return;
      continue;
    }
    const bool isYes = std::find(yes.begin(), yes.end(), word) != yes.end();
    const bool isNo = std::find(no.begin(), no.end(), word) != no.end();
    if ((isYes || isNo) && !answerOldest(app, isYes))
      app.console.write("  (không có câu hỏi nào đang chờ)\n");
    if (ended) return;
  }
}

}  // namespace vk
