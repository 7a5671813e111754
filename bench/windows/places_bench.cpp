// The places' snapshot: how long one reading takes against one start and
// wait of a trivial program, measured in the same run, and how big it is.
// Medians of many rounds; the first reading of the process (COM, the Task
// Scheduler's and the service manager's connections) is shown apart.
//
//   windows_places_bench [--rounds N] [--plant N]
//
// --plant N adds N programs' Uninstall keys, N Run values and N scheduled
// tasks of the account for the run (removed after it), so a fresh prefix
// comes near the size of a PC in use.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <taskschd.h>

#include "platform/windows/com_objects.h"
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

const wchar_t kRun[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t kUninstall[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const wchar_t kTaskFolder[] = L"VelkaroPlacesBench";

void setText(HKEY key, const wchar_t* name, const std::wstring& text) {
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

bool taskFolder(vk::ComPtr<ITaskService>& service, vk::ComPtr<ITaskFolder>& folder, bool create) {
  const vk::Variant none;
  const vk::Bstr root(L"\\"), name(kTaskFolder), path((std::wstring(L"\\") + kTaskFolder).c_str());
  vk::ComPtr<ITaskFolder> rootFolder;
  if (FAILED(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                              service.putVoid())) ||
      FAILED(service->Connect(*none, *none, *none, *none)) || FAILED(service->GetFolder(root.get(), rootFolder.put())))
    return false;
  if (create) return SUCCEEDED(rootFolder->CreateFolder(name.get(), *none, folder.put()));
  if (SUCCEEDED(service->GetFolder(path.get(), folder.put()))) return true;
  return false;
}

void plant(int n) {
  HKEY run = nullptr;
  RegCreateKeyExW(HKEY_CURRENT_USER, kRun, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &run, nullptr);
  for (int i = 0; i < n; ++i) {
    const std::wstring tag = L"VelkaroPlacesBench" + std::to_wstring(i);
    if (run != nullptr) setText(run, tag.c_str(), L"\"C:\\Program Files\\Bench\\agent" + std::to_wstring(i) + L".exe\" --tray");
    HKEY program = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, (std::wstring(kUninstall) + L"\\" + tag).c_str(), 0, nullptr, 0,
                        KEY_SET_VALUE, nullptr, &program, nullptr) == ERROR_SUCCESS) {
      setText(program, L"DisplayName", L"Bench Program " + std::to_wstring(i));
      setText(program, L"DisplayVersion", L"10.2." + std::to_wstring(i));
      setText(program, L"Publisher", L"Bench Software Ltd.");
      RegCloseKey(program);
    }
  }
  if (run != nullptr) RegCloseKey(run);
  vk::ComPtr<ITaskService> service;
  vk::ComPtr<ITaskFolder> folder;
  if (!taskFolder(service, folder, true)) return;
  for (int i = 0; i < n; ++i) {
    vk::ComPtr<ITaskDefinition> definition;
    vk::ComPtr<IActionCollection> actions;
    vk::ComPtr<IAction> action;
    vk::ComPtr<IExecAction> exec;
    const vk::Bstr name((L"task" + std::to_wstring(i)).c_str()), path(L"C:\\Program Files\\Bench\\update.exe");
    const vk::Variant none;
    vk::ComPtr<IRegisteredTask> registered;
    if (SUCCEEDED(service->NewTask(0, definition.put())) && SUCCEEDED(definition->get_Actions(actions.put())) &&
        SUCCEEDED(actions->Create(TASK_ACTION_EXEC, action.put())) &&
        SUCCEEDED(action->QueryInterface(IID_IExecAction, exec.putVoid())) && SUCCEEDED(exec->put_Path(path.get())))
      folder->RegisterTaskDefinition(name.get(), definition.get(), TASK_CREATE_OR_UPDATE, *none, *none,
                                     TASK_LOGON_INTERACTIVE_TOKEN, *none, registered.put());
  }
}

void unplant(int n) {
  HKEY run = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRun, 0, KEY_SET_VALUE, &run) == ERROR_SUCCESS) {
    for (int i = 0; i < n; ++i) RegDeleteValueW(run, (L"VelkaroPlacesBench" + std::to_wstring(i)).c_str());
    RegCloseKey(run);
  }
  for (int i = 0; i < n; ++i)
    RegDeleteTreeW(HKEY_CURRENT_USER, (std::wstring(kUninstall) + L"\\VelkaroPlacesBench" + std::to_wstring(i)).c_str());
  vk::ComPtr<ITaskService> service;
  vk::ComPtr<ITaskFolder> folder, root;
  if (!taskFolder(service, folder, false)) return;
  for (int i = 0; i < n; ++i) folder->DeleteTask(vk::Bstr((L"task" + std::to_wstring(i)).c_str()).get(), 0);
  const vk::Bstr rootPath(L"\\"), name(kTaskFolder);
  if (SUCCEEDED(service->GetFolder(rootPath.get(), root.put()))) root->DeleteFolder(name.get(), 0);
}

const char* kindName(vk::PlaceKind kind) {
  switch (kind) {
    case vk::PlaceKind::autostart: return "autostart";
    case vk::PlaceKind::scheduledTask: return "scheduled task";
    case vk::PlaceKind::service: return "service";
    case vk::PlaceKind::program: return "program";
    case vk::PlaceKind::administrator: return "administrator";
    case vk::PlaceKind::account: return "account";
    case vk::PlaceKind::sshKey: return "ssh key";
    case vk::PlaceKind::shellStart: return "shell start";
    case vk::PlaceKind::hostsLine: return "hosts line";
    case vk::PlaceKind::proxy: return "proxy";
    case vk::PlaceKind::certificate: return "certificate";
    case vk::PlaceKind::defender: return "defender";
    case vk::PlaceKind::firewall: return "firewall";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 21, planted = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--plant") == 0) planted = std::max(0, std::atoi(argv[++i]));
  }
  const vk::ComOnThisThread com;
  if (planted > 0) plant(planted);

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "NUL: error %lu\n", GetLastError());
    return 1;
  }

  vk::WindowsPlatform platform;
  const auto read = [&] { return platform.readPlaces({}, Clock::now() + std::chrono::seconds(45)); };
  Clock::time_point start = Clock::now();
  const vk::PlacesSnapshot first = read();
  const double firstMillis = millisSince(start);

  std::size_t textBytes = 0;
  std::map<std::string, std::size_t> byKind;
  for (const vk::PlaceItem& item : first.items) {
    textBytes += item.name.size() + item.facts.size();
    ++byKind[kindName(item.kind)];
  }

  // Interleaved, so both see the same load on the machine.
  std::vector<double> places, program;
  for (int i = 0; i < rounds; ++i) {
    start = Clock::now();
    const vk::PlacesSnapshot r = read();
    places.push_back(millisSince(start));
    if (r.items.empty()) {
      std::fprintf(stderr, "the snapshot came back empty\n");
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
  if (planted > 0) unplant(planted);

  const double snap = median(places), exe = median(program);
  std::printf("rounds                       %d\n", rounds);
  if (planted > 0) std::printf("planted of each              %d\n", planted);
  std::printf("first snapshot               %8.2f ms\n", firstMillis);
  std::printf("snapshot, median             %8.2f ms\n", snap);
  std::printf("hostname.exe, median         %8.2f ms\n", exe);
  std::printf("snapshot / program start     %8.2f\n", snap / exe);
  std::printf("items                        %zu%s\n", first.items.size(), first.cut ? " (cut)" : "");
  std::printf("names and facts              %zu bytes\n", textBytes);
  std::printf("in memory, about             %zu bytes\n", textBytes + first.items.size() * sizeof(vk::PlaceItem));
  for (const auto& [kind, count] : byKind) std::printf("  %-26s %zu\n", kind.c_str(), count);
  std::printf("unreadable                   %zu\n", first.unreadable.size());
  for (const std::string& place : first.unreadable) std::printf("  %s\n", place.c_str());
  return 0;
}
