#pragma once
// The session record's markup, apart from the writer that orders, writes and
// syncs it: each part of the document is a function of what happened alone,
// its times already read on the machine's local clock, so its text is known
// before any file is.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/inventory.h"
#include "policy/journal.h"

namespace vk {

struct CallFacts;
struct EndFindings;
struct RecordHead;
class KeptScaler;

// The document from its start to the first event: what it keeps, the agent,
// the machine and the technician.
std::string recordHeadHtml(const RecordHead& head, std::string_view minute, std::string_view operatorName,
                           const LocalClock& startedAt, const LocalClock& pairedAt);

// A call's entry once it is final; `end` is absent for entries made final at
// once (the pairing, refusals). `call` numbers the call, 0 when it has none.
// A screenshot's thumbnail is scaled with the record's kept scaler.
std::string entryHtml(const Activity& entry, const CallFacts* end, std::uint64_t call, const LocalClock& at,
                      KeptScaler& thumbnails);
// A call as it starts: what the journal shows of it, so that a call the end
// never reaches (a crash, a command outliving the session) is still there.
std::string startHtml(const Activity& entry, std::uint64_t call, const LocalClock& at);
// The one-line form of an event, for a full record or a full queue.
std::string briefHtml(const Activity& entry, bool start, std::uint64_t call, const LocalClock& at);
std::string askEveryHtml(bool on, const LocalClock& at);
// Events the writer never got: the disk was slower than the calls.
std::string gapHtml(std::size_t count);
// Said once, where the record reached its bounds.
std::string cutNoticeHtml(std::size_t entries, std::size_t bytes);

// What one event the record holds adds to its summary.
struct SummaryFact {
  enum class Kind { call, start, askEvery, gap, cut };
  Kind kind = Kind::call;
  std::uint64_t call = 0;
  std::string tool;
  std::string status, outcome, errorCode;
  std::int64_t exitCode = 0;
  std::int64_t time = 0;       // the entry's, so that a burst is known again
  std::size_t burstCount = 0;  // calls a burst of refusals counted so far
  std::string detail;          // texts as the summary's lines show them
  std::string error;
  std::string path, bytes;     // a file written
  bool append = false;
  bool on = false;             // ask-every
  std::size_t count = 0;       // events a gap lost
  LocalClock at;
};
SummaryFact summaryFactOf(const Activity& entry, const CallFacts* end, std::uint64_t call, const LocalClock& at);

// The summary at the top of the record: who had rights and when, the calls
// by kind and how they ended, and what the record itself holds. Lists keep
// their first recordSummaryItems and count the rest.
inline constexpr std::size_t recordSummaryItems = 10;
inline constexpr std::size_t recordSummaryKinds = 12;
inline constexpr std::size_t recordSummaryText = 120;  // code points of a line's text
struct RecordSummary {
  template <class T>
  struct Kept {
    std::vector<T> items;
    std::size_t more = 0;
  };
  struct Right {
    LocalClock at;
    SummaryFact::Kind kind = SummaryFact::Kind::call;  // call: the pairing's decision; askEvery: a switch
    bool on = false;         // the pairing allowed, or ask-every turned on
    std::string words;
  };
  struct Kind {
    std::string tool;  // empty: every other kind
    std::size_t calls = 0, done = 0, failed = 0, refused = 0, running = 0;
  };
  struct Call {
    LocalClock at;
    std::string tool, detail, why;
  };
  struct Written {
    LocalClock at;
    std::string path, bytes;
    bool append = false;
  };
  Kept<Right> rights;
  std::vector<Kind> kinds;
  Kept<Call> refused, failed;
  Kept<Written> written;
  std::map<std::uint64_t, std::size_t> running;  // started calls not ended, with their kind
  bool cut = false;
  std::size_t lost = 0;  // events in gaps
  // The burst of refusals seen last and how many of its calls are counted.
  std::int64_t burstTime = -1;
  std::string burstTool, burstOutcome;
  std::size_t burstCounted = 0;
  std::size_t burstItem = std::size_t(-1);  // its line in `refused`, when kept
  std::size_t textBytes = 0;  // of every text kept, for the room it takes

  void add(const SummaryFact& fact);
  // At most the bytes its markup takes.
  std::size_t room() const;
};

// Written in advance after the last entry, so that the document is whole
// whenever the writing stops; the next write or the close replaces it. Each
// ends with the summary as of the entries before it, which the style shows
// at the top.
std::string openTailHtml(const RecordSummary& summary, std::size_t uncounted);
// Where the disk took no more.
std::string stoppedTailHtml(std::string_view cause, const RecordSummary& summary, std::size_t uncounted);

// The close, as the end section says it.
struct RecordEnding {
  std::string reason;  // cut
  LocalClock at;
  std::size_t unfinished = 0;  // calls started and not ended
  std::size_t uncounted = 0;   // events past every bound
  const EndFindings* findings = nullptr;
};
std::string closingHtml(const RecordEnding& ending, const RecordSummary& summary);

}  // namespace vk
