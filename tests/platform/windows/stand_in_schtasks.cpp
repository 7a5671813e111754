// Stands in for schtasks.exe, and for a running agent, in the resident
// tests. As schtasks it appends its arguments, one per line, to "args.txt"
// beside itself and answers as "mode.txt" beside itself says:
//   (missing) or "ok"   a line on standard output, status 0
//   "fail"              a line on standard output, then one on standard error, status 1
//   "silent"            nothing, status 3
// As an agent: "--sleep MS" sleeps; "--tree MS" starts "child.exe --sleep MS"
// from its own folder, writes the child's id to "child.pid" there and sleeps.
#include <windows.h>

#include <string>
#include <vector>

#include "stand_in_io.h"

namespace {

using vk::test::readFile;
using vk::test::utf8;
using vk::test::writeTo;

std::wstring ownFolder() {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  return path.substr(0, path.find_last_of(L'\\') + 1);
}

void writeFile(const std::wstring& path, const std::string& bytes, bool append) {
  const HANDLE h = CreateFileW(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE, 0, nullptr,
                               append ? OPEN_ALWAYS : CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  writeTo(h, bytes);
  CloseHandle(h);
}

int tree(const std::wstring& ms) {
  const std::wstring child = ownFolder() + L"child.exe";
  std::wstring commandLine = L"\"" + child + L"\" --sleep " + ms;
  STARTUPINFOW info{};
  info.cb = sizeof info;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(child.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &info, &pi))
    return 2;
  writeFile(ownFolder() + L"child.pid", std::to_string(pi.dwProcessId), false);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  Sleep(std::stoul(ms));
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::vector<std::wstring> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == L"--sleep") {
    Sleep(std::stoul(args[1]));
    return 0;
  }
  if (args.size() == 2 && args[0] == L"--tree") return tree(args[1]);

  std::string lines;
  for (const std::wstring& a : args) lines += utf8(a) + "\n";
  writeFile(ownFolder() + L"args.txt", lines, true);
  const std::string mode = readFile(ownFolder() + L"mode.txt");
  if (mode == "silent") return 3;
  writeTo(GetStdHandle(STD_OUTPUT_HANDLE), mode == "fail" ? "ERROR: stand-in refuses\n" : "SUCCESS: stand-in\n");
  if (mode != "fail") return 0;
  // The two streams reach the agent through pipes of their own: the pause
  // keeps their order for the test.
  Sleep(200);
  writeTo(GetStdHandle(STD_ERROR_HANDLE), "Lỗi: quyền bị từ chối\n");
  return 1;
}
