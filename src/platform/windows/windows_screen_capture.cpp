// The whole desktop as one picture: every monitor copied by GDI into a DIB
// section, whose pixels are handed out where they lie.
#include <windows.h>

#include <memory>
#include <optional>
#include <type_traits>

#include "core/text.h"
#include "platform/windows/windows_platform.h"
#include "platform/windows/windows_text.h"

namespace vk {

namespace {

using Clock = std::chrono::steady_clock;

Error captureError(const std::string& reason) {
  return fail("không chụp được màn hình: " + cutCodePoints(reason, 400));
}

// A failed GDI call may leave no code behind; "the operation completed
// successfully" would then read as nonsense.
Error systemCaptureError(DWORD code, const char* whenNoCode) {
  return captureError(code != 0 ? systemErrorText(code) : std::string(whenNoCode));
}

std::optional<std::wstring> objectName(HANDLE object) {
  DWORD needed = 0;
  GetUserObjectInformationW(object, UOI_NAME, nullptr, 0, &needed);
  if (needed == 0) return std::nullopt;
  std::wstring name(needed / sizeof(wchar_t), L'\0');
  if (!GetUserObjectInformationW(object, UOI_NAME, name.data(), needed, &needed)) return std::nullopt;
  name.resize(wcsnlen(name.c_str(), name.size()));
  return name;
}

// GDI draws a desktop that nobody sees as black and still reports success:
// a service's window station, or the default desktop while the secure one
// (a locked workstation, the elevation prompt) has the input. So the picture
// is only taken when this thread's desktop is the one on the screen.
std::optional<Error> notOnTheVisibleDesktop() {
  USEROBJECTFLAGS flags{};
  DWORD needed = 0;
  if (!GetUserObjectInformationW(GetProcessWindowStation(), UOI_FLAGS, &flags, sizeof flags, &needed))
    return systemCaptureError(GetLastError(), "không đọc được trạm cửa sổ của chương trình");
  if ((flags.dwFlags & WSF_VISIBLE) == 0) return captureError("chương trình không chạy trong phiên có màn hình");

  // Ordinary programs are refused the secure desktop outright; one allowed
  // to open it still must not take it for its own.
  // The secure desktop is Winlogon's, which only the system may open; it is
  // shown for the lock screen and for the elevation prompt alike, so the
  // failure is one of the two, whatever code comes with it.
  HDESK input = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
  if (input == nullptr)
    return captureError("màn hình đang ở bàn làm việc bảo mật của Windows (máy đang khóa hoặc đang hỏi quyền quản trị)");
  const std::optional<std::wstring> shown = objectName(input);
  const std::optional<std::wstring> own = objectName(GetThreadDesktop(GetCurrentThreadId()));
  const DWORD code = GetLastError();
  CloseDesktop(input);
  if (!shown || !own) return systemCaptureError(code, "không đọc được tên bàn làm việc");
  if (_wcsicmp(shown->c_str(), own->c_str()) != 0)
    return captureError("màn hình đang hiện bàn làm việc " + toUtf8(*shown) + " (máy đang khóa hoặc đang hỏi quyền)");
  return std::nullopt;
}

std::optional<Error> cutShort(const std::stop_token& stop, Clock::time_point deadline) {
  if (stop.stop_requested()) return captureError("dừng vì phiên hỗ trợ đã kết thúc");
  if (Clock::now() >= deadline) return captureError("quá thời hạn");
  return std::nullopt;
}

// Per-monitor awareness for the thread while it measures and copies: a
// system-aware one reads the monitors of another scale at virtualised sizes
// and gets a stretched, cut picture of them. The call came with Windows 10
// 1607, so it is looked up; older systems keep the manifest's awareness.
class PerMonitorDpiOnThisThread {
 public:
  PerMonitorDpiOnThisThread() {
    const HMODULE user32 = GetModuleHandleW(L"user32.dll");
    const FARPROC found = user32 != nullptr ? GetProcAddress(user32, "SetThreadDpiAwarenessContext") : nullptr;
    set_ = reinterpret_cast<SetContext>(reinterpret_cast<void (*)()>(found));
    // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2; null back: not taken.
    if (set_ != nullptr) previous_ = set_(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)));
  }
  PerMonitorDpiOnThisThread(const PerMonitorDpiOnThisThread&) = delete;
  PerMonitorDpiOnThisThread& operator=(const PerMonitorDpiOnThisThread&) = delete;
  ~PerMonitorDpiOnThisThread() {
    if (previous_ != nullptr) set_(previous_);
  }

 private:
  using SetContext = HANDLE(WINAPI*)(HANDLE);
  SetContext set_ = nullptr;
  HANDLE previous_ = nullptr;
};

struct ReleaseScreenDC {
  void operator()(HDC dc) const { ReleaseDC(nullptr, dc); }
};
struct DeleteMemoryDC {
  void operator()(HDC dc) const { DeleteDC(dc); }
};
using ScreenDC = std::unique_ptr<std::remove_pointer_t<HDC>, ReleaseScreenDC>;
using MemoryDC = std::unique_ptr<std::remove_pointer_t<HDC>, DeleteMemoryDC>;

}  // namespace

Result<ScreenImage> WindowsPlatform::captureScreen(std::stop_token stop, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  if (auto error = cutShort(stop, deadline)) return *error;
  if (auto error = notOnTheVisibleDesktop()) return *error;
  const PerMonitorDpiOnThisThread perMonitor;

  // Monitors left of or above the primary one have negative coordinates.
  const int left = GetSystemMetrics(SM_XVIRTUALSCREEN);
  const int top = GetSystemMetrics(SM_YVIRTUALSCREEN);
  const int width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
  const int height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  if (width <= 0 || height <= 0) return ScreenImage{};

  ScreenDC screen(GetDC(nullptr));
  if (!screen) return systemCaptureError(GetLastError(), "không lấy được màn hình từ hệ thống");
  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof format.bmiHeader;
  format.bmiHeader.biWidth = width;
  format.bmiHeader.biHeight = -height;  // rows from the top down
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP dib = CreateDIBSection(screen.get(), &format, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (dib == nullptr || bits == nullptr) return systemCaptureError(GetLastError(), "không đủ bộ nhớ cho ảnh chụp");
  // The picture's pixels live as long as the last holder of `storage`.
  std::shared_ptr<const void> storage(dib, [](const void* bitmap) {
    DeleteObject(static_cast<HBITMAP>(const_cast<void*>(bitmap)));
  });

  {
    MemoryDC memory(CreateCompatibleDC(screen.get()));
    if (!memory) return systemCaptureError(GetLastError(), "không tạo được vùng vẽ cho ảnh chụp");
    const HGDIOBJ previous = SelectObject(memory.get(), dib);
    SetLastError(0);
    // No CAPTUREBLT: since Windows 8 layered windows are in a plain copy, and
    // the flag hides and redraws the cursor, which flickers at every capture.
    const BOOL copied = BitBlt(memory.get(), 0, 0, width, height, screen.get(), left, top, SRCCOPY);
    const DWORD code = GetLastError();
    SelectObject(memory.get(), previous);
    if (!copied) return systemCaptureError(code, "hệ thống không cho chép màn hình");
  }
  screen.reset();
  // The copy may still sit in GDI's batch until flushed.
  GdiFlush();
  if (auto error = cutShort(stop, deadline)) return *error;

  ScreenImage image;
  image.width = width;
  image.height = height;
  image.stride = static_cast<std::size_t>(width) * 4;
  image.pixels = static_cast<const std::uint8_t*>(bits);
  image.storage = std::move(storage);
  return image;
}

}  // namespace vk
