#pragma once
// The session-state record: one per process, shared by reference by every
// task. Fields from uiURL down are guarded by `mu`; the ones above it are set
// before any task starts and read without the lock.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/console.h"
#include "core/context.h"
#include "core/task_group.h"
#include "core/timings.h"

namespace vk {

class Platform;
class CallPrograms;
class ToolsContext;
struct Prompt;
struct Activity;
class SessionRecord;
class MachineChanges;

namespace status {
inline constexpr const char* connecting = "connecting";
inline constexpr const char* offline = "offline";
inline constexpr const char* waiting = "waiting";
inline constexpr const char* paired = "paired";
inline constexpr const char* ended = "ended";
}  // namespace status

namespace reason {
inline constexpr const char* customerDisconnected = "Bạn đã ngắt kết nối.";
inline constexpr const char* waitingLimit =
    "Hết thời gian chờ kết nối (30 phút). Mở lại chương trình khi cần hỗ trợ.";
inline constexpr const char* pairedLimit = "Phiên hỗ trợ đã đạt thời lượng tối đa (4 giờ).";
inline constexpr const char* expired = "Phiên đã hết hạn.";
inline constexpr const char* technicianEnded = "Kỹ thuật viên đã kết thúc phiên hỗ trợ.";
}  // namespace reason

// A moment with both readings: the wall clock for what leaves the agent, the
// monotonic clock for elapsed-time limits. A default one is "zero".
struct TimePoint {
  std::chrono::system_clock::time_point wall{};
  std::chrono::steady_clock::time_point mono{};
  bool set = false;

  static TimePoint now() {
    return {std::chrono::system_clock::now(), std::chrono::steady_clock::now(), true};
  }
  bool isZero() const { return !set; }
  // Whole milliseconds since 1970-01-01 UTC; 0 for the zero point.
  std::int64_t unixMillis() const;
};

std::int64_t unixMillisNow();

// The customer's yes to one technician, under the code and resume token of
// the link it was given on. Only this lets a relay's "paired" resume.
struct PairingGrant {
  std::string operatorName;
  std::string code;
  std::string resumeToken;
  TimePoint approvedAt;
};

class App {
 public:
  App(std::string relay, Platform& platform, Console& console, Timings timings);
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // Set at creation or by start-up before any task starts.
  const std::string relay;
  Platform& platform;
  Console& console;
  const Timings timings;
  bool unattended = false;
  std::string enrollSecret;
  std::string machineID;
  std::string machineName;
  std::once_flag browserOnce;
  // The control page server, set by startUI; the record stops it first when it
  // goes, since its request handlers read the record.
  std::shared_ptr<void> uiServer;
  // A fresh link that opens the control page once within the lifetime; set
  // by startUI.
  std::function<std::string(Duration lifetime)> pageLink;
  // The customer's record of the session; none when turned off.
  std::shared_ptr<SessionRecord> record;
  // What the technician's calls started in this session.
  const std::shared_ptr<CallPrograms> callPrograms;
  // What the tools keep between calls (the scaler of the last screenshot's
  // sizes); closed when the session ends.
  const std::shared_ptr<ToolsContext> tools;
  // What the session changed on the machine: the readings and the calls between.
  const std::shared_ptr<MachineChanges> machineChanges;

  // The session context: ends only through shutdown.
  std::stop_token ctx() const { return ctxSource_.get_token(); }
  const OneShot& done() const { return done_; }

  mutable std::mutex mu;
  // --- guarded by mu ---
  std::string uiURL;
  std::string status = status::connecting;
  std::string code;
  std::string resumeToken;
  std::string operatorName = "Velkaro";
  bool paired = false;
  // The pairing this customer approved and that nothing has withdrawn since.
  std::optional<PairingGrant> grant;
  // Ends when the link, the code or the technician that pending pairing
  // questions were asked under goes; a new one is made for the next.
  std::stop_source pairingQuestions;
  TimePoint startedAt;
  TimePoint pairedAt;
  TimePoint lastNotice;
  bool askEvery = false;
  std::vector<std::shared_ptr<Prompt>> prompts;
  std::deque<std::shared_ptr<Activity>> activity;
  std::string endReason;
  // What the calls left running at the end and the customer's word on it.
  struct LeftProgram {
    std::string name, commandLine, call;
    bool ended = false;
  };
  struct LeftRunning {
    bool looked = false;   // the list below is made
    bool known = true;     // the agent could tell
    bool settled = false;  // nothing more changes: the agent may go
    std::string choice;    // "end", "keep", or empty while the customer has not chosen
    std::vector<LeftProgram> programs;
  };
  LeftRunning left;
  // When the page last asked for the state; zero before it ever did.
  std::chrono::steady_clock::time_point pageSeenAt{};
  // Taken by shutdown, which then owns the link's end: the relay loop leaves
  // a link whose bye has been taken for its sender to close.
  std::function<void()> sendBye;
  // --- end of guarded fields ---

  void setStatus(const std::string& newStatus);
  bool isPaired() const;
  // The limit watcher; returns when the session context ends.
  void watchLimits();
  // Ends the session once; concurrent callers wait for the first to finish.
  void shutdown(const std::string& reason);

  // Folder listings that run at once: Wine reads a whole folder into memory
  // per search (77 MiB for 200,000 entries), so a burst of them must queue.
  CountingGate folderListings{2};

  // Tasks started per call or pairing request; joined when the App goes.
  TaskGroup tasks;

 private:
  void cancel() { ctxSource_.request_stop(); }

  std::stop_source ctxSource_;
  OneShot done_;
  std::once_flag once_;
};

std::unique_ptr<App> newApp(std::string relay, Platform& platform, Console& console,
                            Timings timings = {});

// n bytes from the OS's secure source as 2n lower-case hex digits.
std::string randHex(Platform& platform, std::size_t n);

}  // namespace vk
