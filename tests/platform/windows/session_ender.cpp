// Ends a running agent as a logoff does: the end-of-session messages to its
// hidden session window, then the process ended the moment the window has
// answered, as Windows ends it. Waits up to 20 s for that window to appear
// (there is one agent in the prefix) and prints how long the answer took in
// milliseconds; status 2 when no window appeared, 3 when the process could
// not be ended.
#include <windows.h>

#include <string>

#include "stand_in_io.h"

namespace {

HWND sessionWindow() {
  for (int i = 0; i < 200; ++i) {
    if (const HWND w = FindWindowW(L"VelkaroAgentSession", nullptr); w != nullptr) return w;
    Sleep(100);
  }
  return nullptr;
}

}  // namespace

int wmain() {
  const HWND window = sessionWindow();
  if (window == nullptr) {
    // What there was instead, for the failure's message.
    EnumWindows(
        [](HWND w, LPARAM) -> BOOL {
          wchar_t name[128];
          DWORD pid = 0;
          GetWindowThreadProcessId(w, &pid);
          if (GetClassNameW(w, name, 128) > 0)
            vk::test::writeTo(GetStdHandle(STD_ERROR_HANDLE),
                              vk::test::utf8(name) + " " + std::to_string(pid) + "\n");
          return TRUE;
        },
        0);
    return 2;
  }
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  const HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return 3;
  DWORD_PTR answer = 0;
  const ULONGLONG started = GetTickCount64();
  const bool asked = SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, &answer);
  const bool told = SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, &answer);
  if (!asked || !told) vk::test::writeTo(GetStdHandle(STD_ERROR_HANDLE), "unanswered: " + std::to_string(GetLastError()) + "\n");
  const ULONGLONG took = GetTickCount64() - started;
  const bool ended = TerminateProcess(process, 1) != 0;
  WaitForSingleObject(process, 10000);
  CloseHandle(process);
  vk::test::writeTo(GetStdHandle(STD_OUTPUT_HANDLE), std::to_string(took) + "\n");
  return ended ? 0 : 3;
}
