// The capture's bounds: once the session has ended or the time is up, no
// picture is taken, whatever the desktop would give.
#include <gtest/gtest.h>

#include <stop_token>

#include "platform/windows/windows_platform.h"

namespace vk {
namespace {

using namespace std::chrono_literals;

TEST(WindowsScreenCapture, NothingIsTakenAfterTheSessionEndsOrTheTimeRunsOut) {
  const struct {
    const char* name;
    bool stopped;
    std::chrono::milliseconds timeout;
    std::string error;
  } cases[] = {
      {"session ended", true, 30s, "không chụp được màn hình: dừng vì phiên hỗ trợ đã kết thúc"},
      {"no time left", false, 0ms, "không chụp được màn hình: quá thời hạn"},
  };
  WindowsPlatform platform;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source session;
    if (c.stopped) session.request_stop();
    const Result<ScreenImage> shot = platform.captureScreen(session.get_token(), c.timeout);
    ASSERT_FALSE(shot.ok());
    EXPECT_EQ(shot.error().message, c.error);
  }
}

}  // namespace
}  // namespace vk
