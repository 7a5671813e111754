#include "policy/record_html.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "policy/session_record.h"

namespace vk {
namespace {

LocalClock clockAt(int hour, int minute, int second, std::int64_t offset = 7 * 3600) {
  return {2026, 12, 16, hour, minute, second, "", offset};
}

void expectHolds(const std::string& html, const std::vector<std::string>& present,
                 const std::vector<std::string>& absent = {}) {
  for (const std::string& p : present) EXPECT_NE(html.find(p), std::string::npos) << p << "\n in " << html;
  for (const std::string& a : absent) EXPECT_EQ(html.find(a), std::string::npos) << a << "\n in " << html;
}

TEST(RecordHtml, TimesAreTheMachinesLocalClockWithItsOffset) {
  struct Case {
    std::int64_t offset;
    const char* zone;
  };
  for (const Case& c : {Case{7 * 3600, "(UTC+07:00)"}, Case{-(3 * 3600 + 1800), "(UTC-03:30)"},
                        Case{5 * 3600 + 45 * 60, "(UTC+05:45)"}, Case{0, "(UTC+00:00)"}}) {
    RecordEnding ending{"Bạn đã ngắt kết nối.", clockAt(9, 5, 7, c.offset)};
    expectHolds(closingHtml(ending, {}),
                {std::string("<dd><span class=\"when\">2026-12-16 09:05:07</span> <span class=\"when\">") + c.zone +
                 "</span></dd>"});
  }
  Activity entry;
  entry.Tool = "read_file";
  entry.Status = activityStatus::ok;
  KeptScaler thumbnails(1);
  expectHolds(entryHtml(entry, nullptr, 4, clockAt(23, 59, 1), thumbnails),
              {"<li class=\"entry\" data-tool=\"read_file\" data-decision=\"not-asked\" data-outcome=\"ok\" "
               "data-call=\"4\"><h3><span class=\"time\">23:59:01</span>Đọc file</h3>"});
}

TEST(RecordHtml, TheEndSaysWhatWasLeftRunningAndWhatChanged) {
  EndFindings unknown;
  unknown.programsKnown = false;
  EndFindings nothing;
  nothing.changesRead = true;
  EndFindings left;
  left.leftRunning = {{"sleep", "sleep 444", "Chạy lệnh 10:01:02", false},
                      {"nohup", "setsid nohup sleep 777 <&>", "", true}};
  left.changesRead = true;
  left.changes = {{"Thêm tài khoản quản trị: <b>x</b>", "Chạy lệnh 10:02:00"}};
  left.unreadable = {"dịch vụ", "tác vụ"};
  struct Case {
    const char* what;
    const EndFindings* findings;
    std::vector<std::string> present, absent;
  };
  const std::vector<Case> cases = {
      {"none given", nullptr, {}, {"Chương trình còn chạy", "Không còn gì chạy"}},
      {"unknown",
       &unknown,
       {"<h3>Chương trình còn chạy</h3><p>Không biết được"},
       {"Không còn gì chạy", "Thay đổi trên máy"}},
      {"nothing left, nothing changed",
       &nothing,
       {"<p>Không còn gì chạy trên máy bạn.</p>", "<h3>Thay đổi trên máy</h3><p>Không thấy thay đổi nào.</p>"},
       {"Không đọc được"}},
      {"left and changed",
       &left,
       {"<li>sleep: <code>sleep 444</code> <span class=\"by\">(Chạy lệnh 10:01:02)</span></li>",
        "<li>nohup: <code>setsid nohup sleep 777 &lt;&amp;&gt;</code> — đã dừng</li>",
        "<li>Thêm tài khoản quản trị: &lt;b&gt;x&lt;/b&gt; <span class=\"by\">(Chạy lệnh 10:02:00)</span></li>",
        "<p>Không đọc được: dịch vụ, tác vụ</p>"},
       {"Không còn gì chạy", "Không thấy thay đổi"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordEnding ending{"", clockAt(10, 5, 0)};
    ending.findings = c.findings;
    const std::string html = closingHtml(ending, {});
    expectHolds(html, c.present, c.absent);
    EXPECT_TRUE(html.ends_with("</section>\n</main>\n</body>\n</html>\n"));
    // The summary follows the end and says it in short.
    EXPECT_LT(html.find("<section id=\"end\">"), html.find("<section id=\"summary\">"));
  }
}

TEST(RecordHtml, AnAskedCallsTimeCountsFromTheAnswerAndItsWaitStandsApart) {
  using namespace std::chrono_literals;
  const auto began = std::chrono::steady_clock::time_point{} + 1h;
  struct Case {
    const char* what;
    bool asked;
    const char* status;
    std::chrono::milliseconds answeredAfter, endedAfter;  // 0: never answered
    std::vector<std::string> present, absent;
  };
  const std::vector<Case> cases = {
      {"not asked", false, activityStatus::ok, 0ms, 2500ms, {"<dt>Thời gian</dt><dd>2.5 giây</dd>"}, {"Chờ bạn"}},
      {"allowed after a wait",
       true,
       activityStatus::ok,
       12000ms,
       12300ms,
       {"<dt>Chờ bạn trả lời</dt><dd>12.0 giây</dd>", "<dt>Thời gian</dt><dd>300 ms</dd>"},
       {}},
      {"declined", true, activityStatus::denied, 4000ms, 4001ms, {"<dt>Chờ bạn trả lời</dt><dd>4.0 giây</dd>"},
       {"Thời gian"}},
      {"lapsed unanswered", true, activityStatus::denied, 0ms, 90000ms,
       {"<dt>Chờ bạn trả lời</dt><dd>1 phút 30 giây</dd>"}, {"Thời gian"}},
  };
  KeptScaler thumbnails(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Activity entry;
    entry.Tool = "run_command";
    entry.Status = c.status;
    entry.asked = c.asked;
    entry.began = began;
    if (c.answeredAfter > 0ms) entry.answered = began + c.answeredAfter;
    CallFacts end;
    end.endedAt = began + c.endedAfter;
    expectHolds(entryHtml(entry, &end, 1, clockAt(10, 0, 0), thumbnails), c.present, c.absent);
  }
}

// A mixed session as the writer gives it to the summary, one call a row.
struct SummaryCall {
  const char* tool;
  const char* status;
  const char* outcome = "";
  const char* errorCode = "";
  bool started = true;
  bool ended = true;
  std::size_t burst = 0;  // a burst's count as its entry holds it, 0 for none
  std::int64_t time = 0;
};

RecordSummary summaryOf(const std::vector<SummaryCall>& calls) {
  RecordSummary summary;
  std::uint64_t n = 0;
  for (const SummaryCall& c : calls) {
    Activity entry;
    entry.Tool = c.tool;
    entry.Status = c.status;
    entry.Outcome = c.outcome;
    entry.ExitCode = std::string(c.outcome) == activityOutcome::exitCode ? 3 : 0;
    entry.Detail = std::string(c.tool) + " lần " + std::to_string(n + 1);
    entry.burstCount = c.burst;
    entry.Time = c.time != 0 ? c.time : static_cast<std::int64_t>(n + 1);
    const std::uint64_t call = c.started ? ++n : 0;
    if (c.started) {
      SummaryFact start = summaryFactOf(entry, nullptr, call, clockAt(10, 0, 0));
      start.kind = SummaryFact::Kind::start;
      summary.add(start);
    }
    if (!c.ended) continue;
    CallFacts end;
    end.errorCode = c.errorCode;
    end.path = "/tmp/ghi " + std::to_string(call);
    end.bytes = "9";
    summary.add(summaryFactOf(entry, c.started ? &end : nullptr, call, clockAt(10, 0, 1)));
  }
  return summary;
}

// The kinds' lines as the summary shows them: tool, calls, and each count.
std::map<std::string, std::map<std::string, std::size_t>> kindLinesOf(const std::string& html) {
  static const std::regex line(R"re(<li data-tool="([^"]*)"><span class="plain">[^<]*</span>: (\d+) lần([^<]*)</li>)re");
  static const std::regex part(R"re((\d+) (xong|không thành|không chạy|chưa xong))re");
  std::map<std::string, std::map<std::string, std::size_t>> out;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), line); it != std::sregex_iterator(); ++it) {
    auto& counts = out[(*it)[1]];
    counts["lần"] = std::stoul((*it)[2]);
    const std::string rest = (*it)[3];
    for (auto p = std::sregex_iterator(rest.begin(), rest.end(), part); p != std::sregex_iterator(); ++p)
      counts[(*p)[2]] = std::stoul((*p)[1]);
  }
  return out;
}

TEST(RecordHtml, TheSummaryCountsEachKindOfCallByHowItEnded) {
  using namespace activityStatus;
  namespace o = activityOutcome;
  const std::vector<SummaryCall> calls = {
      {"connect", ok, "", "", false},
      {"run_command", ok},
      {"run_command", ok, o::exitCode},
      {"run_command", ok, o::timedOut},
      {"run_command", error, o::stopped},
      {"run_command", denied, "", "declined"},
      {"run_command", denied, o::lapsed, "confirm_timeout"},
      {"run_command", running, "", "", true, false},  // still running at the cut
      {"write_file", ok},
      {"write_file", error, "", "tool_error"},
      // A burst: its first refusal, then the same entry again with its count.
      {"read_file", error, o::busy, "", false, true, 1, 777},
      {"read_file", error, o::busy, "", false, true, 5, 777},
      {"read_file", ok},
      {"list_dir", error, o::unreadable, "", false, true, 1, 888},
  };
  const RecordSummary summary = summaryOf(calls);
  const auto lines = kindLinesOf(openTailHtml(summary, 0));
  using Counts = std::map<std::string, std::size_t>;
  const std::map<std::string, Counts> expected = {
      {"run_command", {{"lần", 7}, {"xong", 1}, {"không thành", 3}, {"không chạy", 2}, {"chưa xong", 1}}},
      {"write_file", {{"lần", 2}, {"xong", 1}, {"không thành", 1}}},
      {"read_file", {{"lần", 6}, {"xong", 1}, {"không chạy", 5}}},
      {"list_dir", {{"lần", 1}, {"không chạy", 1}}},
      {"*", {{"lần", 16}, {"xong", 3}, {"không thành", 4}, {"không chạy", 8}, {"chưa xong", 1}}},
  };
  EXPECT_EQ(lines, expected);
  ASSERT_EQ(summary.refused.items.size(), 4u);
  EXPECT_EQ(summary.refused.items[0].why, "bạn đã từ chối");
  EXPECT_EQ(summary.refused.items[1].why, "bạn không trả lời kịp");
  EXPECT_EQ(summary.refused.items[2].why, "agent từ chối vì đang bận (5 lời gọi liền nhau)");
  EXPECT_EQ(summary.refused.items[3].why, "agent không đọc được lời gọi");
  ASSERT_EQ(summary.failed.items.size(), 4u);
  EXPECT_EQ(summary.failed.items[0].why, "mã thoát 3");
  EXPECT_EQ(summary.failed.items[1].why, "hết thời gian");
  EXPECT_EQ(summary.failed.items[2].why, "đã dừng khi ngắt kết nối");
  ASSERT_EQ(summary.written.items.size(), 1u);
  EXPECT_EQ(summary.written.items[0].path, "/tmp/ghi 8");
  ASSERT_EQ(summary.rights.items.size(), 1u);
}

TEST(RecordHtml, TheSummarySaysHowFarTheRecordHoldsTheSession) {
  const RecordSummary running = summaryOf({{"connect", activityStatus::ok, "", "", false},
                                           {"run_command", activityStatus::running, "", "", true, false}});
  RecordSummary lossy = running;
  SummaryFact gap;
  gap.kind = SummaryFact::Kind::gap;
  gap.count = 7;
  lossy.add(gap);
  SummaryFact cut;
  cut.kind = SummaryFact::Kind::cut;
  lossy.add(cut);
  EndFindings found;
  found.leftRunning = {{"sleep", "sleep 444", "", false}, {"nohup", "nohup x", "", true}};
  found.changesRead = true;
  found.changes = {{"Thêm tài khoản quản trị: lan", ""}};
  RecordEnding ending{"Bạn đã ngắt kết nối.", clockAt(11, 0, 0), 1, 3, &found};
  struct Case {
    const char* what;
    std::string html;
    std::vector<std::string> present, absent;
  };
  const std::vector<Case> cases = {
      {"open",
       openTailHtml(running, 0),
       {"<p class=\"cut\">Biên bản chưa được đóng", "1 thao tác đã bắt đầu mà chưa có kết quả",
        "Chưa biết: phiên chưa kết thúc"},
       {"đã được đóng lúc", "Phiên kết thúc", "sự kiện không"}},
      {"stopped by the disk",
       stoppedTailHtml("No space left on device", running, 0),
       {"<p class=\"cut\">Biên bản dừng ghi vì không ghi tiếp được vào ổ đĩa: No space left on device."},
       {"đã được đóng lúc", "chưa được đóng"}},
      {"closed with losses",
       closingHtml(ending, lossy),
       {"<p>Biên bản đã được đóng lúc <span class=\"when\">2026-12-16 11:00:00</span>", "1 thao tác chưa xong khi đóng.",
        "chỉ giữ một dòng ngắn cho mỗi sự kiện", "<p>3 sự kiện không có trong biên bản",
        "<p>7 sự kiện không được ghi vì ổ đĩa ghi chậm.</p>",
        "<li><span class=\"time\">11:00:00</span>Phiên kết thúc: kỹ thuật viên không còn quyền nào",
        "<h3>Còn chạy khi kết thúc</h3><ul><li>sleep — còn chạy</li><li>nohup — đã dừng</li></ul>",
        "<h3>Thay đổi trên máy</h3><ul><li>Thêm tài khoản quản trị: lan</li></ul>"},
       {"chưa được đóng"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t summary = c.html.find("<section id=\"summary\">");
    ASSERT_NE(summary, std::string::npos);
    expectHolds(c.html.substr(summary), c.present, c.absent);
  }
}

TEST(RecordHtml, TheSummaryKeepsItsFirstLinesAndCountsTheRest) {
  // Names the relay made up, past the rows the summary has for kinds.
  std::vector<std::string> madeUp;
  for (int i = 0; i < 20; ++i) madeUp.push_back("tool " + std::to_string(i));
  std::vector<SummaryCall> calls;
  for (int i = 0; i < 25; ++i) calls.push_back({"write_file", activityStatus::ok});
  for (int i = 0; i < 30; ++i) calls.push_back({i % 2 ? "x" : "y", activityStatus::denied, "", "declined"});
  for (const std::string& name : madeUp) calls.push_back({name.c_str(), activityStatus::ok});
  const RecordSummary summary = summaryOf(calls);
  EXPECT_EQ(summary.written.items.size(), recordSummaryItems);
  EXPECT_EQ(summary.written.more, 15u);
  EXPECT_EQ(summary.refused.more, 20u);
  ASSERT_EQ(summary.kinds.size(), recordSummaryKinds);
  EXPECT_EQ(summary.kinds.back().tool, "");
  const std::string html = openTailHtml(summary, 0);
  expectHolds(html, {"<li>… và 15 file nữa, ở phần diễn biến</li>", "<li>… và 20 thao tác nữa, ở phần diễn biến</li>",
                     "<span class=\"plain\">Loại khác</span>: 12 lần — 12 xong"});
  EXPECT_LE(html.size(), summary.room());
}

}  // namespace
}  // namespace vk
