// Process identity and rights, names and folders, randomness, the browser,
// the system's trust and the terminate signals.
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <objbase.h>
#include <shellapi.h>
#include <sddl.h>
#include <shlobj.h>
#include <wtsapi32.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/windows/machine_arch.h"
#include "platform/windows/owned_handle.h"
#include "platform/windows/record_security.h"
#include "platform/windows/windows_child_start.h"
#include "platform/windows/windows_console.h"
#include "platform/windows/windows_platform.h"
#include "platform/windows/windows_text.h"
#include "platform/windows/windows_command_line.h"

namespace vk {

namespace {

// For calls that report the length they need: grows the buffer until the
// answer fits. fill returns the length written, or the size needed when the
// buffer was too small (larger than its size), or 0 on failure.
template <class Fill>
std::wstring grownBuffer(Fill fill, DWORD first = MAX_PATH + 1) {
  std::wstring buffer(first, L'\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    const DWORD n = fill(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.resize(std::max<std::size_t>(n + 1, buffer.size() * 2));
  }
  return {};
}

std::wstring systemFolderFile(const wchar_t* name, bool windowsFolder) {
  std::wstring folder = grownBuffer([windowsFolder](wchar_t* b, DWORD size) {
    return windowsFolder ? GetWindowsDirectoryW(b, size) : GetSystemDirectoryW(b, size);
  });
  if (folder.empty()) return name;
  if (folder.back() != L'\\') folder += L'\\';
  return folder + name;
}

}  // namespace

std::string systemFolder() {
  const std::wstring folder = grownBuffer([](wchar_t* b, DWORD size) { return GetSystemDirectoryW(b, size); });
  return folder.empty() ? "C:\\Windows\\System32" : toUtf8(folder);
}

bool WindowsPlatform::isElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) != 0;
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

void WindowsPlatform::closeProcessMemoryToOtherProcesses() {
  // The account's other processes may still see, wait for and end this one
  // (Task Manager does), but not read, write, debug or duplicate handles from
  // it. The owner of an object may always rewrite its DACL, unless an ACE for
  // OWNER RIGHTS (OW) stands in for those implicit rights, as here. SYSTEM
  // keeps everything; an administrator's SeDebugPrivilege passes any DACL.
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  const bool known = size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size);
  CloseHandle(token);
  wchar_t* sidText = nullptr;
  if (!known || !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sidText)) return;
  // PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE.
  const std::wstring limited = L"0x101001";
  const std::wstring sddl = L"D:P(A;;" + limited + L";;;OW)(A;;" + limited + L";;;" + sidText + L")(A;;0x1fffff;;;SY)";
  LocalFree(sidText);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    return;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) && present)
    SetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                    nullptr, nullptr, dacl, nullptr);
  LocalFree(descriptor);
}

std::uint32_t WindowsPlatform::processId() { return GetCurrentProcessId(); }

bool WindowsPlatform::relaunchElevated(const std::vector<std::string>& args) {
  const Result<std::string> exe = executablePath();
  if (!exe) return false;
  const std::wstring file = toWide(exe.value());
  const std::wstring parameters = toWide(elevatedRelaunchParameters(args));
  const Result<std::string> cwd = workingDir();
  const std::wstring folder = cwd ? toWide(cwd.value()) : std::wstring();
  bool started = false;
  // ShellExecuteEx wants COM in a single-threaded apartment; a thread of its
  // own keeps that choice away from the rest of the agent.
  try {
    std::thread([&] {
      const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
      SHELLEXECUTEINFOW info{};
      info.cbSize = sizeof info;
      // The caller ends the process right after; the start must be complete.
      info.fMask = SEE_MASK_NOASYNC | SEE_MASK_NOCLOSEPROCESS;
      info.lpVerb = L"runas";
      info.lpFile = file.c_str();
      info.lpParameters = parameters.c_str();
      info.lpDirectory = folder.empty() ? nullptr : folder.c_str();
      info.nShow = SW_SHOWNORMAL;
      // Owned by the window in front, the prompt comes up before it rather
      // than behind, where a customer would not see it.
      const HWND front = GetForegroundWindow();
      DWORD frontProcess = 0;
      if (front != nullptr) GetWindowThreadProcessId(front, &frontProcess);
      info.hwnd = reinterpret_cast<HWND>(elevationPromptOwner({reinterpret_cast<std::uintptr_t>(front), frontProcess,
                                                               reinterpret_cast<std::uintptr_t>(GetConsoleWindow()),
                                                               GetCurrentProcessId()}));
      started = ShellExecuteExW(&info) != 0;
      if (info.hProcess != nullptr) CloseHandle(info.hProcess);
      if (SUCCEEDED(com)) CoUninitialize();
    }).join();
  } catch (const std::system_error&) {
    return false;
  }
  return started;
}

Result<std::string> WindowsPlatform::executablePath() {
  // GetModuleFileNameW cuts the path silently at the buffer's end and says
  // so only through the length and the last error.
  std::wstring buffer(MAX_PATH + 1, L'\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) break;
    if (n < buffer.size() && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(n);
      return toUtf8(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
  return fail("GetModuleFileName: " + systemErrorText(GetLastError()));
}

Console& WindowsPlatform::console() { return windowsConsole(); }
void WindowsPlatform::writeError(std::string_view text) { writeWindowsError(text); }
std::istream& WindowsPlatform::consoleInput() { return windowsConsoleInput(); }
void WindowsPlatform::leaveOwnConsole() { leaveConsoleIfAlone(); }

std::string WindowsPlatform::osName() { return "Windows"; }

std::string WindowsPlatform::archName() {
#if defined(__x86_64__) || defined(_M_X64)
  constexpr std::string_view built = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  constexpr std::string_view built = "arm64";
#else
  constexpr std::string_view built = "386";
#endif
  // IsWow64Process2 names the machine under any emulation, but only since
  // Windows 10 1709: looked up, so that older systems still start the agent.
  using MachinesQuery = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
  std::optional<std::uint16_t> native;
  if (const HMODULE kernel = GetModuleHandleW(L"kernel32.dll"); kernel != nullptr) {
    const auto query =
        reinterpret_cast<MachinesQuery>(reinterpret_cast<void (*)()>(GetProcAddress(kernel, "IsWow64Process2")));
    USHORT process = 0, machine = 0;
    if (query != nullptr && query(GetCurrentProcess(), &process, &machine)) native = machine;
  }
  return archOfMachine(native, built);
}

void WindowsPlatform::openBrowser(const std::string& url) {
  // An elevated rundll32 would open the browser elevated too; explorer hands
  // the address to the desktop's own, unelevated shell instead. Both are taken
  // from the system's folders: found by name they would first be looked for
  // beside the agent, which is often the Downloads folder.
  ChildStart browser;
  if (isElevated()) {
    browser.program = toUtf8(systemFolderFile(L"explorer.exe", true));
    browser.args = {url};
  } else {
    browser.program = toUtf8(systemFolderFile(L"rundll32.exe", false));
    browser.args = {"url.dll,FileProtocolHandler", url};
  }
  browser.noWindow = true;
  if (const Result<StartedChild> started = startChild(browser)) letGo(started.value());
}

std::string WindowsPlatform::hostName() {
  const std::wstring name = grownBuffer([](wchar_t* b, DWORD size) -> DWORD {
    DWORD n = size;
    if (GetComputerNameExW(ComputerNameDnsHostname, b, &n)) return n;
    return GetLastError() == ERROR_MORE_DATA ? n + 1 : 0;
  }, 256);
  return toUtf8(name);
}

namespace {

// The process token's user, TOKEN_USER and the SID it points into; empty
// when the token does not say.
std::vector<unsigned char> tokenUserOf(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  const bool ok = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  if (!ok) buffer.clear();
  return buffer;
}

std::vector<unsigned char> tokenUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::vector<unsigned char> user = tokenUserOf(token);
  CloseHandle(token);
  return user;
}

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "";
  const std::string out = toUtf8(text);
  LocalFree(text);
  return out;
}

std::string accountNameOf(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameSize = 256;
  DWORD domainSize = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) return "";
  std::wstring account = domain;
  if (!account.empty()) account += L'\\';
  account += name;
  return toUtf8(account);
}

// The account signed in at this desktop: the owner of the shell's window
// (Explorer). An administrator of another account may be refused the
// shell's token; the session's user name then says who it is.
struct DesktopAccount {
  std::string sid;
  std::string name;
  OwnedHandle token;  // for its known folders; may be missing
};

DesktopAccount desktopAccount() {
  DesktopAccount account;
  DWORD pid = 0;
  if (const HWND shell = GetShellWindow(); shell != nullptr) GetWindowThreadProcessId(shell, &pid);
  if (pid != 0) {
    const OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    HANDLE token = nullptr;
    if (process.valid() && OpenProcessToken(process.get(), TOKEN_QUERY | TOKEN_IMPERSONATE, &token)) {
      account.token = OwnedHandle(token);
      if (const std::vector<unsigned char> user = tokenUserOf(token); !user.empty()) {
        const PSID sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
        account.sid = sidText(sid);
        account.name = accountNameOf(sid);
        return account;
      }
    }
  }
  // wtsapi32 is no KnownDLL: taken from the system folder when needed, never
  // from beside the executable.
  const HMODULE wts = LoadLibraryExW(L"wtsapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (wts == nullptr) return account;
  using Query = BOOL(WINAPI*)(HANDLE, DWORD, WTS_INFO_CLASS, LPWSTR*, DWORD*);
  using Free = void(WINAPI*)(PVOID);
  const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(GetProcAddress(wts, "WTSQuerySessionInformationW")));
  const auto release = reinterpret_cast<Free>(reinterpret_cast<void*>(GetProcAddress(wts, "WTSFreeMemory")));
  LPWSTR user = nullptr;
  LPWSTR domain = nullptr;
  DWORD size = 0;
  if (query != nullptr && release != nullptr &&
      query(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSUserName, &user, &size) &&
      query(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSDomainName, &domain, &size) && user != nullptr &&
      *user != L'\0') {
    std::wstring qualified = domain != nullptr && *domain != L'\0' ? std::wstring(domain) + L"\\" + user : user;
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    wchar_t foundDomain[256];
    DWORD domainSize = 256;
    SID_NAME_USE use;
    if (LookupAccountNameW(nullptr, qualified.c_str(), sid, &sidSize, foundDomain, &domainSize, &use)) {
      account.sid = sidText(sid);
      account.name = toUtf8(qualified);
    }
  }
  if (release != nullptr && user != nullptr) release(user);
  if (release != nullptr && domain != nullptr) release(domain);
  FreeLibrary(wts);
  return account;
}

// FOLDERID_Documents, spelled out so that no GUID library is needed. The
// known folder follows a Documents that the account or OneDrive has moved.
const GUID kDocuments = {0xFDD39AD0, 0x238F, 0x46AF, {0xAD, 0xB4, 0x6C, 0x85, 0x48, 0x03, 0x69, 0xC7}};

std::string knownDocuments(HANDLE token) {
  wchar_t* path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(kDocuments, KF_FLAG_DONT_VERIFY, token, &path);
  std::string documents = SUCCEEDED(hr) && path != nullptr ? toUtf8(path) : std::string();
  CoTaskMemFree(path);
  return documents;
}

std::wstring registryText(HKEY root, const std::wstring& key, const wchar_t* name, DWORD flags) {
  DWORD size = 0;
  if (RegGetValueW(root, key.c_str(), name, flags, nullptr, nullptr, &size) != ERROR_SUCCESS || size == 0) return L"";
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (RegGetValueW(root, key.c_str(), name, flags, nullptr, text.data(), &size) != ERROR_SUCCESS) return L"";
  text.resize(wcsnlen(text.c_str(), text.size()));
  return text;
}

// The desktop account's Documents: through its token where the shell's
// could be opened, else from its settings in the registry (its hive is
// loaded while it is signed in) and its profile folder.
std::optional<std::string> documentsOf(const DesktopAccount& account) {
  if (account.token.valid())
    if (std::string documents = knownDocuments(account.token.get()); !documents.empty()) return documents;
  const std::wstring sid = toWide(account.sid);
  const std::string profile = toUtf8(registryText(
      HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + sid,
      L"ProfileImagePath", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ));
  if (profile.empty()) return std::nullopt;
  const std::string named = toUtf8(registryText(
      HKEY_USERS, sid + L"\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
      L"Personal", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND));
  return profileFolderOf(named.empty() ? "%USERPROFILE%\\Documents" : named, profile);
}

}  // namespace

std::string accountSidText() {
  const std::vector<unsigned char> user = tokenUser();
  return user.empty() ? "" : sidText(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid);
}

std::string WindowsPlatform::accountName() {
  const std::vector<unsigned char> user = tokenUser();
  if (user.empty()) return "";
  return accountNameOf(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid);
}

Result<std::string> WindowsPlatform::homeDir() {
  // FOLDERID_Profile, spelled out so that no GUID library is needed.
  static const GUID kProfile = {0x5E6C858F, 0x0E22, 0x4760, {0x9A, 0xFE, 0xEA, 0x33, 0x17, 0xB6, 0x71, 0x73}};
  wchar_t* path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(kProfile, 0, nullptr, &path);
  std::string home = SUCCEEDED(hr) && path != nullptr ? toUtf8(path) : std::string();
  CoTaskMemFree(path);
  if (!home.empty()) return home;
  if (std::optional<std::string> profile = getEnv("USERPROFILE"); profile && !profile->empty()) return *profile;
  return fail("không xác định được thư mục nhà");
}

Result<std::string> WindowsPlatform::documentsDir() {
  // Rights given by an administrator's password make the agent that
  // administrator: the record goes where the customer at the desktop can
  // open it, when that can be found.
  if (const DesktopAccount desktop = desktopAccount(); !desktop.sid.empty() && desktop.sid != accountSidText())
    if (const std::optional<std::string> documents = documentsOf(desktop)) return *documents;
  const std::string documents = knownDocuments(nullptr);
  if (documents.empty()) return fail("không tìm thấy thư mục Documents");
  return documents;
}

std::string WindowsPlatform::otherDesktopAccount() {
  const DesktopAccount desktop = desktopAccount();
  if (desktop.sid.empty() || desktop.sid == accountSidText()) return "";
  return desktop.name.empty() ? desktop.sid : desktop.name;
}

std::string recordAccountSidText() {
  const DesktopAccount desktop = desktopAccount();
  return desktop.sid.empty() ? accountSidText() : desktop.sid;
}

std::string WindowsPlatform::residentRecordsDir(const std::string& installDir) {
  return residentRecordsFolder(installDir, accountSidText());
}

Result<std::string> WindowsPlatform::workingDir() {
  const std::wstring cwd = grownBuffer([](wchar_t* b, DWORD size) { return GetCurrentDirectoryW(size, b); });
  if (cwd.empty()) return fail("getwd: " + systemErrorText(GetLastError()));
  return toUtf8(cwd);
}

std::string WindowsPlatform::tempDir() {
  std::wstring dir = grownBuffer([](wchar_t* b, DWORD size) { return GetTempPathW(size, b); });
  if (dir.empty()) return "C:\\Windows\\Temp";
  // "C:\Temp\" becomes "C:\Temp", a root stays "C:\".
  if (dir.size() > 3 && dir.back() == L'\\') dir.pop_back();
  return toUtf8(dir);
}

std::optional<std::string> WindowsPlatform::getEnv(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return std::nullopt;
  const std::wstring wideName = toWide(name);
  std::wstring value(256, L'\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      // An empty value and a missing variable both give 0; the last error tells them apart.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return toUtf8(value);
    }
    value.resize(n);
  }
  return std::nullopt;
}

void WindowsPlatform::secureRandom(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(out.size() - filled, 1u << 30));
    const NTSTATUS status = BCryptGenRandom(nullptr, out.data() + filled, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      writeWindowsError("Nguồn ngẫu nhiên của hệ thống bị lỗi: BCryptGenRandom " +
                        std::to_string(static_cast<unsigned long>(status)) + "\n");
      ExitProcess(3);
    }
    filled += piece;
  }
}

// --- Terminate signals -------------------------------------------------------

namespace {

// What the console handler, the end-of-session window and the task that runs
// the agent's handler share. Lives as long as the process: the console
// handler may run during the process's end.
struct TerminateState {
  std::mutex m;
  std::condition_variable changed;
  bool signalled = false;
  bool timed = false;
  bool written = false;
};

TerminateState& terminateState() {
  static TerminateState* state = new TerminateState;
  return *state;
}

// A customer who asks twice wants the program gone now, as Ctrl+C ends a
// program that does not hold it.
void endAtOnce() { TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT); }

// timed: the system ends the process itself soon after (a closed window, a
// logoff, a shutdown). Such an event after a Ctrl+C still waits for the
// record, which the first one's end is writing.
void noteTerminate(bool timed) {
  TerminateState& s = terminateState();
  bool again;
  {
    std::lock_guard lock(s.m);
    again = s.signalled;
    s.signalled = true;
    s.timed = s.timed || timed;
  }
  if (again && !timed) endAtOnce();
  s.changed.notify_all();
}

// Windows ends the process once the handler of a closed window, a logoff or a
// shutdown returns, and about five seconds after the event anyway: the
// handler returns once the session's record is closed, a little before that.
void waitForSessionEnd() {
  TerminateState& s = terminateState();
  std::unique_lock lock(s.m);
  s.changed.wait_for(lock, std::chrono::milliseconds(4750), [&] { return s.written; });
}

BOOL WINAPI consoleEvent(DWORD type) {
  noteTerminate(type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT);
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return TRUE;
    default:
      waitForSessionEnd();
      return TRUE;
  }
}

LRESULT CALLBACK sessionWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wParam) {
        noteTerminate(true);
        waitForSessionEnd();
      }
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

// A console program that loads user32, as the agent does, no longer gets the
// logoff and shutdown events through its console handler; a window does. It
// is a hidden top-level one: message-only windows get no broadcasts.
void watchEndOfSession() {
  std::thread([] {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = sessionWindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = L"VelkaroAgentSession";
    if (RegisterClassW(&windowClass) == 0) return;
    const HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, windowClass.lpszClassName, L"Velkaro Agent", WS_POPUP, 0,
                                        0, 0, 0, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) return;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }).detach();
}

}  // namespace

void WindowsPlatform::holdTerminateSignals() {
  SetConsoleCtrlHandler(consoleEvent, TRUE);
  try {
    watchEndOfSession();
  } catch (const std::system_error&) {
    // Without a thread to spare, logoff and shutdown end the agent directly.
  }
}

void WindowsPlatform::onFirstTerminateSignal(std::function<void()> handler) {
  std::thread([handler = std::move(handler)] {
    TerminateState& s = terminateState();
    {
      std::unique_lock lock(s.m);
      s.changed.wait(lock, [&] { return s.signalled; });
    }
    handler();
  }).detach();
}

bool WindowsPlatform::endIsTimed() {
  TerminateState& s = terminateState();
  std::lock_guard lock(s.m);
  return s.timed;
}

void WindowsPlatform::sessionEndWritten() {
  TerminateState& s = terminateState();
  {
    std::lock_guard lock(s.m);
    s.written = true;
  }
  s.changed.notify_all();
}

void keepFromChildren(std::intptr_t nativeHandle) {
  SetHandleInformation(reinterpret_cast<HANDLE>(nativeHandle), HANDLE_FLAG_INHERIT, 0);
}

void keepPortToItself(std::intptr_t nativeSocket) {
  // Without it a program of any account may bind the same port with
  // SO_REUSEADDR and take the page's connections.
  const BOOL one = TRUE;
  setsockopt(static_cast<SOCKET>(nativeSocket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
             sizeof one);
}

std::string errorText(const std::error_code& error) {
  // Asio's errors keep Boost's category, named the same.
  if (error.category() == std::system_category() || std::string_view(error.category().name()) == "system")
    return systemErrorText(static_cast<unsigned long>(error.value()));
  return error.message();
}

std::unique_ptr<Platform> makePlatform() { return std::make_unique<WindowsPlatform>(); }

}  // namespace vk
