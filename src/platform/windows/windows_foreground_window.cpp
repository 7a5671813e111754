// Which program is in front of the customer, for a screenshot's label.
#include <windows.h>

#include "platform/windows/owned_handle.h"
#include "platform/windows/windows_platform.h"
#include "platform/windows/windows_text.h"

namespace vk {

Platform::ForegroundWindow WindowsPlatform::foregroundWindow(std::chrono::milliseconds) {
  ForegroundWindow front;
  // None while the secure desktop or another window station is in front.
  HWND window = GetForegroundWindow();
  if (window == nullptr) return front;
  // InternalGetWindowText reads the stored title and, unlike GetWindowText,
  // never waits on a window that has stopped answering.
  wchar_t title[512];
  const int length = InternalGetWindowText(window, title, static_cast<int>(std::size(title)));
  if (length > 0) front.title = toUtf8(std::wstring_view(title, static_cast<std::size_t>(length)));
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid == 0) return front;
  const OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return front;
  wchar_t path[MAX_PATH * 2];
  DWORD size = static_cast<DWORD>(std::size(path));
  if (QueryFullProcessImageNameW(process.get(), 0, path, &size)) front.program = toUtf8(std::wstring_view(path, size));
  return front;
}

}  // namespace vk
