#include "policy/session_record.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.h"
#include "platform/platform.h"
#include "policy/journal.h"
#include "tools/call_args.h"
#include "tools/file_tools.h"
#include "tools/path_rules.h"

namespace vk {

namespace {

std::chrono::system_clock::time_point fromMillis(std::int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// A byte position moved onto the start of a UTF-8 character, so a cut never
// splits one.
std::size_t characterStart(std::string_view s, std::size_t pos) {
  while (pos > 0 && pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

const Json* member(const Payload& data, const char* key) {
  if (!data || !data->is_object()) return nullptr;
  const auto it = data->find(key);
  return it == data->end() ? nullptr : &*it;
}

std::string stringMember(const Payload& data, const char* key) {
  const Json* v = member(data, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::string numberMember(const Payload& data, const char* key) {
  const Json* v = member(data, key);
  return v != nullptr && v->is_number() ? v->dump() : std::string("?");
}

bool flagMember(const Payload& data, const char* key) {
  const Json* v = member(data, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// A text from outside as the record keeps it.
std::string cut(std::string_view text) { return cutCodePoints(text, recordTextLimit); }

OutputEnds endsOf(std::string_view output) {
  if (output.size() <= 2 * recordOutputEnd) return {std::string(output), "", 0};
  const std::size_t headEnd = characterStart(output, recordOutputEnd);
  const std::size_t tailStart = characterStart(output, output.size() - recordOutputEnd);
  return {std::string(output.substr(0, headEnd)), std::string(output.substr(tailStart)), tailStart - headEnd};
}

// The batch is written out past this, synced or not.
constexpr std::size_t batchBytes = 1024 * 1024;
// Room kept for the closing part and the notes of a cut.
constexpr std::size_t closingRoom = 4096;

std::size_t sizeOf(const Activity& a) {
  return a.Tool.capacity() + a.Detail.capacity() + a.Status.capacity() + a.Danger.capacity() +
         a.burstKind.capacity() + a.burstFirst.capacity();
}

std::size_t sizeOf(const CallFacts& f) {
  return sizeof(CallFacts) + f.error.capacity() + f.errorCode.capacity() + f.path.capacity() +
         f.exitCode.capacity() + f.out.head.capacity() + f.out.tail.capacity() + f.err.head.capacity() +
         f.err.tail.capacity() + f.bytes.capacity() + f.sha256.capacity() + f.sizes.capacity() +
         f.jpegBase64.capacity();
}

SessionFacts factsOf(App& app) {
  std::lock_guard lock(app.mu);
  // The technician the customer gave rights to, not whom the relay names now.
  return {cut(app.grant ? app.grant->operatorName : app.operatorName), app.pairedAt};
}

// The entry as the record keeps it: its own copy, taken under the lock.
Activity copyOf(App& app, const Activity& entry) {
  Activity copy;
  {
    std::lock_guard lock(app.mu);
    copy = entry;
  }
  copy.Danger = cut(copy.Danger);
  copy.burstKind.clear();
  copy.burstFirst.clear();
  return copy;
}

}  // namespace

std::string recordFileName(const std::string& localMinute, int attempt) {
  std::string stamp = localMinute;
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  return "Phiên hỗ trợ " + stamp + (attempt == 0 ? "" : " (" + std::to_string(attempt + 1) + ")") + ".html";
}

CallFacts callFactsOf(const std::string& tool, const CallEnd& end) {
  CallFacts f;
  f.endedAt = std::chrono::steady_clock::now();
  f.error = cut(end.error);
  f.errorCode = cut(end.errorCode);
  const Payload& data = end.data;
  f.hasData = data.has_value();
  if (tool == "run_command") {
    if (!data) return f;
    f.exitCode = numberMember(data, "exit_code");
    f.timedOut = flagMember(data, "timed_out");
    f.truncated = flagMember(data, "truncated");
    if (const Json* out = member(data, "stdout"); out != nullptr && out->is_string())
      f.out = endsOf(out->get_ref<const std::string&>());
    if (const Json* err = member(data, "stderr"); err != nullptr && err->is_string())
      f.err = endsOf(err->get_ref<const std::string&>());
    return f;
  }
  if (tool == "screenshot") {
    if (!data) return f;
    f.sizes = numberMember(data, "width") + " × " + numberMember(data, "height") + " (màn hình " +
              numberMember(data, "orig_width") + " × " + numberMember(data, "orig_height") + ")";
    f.jpegBase64 = stringMember(data, "data");
    return f;
  }
  if (tool != "write_file" && tool != "read_file" && tool != "list_dir") return f;
  CallTarget readHere;
  if (!end.call) readHere.args = parseArgs(end.args);
  const CallArgs& args = end.call ? end.call->args : readHere.args;
  if (const Json* path = member(data, "path"); path != nullptr && path->is_string() && !path->get_ref<const std::string&>().empty())
    f.path = cut(path->get_ref<const std::string&>());
  else
    f.path = cut(args.Path);
  f.append = args.Append;
  if (tool == "write_file" && data) {
    f.bytes = numberMember(data, "bytes_written");
    if (!end.call) readHere.decoded = decodedContent(args);
    const CallTarget& call = end.call ? *end.call : readHere;
    if (const Result<std::string_view> bytes = call.bytes(); bytes && bytes->size() >= recordHashFrom)
      f.sha256 = sha256Hex(bytes.value());
  } else if (tool == "read_file" && data) {
    f.bytes = numberMember(data, "bytes_read");
  } else if (tool == "list_dir") {
    if (const Json* entries = member(data, "entries"); entries != nullptr && entries->is_array())
      f.entries = entries->size();
    f.truncated = flagMember(data, "truncated");
  }
  return f;
}

SessionRecord::SessionRecord(Platform& platform, Console& console, bool attended, RecordPlace place,
                             RecordHead head, TimePoint startedAt, RecordLimits limits)
    : platform_(platform),
      console_(console),
      attended_(attended),
      place_(std::move(place)),
      head_(std::move(head)),
      startedAt_(startedAt),
      limits_(limits) {}

SessionRecord::~SessionRecord() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void SessionRecord::submit(Event event) {
  event.size = sizeof(Event) + sizeOf(event.entry) + (event.end ? sizeOf(*event.end) : 0) + event.reason.capacity() +
               event.facts.operatorName.capacity();
  {
    std::lock_guard lock(m_);
    if (closed_ || stopping_) return;
    // The thread comes with the first event: an agent that never pairs has none.
    if (!writer_.joinable()) writer_ = std::thread([this] { run(); });
    if (event.kind != Event::Kind::close) {
      // A slow disk makes a call wait neither for it nor for memory: past the
      // bound its event waits in its short form, and past more only counted,
      // in its place.
      if (queued_ + event.size > limits_.queueBytes && !event.brief) {
        event.brief = true;
        event.end.reset();
        event.entry.Detail = cutCodePoints(event.entry.Detail, recordBriefLimit);
        event.entry.Danger.clear();
        event.size = sizeof(Event) + sizeOf(event.entry) + event.facts.operatorName.capacity();
      }
      if (queued_ + event.size > limits_.queueBytes + limits_.queueBytes / 4) {
        if (queue_.empty() || queue_.back().kind != Event::Kind::gap) {
          Event gap;
          gap.kind = Event::Kind::gap;
          gap.size = sizeof(Event);
          queued_ += gap.size;
          queue_.push_back(std::move(gap));
        }
        ++queue_.back().count;
        return;
      }
    }
    queued_ += event.size;
    queue_.push_back(std::move(event));
  }
  cv_.notify_all();
}

void SessionRecord::run() {
  std::string batch;
  std::unique_lock lock(m_);
  while (true) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    busy_ = true;
    // What came while the disk was busy is drained first, then synced once.
    while (!queue_.empty()) {
      std::optional<Event> event(std::move(queue_.front()));
      queue_.pop_front();
      lock.unlock();
      const std::size_t size = event->size;
      try {
        handle(*event, batch);
        if (batch.size() > batchBytes) (void)writeBatch(batch);
      } catch (const std::exception& e) {
        failWith(e.what());
      }
      event.reset();
      lock.lock();
      queued_ -= size;
    }
    lock.unlock();
    try {
      if (writeBatch(batch) && file_ && unsynced_) {
        unsynced_ = false;
        if (Status synced = file_->flushToDisk(); !synced) failWith(synced.error().message);
      }
    } catch (const std::exception& e) {
      failWith(e.what());
    }
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

void SessionRecord::handle(Event& event, std::string& batch) {
  if (failed_ || finished_) return;
  const Activity& entry = event.entry;
  switch (event.kind) {
    case Event::Kind::entry:
    case Event::Kind::end: {
      const CallFacts* end = event.end ? &*event.end : nullptr;
      const LocalClock at = platform_.localClock(fromMillis(entry.Time));
      std::string brief = briefHtml(entry, false, event.call, platform_.localClock(event.at));
      std::string full = event.brief ? std::string() : entryHtml(entry, end, event.call, at, thumbnails_);
      emit(std::move(full), true, std::move(brief), summaryFactOf(entry, end, event.call, at), event.facts, batch);
      return;
    }
    case Event::Kind::start: {
      const LocalClock at = platform_.localClock(fromMillis(entry.Time));
      std::string brief = briefHtml(entry, true, event.call, at);
      std::string full = event.brief ? std::string() : startHtml(entry, event.call, at);
      SummaryFact fact = summaryFactOf(entry, nullptr, event.call, at);
      fact.kind = SummaryFact::Kind::start;
      emit(std::move(full), false, std::move(brief), std::move(fact), event.facts, batch);
      return;
    }
    case Event::Kind::askEvery: {
      SummaryFact fact;
      fact.kind = SummaryFact::Kind::askEvery;
      fact.on = event.on;
      fact.at = platform_.localClock(event.at);
      std::string note = askEveryHtml(event.on, fact.at);
      std::string brief = note;
      emit(std::move(note), false, std::move(brief), std::move(fact), event.facts, batch);
      return;
    }
    case Event::Kind::gap: {
      SummaryFact fact;
      fact.kind = SummaryFact::Kind::gap;
      fact.count = event.count;
      std::string note = gapHtml(event.count);
      std::string brief = note;
      emit(std::move(note), false, std::move(brief), std::move(fact), event.facts, batch);
      return;
    }
    case Event::Kind::close:
      closeWith(event, batch);
      return;
  }
}

void SessionRecord::entryFinal(const Activity& entry, SessionFacts facts) {
  Event event;
  event.at = std::chrono::system_clock::now();
  event.entry = entry;
  event.facts = std::move(facts);
  submit(std::move(event));
}

void SessionRecord::callStarted(const Activity* call, const Activity& entry, SessionFacts facts) {
  Event event;
  event.kind = Event::Kind::start;
  event.entry = entry;
  event.facts = std::move(facts);
  {
    std::lock_guard lock(m_);
    if (closed_ || stopping_) return;
    event.call = ++calls_;
    running_[call] = event.call;
  }
  submit(std::move(event));
}

void SessionRecord::callEnded(const Activity* call, const Activity& entry, SessionFacts facts, CallFacts end) {
  Event event;
  event.kind = Event::Kind::end;
  event.at = std::chrono::system_clock::now();
  event.entry = entry;
  event.facts = std::move(facts);
  event.end = std::move(end);
  {
    std::lock_guard lock(m_);
    if (const auto it = running_.find(call); it != running_.end()) {
      event.call = it->second;
      running_.erase(it);
    }
  }
  submit(std::move(event));
  // The close may be waiting for this call.
  cv_.notify_all();
}

void SessionRecord::askEverySwitched(bool on, SessionFacts facts) {
  Event event;
  event.kind = Event::Kind::askEvery;
  event.on = on;
  event.at = std::chrono::system_clock::now();
  event.facts = std::move(facts);
  submit(std::move(event));
}

void SessionRecord::sessionEnded(const std::string& reason) {
  std::lock_guard lock(m_);
  if (!endedAt_.isZero()) return;
  endReason_ = reason;
  endedAt_ = TimePoint::now();
}

void SessionRecord::endFound(EndFindings findings) {
  std::lock_guard lock(m_);
  findings_ = std::make_shared<const EndFindings>(std::move(findings));
}

void SessionRecord::close(Duration limit, Duration callsLimit) {
  Event event;
  event.kind = Event::Kind::close;
  {
    std::unique_lock lock(m_);
    // Nothing ever happened that a record holds.
    if (!writer_.joinable()) return;
    // A call the end cut short still ends: its command's output drains after
    // the kill. It is written before the close, within the bound.
    const auto from = endedAt_.isZero() ? std::chrono::steady_clock::now() : endedAt_.mono;
    cv_.wait_until(lock, from + callsLimit, [&] { return running_.empty() || stopping_; });
    event.reason = endReason_;
    event.at = (endedAt_.isZero() ? TimePoint::now() : endedAt_).wall;
    event.count = running_.size();
    event.findings = findings_;
    if (closed_ || stopping_) return;
    // Nothing after the close goes in: it would open a record of its own.
    closed_ = true;
    queue_.push_back(std::move(event));
  }
  cv_.notify_all();
  std::unique_lock lock(m_);
  cv_.wait_for(lock, limit, [&] { return queue_.empty() && !busy_; });
}

std::string SessionRecord::pageText() const {
  std::lock_guard lock(m_);
  return failure_.empty() ? path_ : failure_;
}

std::string SessionRecord::path() const {
  std::lock_guard lock(m_);
  return failure_.empty() ? path_ : "";
}

void SessionRecord::emit(std::string fragment, bool isEntry, std::string brief, SummaryFact fact,
                         const SessionFacts& facts, std::string& batch) {
  if (!file_) {
    // Before the pairing there is no record yet; what happened is kept for it.
    if (facts.pairedAt.isZero()) {
      if (beforePairing_.size() < 100)
        beforePairing_.push_back({std::move(fragment), std::move(brief), isEntry, std::move(fact)});
      return;
    }
    if (!open(facts, batch)) return;
  }
  // Full entries fill three quarters of the bound; the rest keeps one short
  // line per later event, so that no call goes unrecorded for long.
  const std::uint64_t size = bytes_ + batch.size();
  const std::uint64_t fullBound = limits_.bytes - limits_.bytes / 4;
  // The closing part grows with the summary it holds.
  const std::uint64_t room = closingRoom + pending_.room();
  if (!cut_ && !fragment.empty() && (isEntry ? entries_ >= limits_.entries : false)) cut_ = true;
  if (!cut_ && !fragment.empty() && size + fragment.size() + room > fullBound) cut_ = true;
  const auto piece = [&](SummaryFact f) {
    pending_.add(f);
    pieces_.push_back({batch.size(), std::move(f)});
  };
  if (cut_ && !cutSaid_) {
    cutSaid_ = true;
    batch += cutNoticeHtml(limits_.entries, limits_.bytes);
    SummaryFact notice;
    notice.kind = SummaryFact::Kind::cut;
    piece(std::move(notice));
  }
  if (!cut_ && !fragment.empty()) {
    if (isEntry) ++entries_;
    batch += fragment;
    piece(std::move(fact));
    return;
  }
  if (briefFull_ || bytes_ + batch.size() + brief.size() + room > limits_.bytes) {
    briefFull_ = true;
    ++uncounted_;
    return;
  }
  batch += brief;
  piece(std::move(fact));
}

bool SessionRecord::open(const SessionFacts& facts, std::string& batch) {
  if (!place_.folder) {
    failWith(place_.folder.error().message);
    return false;
  }
  const std::string& folder = place_.folder.value();
  Result<std::unique_ptr<Platform::RecordFolder>> held = platform_.openRecordFolder(folder);
  if (!held) {
    failWith(held.error().message);
    return false;
  }
  const std::string minute = platform_.localMinuteText(startedAt_.wall);
  std::string path;
  std::string name;
  for (int attempt = 0; !file_ && attempt < 1000; ++attempt) {
    name = recordFileName(minute, attempt);
    path = joinPath(platform_.pathRules(), folder, name);
    Result<std::unique_ptr<Platform::RecordFile>> created = held.value()->createNewFile(name);
    if (!created) {
      failWith(created.error().message);
      return false;
    }
    file_ = std::move(created).value();
  }
  if (!file_) {
    failWith("mọi tên file cho phiên này đều đã có");
    return false;
  }
  {
    std::lock_guard lock(m_);
    path_ = path;
  }
  if (place_.keepNewest > 0) pruneOlder(*held.value(), name);
  folder_ = std::move(held).value();
  fileName_ = name;

  const std::string out = recordHeadHtml(head_, minute, facts.operatorName, platform_.localClock(startedAt_.wall),
                                         platform_.localClock(facts.pairedAt.wall));
  // The head goes down at once, closed: from here the document is whole.
  if (!writeAtEnd(out, nullptr)) return false;
  std::vector<Early> earlier = std::move(beforePairing_);
  for (Early& e : earlier) emit(std::move(e.fragment), e.isEntry, std::move(e.brief), std::move(e.fact), facts, batch);
  return !failed_;
}

bool SessionRecord::writeBatch(std::string& batch) {
  if (batch.empty()) return !failed_;
  const bool written = writeAtEnd(batch, nullptr);
  batch.clear();
  pieces_.clear();
  return written;
}

bool SessionRecord::writeAtEnd(std::string_view bytes, const RecordEnding* ending) {
  if (failed_ || !file_) return false;
  // Whatever the file ends in sums up exactly the entries before it.
  const auto tailOf = [&](const RecordSummary& summary) {
    return ending != nullptr ? closingHtml(*ending, summary) : openTailHtml(summary, uncounted_);
  };
  Status done = placeAtEnd(bytes, tailOf(pending_));
  if (!done && pieces_.size() > 1) {
    // A full disk: as many whole entries as still fit, one at a time.
    std::size_t from = 0;
    Status piece;
    for (const Piece& p : pieces_) {
      RecordSummary next = summary_;
      next.add(p.fact);
      if (piece = placeAtEnd(bytes.substr(from, p.end - from), openTailHtml(next, uncounted_)); !piece) break;
      summary_ = std::move(next);
      from = p.end;
    }
    done = piece ? placeAtEnd(bytes.substr(from), tailOf(pending_)) : piece;
  }
  if (done) {
    summary_ = pending_;
    return true;
  }
  stopAt(done.error().message);
  return false;
}

Status SessionRecord::placeAtEnd(std::string_view bytes, const std::string& tail) {
  std::string out;
  out.reserve(bytes.size() + tail.size());
  out += bytes;
  out += tail;
  // Over the closing part written last time, so the file is never without one.
  Status done = file_->writeAt(bytes_, out);
  const std::uint64_t end = bytes_ + out.size();
  if (!done) {
    fileSize_ = std::max(fileSize_, end);
    return done;
  }
  if (end < fileSize_) {
    if (done = file_->cutTo(end); !done) return done;
  }
  bytes_ += bytes.size();
  fileSize_ = end;
  unsynced_ = true;
  return {};
}

void SessionRecord::stopAt(const std::string& cause) {
  if (bytes_ == 0) {
    // Not even the head: nothing of the session is in the file.
    file_.reset();
    if (folder_) (void)folder_->removeFile(fileName_);
    failWith(cause);
    return;
  }
  // The write may have stopped inside an entry: the document goes back to
  // its last whole entry and is closed there, saying why.
  Status kept = file_->cutTo(bytes_);
  if (kept) kept = file_->writeAt(bytes_, stoppedTailHtml(cause, summary_, uncounted_));
  if (!kept) {
    (void)file_->cutTo(bytes_);
    (void)file_->writeAt(bytes_, openTailHtml(summary_, uncounted_));
  }
  (void)file_->flushToDisk();
  failWith(cause);
}

void SessionRecord::closeWith(const Event& event, std::string& batch) {
  if (failed_ || !file_) return;
  RecordEnding ending{cut(event.reason), platform_.localClock(event.at), event.count, uncounted_,
                      event.findings.get()};
  std::string all = std::move(batch);
  batch.clear();
  finished_ = true;
  const bool written = writeAtEnd(all, &ending);
  pieces_.clear();
  if (!written) return;
  if (Status synced = file_->flushToDisk(); !synced) {
    failWith(synced.error().message);
    return;
  }
  file_.reset();
}

void SessionRecord::failWith(const std::string& cause) {
  failed_ = true;
  file_.reset();
  const std::string sentence = recordFailurePrefix + cause;
  {
    std::lock_guard lock(m_);
    if (!failure_.empty()) return;
    failure_ = sentence;
  }
  if (attended_) console_.write("  " + visibleControls(sentence) + "\n");
}

void SessionRecord::pruneOlder(Platform::RecordFolder& folder, const std::string& own) {
  Result<std::vector<Platform::RecordFolder::File>> listed = folder.files();
  if (!listed) return;
  std::vector<Platform::RecordFolder::File> records;
  for (Platform::RecordFolder::File& f : listed.value())
    if (f.name.starts_with("Phiên hỗ trợ ") && f.name.ends_with(".html") && f.name != own) records.push_back(std::move(f));
  // The session's own record is the newest and is kept.
  if (records.size() + 1 <= place_.keepNewest) return;
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    return a.modified != b.modified ? a.modified > b.modified : a.name > b.name;
  });
  for (std::size_t i = place_.keepNewest - 1; i < records.size(); ++i) (void)folder.removeFile(records[i].name);
}

void recordJournalEntry(App& app, const std::shared_ptr<Activity>& entry) {
  if (!app.record || !entry) return;
  app.record->entryFinal(copyOf(app, *entry), factsOf(app));
}

void recordCallStart(App& app, const std::shared_ptr<Activity>& entry) {
  if (!app.record || !entry) return;
  app.record->callStarted(entry.get(), copyOf(app, *entry), factsOf(app));
}

void recordCallEnd(App& app, const std::shared_ptr<Activity>& entry, CallEnd end) {
  if (!app.record || !entry) return;
  Activity copy = copyOf(app, *entry);
  // Only what the entry shows waits for the writer: the hash is taken and
  // the payload dropped here, on the call's own thread.
  CallFacts facts = callFactsOf(copy.Tool, end);
  app.record->callEnded(entry.get(), copy, factsOf(app), std::move(facts));
}

void recordAskEvery(App& app, bool on) {
  if (app.record) app.record->askEverySwitched(on, factsOf(app));
}

void recordSessionEnd(App& app) {
  if (!app.record) return;
  closeBurst(app);
  std::string reason;
  {
    std::lock_guard lock(app.mu);
    reason = app.endReason;
  }
  app.record->sessionEnded(reason);
}

}  // namespace vk
