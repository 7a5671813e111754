// Runs a program with one environment setting more, taken from its own
// command line: Wine hands no Unix variable whose name begins with "VK_" on
// to Windows programs, and the resident tests must set "VK_DIR".
//   with_environment NAME=VALUE PROGRAM [ARGUMENT...]
// An empty VALUE removes the setting. The status is the program's.
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 120;
  const std::wstring setting = argv[1];
  const std::size_t equals = setting.find(L'=');
  if (equals == std::wstring::npos) return 120;
  const std::wstring name = setting.substr(0, equals);
  const std::wstring value = setting.substr(equals + 1);
  SetEnvironmentVariableW(name.c_str(), value.empty() ? nullptr : value.c_str());

  // The tests' arguments hold spaces but no quotes.
  std::wstring commandLine;
  for (int i = 2; i < argc; ++i) commandLine += (i > 2 ? L" \"" : L"\"") + std::wstring(argv[i]) + L"\"";
  STARTUPINFOW info{};
  info.cb = sizeof info;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(argv[2], commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &info, &pi)) return 121;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD status = 122;
  GetExitCodeProcess(pi.hProcess, &status);
  return static_cast<int>(status);
}
