#include "policy/session_record.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "core/app.h"
#include "core/text.h"
#include "policy/journal.h"
#include "resident/temp_folder.h"
#include "support/dev_relay_harness.h"
#include "support/fake_platform.h"
#include "support/process_watch.h"
#include "tools/base64.h"
#include "tools/jpeg_encoder.h"
#include "ui/raw_http.h"

namespace vk {
namespace {

using namespace std::chrono_literals;

// One call of the record as a reader finds it: the entry's markup and the
// attributes a program reads.
struct Entry {
  std::string tool, decision, outcome, html;
};

std::vector<Entry> entriesOf(const std::string& doc) {
  static const std::regex start(
      R"re(<li class="entry" data-tool="([^"]*)" data-decision="([^"]*)" data-outcome="([^"]*)"(?: data-call="\d+")?>)re");
  std::vector<Entry> out;
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), start); it != std::sregex_iterator(); ++it) {
    const std::size_t from = static_cast<std::size_t>(it->position());
    const std::size_t end = doc.find("</li>", from);
    out.push_back({(*it)[1], (*it)[2], (*it)[3], doc.substr(from, end - from)});
  }
  return out;
}

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The summary's line for a kind of call, from its count on ("3 lần — 2 xong, 1 chưa xong").
std::string kindLineOf(const std::string& doc, const std::string& tool) {
  const std::size_t summary = doc.find("<section id=\"summary\">");
  if (summary == std::string::npos) return "no summary";
  const std::size_t at = doc.find("<li data-tool=\"" + tool + "\">", summary);
  if (at == std::string::npos) return "";
  const std::size_t from = doc.find("</span>: ", at) + 9;
  return doc.substr(from, doc.find("</li>", from) - from);
}

std::string countsText(std::size_t calls, std::size_t done, std::size_t failed, std::size_t refused,
                       std::size_t running) {
  std::string out = std::to_string(calls) + " lần";
  const char* between = " — ";
  for (const auto& [n, words] : {std::pair{done, "xong"}, std::pair{failed, "không thành"},
                                 std::pair{refused, "không chạy"}, std::pair{running, "chưa xong"}}) {
    if (n == 0) continue;
    out += between + std::to_string(n) + " " + words;
    between = ", ";
  }
  return out;
}

std::vector<std::string> recordsIn(const std::string& folder) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(folder)) return out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A gradient screen, as the screenshot tool would send it.
std::string screenshotJpegBase64(int width, int height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
      p[0] = static_cast<std::uint8_t>(x), p[1] = static_cast<std::uint8_t>(y), p[2] = 200;
    }
  ScreenImage image{width, height, static_cast<std::size_t>(width) * 4, pixels.data(), nullptr};
  JpegEncoder encoder;
  Result<Jpeg> jpeg = encoder.encode(image, 80);
  return jpeg ? encodeBase64(jpeg->bytes()) : std::string();
}

class SessionRecordTest : public ::testing::Test {
 protected:
  void start(RecordPlace place, RecordLimits limits = {}, bool attended = true) {
    RecordHead head{"0.1.0", "may-khach", "Linux (amd64)", "khach", "relay.velkaro.vn"};
    app->record = std::make_shared<SessionRecord>(platform, console, attended, std::move(place), head,
                                                  TimePoint::now(), limits);
  }
  void startIn(const std::string& folder, RecordLimits limits = {}) {
    RecordPlace place;
    place.folder = folder;
    start(std::move(place), limits);
  }
  void pair(const std::string& name = "Minh") {
    {
      std::lock_guard lock(app->mu);
      app->operatorName = name;
      app->paired = true;
      app->pairedAt = TimePoint::now();
    }
    addActivity(*app, "connect", "Bạn đã cho phép " + name + " toàn quyền hỗ trợ trong phiên này",
                activityStatus::ok, "");
  }
  // A call through the journal as call handling makes it: the entry, its
  // question in ask-every mode, its final status, then its end.
  void call(const std::string& tool, const std::string& detail, const Json& args, Payload data,
            const std::string& status = activityStatus::ok, const std::string& error = "",
            const std::string& code = "", const std::string& danger = "", bool asked = false) {
    auto entry = addActivity(*app, tool, detail, activityStatus::running, danger);
    recordCallStart(*app, entry);
    if (asked) setActivity(*app, entry, activityStatus::waiting);
    setActivity(*app, entry, status);
    recordCallEnd(*app, entry, {args.dump(-1, ' ', false, Json::error_handler_t::replace), std::move(data), error, code});
  }
  std::string finish(const std::string& reason = reason::technicianEnded) {
    {
      std::lock_guard lock(app->mu);
      app->endReason = reason;
    }
    recordSessionEnd(*app);
    app->record->close(10s);
    return test::readFile(app->record->path());
  }

  test::TempFolder temp{"vk-record-"};
  test::FakePlatform platform;
  CapturedConsole console;
  std::unique_ptr<App> app = newApp("x", platform, console);
};

TEST_F(SessionRecordTest, HoldsEveryCallInOrderWithItsDecisionOutcomeAndFacts) {
  startIn(temp / "Velkaro");
  pair();
  std::string longOutput = "đầu\n";
  while (longOutput.size() < 20000) longOutput += "dòng kết quả ";
  longOutput += "\ncuối";
  call("run_command", "echo xin chào", {{"command", "echo xin chào"}},
       Json{{"exit_code", 0}, {"stdout", longOutput}, {"stderr", ""}, {"timed_out", false}, {"duration_ms", 5},
            {"truncated", false}});
  recordAskEvery(*app, true);
  call("run_command", "rm -rf /", {{"command", "rm -rf /"}}, std::nullopt, activityStatus::denied,
       "Khách đã từ chối thao tác này.", "declined", "Xóa toàn bộ dữ liệu", true);
  call("run_command", "sleep 999", {{"command", "sleep 999"}}, std::nullopt, activityStatus::denied,
       "Khách chưa xác nhận trong thời gian chờ.", "confirm_timeout", "", true);
  recordAskEvery(*app, false);
  call("write_file", "/tmp/Tài liệu.txt (ghi đè, 8 ký tự)", {{"path", "/tmp/Tài liệu.txt"}, {"content", "xin chào"}},
       Json{{"bytes_written", 9}, {"path", "/tmp/Tài liệu.txt"}});
  call("read_file", "/etc/hostname", {{"path", "/etc/hostname"}}, Json{{"bytes_read", 42}, {"path", "/etc/hostname"}});
  call("list_dir", "/tmp", {{"path", "/tmp"}},
       Json{{"entries", Json::array({Json::object(), Json::object(), Json::object()})}, {"path", "/tmp"},
            {"truncated", false}});
  call("screenshot", "Chụp toàn bộ màn hình", Json::object(),
       Json{{"mime", "image/jpeg"}, {"data", screenshotJpegBase64(1600, 900)}, {"width", 1600}, {"height", 900},
            {"orig_width", 1600}, {"orig_height", 900}});
  call("system_info", "Đọc cấu hình máy", Json::object(), Json{{"os", "Linux"}});
  call("read_file", "/khong/co", {{"path", "/khong/co"}}, std::nullopt, activityStatus::error,
       "open /khong/co: No such file or directory", "tool_error");
  const std::string doc = finish();

  EXPECT_TRUE(doc.starts_with("<!DOCTYPE html>\n<html lang=\"vi\">\n<head>\n<meta charset=\"utf-8\">\n"));
  EXPECT_NE(doc.find("content=\"default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; "
                     "form-action 'none'\""),
            std::string::npos);
  EXPECT_TRUE(doc.ends_with("</html>\n"));
  for (const char* fact : {"0.1.0", "may-khach", "Linux (amd64)", "khach", "relay.velkaro.vn", "Minh"})
    EXPECT_NE(doc.find("<dd>" + std::string(fact) + "</dd>"), std::string::npos) << fact;

  const std::vector<Entry> entries = entriesOf(doc);
  struct Expected {
    const char* tool;
    const char* decision;
    const char* outcome;
    std::vector<std::string> facts;
  };
  const std::vector<Expected> expected = {
      {"connect", "allowed", "ok", {"cho phép kết nối"}},
      {"run_command", "not-asked", "ok",
       {"<dt>Mã thoát</dt><dd>0</dd>", "<dt>Quá thời gian</dt><dd>không</dd>", "đầu\n",
        "lược bớt ", "\ncuối</pre>"}},
      {"run_command", "declined", "declined", {"Xóa toàn bộ dữ liệu", "bạn đã từ chối", "Không thực hiện"}},
      {"run_command", "no-answer", "declined", {"không trả lời kịp"}},
      {"write_file", "not-asked", "ok", {"/tmp/Tài liệu.txt", "ghi đè", "<dd>9</dd>"}},
      {"read_file", "not-asked", "ok", {"/etc/hostname", "<dt>Số byte đã gửi</dt><dd>42</dd>"}},
      {"list_dir", "not-asked", "ok", {"<dt>Số mục</dt><dd>3</dd>"}},
      {"screenshot", "not-asked", "ok", {"1600 × 900", "data:image/jpeg;base64,"}},
      {"system_info", "not-asked", "ok", {"đã đọc"}},
      {"read_file", "not-asked", "error", {"Lỗi</span>: open /khong/co: No such file or directory"}},
  };
  ASSERT_EQ(entries.size(), expected.size()) << doc;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(entries[i].tool, expected[i].tool) << i;
    EXPECT_EQ(entries[i].decision, expected[i].decision) << i;
    EXPECT_EQ(entries[i].outcome, expected[i].outcome) << i;
    for (const std::string& f : expected[i].facts) EXPECT_NE(entries[i].html.find(f), std::string::npos) << i << f;
  }
  // A short write keeps its size alone: its hash could be guessed back.
  EXPECT_EQ(entries[4].html.find("SHA-256"), std::string::npos);
  // Every call has its start before its end; the pairing, made final at once, has none.
  EXPECT_EQ(countOf(doc, "<li class=\"start\""), entries.size() - 1);
  EXPECT_LT(doc.find("<li class=\"start\" data-tool=\"screenshot\" data-call=\"7\">"),
            doc.find("data-tool=\"screenshot\" data-decision"));
  // Of the long output, the cut between its first and last 4 KiB, moved onto whole characters.
  const std::size_t mark = entries[1].html.find("lược bớt ") + std::string("lược bớt ").size();
  const std::size_t left = std::stoul(entries[1].html.substr(mark));
  EXPECT_NEAR(double(left), double(longOutput.size() - 2 * 4096), 3);

  // The switches stand between the calls they came between.
  const std::size_t on = doc.find("data-ask-every=\"on\""), off = doc.find("data-ask-every=\"off\"");
  EXPECT_LT(doc.find("echo xin chào"), on);
  EXPECT_LT(on, doc.find("rm -rf /"));
  EXPECT_LT(doc.find("sleep 999"), off);
  EXPECT_LT(off, doc.find("Tài liệu.txt"));
  EXPECT_NE(doc.find("Kỹ thuật viên đã kết thúc phiên hỗ trợ."), std::string::npos);

  // The thumbnail is a picture a browser can show, 320 pixels wide.
  const std::string& shot = entries[7].html;
  const std::size_t from = shot.find("base64,") + 7;
  Result<std::string> jpeg = decodeBase64(shot.substr(from, shot.find('"', from) - from));
  ASSERT_TRUE(jpeg);
  Result<ScreenImage> picture = decodeJpeg({reinterpret_cast<const std::uint8_t*>(jpeg->data()), jpeg->size()}, 1 << 20);
  ASSERT_TRUE(picture) << picture.error().message;
  EXPECT_EQ(picture->width, 320);
  EXPECT_EQ(picture->height, 180);
  EXPECT_NE(shot.find("width=\"320\" height=\"180\""), std::string::npos);

  // The customer's own: this account alone may read it, on Linux.
  struct stat st {};
  ASSERT_EQ(::stat(app->record->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(app->record->pageText(), app->record->path());
  EXPECT_EQ(console.text(), "");
}

TEST_F(SessionRecordTest, EachWayACallEndedReadsAsThePageShowsIt) {
  startIn(temp / "Velkaro");
  pair();
  const auto ran = [&](const std::string& detail, const std::string& status, const std::string& outcome,
                       std::int64_t code, bool timedOut, bool asked = false) {
    auto entry = addActivity(*app, "run_command", detail, activityStatus::running, "");
    if (asked) setActivity(*app, entry, activityStatus::waiting);
    setActivity(*app, entry, status, outcome, code);
    Payload data;
    if (status == activityStatus::ok) data = Json{{"exit_code", code}, {"stdout", ""}, {"stderr", ""}, {"timed_out", timedOut}};
    const std::string args = Json{{"command", detail}}.dump();
    recordCallEnd(*app, entry,
                  {args, std::move(data), "", status == activityStatus::denied ? "confirm_timeout" : ""});
  };
  const auto refuseBusy = [&](int n) {
    for (int i = 0; i < n; ++i)
      addBurstActivity(*app, activityOutcome::busy, "read_file", [] { return std::string("/tmp/a"); },
                       activityStatus::error, "agent đang bận");
  };
  ran("exit 3", activityStatus::ok, activityOutcome::exitCode, 3, false);
  ran("sleep 600", activityStatus::ok, activityOutcome::timedOut, 137, true);
  ran("sleep 100", activityStatus::ok, activityOutcome::stopped, 137, false);
  ran("ipconfig", activityStatus::denied, activityOutcome::lapsed, 0, false, true);
  refuseBusy(5);
  ran("true", activityStatus::ok, "", 0, false);
  refuseBusy(3);  // still counting when the session ends
  const std::vector<Entry> entries = entriesOf(finish());

  struct Expected {
    const char* decision;
    const char* outcome;
    std::vector<std::string> facts;
  };
  const std::vector<Expected> expected = {
      {"allowed", "ok", {}},
      {"not-asked", "exit_code", {"<span class=\"plain\">Xong — mã thoát 3</span>", "<dt>Mã thoát</dt><dd>3</dd>"}},
      {"not-asked", "timed_out", {"Hết thời gian</span>", "<dt>Quá thời gian</dt><dd>có, lệnh đã bị dừng</dd>"}},
      {"not-asked", "stopped",
       {"Đã dừng khi ngắt kết nối</span>",
        "<dt>Quá thời gian</dt><dd>không — lệnh đã bị dừng khi ngắt kết nối</dd>"}},
      {"no-answer", "lapsed", {"Hết giờ, không chạy</span>", "bạn không trả lời kịp"}},
      {"refused-busy", "busy", {"agent đã từ chối lời gọi vì đang bận", "/tmp/a</pre>"}},
      // That burst, closed as the next call came, before that call's end.
      {"refused-busy", "busy", {"(5 lời gọi liền nhau: agent đang bận)"}},
      {"not-asked", "ok", {"<span class=\"ok\">Xong</span>"}},
      {"refused-busy", "busy", {"/tmp/a</pre>"}},
      {"refused-busy", "busy", {"(3 lời gọi liền nhau: agent đang bận)"}},  // closed by the end
  };
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(entries[i].decision, expected[i].decision) << i;
    EXPECT_EQ(entries[i].outcome, expected[i].outcome) << i;
    for (const std::string& f : expected[i].facts) EXPECT_NE(entries[i].html.find(f), std::string::npos) << i << f;
    if (entries[i].decision == std::string("refused-busy")) {
      EXPECT_EQ(entries[i].html.find("toàn quyền"), std::string::npos) << i;
    }
  }
}

TEST_F(SessionRecordTest, TheSummaryCountsTheCallsAsTheirEntriesEndedThem) {
  startIn(temp / "Velkaro");
  pair();
  namespace o = activityOutcome;
  struct Call {
    const char* tool;
    const char* status;
    const char* outcome;
    std::int64_t code;
    bool asked;
  };
  const std::vector<Call> calls = {
      {"run_command", activityStatus::ok, "", 0, false},         {"run_command", activityStatus::ok, o::exitCode, 3, false},
      {"run_command", activityStatus::ok, o::timedOut, 137, true}, {"run_command", activityStatus::denied, "", 0, true},
      {"run_command", activityStatus::denied, o::lapsed, 0, true}, {"write_file", activityStatus::ok, "", 0, false},
      {"write_file", activityStatus::error, "", 0, false},       {"read_file", activityStatus::ok, "", 0, true},
      {"screenshot", activityStatus::ok, "", 0, false},
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    if (i == 2) recordAskEvery(*app, true);
    const std::string detail = std::string(c.tool) + " " + std::to_string(i);
    auto entry = addActivity(*app, c.tool, detail, activityStatus::running, "");
    recordCallStart(*app, entry);
    if (c.asked) setActivity(*app, entry, activityStatus::waiting);
    setActivity(*app, entry, c.status, c.outcome, c.code);
    const bool declined = std::string(c.status) == activityStatus::denied && std::string(c.outcome).empty();
    Payload data;
    if (std::string(c.tool) == "write_file" && std::string(c.status) == activityStatus::ok)
      data = Json{{"bytes_written", 9}, {"path", "/tmp/Tài liệu " + std::to_string(i) + ".txt"}};
    recordCallEnd(*app, entry,
                  {Json{{"path", "/tmp/Tài liệu " + std::to_string(i) + ".txt"}, {"content", "xin chào"}}.dump(),
                   std::move(data), std::string(c.status) == activityStatus::error ? "đĩa đầy" : "",
                   declined ? "declined" : std::string(c.outcome) == o::lapsed ? "confirm_timeout" : ""});
  }
  recordAskEvery(*app, false);
  for (int i = 0; i < 4; ++i)
    addBurstActivity(*app, o::busy, "read_file", [] { return std::string("/tmp/a"); }, activityStatus::error,
                     "agent đang bận");
  // Still running when the record closes.
  auto running = addActivity(*app, "list_dir", "/tmp", activityStatus::running, "");
  recordCallStart(*app, running);
  const std::string doc = finish();

  EXPECT_EQ(kindLineOf(doc, "run_command"), countsText(5, 1, 2, 2, 0));
  EXPECT_EQ(kindLineOf(doc, "write_file"), countsText(2, 1, 1, 0, 0));
  EXPECT_EQ(kindLineOf(doc, "read_file"), countsText(5, 1, 0, 4, 0));
  EXPECT_EQ(kindLineOf(doc, "screenshot"), countsText(1, 1, 0, 0, 0));
  EXPECT_EQ(kindLineOf(doc, "list_dir"), countsText(1, 0, 0, 0, 1));
  EXPECT_EQ(kindLineOf(doc, "*"), countsText(14, 4, 3, 6, 1));
  // The lines behind the counts, and the rights as they changed.
  const std::string summary = doc.substr(doc.find("<section id=\"summary\">"));
  for (const char* line : {"run_command 1 — mã thoát 3</li>", "run_command 2 — hết thời gian</li>",
                           "write_file 6 — lỗi: đĩa đầy</li>", "run_command 3 — bạn đã từ chối</li>",
                           "run_command 4 — bạn không trả lời kịp</li>",
                           "/tmp/a — agent từ chối vì đang bận (4 lời gọi liền nhau)</li>",
                           "/tmp/Tài liệu 5.txt — ghi đè, 9 byte</li>", "Bạn đã cho phép Minh toàn quyền",
                           "Bạn bật “Hỏi tôi trước mỗi thao tác”", "Bạn tắt “Hỏi tôi trước mỗi thao tác”",
                           "Phiên kết thúc: kỹ thuật viên không còn quyền nào", "Biên bản đã được đóng lúc",
                           "1 thao tác chưa xong khi đóng."})
    EXPECT_NE(summary.find(line), std::string::npos) << line << "\n" << summary;
  EXPECT_LT(summary.find("Bạn đã cho phép Minh"), summary.find("Bạn bật"));
  EXPECT_LT(summary.find("Bạn bật"), summary.find("Bạn tắt"));
  EXPECT_TRUE(summary.ends_with("</section>\n</main>\n</body>\n</html>\n"));
  // An asked call's wait stands apart from its own time.
  const std::vector<Entry> entries = entriesOf(doc);
  ASSERT_EQ(entries.size(), 1 + calls.size() + 2);
  EXPECT_NE(entries[3].html.find("<dt>Chờ bạn trả lời</dt>"), std::string::npos);
  EXPECT_NE(entries[3].html.find("<dt>Thời gian</dt>"), std::string::npos);
  EXPECT_NE(entries[4].html.find("<dt>Chờ bạn trả lời</dt>"), std::string::npos);
  EXPECT_EQ(entries[4].html.find("<dt>Thời gian</dt>"), std::string::npos);
  EXPECT_EQ(entries[1].html.find("<dt>Chờ bạn trả lời</dt>"), std::string::npos);
}

TEST_F(SessionRecordTest, TextsFromOutsideStayVisibleTextThatCannotRunOrLink) {
  const std::vector<std::string> hostile = {
      "</title><script>alert(1)</script>", "<img src=x onerror=alert(2)>", "<a href=\"javascript:alert(3)\">x</a>",
      "tài liệu\u202Etxt.exe",            "\x1b[2J\x1b]0;pwned\x07",        "bad \xff\xfe bytes",
      "' onmouseover='alert(4)",
  };
  startIn(temp / "Velkaro");
  std::string all;
  for (const std::string& h : hostile) all += h + "\n";
  pair(hostile[0] + hostile[1]);
  call("run_command", all, {{"command", all}},
       Json{{"exit_code", 1}, {"stdout", all}, {"stderr", all}, {"timed_out", false}, {"truncated", false}},
       activityStatus::ok, "", "", hostile[2]);
  call(hostile[1], all, {{"path", all}}, std::nullopt, activityStatus::error, all, "tool_error");
  call("write_file", all, {{"path", hostile[3]}, {"content", all}}, Json{{"bytes_written", 1}, {"path", all}});
  const std::string doc = finish(all);

  // Every tag is the record's own, and so is every attribute: none that runs,
  // loads or links. Values are quoted and hold no quote, so a text from
  // outside stays inside its value.
  static const std::regex tag(R"re(<(/?[A-Za-z!][A-Za-z0-9]*)([^>]*)>)re");
  static const std::regex attributeList(R"re((\s+[A-Za-z-]+(="[^"]*")?)*\s*)re");
  static const std::regex attribute(R"re(\s+([A-Za-z-]+)(?:="([^"]*)")?)re");
  const std::set<std::string> ownTags = {"!DOCTYPE", "html", "head", "meta", "title", "style", "body", "main",
                                         "h1",       "h2",   "h3",   "p",    "dl",    "dt",    "dd",   "ol",
                                         "li",       "pre",  "span", "code", "section", "img",
                                         "ul"};
  const std::set<std::string> ownAttributes = {"html",  "lang",     "charset",       "http-equiv",    "content",
                                               "name",  "class",    "id",            "data-tool",     "data-decision",
                                               "data-outcome", "data-ask-every", "alt", "width", "height", "src",
                                               "data-call"};
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), tag); it != std::sregex_iterator(); ++it) {
    std::string name = (*it)[1];
    if (name.starts_with('/')) name.erase(0, 1);
    EXPECT_TRUE(ownTags.contains(name)) << it->str();
    const std::string attributes = (*it)[2];
    ASSERT_TRUE(std::regex_match(attributes, attributeList)) << it->str();
    for (auto a = std::sregex_iterator(attributes.begin(), attributes.end(), attribute); a != std::sregex_iterator(); ++a) {
      EXPECT_TRUE(ownAttributes.contains((*a)[1])) << it->str();
      if ((*a)[1] == "src") {
        EXPECT_TRUE(name == "img" && (*a)[2].str().starts_with("data:image/jpeg;base64,"));
      }
    }
  }
  for (const char* raw : {"\x1b", "\xe2\x80\xae", "\xff"}) EXPECT_EQ(doc.find(raw), std::string::npos);
  for (const char* shown : {"&lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt;", "&lt;img src=x onerror=alert(2)&gt;",
                            "&lt;a href=&quot;javascript:alert(3)&quot;&gt;", "tài liệu\\u202etxt.exe",
                            "\\x1b[2J\\x1b]0;pwned\\x07", "bad \\xff\\xfe bytes", "&#39; onmouseover=&#39;alert(4)"})
    EXPECT_NE(doc.find(shown), std::string::npos) << shown;
  // Only the record's own markup remains: the title holds the start minute alone.
  EXPECT_EQ(std::count(doc.begin(), doc.end(), '<') - std::count(doc.begin(), doc.end(), '>'), 0);
  EXPECT_EQ(entriesOf(doc).size(), 4u);
}

TEST_F(SessionRecordTest, PastItsBoundsTheRecordSaysOnceItWasCut) {
  struct Case {
    RecordLimits limits;
    std::size_t calls;
  };
  for (const Case& c : {Case{{3, 1 << 20}, 10}, Case{{5000, 64 * 1024}, 40}}) {
    SCOPED_TRACE(c.limits.entries);
    app = newApp("x", platform, console);
    startIn(temp / ("cut" + std::to_string(c.limits.entries)), c.limits);
    pair();
    const std::string output(8000, '<');
    for (std::size_t i = 0; i < c.calls; ++i)
      call("run_command", "lệnh " + std::to_string(i), {{"command", "x"}},
           Json{{"exit_code", 0}, {"stdout", output}, {"stderr", ""}, {"timed_out", false}});
    const std::string doc = finish();
    const std::size_t cut = doc.find("Biên bản đã tới giới hạn");
    ASSERT_NE(cut, std::string::npos);
    EXPECT_EQ(doc.find("Biên bản đã tới giới hạn", cut + 1), std::string::npos);
    EXPECT_EQ(doc.find("class=\"entry\"", cut), std::string::npos);
    // Every later call keeps its short line, in order.
    std::size_t at = cut;
    for (std::size_t i = entriesOf(doc.substr(0, cut)).size() - 1; i < c.calls; ++i) {
      const std::string line = "<li class=\"brief\" data-tool=\"run_command\" data-outcome=\"ok\" data-call=\"" +
                               std::to_string(i + 1) + "\">";
      at = doc.find(line, at);
      ASSERT_NE(at, std::string::npos) << i;
      EXPECT_NE(doc.find("lệnh " + std::to_string(i) + "</li>", at), std::string::npos) << i;
    }
    EXPECT_LE(doc.size(), c.limits.bytes);
    EXPECT_LE(entriesOf(doc).size(), c.limits.entries);
    EXPECT_GE(entriesOf(doc).size(), 2u);
    EXPECT_TRUE(doc.ends_with("</html>\n"));
    EXPECT_EQ(app->record->pageText(), app->record->path());
  }
}

TEST_F(SessionRecordTest, ARecordThatCannotBeWrittenIsSaidOnceAndStopsNothing) {
  std::ofstream(temp / "file") << "x";
  struct Case {
    const char* what;
    RecordPlace place;
    const char* cause;
  };
  RecordPlace noDocuments;
  noDocuments.folder = fail("không tìm thấy thư mục Documents");
  RecordPlace underAFile;
  underAFile.folder = temp / "file/Velkaro";
  for (Case& c : std::vector<Case>{{"no documents", noDocuments, "không tìm thấy thư mục Documents"},
                                   {"under a file", underAFile, "mkdir"}}) {
    SCOPED_TRACE(c.what);
    app = newApp("x", platform, console);
    const std::size_t before = console.text().size();
    start(c.place);
    pair();
    for (int i = 0; i < 3; ++i) call("system_info", "", Json::object(), Json::object());
    recordAskEvery(*app, true);
    const auto started = std::chrono::steady_clock::now();
    app->record->close(10s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    const std::string said = console.text().substr(before);
    EXPECT_TRUE(said.starts_with("  Không ghi được biên bản phiên: ")) << said;
    EXPECT_NE(said.find(c.cause), std::string::npos) << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << "said once: " << said;
    EXPECT_TRUE(app->record->pageText().starts_with("Không ghi được biên bản phiên: "));
    EXPECT_EQ(app->record->path(), "");
  }
}

TEST_F(SessionRecordTest, ATakenNameOrALinkGetsANewNameAndNothingIsWrittenThroughIt) {
  const std::string folder = temp / "Velkaro";
  std::filesystem::create_directories(folder);
  const std::string minute = platform.localMinuteText(std::chrono::system_clock::now());
  // A link left where the record would go, naming a file elsewhere.
  std::ofstream(temp / "target") << "untouched";
  ASSERT_EQ(::symlink((temp / "target").c_str(), (folder + "/" + recordFileName(minute, 0)).c_str()), 0);
  std::ofstream(folder + "/" + recordFileName(minute, 1)) << "earlier";
  startIn(folder);
  pair();
  const std::string doc = finish();
  EXPECT_EQ(app->record->path(), folder + "/" + recordFileName(minute, 2));
  EXPECT_EQ(recordFileName("2026-12-16 09:35", 0), "Phiên hỗ trợ 2026-12-16 09-35.html");
  EXPECT_EQ(recordFileName("2026-12-16 09:35", 1), "Phiên hỗ trợ 2026-12-16 09-35 (2).html");
  EXPECT_EQ(test::readFile(temp / "target"), "untouched");
  EXPECT_EQ(test::readFile(folder + "/" + recordFileName(minute, 1)), "earlier");
  EXPECT_EQ(entriesOf(doc).size(), 1u);
}

TEST_F(SessionRecordTest, NothingIsWrittenBeforeThePairingAndWhatCameBeforeFollowsTheHead) {
  startIn(temp / "Velkaro");
  addActivity(*app, "connect", "Yêu cầu kết nối không được chấp nhận", activityStatus::denied, "");
  recordAskEvery(*app, true);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(recordsIn(temp / "Velkaro").empty());
  EXPECT_EQ(app->record->pageText(), "");
  pair("Lan");
  const std::string doc = finish();
  const std::vector<Entry> entries = entriesOf(doc);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].decision, "refused");
  EXPECT_EQ(entries[1].decision, "allowed");
  EXPECT_LT(doc.find("<dd>Lan</dd>"), doc.find("data-ask-every=\"on\""));
}

TEST_F(SessionRecordTest, UnattendedRecordsKeepTheNewestHundred) {
  const std::string folder = temp / "records";
  std::filesystem::create_directories(folder);
  const auto old = std::filesystem::file_time_type::clock::now() - 24h;
  for (int i = 0; i < 105; ++i) {
    const std::string name = folder + "/Phiên hỗ trợ 2020-01-01 00-00 (" + std::to_string(i + 2) + ").html";
    std::ofstream(name) << i;
    std::filesystem::last_write_time(name, old + std::chrono::minutes(i));
  }
  std::ofstream(folder + "/ghi chú.txt") << "not a record";
  RecordPlace place;
  place.folder = folder;
  place.keepNewest = keptUnattendedRecords;
  start(place, {}, false);
  pair();
  finish();
  const std::vector<std::string> left = recordsIn(folder);
  EXPECT_EQ(left.size(), 101u);
  EXPECT_TRUE(std::filesystem::exists(app->record->path()));
  EXPECT_TRUE(std::filesystem::exists(folder + "/ghi chú.txt"));
  for (int i = 0; i < 6; ++i)
    EXPECT_FALSE(std::filesystem::exists(folder + "/Phiên hỗ trợ 2020-01-01 00-00 (" + std::to_string(i + 2) + ").html"))
        << i;
}

TEST_F(SessionRecordTest, TextsFromOutsideAreCutAsTheJournalCutsThem) {
  // What the relay or the file system gives, far past the cut: the record
  // keeps 2000 code points of it and the mark, escaped.
  const std::string amps(100000, '&'), letters = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "đ";
    return s;
  }();
  const std::string ampsShown = [] {
    std::string s;
    for (int i = 0; i < 2000; ++i) s += "&amp;";
    return s + "…";
  }();
  const std::string lettersShown = [] {
    std::string s;
    for (int i = 0; i < 2000; ++i) s += "đ";
    return s + "…";
  }();
  struct Case {
    const char* tool;
    Json args;
    Payload data;
    std::string status, error, shown;
  };
  const std::vector<Case> cases = {
      {"list_dir", {{"path", amps}}, std::nullopt, activityStatus::error, "open " + amps + ": No such file", ampsShown},
      {"read_file", {{"path", letters}}, Json{{"path", letters}, {"bytes_read", 1}}, activityStatus::ok, "", lettersShown},
      {"write_file", {{"path", amps}, {"content", "x"}}, Json{{"path", amps}, {"bytes_written", 1}}, activityStatus::ok,
       "", ampsShown},
  };
  startIn(temp / "Velkaro");
  pair(amps);
  for (const Case& c : cases) call(c.tool, "", c.args, c.data, c.status, c.error, c.error.empty() ? "" : "tool_error");
  const std::string doc = finish();
  const std::vector<Entry> entries = entriesOf(doc);
  ASSERT_EQ(entries.size(), cases.size() + 1);
  EXPECT_NE(doc.find("<dt>Kỹ thuật viên</dt><dd>" + ampsShown + "</dd>"), std::string::npos);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].tool);
    const std::string& html = entries[i + 1].html;
    EXPECT_NE(html.find("<dd>" + cases[i].shown + "</dd>"), std::string::npos);
    if (!cases[i].error.empty()) {
      EXPECT_NE(html.find(": open " + ampsShown.substr(0, 5 * 1995)), std::string::npos);
    }
    EXPECT_LT(html.size(), 40000u);
  }
}

// A disk that syncs slowly: the first sync waits until the test lets it go.
struct HeldDisk {
  std::mutex m;
  std::condition_variable cv;
  bool held = true, waiting = false;
  void sync() {
    std::unique_lock lock(m);
    waiting = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !held; });
  }
  bool waitUntilWaiting() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 30s, [&] { return waiting; });
  }
  void release() {
    {
      std::lock_guard lock(m);
      held = false;
    }
    cv.notify_all();
  }
};

TEST_F(SessionRecordTest, ASlowDiskHoldsNoCallAndLosesNoOrder) {
  HeldDisk disk;
  platform.beforeRecordSync = [&] { disk.sync(); };
  RecordLimits limits;
  limits.queueBytes = 256 * 1024;
  startIn(temp / "Velkaro", limits);
  pair();
  ASSERT_TRUE(disk.waitUntilWaiting());
  // Each call gives 8000 bytes of output, 2.4 MB in all, while the writer
  // waits for the disk: none of them waits with it.
  constexpr int calls = 300;
  const std::string output(8000, '&');
  std::future<void> burst = std::async(std::launch::async, [&] {
    for (int i = 0; i < calls; ++i)
      call("run_command", "lệnh " + std::to_string(i), {{"command", "x"}},
           Json{{"exit_code", 0}, {"stdout", output}, {"stderr", ""}, {"timed_out", false}});
  });
  ASSERT_EQ(burst.wait_for(60s), std::future_status::ready) << "a call waited for the disk";
  disk.release();
  const std::string doc = finish();

  // The queue held at most its bound: the calls that came past it are short
  // lines or counted, each in its place.
  const std::regex shown(R"re(<li class="(entry|brief|start)" data-tool="run_command"[^>]*data-call="(\d+)">)re");
  std::size_t events = 0, full = 0, last = 0;
  std::map<std::string, std::size_t> lastOf;
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), shown); it != std::sregex_iterator(); ++it) {
    ++events;
    if ((*it)[1] == "entry") ++full;
    const std::size_t number = std::stoul((*it)[2]);
    EXPECT_LE(lastOf[(*it)[1]], number) << "in order";
    lastOf[(*it)[1]] = number;
    last = std::max(last, number);
  }
  std::size_t counted = 0;
  const std::regex gap(R"re(data-gap="(\d+)")re");
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), gap); it != std::sregex_iterator(); ++it)
    counted += std::stoul((*it)[1]);
  EXPECT_EQ(events + counted, 2u * calls) << "every start and end is shown or counted";
  EXPECT_LT(full, std::size_t(calls) / 2);
  EXPECT_GE(full, 10u);
  // One sync for what waited, not one per entry.
  EXPECT_LT(platform.recordSyncs.load(), 20);
  EXPECT_TRUE(doc.ends_with("</html>\n"));
}

TEST_F(SessionRecordTest, TheCloseWaitsForTheCallsStillRunningWithinItsBound) {
  struct Case {
    const char* what;
    Duration callsLimit;
    bool ends;
  };
  for (const Case& c : {Case{"ends within the bound", 30s, true}, Case{"outlives the bound", 300ms, false}}) {
    SCOPED_TRACE(c.what);
    app = newApp("x", platform, console);
    startIn(temp / c.what);
    pair();
    auto entry = addActivity(*app, "run_command", "sleep 100", activityStatus::running, "");
    recordCallStart(*app, entry);
    {
      std::lock_guard lock(app->mu);
      app->endReason = reason::customerDisconnected;
    }
    recordSessionEnd(*app);
    std::future<void> closing = std::async(std::launch::async, [&] { app->record->close(10s, c.callsLimit); });
    if (c.ends) {
      EXPECT_EQ(closing.wait_for(500ms), std::future_status::timeout) << "closed with a call running";
      setActivity(*app, entry, activityStatus::ok);
      recordCallEnd(*app, entry, {"{}", Json{{"exit_code", 137}, {"stdout", "đã dừng"}}, "", ""});
    }
    ASSERT_EQ(closing.wait_for(30s), std::future_status::ready);
    const std::string doc = test::readFile(app->record->path());
    const std::size_t end = doc.find("<section id=\"end\">");
    ASSERT_NE(end, std::string::npos);
    EXPECT_LT(doc.find("<li class=\"start\" data-tool=\"run_command\" data-call=\"1\">"), end);
    const std::vector<Entry> entries = entriesOf(doc);
    if (c.ends) {
      ASSERT_EQ(entries.size(), 2u);
      EXPECT_LT(doc.find("đã dừng"), end);
      EXPECT_EQ(doc.find("Chưa xong khi đóng biên bản"), std::string::npos);
    } else {
      EXPECT_EQ(entries.size(), 1u);
      EXPECT_NE(doc.find("<dt>Chưa xong khi đóng biên bản</dt><dd>1 thao tác", end), std::string::npos);
    }
    EXPECT_TRUE(doc.ends_with("</html>\n"));
  }
}

// Files of this process past the size are refused (EFBIG), as a full disk
// refuses them: what a write could not finish stays out of the record.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = nullptr;
};

TEST_F(SessionRecordTest, AFullDiskLeavesAWholeDocumentThatSaysWhereItStopped) {
  // Cut in the head, in the first entries, and in the closing part.
  for (const rlim_t room : {rlim_t(1500), rlim_t(9000), rlim_t(16000), rlim_t(40000), rlim_t(70000)}) {
    SCOPED_TRACE(room);
    app = newApp("x", platform, console);
    const std::string folder = temp / ("full" + std::to_string(room));
    const std::size_t said = console.text().size();
    std::string doc;
    {
      const FileSizeLimit limit(room);
      startIn(folder);
      pair();
      for (int i = 0; i < 12; ++i)
        call("run_command", "lệnh " + std::to_string(i), {{"command", "x"}},
             Json{{"exit_code", 0}, {"stdout", std::string(3000, 'k')}, {"stderr", ""}, {"timed_out", false}});
      {
        std::lock_guard lock(app->mu);
        app->endReason = reason::technicianEnded;
      }
      recordSessionEnd(*app);
      app->record->close(10s);
    }
    const std::vector<std::string> files = recordsIn(folder);
    const std::string sentence = console.text().substr(said);
    if (room == 70000) {
      EXPECT_EQ(sentence, "");
      ASSERT_EQ(files.size(), 1u);
      EXPECT_NE(test::readFile(files[0]).find("<section id=\"end\">"), std::string::npos);
      continue;
    }
    EXPECT_TRUE(sentence.starts_with("  Không ghi được biên bản phiên: ")) << sentence;
    EXPECT_EQ(countOf(sentence, "\n"), 1u) << sentence;
    if (files.empty()) continue;  // not even the head fitted: no record at all
    ASSERT_EQ(files.size(), 1u);
    doc = test::readFile(files[0]);
    EXPECT_TRUE(doc.starts_with("<!DOCTYPE html>"));
    EXPECT_TRUE(doc.ends_with("</main>\n</body>\n</html>\n")) << doc.substr(doc.size() - std::min<std::size_t>(doc.size(), 300));
    EXPECT_EQ(countOf(doc, "<li"), countOf(doc, "</li>"));
    EXPECT_EQ(countOf(doc, "<ol"), countOf(doc, "</ol>"));
    EXPECT_LE(doc.size(), room);
    // As many whole entries as fit (one call's two are under 5000 bytes),
    // the calls before the cut in order.
    EXPECT_GT(doc.size() + 5000, room);
    const std::vector<Entry> entries = entriesOf(doc);
    for (std::size_t i = 1; i < entries.size(); ++i)
      EXPECT_NE(entries[i].html.find("lệnh " + std::to_string(i - 1)), std::string::npos);
    // The summary counts the calls the document holds, not those it lost.
    const std::size_t started = countOf(doc, "<li class=\"start\"");
    if (started == 0) continue;
    EXPECT_EQ(kindLineOf(doc, "run_command"), countsText(started, entries.size() - 1, 0, 0, started - (entries.size() - 1)));
    EXPECT_NE(doc.find("<p class=\"cut\">Biên bản dừng ghi vì không ghi tiếp được vào ổ đĩa"), std::string::npos);
  }
}

TEST_F(SessionRecordTest, TheHeadSaysWhatIsKeptAndOnlyAWriteTooLongToGuessKeepsItsHash) {
  struct Case {
    Json args;
    std::size_t bytes;
    const char* sha256;  // empty: only the size
  };
  const std::string short63(63, 'p'), long64(64, 'p');
  const std::vector<Case> cases = {
      {{{"path", "/tmp/mk"}, {"content", "hunter2"}}, 7, ""},
      {{{"path", "/tmp/a"}, {"content", short63}}, 63, ""},
      {{{"path", "/tmp/b"}, {"content", long64}}, 64, "153ac90a80490199ae3d9587c40d8d9c069ae1c569af629d68a165af5a72d3af"},
      {{{"path", "/tmp/c"}, {"content", encodeBase64(long64)}, {"encoding", "base64"}}, 64,
       "153ac90a80490199ae3d9587c40d8d9c069ae1c569af629d68a165af5a72d3af"},
  };
  startIn(temp / "Velkaro");
  pair();
  for (const Case& c : cases)
    call("write_file", "", c.args, Json{{"path", c.args["path"]}, {"bytes_written", c.bytes}});
  const std::string doc = finish();
  const std::size_t keeps = doc.find("<p id=\"keeps\">");
  ASSERT_NE(keeps, std::string::npos);
  const std::string head = doc.substr(keeps, doc.find("</p>", keeps) - keeps);
  for (const char* said : {"2000 ký tự", "4 KiB đầu và 4 KiB cuối", "ảnh thu nhỏ", "SHA-256", "từ 64 byte",
                           "Nội dung các file không được giữ"})
    EXPECT_NE(head.find(said), std::string::npos) << said;
  const std::vector<Entry> entries = entriesOf(doc);
  ASSERT_EQ(entries.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& html = entries[i + 1].html;
    EXPECT_NE(html.find("<dt>Số byte đã ghi</dt><dd>" + std::to_string(cases[i].bytes) + "</dd>"), std::string::npos);
    if (*cases[i].sha256 == 0)
      EXPECT_EQ(html.find("SHA-256"), std::string::npos);
    else
      EXPECT_NE(html.find("<code>" + std::string(cases[i].sha256)), std::string::npos) << html;
  }
}

// The agent's executable through the development relay, with the account's
// home in a scratch folder.
class SessionRecordEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    harness.agentOptions = {};
    harness.startAgent({}, {"HOME=" + temp.path(), "XDG_CONFIG_HOME=" + temp.path() + "/.config"});
    tech = harness.pairTechnician("Tuấn <b>");
    ASSERT_NE(tech, nullptr);
  }
  std::string folder() const { return temp.path() + "/Tài liệu/Velkaro"; }

  test::TempFolder temp{"vk-record-home-"};
  test::DevRelayHarness harness;
  std::unique_ptr<devrelay::TechLink> tech;
};

// A root agent started through sudo, end to end: the customer's account is
// one that this process alone sees, through a passwd file mounted over the
// system's in a mount namespace of its own, which the agent inherits.
class SessionRecordThroughSudo : public ::testing::Test {
 protected:
  static constexpr uid_t customer = 54321;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only root is started through sudo";
    std::string passwd = test::readFile("/etc/passwd");
    passwd += "vkcustomer:x:" + std::to_string(customer) + ":" + std::to_string(customer) + "::" + home() +
              ":/bin/sh\n";
    std::ofstream(temp.path() + "/passwd") << passwd;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount((temp.path() + "/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
      GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
    for (const std::string& folder : {home(), home() + "/Documents", temp.path() + "/root"}) {
      std::filesystem::create_directories(folder);
      ASSERT_EQ(chown(folder.c_str(), folder.starts_with(home()) ? customer : 0, folder.starts_with(home()) ? customer : 0),
                0);
    }
  }
  void session() {
    // sudo's own environment: root's home, the customer's number.
    harness.agentOptions = {};
    harness.startAgent({}, {"HOME=" + temp.path() + "/root", "SUDO_UID=" + std::to_string(customer), "SUDO_USER=vkcustomer"});
    tech = harness.pairTechnician("Tuấn");
    ASSERT_NE(tech, nullptr);
    ASSERT_TRUE(tech->call("run_command", {{"command", "echo một"}}, 30s));
    tech->end();
    ASSERT_EQ(harness.agent().wait(20s), 0);
  }
  std::string home() const { return temp.path() + "/customer"; }

  test::TempFolder temp{"vk-record-sudo-"};
  test::DevRelayHarness harness;
  std::unique_ptr<devrelay::TechLink> tech;
};

TEST_F(SessionRecordThroughSudo, TheRecordIsTheCustomersInItsDocumentsAndItsLinksAreNotFollowed) {
  session();
  const std::vector<std::string> records = recordsIn(home() + "/Documents/Velkaro");
  ASSERT_EQ(records.size(), 1u) << harness.agent().out();
  EXPECT_TRUE(recordsIn(temp.path() + "/root/Documents/Velkaro").empty());
  struct stat folder {};
  struct stat record {};
  ASSERT_EQ(lstat((home() + "/Documents/Velkaro").c_str(), &folder), 0);
  ASSERT_EQ(lstat(records[0].c_str(), &record), 0);
  EXPECT_EQ(folder.st_uid, customer);
  EXPECT_EQ(record.st_uid, customer);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(record.st_mode & 07777, 0600u);
  EXPECT_NE(test::readFile(records[0]).find("một"), std::string::npos);

  // A link the customer's account plants where the folder goes, to a folder
  // of root's: the record is refused and nothing lands there.
  std::filesystem::remove_all(home() + "/Documents/Velkaro");
  const std::string roots = temp.path() + "/root/kept";
  std::filesystem::create_directories(roots);
  ASSERT_EQ(symlink(roots.c_str(), (home() + "/Documents/Velkaro").c_str()), 0);
  ASSERT_EQ(lchown((home() + "/Documents/Velkaro").c_str(), customer, customer), 0);
  session();
  EXPECT_TRUE(recordsIn(roots).empty());
  EXPECT_NE(harness.agent().out().find("Không ghi được biên bản phiên: open " + home() + "/Documents/Velkaro: "),
            std::string::npos)
      << harness.agent().out();
}

class SessionRecordUserDirs : public SessionRecordEndToEnd {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(temp.path() + "/.config");
    std::ofstream(temp.path() + "/.config/user-dirs.dirs")
        << "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Tài liệu\"\n";
    SessionRecordEndToEnd::SetUp();
  }
};

TEST_F(SessionRecordUserDirs, AKilledAgentLeavesAWholeRecordWithEveryCallThatStarted) {
  ASSERT_TRUE(tech->call("run_command", {{"command", "echo một"}}, 30s));
  ASSERT_TRUE(tech->call("list_dir", {{"path", temp.path()}}, 30s));
  // A call still running when the agent dies is there with its start.
  tech->send({{"type", "call"}, {"id", "slow"}, {"tool", "run_command"}, {"args", {{"command", "sleep 30"}}}});
  std::vector<std::string> records;
  for (const auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    records = recordsIn(folder());
    if (records.size() == 1 && test::readFile(records[0]).find("sleep 30") != std::string::npos) break;
  }
  harness.agent().signal(SIGKILL);
  harness.agent().wait(10s);

  ASSERT_EQ(records.size(), 1u);
  const std::string doc = test::readFile(records[0]);
  const std::vector<Entry> entries = entriesOf(doc);
  ASSERT_EQ(entries.size(), 3u) << doc;
  EXPECT_EQ(entries[0].tool, "connect");
  EXPECT_EQ(entries[1].tool, "run_command");
  EXPECT_NE(entries[1].html.find("một\n</pre>"), std::string::npos);
  EXPECT_EQ(entries[2].tool, "list_dir");
  const std::size_t started = doc.find("<li class=\"start\" data-tool=\"run_command\" data-call=\"3\">");
  ASSERT_NE(started, std::string::npos) << doc;
  EXPECT_NE(doc.find("sleep 30", started), std::string::npos);
  EXPECT_NE(doc.find("<dd>Tuấn &lt;b&gt;</dd>"), std::string::npos);
  // Never closed, and it says so, at the top too; still a whole document.
  EXPECT_NE(doc.find("<section id=\"summary\"><h2>Tóm tắt phiên</h2><h3>Độ đầy đủ của biên bản</h3><p class=\"cut\">"
                     "Biên bản chưa được đóng"),
            std::string::npos);
  EXPECT_NE(doc.find("1 thao tác đã bắt đầu mà chưa có kết quả"), std::string::npos);
  EXPECT_EQ(kindLineOf(doc, "run_command"), countsText(2, 1, 0, 0, 1));
  EXPECT_EQ(kindLineOf(doc, "list_dir"), countsText(1, 1, 0, 0, 0));
  EXPECT_EQ(doc.find("Kết thúc phiên"), std::string::npos);
  EXPECT_NE(doc.find("Biên bản này chưa được đóng"), std::string::npos);
  EXPECT_TRUE(doc.ends_with("</ol>\n" + doc.substr(doc.rfind("<p class=\"cut\" id=\"open\">"))));
  EXPECT_TRUE(doc.ends_with("</main>\n</body>\n</html>\n"));
}

// The account's Documents is often readable by others; its records folder is not.
TEST_F(SessionRecordEndToEnd, OnlyTheAccountReadsItsRecords) {
  ASSERT_TRUE(tech->call("run_command", {{"command", "echo một"}}, 30s));
  const std::string documents = temp.path() + "/Documents";
  std::vector<std::string> records;
  ASSERT_TRUE(test::waitUntil([&] { return !(records = recordsIn(documents + "/Velkaro")).empty(); }));
  struct stat folder {};
  struct stat record {};
  ASSERT_EQ(lstat((documents + "/Velkaro").c_str(), &folder), 0);
  ASSERT_EQ(lstat(records[0].c_str(), &record), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(record.st_mode & 07777, 0600u);
  EXPECT_EQ(folder.st_uid, geteuid());
  EXPECT_EQ(record.st_uid, geteuid());
}

TEST_F(SessionRecordEndToEnd, TheConsoleAndThePageGiveThePathAtTheEnd) {
  ASSERT_TRUE(harness.agent().waitForStdout("Trang điều khiển: ", 30s));
  const std::string& out = harness.agent().out();
  const std::size_t at = out.find("http://127.0.0.1:") + 17;
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(out.substr(at)));
  const std::string prefix = out.substr(out.find('/', at), 34);
  const std::string link = out.substr(at - 17, out.find('\n', at) - (at - 17));
  const std::string pageCookie = test::openPageLink(link);
  ASSERT_FALSE(pageCookie.empty()) << link;

  ASSERT_TRUE(tech->call("write_file", {{"path", temp.path() + "/Ghi chú.txt"}, {"content", "xin chào"}}, 30s));
  // Ask-every on from the page, then a dangerous command declined on the console.
  test::RawConnection settings(port);
  settings.send(test::requestText("POST", prefix + "settings", "127.0.0.1:" + std::to_string(port),
                                  {"Content-Type: application/json", pageCookie}, R"({"askEvery":true})"));
  ASSERT_TRUE(settings.readReply());
  tech->send({{"type", "call"}, {"id", "rm"}, {"tool", "run_command"}, {"args", {{"command", "bcdedit /deletevalue bootmenupolicy"}}}});
  ASSERT_TRUE(harness.agent().waitForStdout("CẦN BẠN XÁC NHẬN", 10s, 2));
  harness.agent().writeStdin("n\n");

  const std::string documents = temp.path() + "/Documents/Velkaro";
  std::vector<std::string> records;
  for (int i = 0; i < 100 && records.empty(); ++i, std::this_thread::sleep_for(50ms)) records = recordsIn(documents);
  ASSERT_EQ(records.size(), 1u);

  test::RawConnection state(port);
  state.send(test::requestText("GET", prefix + "state", "127.0.0.1:" + std::to_string(port)));
  const std::optional<test::RawReply> reply = state.readReply();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->body.ends_with(",\"record\":\"" + records[0] + "\"}\n")) << reply->body;

  tech->end();
  ASSERT_EQ(harness.agent().wait(20s), 0);
  EXPECT_NE(harness.agent().out().find("Cảm ơn bạn đã dùng dịch vụ Velkaro.\n  Biên bản phiên đã lưu tại: " +
                                       records[0] + "\n"),
            std::string::npos)
      << harness.agent().out();
  const std::string doc = test::readFile(records[0]);
  const std::vector<Entry> entries = entriesOf(doc);
  ASSERT_EQ(entries.size(), 3u) << doc;
  EXPECT_EQ(entries[1].tool, "write_file");
  EXPECT_NE(entries[1].html.find("<dt>Số byte đã ghi</dt><dd>9</dd>"), std::string::npos);
  EXPECT_EQ(entries[1].html.find("SHA-256"), std::string::npos);
  EXPECT_EQ(entries[2].decision, "declined");
  EXPECT_NE(entries[2].html.find("<p class=\"danger\">⚠ "), std::string::npos);
  EXPECT_NE(doc.find("data-ask-every=\"on\""), std::string::npos);
  EXPECT_TRUE(doc.ends_with("</html>\n"));
}

TEST_F(SessionRecordEndToEnd, ACommandStillDrainingAtTheDisconnectIsWrittenBeforeTheClose) {
  // What it left in the background holds its output past the kill, longer
  // than the goodbye pause: the call ends after that and is still recorded.
  const std::string held = temp.path() + "/held";
  tech->send({{"type", "call"},
              {"id", "drain"},
              {"tool", "run_command"},
              {"args", {{"command", "setsid sh -c 'echo $$ > " + held + ".new; mv " + held + ".new " + held +
                                        "; exec sleep 30' & sleep 100"}}}});
  for (const auto end = std::chrono::steady_clock::now() + 20s;
       !std::filesystem::exists(held) && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(held));
  const pid_t background = std::stoi(test::readFile(held));
  struct Ender {
    pid_t pid;
    ~Ender() { ::kill(pid, SIGKILL); }
  } ender{background};
  const std::vector<std::string> records = recordsIn(temp.path() + "/Documents/Velkaro");
  ASSERT_EQ(records.size(), 1u);
  harness.agent().signal(SIGTERM);
  ASSERT_EQ(harness.agent().wait(30s), 0);
  const std::string doc = test::readFile(records[0]);
  const std::vector<Entry> entries = entriesOf(doc);
  ASSERT_EQ(entries.size(), 2u) << doc;
  EXPECT_EQ(entries[1].tool, "run_command");
  EXPECT_NE(entries[1].html.find("sleep 100"), std::string::npos);
  EXPECT_LT(doc.find("data-tool=\"run_command\" data-decision"), doc.find("<section id=\"end\">"));
  EXPECT_EQ(doc.find("Chưa xong khi đóng biên bản"), std::string::npos);
  EXPECT_NE(doc.find("Bạn đã ngắt kết nối."), std::string::npos);
}

}  // namespace
}  // namespace vk
