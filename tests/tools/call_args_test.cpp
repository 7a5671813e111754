#include "tools/call_args.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/text.h"
#include "tool_fixture.h"
#include "tools/command_runner.h"

namespace vk {
namespace {

using namespace std::chrono_literals;

TEST(ParseArgs, ReadsEveryFieldByItsKey) {
  const CallArgs a = parseArgs(
      R"({"command":"dir","cwd":"C:/x","timeout_sec":30,"path":"a.txt","offset":-100,"max_bytes":5,)"
      R"("content":"Việt","encoding":"base64","append":true,"create_dirs":true,"max_size":800,"other":[1,{"x":2}]})");
  EXPECT_EQ(a.Command, "dir");
  EXPECT_EQ(a.Cwd, "C:/x");
  EXPECT_EQ(a.TimeoutSec, 30);
  EXPECT_EQ(a.Path, "a.txt");
  EXPECT_EQ(a.Offset, -100);
  EXPECT_EQ(a.MaxBytes, 5);
  EXPECT_EQ(a.Content, "Việt");
  EXPECT_EQ(a.Encoding, "base64");
  EXPECT_TRUE(a.Append);
  EXPECT_TRUE(a.CreateDirs);
  EXPECT_EQ(a.MaxSize, 800);
}

TEST(ParseArgs, LenientReading) {
  const struct {
    const char* raw;
    std::string command;
    std::int64_t timeout;
  } cases[] = {
      // Letter case of keys is ignored, Unicode folding included; the last one counts.
      {R"({"COMMAND":"a","Timeout_Sec":7})", "a", 7},
      {R"({"command":"a","Command":"b","command":"c"})", "c", 0},
      {"{\"timeout_\xC5\xBF\x65\x63\":9}", "", 9},  // ſ folds to s
      // A member of the wrong type is skipped; the others still count.
      {R"({"command":"a","timeout_sec":"30"})", "a", 0},
      {R"({"command":5,"timeout_sec":1.5})", "", 0},
      {R"({"timeout_sec":1e2})", "", 0},
      {R"({"timeout_sec":9223372036854775808})", "", 0},
      {R"({"timeout_sec":-9223372036854775808})", "", INT64_MIN},
      {R"({"timeout_sec":5,"timeout_sec":"x"})", "", 5},
      {R"({"command":null,"timeout_sec":null})", "", 0},
      {R"({"command":["a"],"timeout_sec":{"v":3}})", "", 0},
      {R"({"command":true})", "", 0},
      // Anything that is not a well-formed object gives every default.
      {"", "", 0},
      {"null", "", 0},
      {R"("text")", "", 0},
      {"42", "", 0},
      {R"([{"command":"a"}])", "", 0},
      {R"({"command":"a")", "", 0},
      {R"({"command":"a"} {})", "", 0},
      {R"({"command":"a",})", "", 0},
      {"   ", "", 0},
      // Texts: escapes decoded, invalid UTF-8 and unpaired surrogates become U+FFFD.
      {R"({"command":"a\"b\\c\u00e0\ud83d\ude00"})", "a\"b\\cà😀", 0},
      {"{\"command\":\"a\xFF\xFE b\"}", "a\xEF\xBF\xBD\xEF\xBF\xBD b", 0},
      {R"({"command":"\ud800x\udc00\ud800\ud800"})", "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 0},
      {R"({"command":"\\ud800"})", "\\ud800", 0},
  };
  for (const auto& c : cases) {
    const CallArgs a = parseArgs(c.raw);
    EXPECT_EQ(a.Command, c.command) << c.raw;
    EXPECT_EQ(a.TimeoutSec, c.timeout) << c.raw;
  }
}

TEST(ParseArgs, BooleansOnlyFromJsonBooleans) {
  EXPECT_TRUE(parseArgs(R"({"APPEND":true,"create_dirs":true})").CreateDirs);
  EXPECT_FALSE(parseArgs(R"({"append":"true"})").Append);
  EXPECT_FALSE(parseArgs(R"({"append":1})").Append);
  EXPECT_FALSE(parseArgs(R"({"append":true,"append":false})").Append);
}

// A path or working folder longer than the system takes any path is refused
// as it is read, and only its start is kept, cut as the journal cuts texts.
TEST(ParseArgs, PathsLongerThanTheSystemTakesAreRefused) {
  using Rules = Platform::PathRules;
  const std::string smiley = "\xF0\x9F\x98\x80";  // two UTF-16 units
  const auto times = [](const std::string& part, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += part;
    return out;
  };
  const struct {
    const char* name;
    Rules rules;
    const char* key;
    std::string path;
    std::string refused;
  } cases[] = {
      {"Linux, as long as PATH_MAX allows", Rules::posix, "path", std::string(4095, 'a'), ""},
      {"Linux, one byte more", Rules::posix, "path", std::string(4096, 'a'),
       "đường dẫn dài 4096 byte, quá mức hệ thống cho phép (4095)"},
      {"Linux counts bytes", Rules::posix, "path", times("\xC3\xA9", 2048),
       "đường dẫn dài 4096 byte, quá mức hệ thống cho phép (4095)"},
      {"Linux, white space around is not the path's", Rules::posix, "path",
       "  " + std::string(4095, 'a') + "\n", ""},
      {"Linux, a working folder", Rules::posix, "cwd", std::string(5000, '/'),
       "thư mục làm việc dài 5000 byte, quá mức hệ thống cho phép (4095)"},
      {"Windows, as long as the system allows", Rules::windows, "path", std::string(32767, 'a'), ""},
      {"Windows, one unit more", Rules::windows, "path", std::string(32768, 'a'),
       "đường dẫn dài 32768 ký tự UTF-16, quá mức hệ thống cho phép (32767)"},
      {"Windows counts UTF-16 units, not bytes", Rules::windows, "path", times("\xC3\xA9", 32767), ""},
      {"Windows, characters past the BMP take two", Rules::windows, "path", times(smiley, 16384),
       "đường dẫn dài 32768 ký tự UTF-16, quá mức hệ thống cho phép (32767)"},
      {"Windows, a working folder", Rules::windows, "cwd", std::string(7900000, '&'),
       "thư mục làm việc dài 7900000 ký tự UTF-16, quá mức hệ thống cho phép (32767)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CallArgs a = parseArgs(Json{{c.key, c.path}, {"command", "ls"}}.dump(), c.rules);
    const bool isPath = std::string(c.key) == "path";
    EXPECT_EQ(isPath ? a.PathRefused : a.CwdRefused, c.refused);
    EXPECT_EQ(isPath ? a.CwdRefused : a.PathRefused, "") << "the other argument is not refused for it";
    const std::string& kept = isPath ? a.Path : a.Cwd;
    if (c.refused.empty()) {
      EXPECT_EQ(kept, c.path);
    } else {
      EXPECT_EQ(kept, cutCodePoints(c.path, 2000));
      EXPECT_TRUE(kept.ends_with("…"));
    }
    EXPECT_EQ(a.Command, "ls");
  }
  // Without the system's rules the arguments are read as they came.
  EXPECT_EQ(parseArgs(Json{{"path", std::string(5000, 'a')}}.dump()).Path.size(), 5000u);
}

TEST(RunCommandTimeout, Bounds) {
  const struct {
    std::int64_t given;
    Duration expected;
  } cases[] = {{0, 60s}, {-5, 60s}, {INT64_MIN, 60s}, {1, 1s}, {300, 300s}, {301, 300s}, {INT64_MAX, 300s}};
  for (const auto& c : cases) EXPECT_EQ(runCommandTimeout(c.given), c.expected) << c.given;
}

class DescribeCall : public test::ToolTest {};

TEST_F(DescribeCall, ByTool) {
  platform.env["TEMP"] = "/tmp/kh";
  const struct {
    const char* tool;
    const char* raw;
    std::string description;
  } cases[] = {
      {"run_command", R"({"command":"  Get-Process\n| sort "})", "  Get-Process\n| sort "},
      {"run_command", R"({"command":"dir","cwd":"%TEMP%"})", "dir\n(tại thư mục %TEMP%)"},
      {"read_file", R"({"path":" ~/a//b/../c.txt "})", "/home/kh/a/c.txt"},
      {"list_dir", R"({"path":"%TEMP%/x"})", "/tmp/kh/x"},
      {"write_file", R"({"path":"C:/a.txt","content":"Việt"})", "C:/a.txt (ghi đè, 4 ký tự)"},
      {"write_file", R"({"path":"/x","content":"YWJj","encoding":"base64","append":true})",
       "/x (nối thêm, 4 ký tự)"},
      {"write_file", R"({"path":"/x"})", "/x (ghi đè, 0 ký tự)"},
      {"screenshot", "{}", "Chụp toàn bộ màn hình"},
      {"system_info", "null", "Đọc cấu hình máy, ổ đĩa, bộ nhớ, mạng"},
      {"Run_Command", R"({"command":"dir"})", ""},
      {"format_disk", "{}", ""},
      {"run_command", "not json", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describeCall(*app, c.tool, c.raw), c.description) << c.tool << " " << c.raw;
}

class Dispatch : public test::ToolTest {};

TEST_F(Dispatch, RefusesUnknownToolsAndMissingArguments) {
  const struct {
    const char* tool;
    const char* raw;
    std::string error;
  } cases[] = {
      {"Run_Command", R"({"command":"echo hi"})", R"(agent không hỗ trợ thao tác "Run_Command")"},
      {"run_command ", R"({"command":"echo hi"})", R"(agent không hỗ trợ thao tác "run_command ")"},
      {"", "{}", R"(agent không hỗ trợ thao tác "")"},
      {"a\"b\\c\n", "{}", R"(agent không hỗ trợ thao tác "a\"b\\c\n")"},
      {"run_command", "", "thiếu lệnh"},
      {"run_command", "null", "thiếu lệnh"},
      {"run_command", R"({"command":" \n\t \r\n"})", "thiếu lệnh"},
      {"run_command", R"({"command":"echo hi","timeout_sec":"x"} trailing)", "thiếu lệnh"},
      {"read_file", "null", "thiếu đường dẫn"},
      {"read_file", R"({"path":"   "})", "thiếu đường dẫn"},
      {"list_dir", "", "thiếu đường dẫn"},
      {"write_file", R"({"content":"x"})", "thiếu đường dẫn"},
  };
  for (const auto& c : cases) {
    const Result<Payload> r = call(c.tool, std::string_view(c.raw));
    ASSERT_FALSE(r.ok()) << c.tool << " " << c.raw;
    EXPECT_EQ(r.error().message, c.error) << c.tool << " " << c.raw;
  }
}

}  // namespace
}  // namespace vk
