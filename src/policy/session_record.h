#pragma once
// The session record: the journal kept for the customer as one self-contained
// HTML document that opens in any browser without the agent. It starts when
// the session pairs and grows as entries become final, each one on the disk
// at once, so a record cut by a crash still holds every finished call.
// Writing happens on a thread of the record's own: a call's answer never
// waits for the disk.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "core/result.h"
#include "platform/platform.h"
#include "tools/dispatch.h"

namespace vk {

struct Activity;

// Past either bound the record says once that it was cut and stops growing.
struct RecordLimits {
  std::size_t entries = 5000;
  std::size_t bytes = 16 * 1024 * 1024;
};
// Of a command's output the record keeps this much of each end.
inline constexpr std::size_t recordOutputEnd = 4096;
inline constexpr int recordThumbnailWidth = 320;
inline constexpr std::size_t keptUnattendedRecords = 100;
inline constexpr const char* recordFailurePrefix = "Không ghi được biên bản phiên: ";

// What the record says of the agent and the machine, known at start-up.
struct RecordHead {
  std::string version;
  std::string machine;
  std::string system;
  std::string account;
  std::string relayHost;
};

// Where records go: the folder, or why there is none; older records past
// keepNewest are removed (0 keeps every one).
struct RecordPlace {
  Result<std::string> folder = fail("");
  std::size_t keepNewest = 0;
};

// What a finished call gave that its journal entry does not hold.
struct CallEnd {
  std::string args;  // the raw arguments; only their small fields once queued
  Payload data;      // what the technician received
  std::string error;
  std::string errorCode;
  std::string writtenSha256;  // write_file: of the bytes written, taken before queueing
};

// The session as the record needs it at an event.
struct SessionFacts {
  std::string operatorName;
  TimePoint pairedAt;
};

class SessionRecord {
 public:
  // attended: a failure is said on the console too.
  SessionRecord(Platform& platform, Console& console, bool attended, RecordPlace place, RecordHead head,
                TimePoint startedAt, RecordLimits limits = {});
  SessionRecord(const SessionRecord&) = delete;
  SessionRecord& operator=(const SessionRecord&) = delete;
  ~SessionRecord();

  // The events; each only queues its facts.
  void entryFinal(const Activity& entry, SessionFacts facts);
  void callEnded(const Activity& entry, SessionFacts facts, CallEnd end);
  void askEverySwitched(bool on, SessionFacts facts);
  void sessionEnded(const std::string& reason);
  // Writes the closing part and waits, at most `limit`, until everything is
  // on the disk. Later events are not written.
  void close(Duration limit);

  // The record's path, or the failure sentence, for the control page; empty
  // while there is no record.
  std::string pageText() const;
  // The path once the file exists.
  std::string path() const;

 private:
  using Job = std::function<void()>;
  void submit(Job job);
  void run();
  // On the writer thread.
  void emit(std::string fragment, bool isEntry, const SessionFacts& facts);
  bool open(const SessionFacts& facts);
  bool write(const std::string& bytes);
  void failWith(const std::string& cause);
  void pruneOlder(Platform::RecordFolder& folder, const std::string& own);

  Platform& platform_;
  Console& console_;
  const bool attended_;
  const RecordPlace place_;
  const RecordHead head_;
  const TimePoint startedAt_;
  const RecordLimits limits_;

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  bool closed_ = false;
  std::thread writer_;
  std::string path_;
  std::string failure_;
  std::string endReason_;
  TimePoint endedAt_;

  // Writer thread only.
  std::unique_ptr<Platform::RecordFile> file_;
  bool failed_ = false;
  bool cut_ = false;
  std::size_t entries_ = 0;
  std::size_t bytes_ = 0;
  std::vector<std::string> beforePairing_;
};

// The hooks of what the record follows; without a record they do nothing.
void recordJournalEntry(App& app, const std::shared_ptr<Activity>& entry);
void recordCallEnd(App& app, const std::shared_ptr<Activity>& entry, CallEnd end);
void recordAskEvery(App& app, bool on);
void recordSessionEnd(App& app);

// The record's file name for a session started at that local minute
// ("2026-12-16 09:35"), with the suffix of the nth try after the first.
std::string recordFileName(const std::string& localMinute, int attempt);
// Text from outside as the record shows it: escaped for HTML, with what a
// terminal would act on written out as the console does; line breaks kept.
std::string recordText(std::string_view text);

}  // namespace vk
