// The capture's bounds: once the session has ended or the time is up, no
// picture is taken, whatever the desktop would give. And the thread's DPI
// awareness, raised for the capture, is the caller's again afterwards.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <stop_token>

#include "platform/windows/windows_platform.h"
#include "platform/windows/windows_text.h"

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

namespace vk {
namespace {

// The window in front names its program and title. Other tests' windows may
// take the front meanwhile: a reading counts only while this window stayed
// in front around it.
TEST(WindowsForegroundWindow, NamesTheProgramAndTitleInFront) {
  const HWND window = CreateWindowExW(0, L"STATIC", L"Bitwarden - Mật khẩu", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                                      200, 100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (window == nullptr) GTEST_SKIP() << "no desktop to show a window on (Wine without a display)";
  WindowsPlatform platform;
  wchar_t own[MAX_PATH];
  const DWORD ownLength = GetModuleFileNameW(nullptr, own, MAX_PATH);
  std::optional<Platform::ForegroundWindow> seen;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    SetForegroundWindow(window);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    if (GetForegroundWindow() != window) continue;
    Platform::ForegroundWindow front = platform.foregroundWindow(1s);
    if (GetForegroundWindow() == window) seen = std::move(front);
  }
  DestroyWindow(window);
  if (!seen) GTEST_SKIP() << "this desktop never let the test's window come to the front";
  EXPECT_EQ(seen->title, "Bitwarden - Mật khẩu");
  EXPECT_EQ(toWide(seen->program), std::wstring(own, ownLength));
}

}  // namespace
}  // namespace vk
