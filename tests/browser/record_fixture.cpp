// Writes a session record full of hostile texts into the folder named on the
// command line and prints the record's path: what the browser test opens.
// With `cut`, the process ends as a killed agent would, a call still running
// and the record never closed.
//
//   record_fixture FOLDER [cut]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "policy/journal.h"
#include "policy/session_record.h"
#include "support/fake_platform.h"
#include "resident/temp_folder.h"
#include "support/process_watch.h"
#include "tools/base64.h"
#include "tools/jpeg_encoder.h"

int main(int argc, char** argv) {
  using namespace vk;
  const bool cut = argc == 3 && std::string(argv[2]) == "cut";
  if (argc != 2 && !cut) {
    std::fputs("usage: record_fixture FOLDER [cut]\n", stderr);
    return 2;
  }
  test::FakePlatform platform;
  CapturedConsole console;
  std::unique_ptr<App> app = newApp("x", platform, console);
  RecordPlace place;
  place.folder = std::string(argv[1]);
  const std::string hostile =
      "</title><script>alert('script')</script>\n<img src=x onerror=alert('img')>\n"
      "<a href=\"javascript:alert('link')\">bấm</a>\n<iframe src=\"https://example.com/\"></iframe>\n"
      "<link rel=stylesheet href=\"http://127.0.0.1:9/x.css\"><meta http-equiv=refresh content=\"0;url=http://127.0.0.1:9/\">\n"
      "tài liệu\u202Etxt.exe\n\x1b[2J\x1b]0;pwned\x07\nbad \xff\xfe bytes\n";
  app->record = std::make_shared<SessionRecord>(
      platform, console, true, std::move(place),
      RecordHead{"0.1.0", hostile, "Linux (amd64)", hostile, "relay.velkaro.vn"}, TimePoint::now());
  {
    std::lock_guard lock(app->mu);
    app->operatorName = hostile;
    app->paired = true;
    app->pairedAt = TimePoint::now();
  }
  addActivity(*app, "connect", "Bạn đã cho phép kỹ thuật viên toàn quyền hỗ trợ trong phiên này", activityStatus::ok, "");
  const auto call = [&](const std::string& tool, const Json& args, Payload data, const std::string& status,
                        const std::string& error, const std::string& danger) {
    auto entry = addActivity(*app, tool, hostile, activityStatus::running, danger);
    recordCallStart(*app, entry);
    setActivity(*app, entry, status);
    recordCallEnd(*app, entry, {args.dump(-1, ' ', false, Json::error_handler_t::replace), std::move(data), error, error.empty() ? "" : "tool_error"});
  };
  call("run_command", {{"command", hostile}},
       Json{{"exit_code", 0}, {"stdout", hostile + std::string(10000, 'x') + hostile}, {"stderr", hostile},
            {"timed_out", false}},
       activityStatus::ok, "", hostile);
  call("write_file", {{"path", hostile}, {"content", hostile}}, Json{{"bytes_written", hostile.size()}, {"path", hostile}},
       activityStatus::ok, "", "");
  call(hostile, {{"path", hostile}}, std::nullopt, activityStatus::error, hostile, "");
  std::vector<std::uint8_t> pixels(640 * 360 * 4, 0x80);
  JpegEncoder encoder;
  Result<Jpeg> jpeg = encoder.encode(ScreenImage{640, 360, 640 * 4, pixels.data(), nullptr}, 80);
  call("screenshot", Json::object(),
       Json{{"data", jpeg ? encodeBase64(jpeg->bytes()) : ""}, {"width", 640}, {"height", 360}, {"orig_width", 640},
            {"orig_height", 360}},
       activityStatus::ok, "", "");
  // Vietnamese letters with two marks, in a monospaced detail and command line.
  const std::string vietnamese = "Ổ đĩa C: · hỗ trợ · bắt đầu\nD:\\Khách hàng\\Báo cáo tháng 5 (bản sửa đổi).xlsx ổ Ổ ề ễ ậ ợ ữ ắ ẫ ỗ";
  auto listed = addActivity(*app, "list_dir", vietnamese, activityStatus::running, "");
  recordCallStart(*app, listed);
  setActivity(*app, listed, activityStatus::ok);
  recordCallEnd(*app, listed, {R"({"path":"D:\\Khách hàng"})", Json{{"entries", Json::array()}, {"path", vietnamese}}, "", ""});
  if (cut) {
    auto slow = addActivity(*app, "run_command", "sleep 30 # Ổ đĩa, hỗ trợ", activityStatus::running, "");
    recordCallStart(*app, slow);
    const bool written = test::waitUntil([&] {
      const std::string path = app->record->path();
      return !path.empty() && test::readFile(path).find("sleep 30") != std::string::npos;
    });
    std::printf("%s\n", app->record->path().c_str());
    std::fflush(stdout);
    // No close, no destructor: the record stays as the agent left it.
    ::_exit(written ? 0 : 1);
  }
  EndFindings found;
  found.leftRunning = {{"notepad", "notepad \"D:\\Khách hàng\\Hỗ trợ.txt\"", "Chạy lệnh", false}};
  app->record->endFound(std::move(found));
  {
    std::lock_guard lock(app->mu);
    app->endReason = hostile;
  }
  recordSessionEnd(*app);
  app->record->close(std::chrono::seconds(10));
  std::printf("%s\n", app->record->pageText().c_str());
  return app->record->path().empty() ? 1 : 0;
}
