#include "policy/record_html.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/text.h"
#include "policy/session_record.h"
#include "tools/base64.h"
#include "tools/jpeg_encoder.h"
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
    "li{background:#fff;border:1px solid #c9d3e6;border-radius:8px;padding:12px 14px;margin:10px 0;overflow-wrap:anywhere}"
    "li.note{background:#eef2f9}li.cut{border-color:#9a5b00;background:#fff6e5}"
    ".time{font-variant-numeric:tabular-nums;color:#3d4f6e;margin-right:8px}"
    ".danger{color:#8a4b00;font-weight:600;margin:4px 0}"
    // The control page's stack: DejaVu Sans Mono, the one monospaced font of a
    // plain Debian desktop, sets a letter's second mark in the next cell.
    "pre,code{font-family:Consolas,'Noto Sans Mono','DejaVu Sans',sans-serif}"
    "pre{white-space:pre-wrap;overflow-wrap:anywhere;background:#f0f3f8;border-radius:6px;padding:8px;margin:6px "
    "0;font-size:13px;line-height:1.45}"
    ".cutmark{display:block;color:#8a4b00;font-style:italic}"
    "img{display:block;max-width:100%;height:auto;border:1px solid #c9d3e6;margin-top:4px}"
    ".ok{color:#116b3f;font-weight:600}.bad{color:#a3132a;font-weight:600}.plain{font-weight:600}"
    ".when{white-space:nowrap}"
    // The summary is written last, with the closing part, and shown first.
    "main{display:flex;flex-direction:column}h1,#about{order:-2}#summary{order:-1}"
    "#summary{background:#fff;border:1px solid #c9d3e6;border-radius:8px;padding:2px 14px 10px;margin:8px 0}"
    "#summary h2{margin-top:12px}#summary h3{margin:14px 0 4px}#summary p{margin:4px 0}"
    "ul{padding-left:20px;margin:4px 0}ul li{background:none;border:0;border-radius:0;padding:0;margin:2px 0}"
    "p.cut{background:#fff6e5;border:1px solid #9a5b00;border-radius:8px;padding:8px 12px}"
    // On a narrow screen a fact's name stands above its value.
    "@media (max-width:34em){dl{grid-template-columns:minmax(0,1fr)}dd{margin-bottom:6px}"
    "#summary{padding:2px 10px 8px}}";

std::string twoDigits(int n) { return fmt::format("{:02}", n); }

std::string offsetText(std::int64_t seconds) {
  const char sign = seconds < 0 ? '-' : '+';
  seconds = std::abs(seconds);
  return fmt::format("UTC{}{:02}:{:02}", sign, seconds / 3600, seconds / 60 % 60);
}

std::string clockText(const LocalClock& c) {
  return twoDigits(c.hour) + ":" + twoDigits(c.minute) + ":" + twoDigits(c.second);
}

// Broken, on a narrow screen, only between the moment and its zone.
std::string dateTimeText(const LocalClock& c) {
  return fmt::format("<span class=\"when\">{}-{:02}-{:02} {:02}:{:02}:{:02}</span> <span class=\"when\">({})</span>",
                     c.year, c.month, c.day, c.hour, c.minute, c.second, offsetText(c.utcOffsetSeconds));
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
  if (const std::string_view word = toolWord(tool); !word.empty()) return std::string(word);
  return recordText(tool);
}

void fact(std::string& out, std::string_view name, const std::string& valueHtml) {
  out += "<dt>";
  out += name;
  out += "</dt><dd>";
  out += valueHtml;
  out += "</dd>";
}

// The picture the technician received made at most 320 pixels wide (and 480
// high, for a screen standing on end), as a data: image.
Result<std::string> thumbnail(const std::string& base64, KeptScaler& scalers) {
  Result<std::string> jpeg = decodeBase64(base64);
  if (!jpeg) return jpeg.error();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(jpeg->data());
  Result<ScreenImage> picture = decodeJpeg({bytes, jpeg->size()}, recordThumbnailWidth);
  if (!picture) return picture.error();
  const double scale = std::min({1.0, double(recordThumbnailWidth) / picture->width,
                                 double(recordThumbnailWidth) * 1.5 / picture->height});
  const int width = std::max(1, static_cast<int>(std::lround(picture->width * scale)));
  const int height = std::max(1, static_cast<int>(std::lround(picture->height * scale)));
  Result<std::unique_ptr<ScreenScaler>> scaler = scalers.take({picture->width, picture->height, width, height});
  if (!scaler) return scaler.error();
  Result<Yuv420Image> small = (*scaler)->scale(*picture);
  scalers.giveBack(std::move(*scaler));
  if (!small) return small.error();
  JpegEncoder encoder;
  Result<Jpeg> encoded = encoder.encode(*small, 75);
  if (!encoded) return encoded.error();
  return fmt::format("<img alt=\"Ảnh màn hình kỹ thuật viên đã nhận, thu nhỏ\" width=\"{}\" height=\"{}\" "
                     "src=\"data:image/jpeg;base64,{}\">",
                     width, height, encodeBase64(encoded->bytes()));
}

// A stream's first and last bytes, the cut between them marked with its size.
std::string outputBlock(const OutputEnds& output) {
  if (output.left == 0) return "<pre>" + recordText(output.head + output.tail) + "</pre>";
  return "<pre>" + recordText(output.head) + "<span class=\"cutmark\">… lược bớt " + std::to_string(output.left) +
         " byte ở giữa …</span>" + recordText(output.tail) + "</pre>";
}

void toolFacts(std::string& out, const Activity& entry, const CallFacts& end, bool ran, KeptScaler& thumbnails) {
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
    const Result<std::string> picture = thumbnail(end.jpegBase64, thumbnails);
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

void findingsHtml(std::string& out, const EndFindings& found);

}  // namespace

std::string entryHtml(const Activity& entry, const CallFacts* end, std::uint64_t call, const LocalClock& at,
                      KeptScaler& thumbnails) {
  const Decision decision = decisionOf(entry, end);
  const bool ran = entry.Status == activityStatus::ok || entry.Status == activityStatus::error;
  std::string out = fmt::format("<li class=\"entry\" data-tool=\"{}\" data-decision=\"{}\" data-outcome=\"{}\"{}>",
                                recordText(entry.Tool), decision.key, entry.Outcome.empty() ? outcomeKeyOf(entry) : entry.Outcome.c_str(),
                                callAttribute(call));
  out += "<h3><span class=\"time\">" + clockText(at) + "</span>" + toolName(entry.Tool) + "</h3>";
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
    if (entry.asked) {
      const bool answered = entry.answered != std::chrono::steady_clock::time_point{};
      const auto from = answered ? entry.answered : end->endedAt;
      fact(out, "Chờ bạn trả lời", durationText(from - entry.began));
      if (ran) fact(out, "Thời gian", durationText(end->endedAt - from));
    } else {
      fact(out, "Thời gian", durationText(end->endedAt - entry.began));
    }
    toolFacts(out, entry, *end, ran, thumbnails);
  }
  out += "</dl></li>\n";
  return out;
}

std::string startHtml(const Activity& entry, std::uint64_t call, const LocalClock& at) {
  std::string out = fmt::format("<li class=\"start\" data-tool=\"{}\"{}>", recordText(entry.Tool), callAttribute(call));
  out += "<h3><span class=\"time\">" + clockText(at) + "</span>" + toolName(entry.Tool) + " — bắt đầu</h3>";
  if (!entry.Danger.empty()) out += "<p class=\"danger\">⚠ " + recordText(entry.Danger) + "</p>";
  if (!entry.Detail.empty()) out += "<pre class=\"detail\">" + recordText(entry.Detail) + "</pre>";
  out += "</li>\n";
  return out;
}

std::string briefHtml(const Activity& entry, bool start, std::uint64_t call, const LocalClock& at) {
  const char* outcome = start                                   ? "bắt đầu"
                        : entry.Status == activityStatus::ok    ? "xong"
                        : entry.Status == activityStatus::error ? "lỗi"
                                                                : "không thực hiện";
  std::string out = fmt::format("<li class=\"brief\" data-tool=\"{}\" data-outcome=\"{}\"{}><span class=\"time\">{}</span>",
                                recordText(entry.Tool), start ? "started" : outcomeKeyOf(entry), callAttribute(call),
                                clockText(at));
  out += toolName(entry.Tool) + " — " + outcome;
  const std::string detail = cutCodePoints(entry.Detail, recordBriefLimit);
  if (!detail.empty()) out += ": " + recordText(detail);
  out += "</li>\n";
  return out;
}

namespace {

void findingsHtml(std::string& out, const EndFindings& found) {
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

std::string recordHeadHtml(const RecordHead& head, std::string_view minute, std::string_view operatorName,
                           const LocalClock& startedAt, const LocalClock& pairedAt) {
  const auto cut = [](std::string_view text) { return cutCodePoints(text, recordTextLimit); };
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"vi\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  out += contentPolicy;
  out += "\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Biên bản phiên hỗ trợ "
         "Velkaro — " +
         recordText(minute) + "</title>\n<style>" + style +
         "</style>\n</head>\n<body>\n<main>\n<h1>Biên bản phiên hỗ trợ từ xa Velkaro</h1>\n"
         "<p id=\"about\">Velkaro Agent ghi biên bản này trên máy của bạn trong lúc phiên diễn ra: mọi thao tác của kỹ thuật viên, "
         "bạn có được hỏi không và kết quả ra sao. Trang này không tải gì từ nơi khác và không chạy mã nào.</p>\n";
  out += fmt::format(
      "<p id=\"keeps\">Biên bản giữ lại: lúc bắt đầu và lúc xong của mỗi thao tác; các lệnh, đường dẫn và thông báo "
      "lỗi, mỗi văn bản tối đa {} ký tự; {} KiB đầu và {} KiB cuối của những gì mỗi lệnh in ra; một ảnh thu nhỏ của "
      "mỗi ảnh màn hình; số byte của mỗi file đã đọc hoặc đã ghi, và mã SHA-256 của file đã ghi khi file có từ {} byte "
      "trở lên. Nội dung các file không được giữ. Lệnh và kết quả có thể chứa mật khẩu hay dữ liệu riêng: hãy giữ file "
      "này như giấy tờ riêng và xóa nó khi không cần nữa.</p>\n",
      recordTextLimit, recordOutputEnd / 1024, recordOutputEnd / 1024, recordHashFrom);
  out += "<dl id=\"head\">";
  fact(out, "Phiên bản agent", recordText(cut(head.version)));
  fact(out, "Tên máy", recordText(cut(head.machine)));
  fact(out, "Hệ điều hành", recordText(cut(head.system)));
  fact(out, "Tài khoản", recordText(cut(head.account)));
  fact(out, "Máy chủ relay", recordText(cut(head.relayHost)));
  fact(out, "Kỹ thuật viên", recordText(operatorName));
  fact(out, "Bắt đầu phiên", dateTimeText(startedAt));
  fact(out, "Kết nối với kỹ thuật viên", dateTimeText(pairedAt));
  out += "</dl>\n<h2>Diễn biến phiên</h2>\n<ol id=\"events\">\n";
  return out;
}

std::string askEveryHtml(bool on, const LocalClock& at) {
  return fmt::format("<li class=\"note\" data-ask-every=\"{}\"><span class=\"time\">{}</span>{}</li>\n",
                     on ? "on" : "off", clockText(at),
                     on ? "Bạn đã bật “Hỏi tôi trước mỗi thao tác”." : "Bạn đã tắt “Hỏi tôi trước mỗi thao tác”.");
}

std::string gapHtml(std::size_t count) {
  return fmt::format(
      "<li class=\"cut\" data-gap=\"{}\">{} sự kiện ở đây không được ghi: ổ đĩa ghi chậm hơn các thao tác của kỹ "
      "thuật viên.</li>\n",
      count, count);
}

std::string cutNoticeHtml(std::size_t entries, std::size_t bytes) {
  return fmt::format(
      "<li class=\"cut\" id=\"cut\">Biên bản đã tới giới hạn {} thao tác hoặc {} KiB: từ đây mỗi sự kiện chỉ còn "
      "một dòng ngắn. Phiên hỗ trợ vẫn tiếp tục.</li>\n",
      entries, bytes / 1024);
}

namespace {

// A text as a line of the summary: its first line, cut short.
std::string summaryText(std::string_view text) {
  const std::size_t end = text.find('\n');
  return cutCodePoints(text.substr(0, end), recordSummaryText) + (end == std::string_view::npos ? "" : " …");
}

}  // namespace

SummaryFact summaryFactOf(const Activity& entry, const CallFacts* end, std::uint64_t call, const LocalClock& at) {
  SummaryFact f;
  f.call = call;
  f.tool = entry.Tool;
  f.status = entry.Status;
  f.outcome = entry.Outcome;
  f.exitCode = entry.ExitCode;
  f.time = entry.Time;
  f.burstCount = entry.burstCount;
  f.detail = summaryText(entry.Detail);
  f.at = at;
  if (end != nullptr) {
    f.errorCode = end->errorCode;
    f.error = summaryText(end->error);
    if (entry.Tool == "write_file") {
      f.path = summaryText(end->path);
      f.bytes = end->bytes;
      f.append = end->append;
    }
  }
  // An end kept only as its short line names the file by the journal's words.
  if (entry.Tool == "write_file" && f.path.empty()) f.path = f.detail;
  return f;
}

namespace {

enum class Verdict { done, failed, refused };

Verdict verdictOf(const SummaryFact& f) {
  if (f.outcome == activityOutcome::busy || f.outcome == activityOutcome::unreadable ||
      f.outcome == activityOutcome::lapsed || f.status == activityStatus::denied)
    return Verdict::refused;
  if (f.status == activityStatus::error || f.outcome == activityOutcome::exitCode ||
      f.outcome == activityOutcome::timedOut || f.outcome == activityOutcome::stopped)
    return Verdict::failed;
  return Verdict::done;
}

std::string refusalWhy(const SummaryFact& f, std::size_t times) {
  const std::string count = times > 1 ? fmt::format(" ({} lời gọi liền nhau)", times) : "";
  if (f.outcome == activityOutcome::busy) return "agent từ chối vì đang bận" + count;
  if (f.outcome == activityOutcome::unreadable) return "agent không đọc được lời gọi" + count;
  if (f.errorCode == "declined") return "bạn đã từ chối";
  if (f.outcome == activityOutcome::lapsed || f.errorCode == "confirm_timeout") return "bạn không trả lời kịp";
  return "không thực hiện";
}

std::string failureWhy(const SummaryFact& f) {
  if (f.outcome == activityOutcome::exitCode) return fmt::format("mã thoát {}", f.exitCode);
  if (f.outcome == activityOutcome::timedOut) return "hết thời gian";
  if (f.outcome == activityOutcome::stopped) return "đã dừng khi ngắt kết nối";
  return f.error.empty() ? "lỗi" : "lỗi: " + f.error;
}

template <class T>
bool keep(RecordSummary::Kept<T>& list, T item) {
  if (list.items.size() >= recordSummaryItems) {
    ++list.more;
    return false;
  }
  list.items.push_back(std::move(item));
  return true;
}

}  // namespace

void RecordSummary::add(const SummaryFact& f) {
  switch (f.kind) {
    case SummaryFact::Kind::askEvery:
      keep(rights, Right{f.at, f.kind, f.on, ""});
      return;
    case SummaryFact::Kind::gap:
      lost += f.count;
      return;
    case SummaryFact::Kind::cut:
      cut = true;
      return;
    case SummaryFact::Kind::start:
    case SummaryFact::Kind::call:
      break;
  }
  if (f.tool == "connect") {
    if (f.kind == SummaryFact::Kind::call && keep(rights, Right{f.at, f.kind, f.status == activityStatus::ok, f.detail}))
      textBytes += f.detail.size();
    return;
  }
  auto kind = std::find_if(kinds.begin(), kinds.end(), [&](const Kind& k) { return k.tool == f.tool; });
  if (kind == kinds.end()) {
    // Names from the relay are many only when made up: past the bound they
    // share the last row.
    const bool named = kinds.size() + 1 < recordSummaryKinds;
    if (!named) kind = std::find_if(kinds.begin(), kinds.end(), [](const Kind& k) { return k.tool.empty(); });
    if (kind == kinds.end()) {
      kinds.push_back({named ? f.tool : std::string()});
      kind = kinds.end() - 1;
      textBytes += 2 * kind->tool.size();
    }
  }
  if (f.kind == SummaryFact::Kind::start) {
    ++kind->calls;
    ++kind->running;
    running[f.call] = static_cast<std::size_t>(kind - kinds.begin());
    return;
  }
  const auto started = f.call == 0 ? running.end() : running.find(f.call);
  const bool wasStarted = started != running.end();
  if (wasStarted) {
    --kinds[started->second].running;
    running.erase(started);
  }
  const Verdict verdict = verdictOf(f);
  if (verdict != Verdict::refused) {
    if (!wasStarted) ++kind->calls;
    if (verdict == Verdict::done) {
      ++kind->done;
      if (f.tool == "write_file" && f.status == activityStatus::ok &&
          keep(written, Written{f.at, f.path, f.bytes, f.append}))
        textBytes += f.path.size() + f.bytes.size();
      return;
    }
    ++kind->failed;
    const std::string why = failureWhy(f);
    if (keep(failed, Call{f.at, f.tool, f.detail, why})) textBytes += f.tool.size() + f.detail.size() + why.size();
    return;
  }
  std::size_t times = 1;
  if (f.burstCount > 0) {
    // A burst of refusals comes again with its count once it is over: only
    // the calls not counted yet count.
    if (f.time == burstTime && f.tool == burstTool && f.outcome == burstOutcome) {
      times = f.burstCount > burstCounted ? f.burstCount - burstCounted : 0;
      kind->calls += times;
      kind->refused += times;
      burstCounted += times;
      if (burstItem < refused.items.size()) refused.items[burstItem].why = refusalWhy(f, burstCounted);
      return;
    }
    times = f.burstCount;
    burstTime = f.time;
    burstTool = f.tool;
    burstOutcome = f.outcome;
    burstCounted = times;
    burstItem = refused.items.size() < recordSummaryItems ? refused.items.size() : std::size_t(-1);
  }
  if (!wasStarted) kind->calls += times;
  kind->refused += times;
  const std::string why = refusalWhy(f, times);
  // Room for the count a burst's line may gain.
  if (keep(refused, Call{f.at, f.tool, f.detail, why})) textBytes += f.tool.size() + f.detail.size() + why.size() + 40;
}

std::size_t RecordSummary::room() const {
  // Escaping makes a byte at most five; each line and row adds its markup.
  const std::size_t lines = rights.items.size() + refused.items.size() + failed.items.size() + written.items.size();
  return 4096 + 5 * textBytes + 160 * lines + 200 * kinds.size();
}

namespace {

std::string callLine(const RecordSummary::Call& c) {
  std::string out = "<li><span class=\"time\">" + clockText(c.at) + "</span>" + toolName(c.tool);
  if (!c.detail.empty()) out += ": " + recordText(c.detail);
  return out + " — " + recordText(c.why) + "</li>";
}

template <class T, class Line>
void listHtml(std::string& out, const RecordSummary::Kept<T>& list, const char* none, const char* more, Line line) {
  if (list.items.empty()) {
    out += std::string("<p>") + none + "</p>";
    return;
  }
  out += "<ul>";
  for (const T& item : list.items) out += line(item);
  if (list.more > 0) out += fmt::format("<li>… và {} {} nữa, ở phần diễn biến</li>", list.more, more);
  out += "</ul>";
}

std::string rightLine(const RecordSummary::Right& r) {
  std::string out = "<li><span class=\"time\">" + clockText(r.at) + "</span>";
  if (r.kind == SummaryFact::Kind::askEvery)
    out += r.on ? "Bạn bật “Hỏi tôi trước mỗi thao tác”: từ đây mỗi thao tác chờ bạn cho phép"
                : "Bạn tắt “Hỏi tôi trước mỗi thao tác”: kỹ thuật viên lại làm mà không hỏi";
  else
    out += recordText(r.words);
  return out + "</li>";
}

// How far the record holds the session: the state of its writing, then
// every way it leaves something out.
struct Completeness {
  enum class State { open, stopped, closed } state;
  std::string_view cause;
  const RecordEnding* ending = nullptr;
  std::size_t uncounted = 0;
};

std::string summaryHtml(const RecordSummary& s, const Completeness& c) {
  std::string out = "<section id=\"summary\"><h2>Tóm tắt phiên</h2>";
  std::size_t unfinished = 0;
  for (const RecordSummary::Kind& k : s.kinds) unfinished += k.running;
  out += "<h3>Độ đầy đủ của biên bản</h3>";
  if (c.state == Completeness::State::open)
    out += fmt::format(
        "<p class=\"cut\">Biên bản chưa được đóng: phiên hỗ trợ còn đang diễn ra, hoặc agent đã dừng đột ngột trước "
        "khi kịp ghi phần kết thúc. {} thao tác đã bắt đầu mà chưa có kết quả.</p>",
        unfinished);
  else if (c.state == Completeness::State::stopped)
    out += "<p class=\"cut\">Biên bản dừng ghi vì không ghi tiếp được vào ổ đĩa: " +
           recordText(cutCodePoints(c.cause, recordBriefLimit)) +
           ". Những thao tác sau đó không có trong biên bản này.</p>";
  else
    out += "<p>Biên bản đã được đóng lúc " + dateTimeText(c.ending->at) + "." +
           (unfinished > 0 ? fmt::format(" {} thao tác chưa xong khi đóng.", unfinished) : std::string()) + "</p>";
  if (s.cut) out += "<p>Từ khi chạm giới hạn của nó, biên bản chỉ giữ một dòng ngắn cho mỗi sự kiện.</p>";
  if (c.uncounted > 0) out += fmt::format("<p>{} sự kiện không có trong biên bản vì biên bản đã đầy.</p>", c.uncounted);
  if (s.lost > 0) out += fmt::format("<p>{} sự kiện không được ghi vì ổ đĩa ghi chậm.</p>", s.lost);

  out += "<h3>Quyền của kỹ thuật viên</h3>";
  if (s.rights.items.empty() && c.state != Completeness::State::closed) {
    out += "<p>Chưa có kết nối nào.</p>";
  } else {
    out += "<ul>";
    for (const RecordSummary::Right& r : s.rights.items) out += rightLine(r);
    if (s.rights.more > 0) out += fmt::format("<li>… và {} lần đổi nữa, ở phần diễn biến</li>", s.rights.more);
    if (c.state == Completeness::State::closed)
      out += "<li><span class=\"time\">" + clockText(c.ending->at) +
             "</span>Phiên kết thúc: kỹ thuật viên không còn quyền nào trên máy bạn</li>";
    out += "</ul>";
  }

  out += "<h3>Các thao tác</h3>";
  if (s.kinds.empty()) {
    out += "<p>Không có thao tác nào.</p>";
  } else {
    // One line per kind, which a narrow screen wraps as it needs.
    RecordSummary::Kind total;
    const auto line = [&](const RecordSummary::Kind& k, const std::string& name, const std::string& key) {
      out += fmt::format("<li data-tool=\"{}\"><span class=\"plain\">{}</span>: {} lần", key, name, k.calls);
      const std::pair<std::size_t, const char*> parts[] = {
          {k.done, "xong"}, {k.failed, "không thành"}, {k.refused, "không chạy"}, {k.running, "chưa xong"}};
      const char* between = " — ";
      for (const auto& [n, words] : parts) {
        if (n == 0) continue;
        out += fmt::format("{}{} {}", between, n, words);
        between = ", ";
      }
      out += "</li>";
    };
    out += "<ul class=\"kinds\">";
    for (const RecordSummary::Kind& k : s.kinds) {
      line(k, k.tool.empty() ? std::string("Loại khác") : toolName(k.tool), recordText(k.tool));
      total.calls += k.calls, total.done += k.done, total.failed += k.failed, total.refused += k.refused,
          total.running += k.running;
    }
    line(total, "Tổng", "*");
    out += "</ul>";
  }

  out += "<h3>Không chạy</h3>";
  listHtml(out, s.refused, "Không có thao tác nào bị từ chối.", "thao tác", callLine);
  out += "<h3>Không thành</h3>";
  listHtml(out, s.failed, "Không có thao tác nào lỗi.", "thao tác", callLine);
  out += "<h3>File đã ghi</h3>";
  listHtml(out, s.written, "Không có file nào được ghi.", "file", [](const RecordSummary::Written& w) {
    return "<li><span class=\"time\">" + clockText(w.at) + "</span>" + recordText(w.path) + " — " +
           (w.append ? "nối thêm" : "ghi đè") + (w.bytes.empty() ? "" : ", " + recordText(w.bytes) + " byte") + "</li>";
  });

  out += "<h3>Còn chạy khi kết thúc</h3>";
  const EndFindings* found = c.ending != nullptr ? c.ending->findings : nullptr;
  if (found == nullptr) {
    out += c.state == Completeness::State::closed ? "<p>Agent không xem được.</p>"
                                                   : "<p>Chưa biết: phiên chưa kết thúc trong biên bản này.</p>";
  } else if (!found->programsKnown) {
    out += "<p>Không biết được các chương trình do kỹ thuật viên chạy còn lại hay không.</p>";
  } else if (found->leftRunning.empty()) {
    out += "<p>Không còn gì chạy trên máy bạn.</p>";
  } else {
    out += "<ul>";
    for (std::size_t i = 0; i < found->leftRunning.size() && i < recordSummaryItems; ++i) {
      const EndFindings::Program& p = found->leftRunning[i];
      out += "<li>" + recordText(cutCodePoints(p.name, recordBriefLimit)) + (p.ended ? " — đã dừng" : " — còn chạy") +
             "</li>";
    }
    if (found->leftRunning.size() > recordSummaryItems)
      out += fmt::format("<li>… và {} chương trình nữa, ở phần kết thúc</li>", found->leftRunning.size() - recordSummaryItems);
    out += "</ul>";
  }
  if (found != nullptr && found->changesRead) {
    out += "<h3>Thay đổi trên máy</h3>";
    if (found->changes.empty()) {
      out += "<p>Không thấy thay đổi nào.</p>";
    } else {
      out += "<ul>";
      for (std::size_t i = 0; i < found->changes.size() && i < recordSummaryItems; ++i)
        out += "<li>" + recordText(cutCodePoints(found->changes[i].words, recordBriefLimit)) + "</li>";
      if (found->changes.size() > recordSummaryItems)
        out += fmt::format("<li>… và {} thay đổi nữa, ở phần kết thúc</li>", found->changes.size() - recordSummaryItems);
      out += "</ul>";
    }
  }
  out += "</section>\n";
  return out;
}

constexpr const char* documentEnd = "</main>\n</body>\n</html>\n";

}  // namespace

std::string openTailHtml(const RecordSummary& summary, std::size_t uncounted) {
  return "</ol>\n<p class=\"cut\" id=\"open\">Biên bản này chưa được đóng: phiên hỗ trợ còn đang diễn ra, hoặc agent "
         "đã dừng đột ngột trước khi kịp ghi phần kết thúc. Mọi thao tác đã bắt đầu đều có ở trên; thao tác chỉ có "
         "dòng “bắt đầu” là chưa xong khi biên bản được ghi lần cuối.</p>\n" +
         summaryHtml(summary, {Completeness::State::open, {}, nullptr, uncounted}) + documentEnd;
}

std::string stoppedTailHtml(std::string_view cause, const RecordSummary& summary, std::size_t uncounted) {
  return "</ol>\n<p class=\"cut\" id=\"open\">Biên bản dừng ghi tại đây vì không ghi tiếp được vào ổ đĩa: " +
         recordText(cutCodePoints(cause, recordBriefLimit)) +
         ". Phiên hỗ trợ vẫn tiếp tục; những thao tác sau không có trong biên bản này.</p>\n" +
         summaryHtml(summary, {Completeness::State::stopped, cause, nullptr, uncounted}) + documentEnd;
}

std::string closingHtml(const RecordEnding& ending, const RecordSummary& summary) {
  std::string out = "</ol>\n<section id=\"end\"><h2>Kết thúc phiên</h2><dl>";
  fact(out, "Lý do", ending.reason.empty() ? "không rõ" : recordText(ending.reason));
  fact(out, "Lúc", dateTimeText(ending.at));
  if (ending.unfinished > 0)
    fact(out, "Chưa xong khi đóng biên bản",
         fmt::format("{} thao tác (có dòng “bắt đầu” ở trên, không có kết quả)", ending.unfinished));
  if (ending.uncounted > 0)
    fact(out, "Không có trong biên bản", fmt::format("{} sự kiện sau khi biên bản đã đầy", ending.uncounted));
  out += "</dl>";
  if (ending.findings != nullptr) findingsHtml(out, *ending.findings);
  out += "</section>\n";
  out += summaryHtml(summary, {Completeness::State::closed, {}, &ending, ending.uncounted});
  out += documentEnd;
  return out;
}

}  // namespace vk
