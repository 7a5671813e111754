// The screenshot tool on Windows: the GDI capture of the whole desktop, its
// scaling to at most 1600 wide and the JPEG, beside a memcpy of one frame of
// the same size measured in the same run, so the ratio compares across
// machines. The desktop shows a picture like the Linux benchmark's (a
// gradient wallpaper, windows of small glyph-like marks) in a topmost window
// over every monitor, so the JPEG has a desktop's work to do.
//
//   windows_screenshot_bench [repetitions]
// Under Wine: an X server of the wanted size (Xvfb :N -screen 0 1920x1080x24)
// and DISPLAY=:N, in a prefix whose desktop process was started on it.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "../desktop_picture.h"
#include "core/app.h"
#include "core/console.h"
#include "platform/platform.h"
#include "tools/screenshot.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Frame {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgrx;
  std::uint8_t* at(int x, int y) { return &bgrx[(static_cast<std::size_t>(y) * width + x) * 4]; }
};

Frame desktopPicture(int width, int height) { return Frame{width, height, vk::bench::desktopPixels(width, height)}; }

Frame* shown = nullptr;

LRESULT CALLBACK showPicture(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message != WM_PAINT) return DefWindowProcW(window, message, wparam, lparam);
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(window, &paint);
  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof format.bmiHeader;
  format.bmiHeader.biWidth = shown->width;
  format.bmiHeader.biHeight = -shown->height;
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  SetDIBitsToDevice(dc, 0, 0, static_cast<DWORD>(shown->width), static_cast<DWORD>(shown->height), 0, 0, 0,
                    static_cast<UINT>(shown->height), shown->bgrx.data(), &format, DIB_RGB_COLORS);
  EndPaint(window, &paint);
  return 0;
}

// Shows the picture and lets it be painted before anything is timed.
HWND cover(Frame& picture, int left, int top) {
  shown = &picture;
  WNDCLASSW type{};
  type.lpfnWndProc = showPicture;
  type.hInstance = GetModuleHandleW(nullptr);
  type.lpszClassName = L"VelkaroScreenshotBench";
  RegisterClassW(&type);
  HWND window = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, type.lpszClassName, L"", WS_POPUP, left, top,
                                picture.width, picture.height, nullptr, nullptr, type.hInstance, nullptr);
  if (window == nullptr) return nullptr;
  ShowWindow(window, SW_SHOW);
  UpdateWindow(window);
  for (const Clock::time_point until = Clock::now() + std::chrono::milliseconds(500); Clock::now() < until;) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    Sleep(10);
  }
  return window;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <class Step>
std::vector<double> timed(int repetitions, Step step) {
  std::vector<double> ms;
  for (int i = 0; i < repetitions; ++i) {
    const Clock::time_point start = Clock::now();
    if (!step()) return {};
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  const int left = GetSystemMetrics(SM_XVIRTUALSCREEN);
  const int top = GetSystemMetrics(SM_YVIRTUALSCREEN);
  Frame picture = desktopPicture(GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN));
  if (picture.width == 0 || cover(picture, left, top) == nullptr) {
    std::fprintf(stderr, "no desktop to show the picture on\n");
    return 1;
  }

  const std::unique_ptr<vk::Platform> platform = vk::makePlatform();
  vk::CapturedConsole console;
  auto app = vk::newApp("wss://relay.example/agent/connect", *platform, console);
  int scaledWidth = 0, scaledHeight = 0;
  std::string failure;
  // Timing a black or a stale screen would tell nothing.
  {
    vk::Result<vk::ScreenImage> shot = platform->captureScreen(app->ctx(), app->timings.captureTimeout);
    if (!shot || shot->width != picture.width || shot->height != picture.height) {
      std::fprintf(stderr, "the capture is not the desktop: %s\n", shot ? "wrong size" : shot.error().message.c_str());
      return 1;
    }
    for (int y = picture.height / 18; y < picture.height; y += picture.height / 9) {
      for (int x = picture.width / 32; x < picture.width; x += picture.width / 16) {
        const std::uint8_t* got = shot->pixels + static_cast<std::size_t>(y) * shot->stride + x * 4;
        if (std::memcmp(got, picture.at(x, y), 3) != 0) {
          std::fprintf(stderr, "the capture differs from the picture shown at %d,%d\n", x, y);
          return 1;
        }
      }
    }
  }
  const std::vector<double> capture = timed(repetitions, [&] {
    vk::Result<vk::ScreenImage> shot = platform->captureScreen(app->ctx(), app->timings.captureTimeout);
    if (!shot) failure = shot.error().message;
    return shot.ok();
  });
  const std::vector<double> tool = timed(repetitions, [&] {
    vk::Result<vk::Payload> shot = vk::toolScreenshot(*app, 0);
    if (!shot) {
      failure = shot.error().message;
      return false;
    }
    scaledWidth = (**shot)["width"].get<int>();
    scaledHeight = (**shot)["height"].get<int>();
    return true;
  });
  if (capture.empty() || tool.empty()) {
    std::fprintf(stderr, "screenshot failed: %s\n", failure.c_str());
    return 1;
  }

  // The frame copied is as large as the one captured; each copy goes to a
  // fresh place so no cache holds it.
  const std::size_t frameBytes = picture.bgrx.size();
  std::vector<std::uint8_t> copies(frameBytes * 2);
  int which = 0;
  const std::vector<double> memcpyMs = timed(repetitions * 4, [&] {
    std::memcpy(copies.data() + frameBytes * which, picture.bgrx.data(), frameBytes);
    // Read back, so the copy cannot be left out.
    const volatile std::uint8_t last = copies[frameBytes * which + frameBytes - 1];
    static_cast<void>(last);
    which ^= 1;
    return true;
  });

  const double copyMedian = median(memcpyMs), captureMedian = median(capture), toolMedian = median(tool);
  std::printf("desktop %dx%d at %d,%d, %d repetitions, medians:\n", picture.width, picture.height, left, top,
              repetitions);
  std::printf("  memcpy of the frame        %8.2f ms\n", copyMedian);
  std::printf("  capture (GDI)              %8.2f ms = %6.1f x memcpy\n", captureMedian, captureMedian / copyMedian);
  std::printf("  screenshot to %dx%d      %8.2f ms = %6.1f x memcpy\n", scaledWidth, scaledHeight, toolMedian,
              toolMedian / copyMedian);
  return 0;
}
