#pragma once
// The session record's markup, apart from the writer that orders, writes and
// syncs it: each part of the document is a function of what happened alone,
// its times already read on the machine's local clock, so its text is known
// before any file is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/inventory.h"
#include "policy/journal.h"

namespace vk {

struct CallFacts;
struct EndFindings;
struct RecordHead;

// The document from its start to the first event: what it keeps, the agent,
// the machine and the technician.
std::string recordHeadHtml(const RecordHead& head, std::string_view minute, std::string_view operatorName,
                           const LocalClock& startedAt, const LocalClock& pairedAt);

// A call's entry once it is final; `end` is absent for entries made final at
// once (the pairing, refusals). `call` numbers the call, 0 when it has none.
std::string entryHtml(const Activity& entry, const CallFacts* end, std::uint64_t call, const LocalClock& at);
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

// Written in advance after the last entry, so that the document is whole
// whenever the writing stops; the next write or the close replaces it.
std::string openTailHtml();
// Where the disk took no more.
std::string stoppedTailHtml(std::string_view cause);

// The close, as the end section says it.
struct RecordEnding {
  std::string reason;  // cut
  LocalClock at;
  std::size_t unfinished = 0;  // calls started and not ended
  std::size_t uncounted = 0;   // events past every bound
  const EndFindings* findings = nullptr;
};
std::string closingHtml(const RecordEnding& ending);

}  // namespace vk
