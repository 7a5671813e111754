#pragma once
// The session record: the journal kept for the customer as one self-contained
// HTML document that opens in any browser without the agent. It starts when
// the session pairs and grows as calls start and end, each batch on the disk
// at once. The document always ends in its closing part, written in advance:
// a record cut by a crash or a full disk is still whole and says it was not
// closed, with every call that had started.
// Writing happens on a thread of the record's own: a call's answer never
// waits for the disk, and what waits for it is only the facts an entry shows.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "core/result.h"
#include "platform/platform.h"
#include "policy/journal.h"
#include "policy/record_html.h"
#include "tools/dispatch.h"
#include "tools/screen_scaler.h"

namespace vk {

// Past entries or bytes the record says once that it was cut and keeps one
// short line per later event; past briefBytes more it only counts them. The
// queue to the writer holds at most queueBytes of facts: past it an event
// waits in its short form, and past a quarter more only as a count.
struct RecordLimits {
  std::size_t entries = 5000;
  std::size_t bytes = 16 * 1024 * 1024;
  std::size_t briefBytes = 4 * 1024 * 1024;
  std::size_t queueBytes = 4 * 1024 * 1024;
};
// Of a command's output the record keeps this much of each end.
inline constexpr std::size_t recordOutputEnd = 4096;
// Every text from the relay or the file system is cut as the journal's are.
inline constexpr std::size_t recordTextLimit = journalDetailLimit;
// A short line's text.
inline constexpr std::size_t recordBriefLimit = 200;
// Below this a written file's hash could be guessed back by trying contents
// (a password, a PIN, a one-line setting): only its size is kept.
inline constexpr std::size_t recordHashFrom = 64;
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
  std::string_view args;  // the raw arguments, the call's own
  Payload data;      // what the technician received
  std::string error;
  std::string errorCode;
  // The arguments as the call read them, a write's bytes decoded; when
  // absent they are read again from `args`.
  std::shared_ptr<const CallTarget> call = nullptr;
};

// A stream's ends as the record keeps them, and how many bytes lay between.
struct OutputEnds {
  std::string head, tail;
  std::size_t left = 0;
};

// What a call's end entry shows, taken from its end on the call's own thread:
// texts from outside already cut, so no payload waits for the disk.
struct CallFacts {
  std::string error;
  std::string errorCode;
  std::string path;       // cut
  bool append = false;
  bool hasData = false;
  std::string exitCode;   // numbers as the payload gave them, "?" when absent
  bool timedOut = false;
  bool truncated = false;
  OutputEnds out, err;
  std::string bytes;      // written or read
  std::string sha256;     // of a written file from recordHashFrom bytes on
  std::optional<std::size_t> entries;
  std::string sizes;      // screenshot: sent and screen
  std::string jpegBase64; // screenshot: the picture sent, made small by the writer
  std::chrono::steady_clock::time_point endedAt{};
};
CallFacts callFactsOf(const std::string& tool, const CallEnd& end);

// What the end found on the machine, given before the close: the programs the
// calls started that were still running, and what the session changed.
struct EndFindings {
  struct Program {
    std::string name;
    std::string commandLine;  // cut
    std::string call;         // the call that started it, as the journal names it; empty when unknown
    bool ended = false;       // ended at the customer's word or the resident end
  };
  std::vector<Program> leftRunning;
  // False when the agent could not tell what its calls left (the record then says so).
  bool programsKnown = true;
  struct Change {
    std::string words;  // the customer's line ("Thêm tài khoản quản trị: …")
    std::string call;   // the call that made it; empty when unknown
  };
  std::vector<Change> changes;
  bool changesRead = false;  // a snapshot was compared at all
  std::vector<std::string> unreadable;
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

  // The events; each only queues its facts, never waiting for the disk.
  void entryFinal(const Activity& entry, SessionFacts facts);
  // A call is known by its journal entry, which it holds while it runs.
  void callStarted(const Activity* call, const Activity& entry, SessionFacts facts);
  void callEnded(const Activity* call, const Activity& entry, SessionFacts facts, CallFacts end);
  void askEverySwitched(bool on, SessionFacts facts);
  void sessionEnded(const std::string& reason);
  // Shown in the closing part; the last one given before close() counts.
  void endFound(EndFindings findings);
  // Waits until every started call has ended, at most `callsLimit` from the
  // session's end, then writes the closing part and waits, at most `limit`,
  // until everything is on the disk. Later events are not written.
  void close(Duration limit, Duration callsLimit = Duration::zero());

  // The record's path, or the failure sentence, for the control page; empty
  // while there is no record.
  std::string pageText() const;
  // The path once the file exists.
  std::string path() const;

 private:
  // One event on its way to the writer.
  struct Event {
    enum class Kind { entry, start, end, askEvery, gap, close };
    Kind kind = Kind::entry;
    std::uint64_t call = 0;
    Activity entry;
    SessionFacts facts;
    std::optional<CallFacts> end;
    bool on = false;
    bool brief = false;         // shown as its one-line form
    std::size_t count = 0;      // gap: events only counted
    std::chrono::system_clock::time_point at{};
    std::string reason;         // close
    std::shared_ptr<const EndFindings> findings;  // close
    std::size_t size = 0;       // bytes it holds, as the queue counts them
  };
  void submit(Event event);
  void run();
  // On the writer thread.
  void handle(Event& event, std::string& batch);
  void emit(std::string fragment, bool isEntry, std::string brief, SummaryFact fact, const SessionFacts& facts,
            std::string& batch);
  bool open(const SessionFacts& facts, std::string& batch);
  bool writeBatch(std::string& batch);
  bool writeAtEnd(std::string_view bytes, const RecordEnding* ending);
  Status placeAtEnd(std::string_view bytes, const std::string& tail);
  void stopAt(const std::string& cause);
  void closeWith(const Event& event, std::string& batch);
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
  std::deque<Event> queue_;
  std::size_t queued_ = 0;  // bytes
  std::uint64_t calls_ = 0;
  std::map<const Activity*, std::uint64_t> running_;  // started and not ended
  bool busy_ = false;
  bool stopping_ = false;
  bool closed_ = false;
  std::thread writer_;
  std::string path_;
  std::string failure_;
  std::string endReason_;
  std::shared_ptr<const EndFindings> findings_;
  TimePoint endedAt_;

  // Writer thread only.
  std::unique_ptr<Platform::RecordFile> file_;
  // The thumbnails' scaler, kept for the next screenshot of the same sizes;
  // one thread, as a thumbnail is too small to share out.
  KeptScaler thumbnails_{1};
  // Where the file was made, held, and its name there: a record that could
  // not even take its head is removed through it.
  std::unique_ptr<Platform::RecordFolder> folder_;
  std::string fileName_;
  bool failed_ = false;
  bool finished_ = false;  // the closing part is written
  bool cut_ = false;
  bool cutSaid_ = false;
  bool briefFull_ = false;
  std::size_t uncounted_ = 0;  // events past every bound
  std::size_t entries_ = 0;
  std::uint64_t bytes_ = 0;  // up to the closing part written in advance
  std::uint64_t fileSize_ = 0;
  bool unsynced_ = false;
  // Where each fragment of the batch ends, and what it adds to the summary.
  struct Piece {
    std::size_t end;
    SummaryFact fact;
  };
  std::vector<Piece> pieces_;
  RecordSummary summary_;  // of what is on the disk
  RecordSummary pending_;  // with the batch
  struct Early {
    std::string fragment, brief;
    bool isEntry;
    SummaryFact fact;
  };
  std::vector<Early> beforePairing_;
};

// The hooks of what the record follows; without a record they do nothing.
void recordJournalEntry(App& app, const std::shared_ptr<Activity>& entry);
void recordCallStart(App& app, const std::shared_ptr<Activity>& entry);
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
