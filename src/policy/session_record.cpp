#include "policy/session_record.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>

#include "core/text.h"
#include "policy/journal.h"
#include "tools/base64.h"
#include "tools/call_args.h"
#include "tools/file_tools.h"
#include "tools/jpeg_encoder.h"
#include "tools/path_rules.h"
#include "tools/screen_scaler.h"

namespace vk {

namespace {

// Nothing in the document may run, load or link out: inline style and
// pictures carried in the document itself are all it is allowed.
constexpr const char* contentPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action 'none'";

constexpr const char* style =
    "body{margin:0;background:#f4f6fa;color:#14213d;font:16px/1.5 system-ui,'Segoe UI',Roboto,Arial,sans-serif}"
    "main{max-width:860px;margin:0 auto;padding:24px 16px}"
    "h1{font-size:1.5em;margin:0 0 8px}h2{font-size:1.2em;margin:28px 0 8px}h3{font-size:1em;margin:0 0 6px}"
    "dl{display:grid;grid-template-columns:max-content 1fr;gap:2px 12px;margin:8px 0}"
    "dt{color:#3d4f6e}dd{margin:0;overflow-wrap:anywhere}"
    "ol{list-style:none;padding:0;margin:0}"
    "li{background:#fff;border:1px solid #c9d3e6;border-radius:8px;padding:12px 14px;margin:10px 0}"
    "li.note{background:#eef2f9}li.cut{border-color:#9a5b00;background:#fff6e5}"
    ".time{font-variant-numeric:tabular-nums;color:#3d4f6e;margin-right:8px}"
    ".danger{color:#8a4b00;font-weight:600;margin:4px 0}"
    "pre{white-space:pre-wrap;overflow-wrap:anywhere;background:#f0f3f8;border-radius:6px;padding:8px;margin:6px "
    "0;font:13px/1.45 ui-monospace,Consolas,'DejaVu Sans Mono',monospace}"
    ".cutmark{display:block;color:#8a4b00;font-style:italic}"
    "img{display:block;max-width:100%;height:auto;border:1px solid #c9d3e6;margin-top:4px}"
    ".ok{color:#116b3f;font-weight:600}.bad{color:#a3132a;font-weight:600}.plain{font-weight:600}";

std::string twoDigits(int n) { return fmt::format("{:02}", n); }

std::string offsetText(std::int64_t seconds) {
  const char sign = seconds < 0 ? '-' : '+';
  seconds = std::abs(seconds);
  return fmt::format("UTC{}{:02}:{:02}", sign, seconds / 3600, seconds / 60 % 60);
}

std::chrono::system_clock::time_point fromMillis(std::int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

std::string clockText(Platform& platform, std::chrono::system_clock::time_point t) {
  const LocalClock c = platform.localClock(t);
  return twoDigits(c.hour) + ":" + twoDigits(c.minute) + ":" + twoDigits(c.second);
}

std::string dateTimeText(Platform& platform, std::chrono::system_clock::time_point t) {
  const LocalClock c = platform.localClock(t);
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02} ({})", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     offsetText(c.utcOffsetSeconds));
}

std::string durationText(std::chrono::steady_clock::duration d) {
  const double seconds = std::chrono::duration<double>(d).count();
  if (seconds < 1) return fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  if (seconds < 60) return fmt::format("{:.1f} giây", seconds);
  const auto whole = static_cast<std::int64_t>(seconds);
  return fmt::format("{} phút {} giây", whole / 60, whole % 60);
}

std::string toolName(const std::string& tool) {
  if (tool == "connect") return "Kết nối";
  if (tool == "run_command") return "Chạy lệnh";
  if (tool == "read_file") return "Đọc file";
  if (tool == "write_file") return "Ghi file";
  if (tool == "list_dir") return "Xem thư mục";
  if (tool == "screenshot") return "Chụp màn hình";
  if (tool == "system_info") return "Xem thông tin máy";
  return recordText(tool);
}

void fact(std::string& out, std::string_view name, const std::string& valueHtml) {
  out += "<dt>";
  out += name;
  out += "</dt><dd>";
  out += valueHtml;
  out += "</dd>";
}

// A byte position moved onto the start of a UTF-8 character, so a cut never
// splits one.
std::size_t characterStart(std::string_view s, std::size_t pos) {
  while (pos > 0 && pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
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

// The picture the technician received made at most 320 pixels wide (and 480
// high, for a screen standing on end), as a data: image.
Result<std::string> thumbnail(const std::string& base64) {
  Result<std::string> jpeg = decodeBase64(base64);
  if (!jpeg) return jpeg.error();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(jpeg->data());
  Result<ScreenImage> picture = decodeJpeg({bytes, jpeg->size()}, recordThumbnailWidth);
  if (!picture) return picture.error();
  const double scale = std::min({1.0, double(recordThumbnailWidth) / picture->width,
                                 double(recordThumbnailWidth) * 1.5 / picture->height});
  const int width = std::max(1, static_cast<int>(std::lround(picture->width * scale)));
  const int height = std::max(1, static_cast<int>(std::lround(picture->height * scale)));
  Result<Yuv420Image> small = scaleToYuv420(*picture, width, height);
  if (!small) return small.error();
  JpegEncoder encoder;
  Result<Jpeg> encoded = encoder.encode(*small, 75);
  if (!encoded) return encoded.error();
  return fmt::format("<img alt=\"Ảnh màn hình kỹ thuật viên đã nhận, thu nhỏ\" width=\"{}\" height=\"{}\" "
                     "src=\"data:image/jpeg;base64,{}\">",
                     width, height, encodeBase64(encoded->bytes()));
}

// A text from outside as the record keeps it.
std::string cut(std::string_view text) { return cutCodePoints(text, recordTextLimit); }

OutputEnds endsOf(std::string_view output) {
  if (output.size() <= 2 * recordOutputEnd) return {std::string(output), "", 0};
  const std::size_t headEnd = characterStart(output, recordOutputEnd);
  const std::size_t tailStart = characterStart(output, output.size() - recordOutputEnd);
  return {std::string(output.substr(0, headEnd)), std::string(output.substr(tailStart)), tailStart - headEnd};
}

// A stream's first and last bytes, the cut between them marked with its size.
std::string outputBlock(const OutputEnds& output) {
  if (output.left == 0) return "<pre>" + recordText(output.head + output.tail) + "</pre>";
  return "<pre>" + recordText(output.head) + "<span class=\"cutmark\">… lược bớt " + std::to_string(output.left) +
         " byte ở giữa …</span>" + recordText(output.tail) + "</pre>";
}

void toolFacts(std::string& out, const Activity& entry, const CallFacts& end, bool ran) {
  const std::string& tool = entry.Tool;
  if (tool == "run_command" && end.hasData) {
    fact(out, "Mã thoát", recordText(end.exitCode));
    fact(out, "Quá thời gian", end.timedOut                                    ? "có, lệnh đã bị dừng"
                               : entry.Outcome == activityOutcome::stopped ? "không — lệnh đã bị dừng khi ngắt kết nối"
                                                                           : "không");
    if (!end.out.head.empty()) fact(out, "Kết quả in ra", outputBlock(end.out));
    if (!end.err.head.empty()) fact(out, "Lỗi in ra", outputBlock(end.err));
    if (end.truncated) fact(out, "Ghi chú", "agent đã cắt bớt kết quả trước khi gửi");
  } else if (tool == "write_file") {
    fact(out, "File", recordText(end.path));
    fact(out, "Cách ghi", end.append ? "nối thêm vào cuối" : "ghi đè");
    if (ran && end.hasData) {
      fact(out, "Số byte đã ghi", recordText(end.bytes));
      if (!end.sha256.empty()) fact(out, "SHA-256", "<code>" + end.sha256 + "</code>");
    }
  } else if (tool == "read_file") {
    fact(out, "File", recordText(end.path));
    if (end.hasData) fact(out, "Số byte đã gửi", recordText(end.bytes));
  } else if (tool == "list_dir") {
    fact(out, "Thư mục", recordText(end.path));
    if (end.entries)
      fact(out, "Số mục", std::to_string(*end.entries) + (end.truncated ? " (còn nữa, không gửi)" : ""));
  } else if (tool == "screenshot" && end.hasData) {
    fact(out, "Kích thước ảnh đã gửi", recordText(end.sizes));
    const Result<std::string> picture = thumbnail(end.jpegBase64);
    fact(out, "Ảnh thu nhỏ",
         picture ? picture.value() : "không tạo được ảnh thu nhỏ: " + recordText(picture.error().message));
  } else if (tool == "system_info" && ran) {
    fact(out, "Thông tin máy", "đã đọc và gửi cho kỹ thuật viên");
  }
}

struct Decision {
  const char* key;  // for a reader that is a program
  std::string text;
};

Decision decisionOf(const Activity& entry, const CallFacts* end) {
  if (entry.Tool == "connect")
    return entry.Status == activityStatus::ok ? Decision{"allowed", "có — bạn đã cho phép kết nối"}
                                              : Decision{"refused", "có — kết nối không được chấp nhận"};
  if (entry.Outcome == activityOutcome::busy)
    return {"refused-busy", "không hỏi — agent đã từ chối lời gọi vì đang bận với quá nhiều thao tác cùng lúc"};
  if (entry.Outcome == activityOutcome::unreadable)
    return {"refused-unreadable", "không hỏi — agent đã từ chối lời gọi vì không đọc được nó"};
  if (!entry.asked) return {"not-asked", "không hỏi (bạn đã cho phép toàn quyền trong phiên)"};
  if (end != nullptr && end->errorCode == "declined") return {"declined", "có — bạn đã từ chối"};
  if (end != nullptr && end->errorCode == "confirm_timeout") return {"no-answer", "có — bạn không trả lời kịp"};
  if (entry.Status == activityStatus::denied) return {"no-answer", "có — không có câu trả lời"};
  return {"allowed", "có — bạn đã cho phép"};
}

const char* outcomeKeyOf(const Activity& entry) {
  return entry.Status == activityStatus::ok      ? "ok"
         : entry.Status == activityStatus::error ? "error"
                                                 : "declined";
}

std::string callAttribute(std::uint64_t call) {
  return call == 0 ? std::string() : fmt::format(" data-call=\"{}\"", call);
}

std::string entryFragment(Platform& platform, const Activity& entry, const CallFacts* end, std::uint64_t call) {
  const Decision decision = decisionOf(entry, end);
  const bool ran = entry.Status == activityStatus::ok || entry.Status == activityStatus::error;
  std::string out = fmt::format("<li class=\"entry\" data-tool=\"{}\" data-decision=\"{}\" data-outcome=\"{}\"{}>",
                                recordText(entry.Tool), decision.key, entry.Outcome.empty() ? outcomeKeyOf(entry) : entry.Outcome.c_str(),
                                callAttribute(call));
  out += "<h3><span class=\"time\">" + clockText(platform, fromMillis(entry.Time)) + "</span>" +
         toolName(entry.Tool) + "</h3>";
  if (!entry.Danger.empty()) out += "<p class=\"danger\">⚠ " + recordText(entry.Danger) + "</p>";
  if (!entry.Detail.empty()) out += "<pre class=\"detail\">" + recordText(entry.Detail) + "</pre>";
  out += "<dl>";
  fact(out, "Hỏi bạn trước", decision.text);
  std::string outcome;
  if (entry.Outcome == activityOutcome::exitCode) {
    outcome = "<span class=\"plain\">Xong — mã thoát " + std::to_string(entry.ExitCode) + "</span>";
  } else if (entry.Outcome == activityOutcome::timedOut) {
    outcome = "<span class=\"bad\">Hết thời gian</span>";
  } else if (entry.Outcome == activityOutcome::stopped) {
    outcome = "<span class=\"bad\">Đã dừng khi ngắt kết nối</span>";
  } else if (entry.Outcome == activityOutcome::lapsed) {
    outcome = "<span class=\"bad\">Hết giờ, không chạy</span>";
  } else if (entry.Status == activityStatus::ok) {
    outcome = "<span class=\"ok\">Xong</span>";
  } else if (entry.Status == activityStatus::error) {
    outcome = "<span class=\"bad\">Lỗi</span>";
    if (end != nullptr && !end->error.empty()) outcome += ": " + recordText(end->error);
  } else {
    outcome = "<span class=\"bad\">Không thực hiện</span>";
  }
  fact(out, "Kết quả", outcome);
  if (end != nullptr) {
    fact(out, "Thời gian", durationText(end->endedAt - entry.began));
    toolFacts(out, entry, *end, ran);
  }
  out += "</dl></li>\n";
  return out;
}

// A call as it starts: what the journal shows of it, so that a call the end
// never reaches (a crash, a command outliving the session) is still there.
std::string startFragment(Platform& platform, const Activity& entry, std::uint64_t call) {
  std::string out = fmt::format("<li class=\"start\" data-tool=\"{}\"{}>", recordText(entry.Tool), callAttribute(call));
  out += "<h3><span class=\"time\">" + clockText(platform, fromMillis(entry.Time)) + "</span>" +
         toolName(entry.Tool) + " — bắt đầu</h3>";
  if (!entry.Danger.empty()) out += "<p class=\"danger\">⚠ " + recordText(entry.Danger) + "</p>";
  if (!entry.Detail.empty()) out += "<pre class=\"detail\">" + recordText(entry.Detail) + "</pre>";
  out += "</li>\n";
  return out;
}

// The one-line form of an event, for a full record or a full queue.
std::string briefLine(Platform& platform, const Activity& entry, bool start, std::uint64_t call,
                      std::chrono::system_clock::time_point at) {
  const char* outcome = start                                   ? "bắt đầu"
                        : entry.Status == activityStatus::ok    ? "xong"
                        : entry.Status == activityStatus::error ? "lỗi"
                                                                : "không thực hiện";
  std::string out = fmt::format("<li class=\"brief\" data-tool=\"{}\" data-outcome=\"{}\"{}><span class=\"time\">{}</span>",
                                recordText(entry.Tool), start ? "started" : outcomeKeyOf(entry), callAttribute(call),
                                clockText(platform, at));
  out += toolName(entry.Tool) + " — " + outcome;
  const std::string detail = cutCodePoints(entry.Detail, recordBriefLimit);
  if (!detail.empty()) out += ": " + recordText(detail);
  out += "</li>\n";
  return out;
}

// Written in advance after the last entry, so that the document is whole
// whenever the writing stops; the close replaces it.
constexpr const char* openTail =
    "</ol>\n<p class=\"cut\" id=\"open\">Biên bản này chưa được đóng: phiên hỗ trợ còn đang diễn ra, hoặc agent đã "
    "dừng đột ngột trước khi kịp ghi phần kết thúc. Mọi thao tác đã bắt đầu đều có ở trên; thao tác chỉ có dòng "
    "“bắt đầu” là chưa xong khi biên bản được ghi lần cuối.</p>\n</main>\n</body>\n</html>\n";

std::string stoppedTail(const std::string& cause) {
  return "</ol>\n<p class=\"cut\" id=\"open\">Biên bản dừng ghi tại đây vì không ghi tiếp được vào ổ đĩa: " +
         recordText(cutCodePoints(cause, recordBriefLimit)) +
         ". Phiên hỗ trợ vẫn tiếp tục; những thao tác sau không có trong biên bản này.</p>\n</main>\n</body>\n</html>\n";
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

std::string recordText(std::string_view text) {
  std::string out;
  while (true) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A line ending of Windows is a line ending, not a control to show.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out += htmlEscaped(visibleControls(line));
    if (end == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(end + 1);
  }
  return out;
}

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
      std::string brief = briefLine(platform_, entry, false, event.call, event.at);
      std::string full = event.brief ? std::string() : entryFragment(platform_, entry, end, event.call);
      emit(std::move(full), true, std::move(brief), event.facts, batch);
      return;
    }
    case Event::Kind::start: {
      std::string brief = briefLine(platform_, entry, true, event.call, fromMillis(entry.Time));
      std::string full = event.brief ? std::string() : startFragment(platform_, entry, event.call);
      emit(std::move(full), false, std::move(brief), event.facts, batch);
      return;
    }
    case Event::Kind::askEvery: {
      std::string note = fmt::format(
          "<li class=\"note\" data-ask-every=\"{}\"><span class=\"time\">{}</span>{}</li>\n", event.on ? "on" : "off",
          clockText(platform_, event.at),
          event.on ? "Bạn đã bật “Hỏi tôi trước mỗi thao tác”." : "Bạn đã tắt “Hỏi tôi trước mỗi thao tác”.");
      std::string brief = note;
      emit(std::move(note), false, std::move(brief), event.facts, batch);
      return;
    }
    case Event::Kind::gap: {
      std::string note = fmt::format(
          "<li class=\"cut\" data-gap=\"{}\">{} sự kiện ở đây không được ghi: ổ đĩa ghi chậm hơn các thao tác của kỹ "
          "thuật viên.</li>\n",
          event.count, event.count);
      std::string brief = note;
      emit(std::move(note), false, std::move(brief), event.facts, batch);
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

void SessionRecord::emit(std::string fragment, bool isEntry, std::string brief, const SessionFacts& facts,
                         std::string& batch) {
  if (!file_) {
    // Before the pairing there is no record yet; what happened is kept for it.
    if (facts.pairedAt.isZero()) {
      if (beforePairing_.size() < 100) beforePairing_.push_back({std::move(fragment), std::move(brief), isEntry});
      return;
    }
    if (!open(facts, batch)) return;
  }
  // Full entries fill three quarters of the bound; the rest keeps one short
  // line per later event, so that no call goes unrecorded for long.
  const std::uint64_t size = bytes_ + batch.size();
  const std::uint64_t fullBound = limits_.bytes - limits_.bytes / 4;
  if (!cut_ && !fragment.empty() && (isEntry ? entries_ >= limits_.entries : false)) cut_ = true;
  if (!cut_ && !fragment.empty() && size + fragment.size() + closingRoom > fullBound) cut_ = true;
  if (cut_ && !cutSaid_) {
    cutSaid_ = true;
    batch += fmt::format(
        "<li class=\"cut\" id=\"cut\">Biên bản đã tới giới hạn {} thao tác hoặc {} KiB: từ đây mỗi sự kiện chỉ còn "
        "một dòng ngắn. Phiên hỗ trợ vẫn tiếp tục.</li>\n",
        limits_.entries, limits_.bytes / 1024);
    pieceEnds_.push_back(batch.size());
  }
  if (!cut_ && !fragment.empty()) {
    if (isEntry) ++entries_;
    batch += fragment;
    pieceEnds_.push_back(batch.size());
    return;
  }
  if (briefFull_ || bytes_ + batch.size() + brief.size() + closingRoom > limits_.bytes) {
    briefFull_ = true;
    ++uncounted_;
    return;
  }
  batch += brief;
  pieceEnds_.push_back(batch.size());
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

  std::string out =
      "<!DOCTYPE html>\n<html lang=\"vi\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  out += contentPolicy;
  out += "\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Biên bản phiên hỗ trợ "
         "Velkaro — " +
         recordText(minute) + "</title>\n<style>" + style +
         "</style>\n</head>\n<body>\n<main>\n<h1>Biên bản phiên hỗ trợ từ xa Velkaro</h1>\n"
         "<p>Velkaro Agent ghi biên bản này trên máy của bạn trong lúc phiên diễn ra: mọi thao tác của kỹ thuật viên, "
         "bạn có được hỏi không và kết quả ra sao. Trang này không tải gì từ nơi khác và không chạy mã nào.</p>\n";
  out += fmt::format(
      "<p id=\"keeps\">Biên bản giữ lại: lúc bắt đầu và lúc xong của mỗi thao tác; các lệnh, đường dẫn và thông báo "
      "lỗi, mỗi văn bản tối đa {} ký tự; {} KiB đầu và {} KiB cuối của những gì mỗi lệnh in ra; một ảnh thu nhỏ của "
      "mỗi ảnh màn hình; số byte của mỗi file đã đọc hoặc đã ghi, và mã SHA-256 của file đã ghi khi file có từ {} byte "
      "trở lên. Nội dung các file không được giữ. Lệnh và kết quả có thể chứa mật khẩu hay dữ liệu riêng: hãy giữ file "
      "này như giấy tờ riêng và xóa nó khi không cần nữa.</p>\n",
      recordTextLimit, recordOutputEnd / 1024, recordOutputEnd / 1024, recordHashFrom);
  out += "<dl id=\"head\">";
  fact(out, "Phiên bản agent", recordText(cut(head_.version)));
  fact(out, "Tên máy", recordText(cut(head_.machine)));
  fact(out, "Hệ điều hành", recordText(cut(head_.system)));
  fact(out, "Tài khoản", recordText(cut(head_.account)));
  fact(out, "Máy chủ relay", recordText(cut(head_.relayHost)));
  fact(out, "Kỹ thuật viên", recordText(facts.operatorName));
  fact(out, "Bắt đầu phiên", dateTimeText(platform_, startedAt_.wall));
  fact(out, "Kết nối với kỹ thuật viên", dateTimeText(platform_, facts.pairedAt.wall));
  out += "</dl>\n<h2>Diễn biến phiên</h2>\n<ol id=\"events\">\n";
  // The head goes down at once, closed: from here the document is whole.
  if (!writeAtEnd(out, openTail, {})) return false;
  std::vector<Early> earlier = std::move(beforePairing_);
  for (Early& e : earlier) emit(std::move(e.fragment), e.isEntry, std::move(e.brief), facts, batch);
  return !failed_;
}

bool SessionRecord::writeBatch(std::string& batch) {
  if (batch.empty()) return !failed_;
  const bool written = writeAtEnd(batch, openTail, pieceEnds_);
  batch.clear();
  pieceEnds_.clear();
  return written;
}

bool SessionRecord::writeAtEnd(std::string_view bytes, const std::string& tail, const std::vector<std::size_t>& pieces) {
  if (failed_ || !file_) return false;
  Status done = placeAtEnd(bytes, tail);
  if (!done && pieces.size() > 1) {
    // A full disk: as many whole entries as still fit, one at a time.
    std::size_t from = 0;
    Status piece;
    for (const std::size_t to : pieces) {
      if (piece = placeAtEnd(bytes.substr(from, to - from), openTail); !piece) break;
      from = to;
    }
    done = piece ? placeAtEnd(bytes.substr(from), tail) : piece;
  }
  if (done) return true;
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
  if (kept) kept = file_->writeAt(bytes_, stoppedTail(cause));
  if (!kept) {
    (void)file_->cutTo(bytes_);
    (void)file_->writeAt(bytes_, openTail);
  }
  (void)file_->flushToDisk();
  failWith(cause);
}

namespace {

void endFindingsHtml(std::string& out, const EndFindings& found) {
  const auto byCall = [](const std::string& call) {
    return call.empty() ? std::string() : " <span class=\"by\">(" + recordText(call) + ")</span>";
  };
  out += "<h3>Chương trình còn chạy</h3>";
  if (!found.programsKnown) {
    out += "<p>Không biết được các chương trình do kỹ thuật viên chạy còn lại hay không.</p>";
  } else if (found.leftRunning.empty()) {
    out += "<p>Không còn gì chạy trên máy bạn.</p>";
  } else {
    out += "<ul>";
    for (const EndFindings::Program& p : found.leftRunning)
      out += "<li>" + recordText(p.name) + ": <code>" + recordText(p.commandLine) + "</code>" + byCall(p.call) +
             (p.ended ? " — đã dừng" : "") + "</li>";
    out += "</ul>";
  }
  if (!found.changesRead) return;
  out += "<h3>Thay đổi trên máy</h3>";
  if (found.changes.empty()) {
    out += "<p>Không thấy thay đổi nào.</p>";
  } else {
    out += "<ul>";
    for (const EndFindings::Change& c : found.changes) out += "<li>" + recordText(c.words) + byCall(c.call) + "</li>";
    out += "</ul>";
  }
  if (!found.unreadable.empty()) {
    out += "<p>Không đọc được: ";
    for (std::size_t i = 0; i < found.unreadable.size(); ++i)
      out += (i ? ", " : "") + recordText(found.unreadable[i]);
    out += "</p>";
  }
}

}  // namespace

void SessionRecord::closeWith(const Event& event, std::string& batch) {
  if (failed_ || !file_) return;
  std::string out = "</ol>\n<section id=\"end\"><h2>Kết thúc phiên</h2><dl>";
  fact(out, "Lý do", event.reason.empty() ? "không rõ" : recordText(cut(event.reason)));
  fact(out, "Lúc", dateTimeText(platform_, event.at));
  if (event.count > 0)
    fact(out, "Chưa xong khi đóng biên bản",
         fmt::format("{} thao tác (có dòng “bắt đầu” ở trên, không có kết quả)", event.count));
  if (uncounted_ > 0)
    fact(out, "Không có trong biên bản", fmt::format("{} sự kiện sau khi biên bản đã đầy", uncounted_));
  out += "</dl>";
  if (event.findings) endFindingsHtml(out, *event.findings);
  out += "</section>\n</main>\n</body>\n</html>\n";
  std::string all = std::move(batch);
  const std::vector<std::size_t> pieces = std::move(pieceEnds_);
  batch.clear();
  pieceEnds_.clear();
  finished_ = true;
  if (!writeAtEnd(all, out, pieces)) return;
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
