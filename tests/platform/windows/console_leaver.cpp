// Gives up its console as an unattended agent does, and writes to the file
// named by its first argument whether it had a console window before and
// after: "had kept", "had left" or "none". With "--share" it first starts a
// copy of itself on the same console, which then has two processes.
#include <windows.h>

#include <string>

#include "platform/windows/windows_platform.h"
#include "stand_in_io.h"

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && std::wstring(argv[1]) == L"--sleep") {
    Sleep(20000);
    return 0;
  }
  if (argc < 2) return 2;
  PROCESS_INFORMATION sharer{};
  if (argc >= 3 && std::wstring(argv[2]) == L"--share") {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" --sleep";
    STARTUPINFOW info{};
    info.cb = sizeof info;
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &info, &sharer)) return 3;
    // Attached once its first thread runs.
    Sleep(1000);
  }
  const bool had = GetConsoleWindow() != nullptr;
  vk::WindowsPlatform().leaveOwnConsole();
  const bool has = GetConsoleWindow() != nullptr;
  if (sharer.hProcess != nullptr) {
    TerminateProcess(sharer.hProcess, 0);
    CloseHandle(sharer.hProcess);
    CloseHandle(sharer.hThread);
  }
  const HANDLE out = CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  vk::test::writeTo(out, !had ? "none" : has ? "had kept" : "had left");
  CloseHandle(out);
  return 0;
}
