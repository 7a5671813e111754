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

// A stream's first and last bytes, the cut between them marked with its size.
std::string outputBlock(std::string_view output) {
  if (output.size() <= 2 * recordOutputEnd) return "<pre>" + recordText(output) + "</pre>";
  const std::size_t headEnd = characterStart(output, recordOutputEnd);
  const std::size_t tailStart = characterStart(output, output.size() - recordOutputEnd);
  return "<pre>" + recordText(output.substr(0, headEnd)) + "<span class=\"cutmark\">… lược bớt " +
         std::to_string(tailStart - headEnd) + " byte ở giữa …</span>" + recordText(output.substr(tailStart)) +
         "</pre>";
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

void toolFacts(std::string& out, const Activity& entry, const CallEnd& end, bool ran) {
  const std::string& tool = entry.Tool;
  const CallArgs args = parseArgs(end.args);
  const Payload& data = end.data;
  if (tool == "run_command" && data) {
    fact(out, "Mã thoát", recordText(numberMember(data, "exit_code")));
    fact(out, "Quá thời gian", flagMember(data, "timed_out")                     ? "có, lệnh đã bị dừng"
                               : entry.Outcome == activityOutcome::stopped ? "không — lệnh đã bị dừng khi ngắt kết nối"
                                                                           : "không");
    for (const char* stream : {"stdout", "stderr"}) {
      const std::string text = stringMember(data, stream);
      if (text.empty()) continue;
      fact(out, stream == std::string("stdout") ? "Kết quả in ra" : "Lỗi in ra", outputBlock(text));
    }
    if (flagMember(data, "truncated")) fact(out, "Ghi chú", "agent đã cắt bớt kết quả trước khi gửi");
  } else if (tool == "write_file") {
    const std::string path = stringMember(data, "path");
    fact(out, "File", recordText(path.empty() ? args.Path : path));
    fact(out, "Cách ghi", args.Append ? "nối thêm vào cuối" : "ghi đè");
    if (ran && data) {
      fact(out, "Số byte đã ghi", recordText(numberMember(data, "bytes_written")));
      if (!end.writtenSha256.empty()) fact(out, "SHA-256", "<code>" + end.writtenSha256 + "</code>");
    }
  } else if (tool == "read_file") {
    const std::string path = stringMember(data, "path");
    fact(out, "File", recordText(path.empty() ? args.Path : path));
    if (data) fact(out, "Số byte đã gửi", recordText(numberMember(data, "bytes_read")));
  } else if (tool == "list_dir") {
    const std::string path = stringMember(data, "path");
    fact(out, "Thư mục", recordText(path.empty() ? args.Path : path));
    if (const Json* entries = member(data, "entries"); entries != nullptr && entries->is_array())
      fact(out, "Số mục", std::to_string(entries->size()) + (flagMember(data, "truncated") ? " (còn nữa, không gửi)" : ""));
  } else if (tool == "screenshot" && data) {
    fact(out, "Kích thước ảnh đã gửi",
         recordText(numberMember(data, "width") + " × " + numberMember(data, "height") + " (màn hình " +
                    numberMember(data, "orig_width") + " × " + numberMember(data, "orig_height") + ")"));
    const Result<std::string> picture = thumbnail(stringMember(data, "data"));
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

Decision decisionOf(const Activity& entry, const CallEnd* end) {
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

std::string entryFragment(Platform& platform, const Activity& entry, const CallEnd* end,
                          std::chrono::steady_clock::time_point endedAt) {
  const Decision decision = decisionOf(entry, end);
  const bool ran = entry.Status == activityStatus::ok || entry.Status == activityStatus::error;
  const char* outcomeKey = entry.Status == activityStatus::ok      ? "ok"
                           : entry.Status == activityStatus::error ? "error"
                                                                   : "declined";
  std::string out = fmt::format("<li class=\"entry\" data-tool=\"{}\" data-decision=\"{}\" data-outcome=\"{}\">",
                                recordText(entry.Tool), decision.key,
                                entry.Outcome.empty() ? outcomeKey : entry.Outcome.c_str());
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
    fact(out, "Thời gian", durationText(endedAt - entry.began));
    toolFacts(out, entry, *end, ran);
  }
  out += "</dl></li>\n";
  return out;
}

SessionFacts factsOf(App& app) {
  std::lock_guard lock(app.mu);
  // The technician the customer gave rights to, not whom the relay names now.
  return {app.grant ? app.grant->operatorName : app.operatorName, app.pairedAt};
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

void SessionRecord::submit(Job job) {
  {
    std::lock_guard lock(m_);
    if (closed_ || stopping_) return;
    // The thread comes with the first event: an agent that never pairs has none.
    if (!writer_.joinable()) writer_ = std::thread([this] { run(); });
    queue_.push_back(std::move(job));
  }
  cv_.notify_all();
}

void SessionRecord::run() {
  std::unique_lock lock(m_);
  while (true) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      failWith(e.what());
    }
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

void SessionRecord::entryFinal(const Activity& entry, SessionFacts facts) {
  submit([this, entry, facts = std::move(facts)] {
    if (failed_ || cut_) return;
    emit(entryFragment(platform_, entry, nullptr, entry.began), true, facts);
  });
}

void SessionRecord::callEnded(const Activity& entry, SessionFacts facts, CallEnd end) {
  const auto endedAt = std::chrono::steady_clock::now();
  submit([this, entry, facts = std::move(facts), end = std::move(end), endedAt] {
    if (failed_ || cut_) return;
    emit(entryFragment(platform_, entry, &end, endedAt), true, facts);
  });
}

void SessionRecord::askEverySwitched(bool on, SessionFacts facts) {
  const auto at = std::chrono::system_clock::now();
  submit([this, on, at, facts = std::move(facts)] {
    if (failed_ || cut_) return;
    emit(fmt::format("<li class=\"note\" data-ask-every=\"{}\"><span class=\"time\">{}</span>{}</li>\n",
                     on ? "on" : "off", clockText(platform_, at),
                     on ? "Bạn đã bật “Hỏi tôi trước mỗi thao tác”." : "Bạn đã tắt “Hỏi tôi trước mỗi thao tác”."),
         false, facts);
  });
}

void SessionRecord::sessionEnded(const std::string& reason) {
  std::lock_guard lock(m_);
  if (!endedAt_.isZero()) return;
  endReason_ = reason;
  endedAt_ = TimePoint::now();
}

void SessionRecord::close(Duration limit) {
  std::string reason;
  TimePoint endedAt;
  {
    std::lock_guard lock(m_);
    // Nothing ever happened that a record holds.
    if (!writer_.joinable()) return;
    reason = endReason_;
    endedAt = endedAt_.isZero() ? TimePoint::now() : endedAt_;
  }
  submit([this, reason, endedAt] {
    if (failed_ || !file_) return;
    std::string out = "</ol>\n<section id=\"end\"><h2>Kết thúc phiên</h2><dl>";
    fact(out, "Lý do", reason.empty() ? "không rõ" : recordText(reason));
    fact(out, "Lúc", dateTimeText(platform_, endedAt.wall));
    out += "</dl></section>\n</main>\n</body>\n</html>\n";
    (void)write(out);
    file_.reset();
  });
  std::unique_lock lock(m_);
  closed_ = true;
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

void SessionRecord::emit(std::string fragment, bool isEntry, const SessionFacts& facts) {
  if (!file_) {
    // Before the pairing there is no record yet; what happened is kept for it.
    if (facts.pairedAt.isZero()) {
      if (beforePairing_.size() < 100) beforePairing_.push_back(std::move(fragment));
      return;
    }
    if (!open(facts)) return;
  }
  // Room is kept for the note of the cut and the closing part.
  constexpr std::size_t reserve = 4096;
  if ((isEntry && entries_ >= limits_.entries) || bytes_ + fragment.size() + reserve > limits_.bytes) {
    cut_ = true;
    (void)write(fmt::format(
        "<li class=\"cut\" id=\"cut\">Biên bản dừng ghi tại đây vì đã tới giới hạn {} thao tác hoặc {} KiB. "
        "Phiên hỗ trợ vẫn tiếp tục; những thao tác sau không có trong biên bản này.</li>\n",
        limits_.entries, limits_.bytes / 1024));
    return;
  }
  if (isEntry) ++entries_;
  (void)write(fragment);
}

bool SessionRecord::open(const SessionFacts& facts) {
  if (!place_.folder) {
    failWith(place_.folder.error().message);
    return false;
  }
  const std::string& folder = place_.folder.value();
  if (Status made = platform_.createFolders(folder); !made) {
    failWith(made.error().message);
    return false;
  }
  const std::string minute = platform_.localMinuteText(startedAt_.wall);
  std::string path;
  for (int attempt = 0; !file_ && attempt < 1000; ++attempt) {
    path = joinPath(platform_.pathRules(), folder, recordFileName(minute, attempt));
    Result<std::unique_ptr<Platform::RecordFile>> created = platform_.createNewFile(path);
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
  if (place_.keepNewest > 0) pruneOlder();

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
         "bạn có được hỏi không và kết quả ra sao. Trang này không tải gì từ nơi khác và không chạy mã nào.</p>\n"
         "<dl id=\"head\">";
  fact(out, "Phiên bản agent", recordText(head_.version));
  fact(out, "Tên máy", recordText(head_.machine));
  fact(out, "Hệ điều hành", recordText(head_.system));
  fact(out, "Tài khoản", recordText(head_.account));
  fact(out, "Máy chủ relay", recordText(head_.relayHost));
  fact(out, "Kỹ thuật viên", recordText(facts.operatorName));
  fact(out, "Bắt đầu phiên", dateTimeText(platform_, startedAt_.wall));
  fact(out, "Kết nối với kỹ thuật viên", dateTimeText(platform_, facts.pairedAt.wall));
  out += "</dl>\n<h2>Diễn biến phiên</h2>\n<ol id=\"events\">\n";
  if (!write(out)) return false;
  std::vector<std::string> earlier = std::move(beforePairing_);
  for (std::string& fragment : earlier) emit(std::move(fragment), true, facts);
  return !failed_;
}

bool SessionRecord::write(const std::string& bytes) {
  if (failed_ || !file_) return false;
  Status done = file_->append(bytes);
  if (done) done = file_->flushToDisk();
  if (!done) {
    failWith(done.error().message);
    return false;
  }
  bytes_ += bytes.size();
  return true;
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

void SessionRecord::pruneOlder() {
  const std::string& folder = place_.folder.value();
  Result<std::vector<Platform::FolderEntry>> listed = platform_.listFolder(folder);
  if (!listed) return;
  struct Older {
    std::chrono::system_clock::time_point modified;
    std::string path;
  };
  std::vector<Older> records;
  for (const Platform::FolderEntry& e : listed.value()) {
    if (e.kind != Platform::EntryKind::other || !e.name.starts_with("Phiên hỗ trợ ") || !e.name.ends_with(".html"))
      continue;
    const std::string path = joinPath(platform_.pathRules(), folder, e.name);
    if (const Result<Platform::FileStatus> st = platform_.entryStatus(path); st)
      records.push_back({st->modified, path});
  }
  if (records.size() <= place_.keepNewest) return;
  std::sort(records.begin(), records.end(), [](const Older& a, const Older& b) {
    return a.modified != b.modified ? a.modified > b.modified : a.path > b.path;
  });
  const std::string own = path();
  for (std::size_t i = place_.keepNewest; i < records.size(); ++i)
    if (records[i].path != own) (void)platform_.removeFile(records[i].path);
}

void recordJournalEntry(App& app, const std::shared_ptr<Activity>& entry) {
  if (!app.record || !entry) return;
  Activity copy;
  {
    std::lock_guard lock(app.mu);
    copy = *entry;
  }
  app.record->entryFinal(copy, factsOf(app));
}

void recordCallEnd(App& app, const std::shared_ptr<Activity>& entry, CallEnd end) {
  if (!app.record || !entry) return;
  Activity copy;
  {
    std::lock_guard lock(app.mu);
    copy = *entry;
  }
  // The writer's queue keeps facts, never a write's megabytes: the hash is
  // taken here, after the answer went out, and the content is dropped.
  const CallArgs args = parseArgs(end.args);
  if (copy.Tool == "write_file" && end.data) {
    std::string decoded;
    if (const Result<std::string_view> bytes = bytesToWrite(args, decoded)) end.writtenSha256 = sha256Hex(bytes.value());
  }
  std::string small = "{\"path\":";
  appendJsonString(small, args.Path);
  small += args.Append ? ",\"append\":true}" : ",\"append\":false}";
  end.args = std::move(small);
  app.record->callEnded(copy, factsOf(app), std::move(end));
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
