#include "policy/session_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "core/app.h"
#include "core/text.h"
#include "policy/journal.h"
#include "resident/temp_folder.h"
#include "support/dev_relay_harness.h"
#include "support/fake_platform.h"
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
      R"re(<li class="entry" data-tool="([^"]*)" data-decision="([^"]*)" data-outcome="([^"]*)">)re");
  std::vector<Entry> out;
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), start); it != std::sregex_iterator(); ++it) {
    const std::size_t from = static_cast<std::size_t>(it->position());
    const std::size_t end = doc.find("</li>", from);
    out.push_back({(*it)[1], (*it)[2], (*it)[3], doc.substr(from, end - from)});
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
    if (asked) setActivity(*app, entry, activityStatus::waiting);
    setActivity(*app, entry, status);
    recordCallEnd(*app, entry, {args.dump(-1, ' ', false, Json::error_handler_t::replace), std::move(data), error, code, {}});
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
      {"write_file", "not-asked", "ok",
       {"/tmp/Tài liệu.txt", "ghi đè", "<dd>9</dd>",
        "8aaecd06d85c7f743d3545e7b865f3053c647591f95919c1c0b003046d4757aa"}},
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
    recordCallEnd(*app, entry,
                  {Json{{"command", detail}}.dump(), std::move(data), "",
                   status == activityStatus::denied ? "confirm_timeout" : "", {}});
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
                                         "li",       "pre",  "span", "code", "section", "img"};
  const std::set<std::string> ownAttributes = {"html",  "lang",     "charset",       "http-equiv",    "content",
                                               "name",  "class",    "id",            "data-tool",     "data-decision",
                                               "data-outcome", "data-ask-every", "alt", "width", "height", "src"};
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
    const std::size_t cut = doc.find("Biên bản dừng ghi tại đây");
    ASSERT_NE(cut, std::string::npos);
    EXPECT_EQ(doc.find("Biên bản dừng ghi tại đây", cut + 1), std::string::npos);
    EXPECT_EQ(doc.find("class=\"entry\"", cut), std::string::npos);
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

class SessionRecordUserDirs : public SessionRecordEndToEnd {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(temp.path() + "/.config");
    std::ofstream(temp.path() + "/.config/user-dirs.dirs")
        << "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Tài liệu\"\n";
    SessionRecordEndToEnd::SetUp();
  }
};

TEST_F(SessionRecordUserDirs, AKilledAgentLeavesEveryFinishedCall) {
  ASSERT_TRUE(tech->call("run_command", {{"command", "echo một"}}, 30s));
  ASSERT_TRUE(tech->call("list_dir", {{"path", temp.path()}}, 30s));
  // A call still running when the agent dies is not in it; the ones before are.
  tech->send({{"type", "call"}, {"id", "slow"}, {"tool", "run_command"}, {"args", {{"command", "sleep 30"}}}});
  std::this_thread::sleep_for(300ms);
  harness.agent().signal(SIGKILL);
  harness.agent().wait(10s);

  const std::vector<std::string> records = recordsIn(folder());
  ASSERT_EQ(records.size(), 1u);
  const std::string doc = test::readFile(records[0]);
  const std::vector<Entry> entries = entriesOf(doc);
  ASSERT_EQ(entries.size(), 3u) << doc;
  EXPECT_EQ(entries[0].tool, "connect");
  EXPECT_EQ(entries[1].tool, "run_command");
  EXPECT_NE(entries[1].html.find("một\n</pre>"), std::string::npos);
  EXPECT_EQ(entries[2].tool, "list_dir");
  EXPECT_EQ(doc.find("sleep 30"), std::string::npos);
  EXPECT_NE(doc.find("<dd>Tuấn &lt;b&gt;</dd>"), std::string::npos);
  EXPECT_EQ(doc.find("Kết thúc phiên"), std::string::npos);
}

TEST_F(SessionRecordEndToEnd, TheConsoleAndThePageGiveThePathAtTheEnd) {
  ASSERT_TRUE(harness.agent().waitForStdout("Trang điều khiển: ", 30s));
  const std::string& out = harness.agent().out();
  const std::size_t at = out.find("http://127.0.0.1:") + 17;
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(out.substr(at)));
  const std::string prefix = out.substr(out.find('/', at), 34);

  ASSERT_TRUE(tech->call("write_file", {{"path", temp.path() + "/Ghi chú.txt"}, {"content", "xin chào"}}, 30s));
  // Ask-every on from the page, then a dangerous command declined on the console.
  test::RawConnection settings(port);
  settings.send(test::requestText("POST", prefix + "settings", "127.0.0.1:" + std::to_string(port),
                                  {"Content-Type: application/json"}, R"({"askEvery":true})"));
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
  EXPECT_NE(entries[1].html.find("8aaecd06d85c7f743d3545e7b865f3053c647591f95919c1c0b003046d4757aa"), std::string::npos);
  EXPECT_EQ(entries[2].decision, "declined");
  EXPECT_NE(entries[2].html.find("<p class=\"danger\">⚠ "), std::string::npos);
  EXPECT_NE(doc.find("data-ask-every=\"on\""), std::string::npos);
  EXPECT_TRUE(doc.ends_with("</html>\n"));
}

}  // namespace
}  // namespace vk
