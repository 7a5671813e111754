#include "policy/record_html.h"

#include <gtest/gtest.h>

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
    expectHolds(closingHtml(ending), {std::string("<dd>2026-12-16 09:05:07 ") + c.zone + "</dd>"});
  }
  Activity entry;
  entry.Tool = "read_file";
  entry.Status = activityStatus::ok;
  expectHolds(entryHtml(entry, nullptr, 4, clockAt(23, 59, 1)),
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
    const std::string html = closingHtml(ending);
    expectHolds(html, c.present, c.absent);
    EXPECT_TRUE(html.ends_with("</section>\n</main>\n</body>\n</html>\n"));
  }
}

}  // namespace
}  // namespace vk
