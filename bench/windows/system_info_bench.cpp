// The machine inventory read through WMI against one start and wait of a
// trivial program, measured in the same run. Medians of many rounds.
//
//   windows_system_info_bench [--rounds N]
//
// The first inventory of the process loads WMI's provider and is shown apart.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/windows/windows_platform.h"

namespace {

using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// hostname.exe, its output thrown away: the cheapest real program start.
bool startAndWait(HANDLE nul) {
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  std::wstring program = std::wstring(system) + L"\\hostname.exe";
  std::wstring commandLine = L"hostname.exe";
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = start.hStdOutput = start.hStdError = nul;
  PROCESS_INFORMATION child{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &start, &child))
    return false;
  WaitForSingleObject(child.hProcess, INFINITE);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 21;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[++i]));

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "NUL: error %lu\n", GetLastError());
    return 1;
  }

  vk::WindowsPlatform platform;
  const auto read = [&] { return platform.readInventory({}, Clock::now() + std::chrono::seconds(45)); };
  Clock::time_point start = Clock::now();
  const vk::Result<vk::Inventory> first = read();
  const double firstMillis = millisSince(start);
  if (!first.ok()) {
    std::fprintf(stderr, "inventory: %s\n", first.error().message.c_str());
    return 1;
  }

  // Interleaved, so both see the same load on the machine.
  std::vector<double> inventory, program;
  for (int i = 0; i < rounds; ++i) {
    start = Clock::now();
    const vk::Result<vk::Inventory> r = read();
    inventory.push_back(millisSince(start));
    if (!r.ok() || r.value().os.empty()) {
      std::fprintf(stderr, "inventory came back empty\n");
      return 1;
    }
    start = Clock::now();
    if (!startAndWait(nul)) {
      std::fprintf(stderr, "hostname.exe: error %lu\n", GetLastError());
      return 1;
    }
    program.push_back(millisSince(start));
  }
  CloseHandle(nul);

  const double inv = median(inventory), exe = median(program);
  std::printf("rounds                     %d\n", rounds);
  std::printf("first inventory            %8.2f ms\n", firstMillis);
  std::printf("inventory, median          %8.2f ms\n", inv);
  std::printf("hostname.exe, median       %8.2f ms\n", exe);
  std::printf("inventory / program start  %8.2f\n", inv / exe);
  return 0;
}
