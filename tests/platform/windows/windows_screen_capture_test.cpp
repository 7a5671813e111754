// The capture's bounds: once the session has ended or the time is up, no
// picture is taken, whatever the desktop would give. And the thread's DPI
// awareness, raised for the capture, is the caller's again afterwards.
#include <windows.h>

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

TEST(WindowsScreenCapture, TheThreadsDpiAwarenessIsPutBack) {
  using Context = HANDLE;
  const HMODULE user32 = GetModuleHandleW(L"user32.dll");
  const auto find = [&](const char* name) {
    return reinterpret_cast<void (*)()>(GetProcAddress(user32, name));
  };
  const auto set = reinterpret_cast<Context(WINAPI*)(Context)>(find("SetThreadDpiAwarenessContext"));
  const auto get = reinterpret_cast<Context(WINAPI*)()>(find("GetThreadDpiAwarenessContext"));
  const auto same = reinterpret_cast<BOOL(WINAPI*)(Context, Context)>(find("AreDpiAwarenessContextsEqual"));
  if (set == nullptr || get == nullptr || same == nullptr) GTEST_SKIP() << "no per-thread DPI awareness here";
  const auto unaware = reinterpret_cast<Context>(static_cast<INT_PTR>(-1));
  const auto perMonitorV2 = reinterpret_cast<Context>(static_cast<INT_PTR>(-4));
  const Context before = set(unaware);
  ASSERT_NE(before, nullptr);
  WindowsPlatform platform;
  const Result<ScreenImage> shot = platform.captureScreen({}, 10s);
  EXPECT_TRUE(same(get(), unaware)) << (shot ? "captured" : shot.error().message);
  EXPECT_FALSE(same(get(), perMonitorV2));
  set(before);
}

}  // namespace
}  // namespace vk
