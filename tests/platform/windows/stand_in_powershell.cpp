// Stands in for Windows PowerShell in the command runner's tests: Wine's
// powershell.exe runs nothing. It takes the agent's arguments and wrapper
// script, follows the wrapper's call (between its first line, the prelude,
// and its epilogue) to the text's own file, and runs that text as lines of
// a small language:
//   out TEXT / err TEXT   a line on standard output / standard error
//   bytes N               N bytes of output, '0' to '9' over and over
//   args                  its own arguments, one per line
//   script                the wrapper file's bytes
//   text                  the text file's bytes
//   sleep MS
//   tree                  prints its id; a child and a grandchild print theirs and sleep
//   hold MS               a child that keeps the output open for MS and ends
//   exit N                ends with status N, read as an unsigned number
//   leave LINE            a copy that runs LINE on its own, with no console
//                         streams, after this one has ended (as Start-Process)
//   start LINE            the same through the system's cmd.exe and its
//                         "start /b", waited for until cmd.exe ends
//   runkey NAME COMMAND   the account's Run key gets the value, as
//                         Set-ItemProperty or "reg add" would
//   post PORT PATH FILE COOKIE BODY
//                         POSTs the JSON body to 127.0.0.1:PORT and writes the
//                         reply's status line to FILE
// An unknown line ends the program with status 99 and the line on stderr.
// With "VK_STAND_IN_LANGUAGE" set to a language and a code page (as a
// ConstrainedLanguage session under AppLocker runs), the prelude's notice
// comes first and "out" and "err" lines are written in that code page.
#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "stand_in_io.h"

namespace {

using vk::test::readFile;
using vk::test::utf8;

void write(DWORD stream, const std::string& bytes) { vk::test::writeTo(GetStdHandle(stream), bytes); }

// The code page the output stays in, as the language notice named it; 0: UTF-8.
UINT outputCodePage() {
  wchar_t value[64];
  const DWORD n = GetEnvironmentVariableW(L"VK_STAND_IN_LANGUAGE", value, 64);
  if (n == 0 || n >= 64) return 0;
  const std::wstring text(value, n);
  return static_cast<UINT>(std::stoul(text.substr(text.find(L' ') + 1)));
}

std::string inOutputCodePage(const std::string& text) {
  const UINT cp = outputCodePage();
  if (cp == 0) return text;
  const std::wstring wideText = vk::test::wide(text);
  const int n = WideCharToMultiByte(cp, 0, wideText.data(), static_cast<int>(wideText.size()), nullptr, 0, nullptr,
                                    nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(cp, 0, wideText.data(), static_cast<int>(wideText.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Starts this program again with the arguments, its standard streams
// inherited so that the copy holds the output open.
DWORD startCopy(const std::wstring& args) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring commandLine = L"\"" + std::wstring(self) + L"\" " + args;
  STARTUPINFOW info{};
  info.cb = sizeof info;
  info.dwFlags = STARTF_USESTDHANDLES;
  info.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  info.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  info.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &info, &pi)) return 0;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

// A copy that runs one line of the language, holding none of our streams.
void leave(const std::string& line) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring commandLine = L"\"" + std::wstring(self) + L"\" --line \"" + vk::test::wide(line) + L"\"";
  STARTUPINFOW info{};
  info.cb = sizeof info;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &info,
                      &pi))
    return;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

// A copy that runs one line of the language, started by cmd.exe's "start /b",
// as a technician's command line would start a program in the background.
void startThroughCmd(const std::string& line) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  const std::wstring cmd = std::wstring(system) + L"\\cmd.exe";
  std::wstring commandLine = L"\"" + cmd + L"\" /c start /b \"\" \"" + std::wstring(self) + L"\" --line \"" +
                             vk::test::wide(line) + L"\"";
  STARTUPINFOW info{};
  info.cb = sizeof info;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(cmd.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &info, &pi))
    return;
  WaitForSingleObject(pi.hProcess, 30000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

// The status line of the page's reply to one POST.
std::string post(const std::string& port, const std::string& path, const std::string& cookie,
                 const std::string& body) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return "no winsock";
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(std::stoi(port)));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return "no connection";
  const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nCookie: " + cookie +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
  send(s, request.data(), static_cast<int>(request.size()), 0);
  std::string reply;
  char buffer[512];
  for (int n; reply.find("\r\n") == std::string::npos && (n = recv(s, buffer, sizeof buffer, 0)) > 0;)
    reply.append(buffer, static_cast<std::size_t>(n));
  closesocket(s);
  return reply.substr(0, reply.find("\r\n"));
}

// A member of a sleeping tree: prints its id, starts the next generation.
int sleeper(int generationsBelow) {
  write(STD_OUTPUT_HANDLE, std::to_string(GetCurrentProcessId()) + "\n");
  if (generationsBelow > 0) startCopy(L"--sleeper " + std::to_wstring(generationsBelow - 1));
  Sleep(120000);
  return 0;
}

int run(const std::string& text, const std::vector<std::wstring>& args, const std::string& script,
        const std::string& file) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const std::size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (word == "out") {
      write(STD_OUTPUT_HANDLE, inOutputCodePage(rest + "\n"));
    } else if (word == "err") {
      write(STD_ERROR_HANDLE, inOutputCodePage(rest + "\n"));
    } else if (word == "bytes") {
      std::string bytes(std::stoul(rest), '0');
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('0' + i % 10);
      write(STD_OUTPUT_HANDLE, bytes);
    } else if (word == "args") {
      for (std::size_t i = 1; i < args.size(); ++i) write(STD_OUTPUT_HANDLE, utf8(args[i]) + "\n");
    } else if (word == "script") {
      write(STD_OUTPUT_HANDLE, script);
    } else if (word == "text") {
      write(STD_OUTPUT_HANDLE, file);
    } else if (word == "sleep") {
      Sleep(std::stoul(rest));
    } else if (word == "tree") {
      write(STD_OUTPUT_HANDLE, std::to_string(GetCurrentProcessId()) + "\n");
      startCopy(L"--sleeper 1");
    } else if (word == "hold") {
      startCopy(L"--holder " + std::wstring(rest.begin(), rest.end()));
    } else if (word == "leave") {
      leave(rest);
    } else if (word == "start") {
      startThroughCmd(rest);
    } else if (word == "runkey") {
      const std::size_t gap = rest.find(' ');
      const std::wstring name = vk::test::wide(rest.substr(0, gap));
      const std::wstring value = vk::test::wide(gap == std::string::npos ? "" : rest.substr(gap + 1));
      if (RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", name.c_str(),
                          REG_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) !=
          ERROR_SUCCESS)
        return 97;
    } else if (word == "post") {
      std::istringstream words(rest);
      std::string port, path, file, cookie;
      words >> port >> path >> file >> cookie;
      std::string body;
      std::getline(words >> std::ws, body);
      const std::string status = post(port, path, cookie, body);
      std::ofstream(file + ".part", std::ios::binary) << status << "\n";
      MoveFileExA((file + ".part").c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING);
    } else if (word == "exit") {
      ExitProcess(static_cast<UINT>(std::stoull(rest)));
    } else if (!word.empty()) {
      write(STD_ERROR_HANDLE, "unknown: " + line + "\n");
      return 99;
    }
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::vector<std::wstring> args(argv, argv + argc);
  if (argc == 3 && args[1] == L"--sleeper") return sleeper(std::stoi(args[2]));
  if (argc == 3 && args[1] == L"--line") return run(utf8(args[2]), args, "", "");
  if (argc == 3 && args[1] == L"--holder") {
    Sleep(std::stoul(args[2]));
    return 0;
  }
  if (argc < 3 || args[argc - 2] != L"-File") {
    write(STD_ERROR_HANDLE, "no -File\n");
    return 98;
  }
  const std::string script = readFile(args[argc - 1]);
  const std::size_t callStart = script.find("\n& '");
  const std::size_t callEnd = script.rfind("'\n$__vkOk=");
  if (callStart == std::string::npos || callEnd == std::string::npos || callEnd < callStart + 4) {
    write(STD_ERROR_HANDLE, "not the agent's script\n");
    return 98;
  }
  std::string path;
  const std::string quoted = script.substr(callStart + 4, callEnd - callStart - 4);
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    path += quoted[i];
    if (quoted[i] == '\'') ++i;
  }
  const std::string file = readFile(vk::test::wide(path));
  if (!file.starts_with("\xEF\xBB\xBF")) {
    write(STD_ERROR_HANDLE, "no text file at " + path + "\n");
    return 98;
  }
  if (const DWORD n = GetEnvironmentVariableW(L"VK_STAND_IN_LANGUAGE", nullptr, 0); n > 0) {
    std::wstring value(n, L'\0');
    value.resize(GetEnvironmentVariableW(L"VK_STAND_IN_LANGUAGE", value.data(), n));
    write(STD_OUTPUT_HANDLE, "vkagent-output " + utf8(value) + "\r\n");
  }
  return run(file.substr(3), args, script, file);
}
