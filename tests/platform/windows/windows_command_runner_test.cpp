// run_command on Windows, with a stand-in for PowerShell (Wine's runs
// nothing): the script file as the interpreter reads it, exit statuses, the
// output budget, time-outs that end a whole tree, output held open after
// the end, and no script left behind.
#include <winsock2.h>
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/windows/windows_child_start.h"
#include "platform/windows/windows_shell_script.h"
#include "policy/journal.h"
#include "policy/left_programs.h"
#include "policy/machine_changes.h"
#include "policy/session_record.h"
#include "support/relay_fixtures.h"
#include "tools/tool_fixture.h"
#include "ui/control_server.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using ::testing::EndsWith;

const std::string kPrelude(powershellPrelude);
const std::string kEpilogue(powershellEpilogue);

std::vector<DWORD> pidsIn(const Json& stdoutText) {
  std::vector<DWORD> pids;
  std::istringstream in(stdoutText.get<std::string>());
  for (DWORD pid; in >> pid;) pids.push_back(pid);
  return pids;
}

bool goneSoon(DWORD pid) {
  const HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;
  const bool gone = WaitForSingleObject(h, 3000) == WAIT_OBJECT_0;
  CloseHandle(h);
  return gone;
}

// The head of the page's reply to one request from this process.
std::string replyHead(std::uint16_t port, const std::string& request) {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    closesocket(s);
    return "no connection";
  }
  send(s, request.data(), static_cast<int>(request.size()), 0);
  std::string reply;
  char buffer[512];
  for (int n; reply.find("\r\n\r\n") == std::string::npos && (n = recv(s, buffer, sizeof buffer, 0)) > 0;)
    reply.append(buffer, static_cast<std::size_t>(n));
  closesocket(s);
  return reply.substr(0, reply.find("\r\n\r\n"));
}

// The page's cookie ("vk_page=…"), from opening its one-time link as the
// browser does; empty when the link was refused.
std::string pageCookie(std::uint16_t port, const std::string& linkPath) {
  const std::string head = replyHead(port, "GET " + linkPath + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                               "\r\nConnection: close\r\n\r\n");
  const std::size_t at = head.find("Set-Cookie: ");
  if (!head.starts_with("HTTP/1.1 303") || at == std::string::npos) return "";
  const std::size_t from = at + std::string("Set-Cookie: ").size();
  return head.substr(from, head.find(';', from) - from);
}

// The status line of the page's reply to a POST from this process.
std::string postStatus(std::uint16_t port, const std::string& path, const std::string& cookie, const std::string& body) {
  const std::string head = replyHead(
      port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nCookie: " + cookie +
                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body);
  return head.substr(0, head.find("\r\n"));
}

class WindowsCommandRunner : public test::ToolTest {
 protected:
  WindowsCommandRunner() {
    // SystemRoot names a folder of the test's own: the interpreter under it
    // is the stand-in, and an elevated agent writes its scripts to its Temp.
    const Result<std::string> self = platform.executablePath();
    const fs::path interpreter = root.path() / "System32" / "WindowsPowerShell" / "v1.0";
    fs::create_directories(interpreter);
    fs::create_directories(root.path() / "Temp");
    fs::copy_file(fs::path(self.value()).parent_path() / "stand_in_powershell.exe", interpreter / "powershell.exe");
    platform.env["SystemRoot"] = root.path().string();
    platform.elevated = true;
  }

  Json run(const std::string& text, int timeoutSec = 30) {
    return payload("run_command", {{"command", text}, {"timeout_sec", timeoutSec}});
  }

  bool scriptsLeft() const {
    return !fs::is_empty(scripts.path()) || (fs::exists(root.path() / "Temp") && !fs::is_empty(root.path() / "Temp"));
  }

  test::ScratchFolder root;
};

TEST_F(WindowsCommandRunner, StatusesAndOutput) {
  const std::string kept(98304, 'x');
  std::string cut;
  for (std::size_t i = 0; i < 100000; ++i) cut += static_cast<char>('0' + i % 10);
  const std::string cutExpected =
      cut.substr(0, 49152) + "\n\n… [đã lược bỏ 1696 byte ở giữa] …\n\n" + cut.substr(100000 - 49152);
  const struct {
    std::string text;
    std::int64_t exitCode;
    std::string out, err;
    bool truncated;
  } cases[] = {
      {"out xin chào\nexit 5", 5, "xin chào\n", "", false},
      {"err Lỗi: không tìm thấy tệp", 0, "", "Lỗi: không tìm thấy tệp\n", false},
      // A crash status keeps its highest bit: 0xC0000005.
      {"exit 3221225477", 3221225477, "", "", false},
      {"exit 4294967295", 4294967295, "", "", false},
      {"bytes 100000", 0, cutExpected, "", true},
      // The one mark the interpreter may put first is not output; a second,
      // or one further on, is the command's own.
      {"out \uFEFFxin chào", 0, "xin chào\n", "", false},
      {"out \uFEFF\uFEFFx", 0, "\uFEFFx\n", "", false},
      {"out a\nout \uFEFFb", 0, "a\n\uFEFFb\n", "", false},
      {"err \uFEFFe", 0, "", "\uFEFFe\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Json r = run(c.text);
    EXPECT_EQ(r["exit_code"], c.exitCode);
    EXPECT_EQ(r["stdout"], c.out);
    EXPECT_EQ(r["stderr"], c.err);
    EXPECT_EQ(r["truncated"], c.truncated);
    EXPECT_EQ(r["timed_out"], false);
  }
  EXPECT_FALSE(scriptsLeft());
}

TEST_F(WindowsCommandRunner, TheInterpreterReadsTheScriptAsWritten) {
  // The wrapper calls the text's own file, which holds the text unchanged
  // (printed after a line of its own, so that its mark is not the output's
  // first); both lie in the same folder and both are gone after the run.
  const Json wrapper = run("out file\nscript");
  const std::string wrapperText = wrapper["stdout"].get<std::string>().substr(5);
  const std::string callStart = "\xEF\xBB\xBF" + kPrelude + "& '";
  ASSERT_THAT(wrapperText, StartsWith(callStart));
  ASSERT_THAT(wrapperText, EndsWith("'" + kEpilogue));
  const std::string textPath =
      wrapperText.substr(callStart.size(), wrapperText.size() - callStart.size() - kEpilogue.size() - 1);
  const std::string tempFolder = (root.path() / "Temp").string() + "\\vkagent-";
  EXPECT_THAT(textPath, ::testing::AllOf(StartsWith(tempFolder), EndsWith(".ps1")));

  // A last backtick runs into nothing of the agent's.
  for (const std::string text : {"out file\ntext", "out file\ntext `"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(run(text)["stdout"], "file\n\xEF\xBB\xBF" + text);
  }

  const Json args = run("args");
  std::vector<std::string> lines;
  std::istringstream in(args["stdout"].get<std::string>());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_THAT(lines, ElementsAre("-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                                 ::testing::AllOf(StartsWith(tempFolder), EndsWith(".ps1"))));
  EXPECT_NE(lines.back(), textPath);
  EXPECT_FALSE(scriptsLeft());
}

// Where the prelude could not set UTF-8 (a ConstrainedLanguage session under
// AppLocker or App Control), its notice names the language and the code page
// the output stayed in: the notice is no output, the output is read in that
// code page, and the result names the language when it is not the full one.
TEST_F(WindowsCommandRunner, OutputLeftInTheConsolesCodePageIsReadInIt) {
  const struct {
    std::wstring language;
    std::string mode;  // "language_mode"; empty: not in the result
  } cases[] = {{L"ConstrainedLanguage 1252", "ConstrainedLanguage"}, {L"FullLanguage 850", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    SetEnvironmentVariableW(L"VK_STAND_IN_LANGUAGE", c.language.c_str());
    const Json r = run("out xin chào\nerr façade");
    SetEnvironmentVariableW(L"VK_STAND_IN_LANGUAGE", nullptr);
    EXPECT_EQ(r["stdout"], "xin chào\n");
    EXPECT_EQ(r["stderr"], "façade\n");
    EXPECT_EQ(r.contains("language_mode"), !c.mode.empty());
    if (!c.mode.empty()) {
      EXPECT_EQ(r["language_mode"], c.mode);
    }
  }
  // Without the notice the output is UTF-8 as it came.
  const Json r = run("out Tiếng Việt: chào");
  EXPECT_EQ(r["stdout"], "Tiếng Việt: chào\n");
  EXPECT_FALSE(r.contains("language_mode"));
  EXPECT_FALSE(scriptsLeft());
}

// A group policy of AllSigned, or one that turns scripts off, outranks
// -ExecutionPolicy Bypass: nothing is run, and the error names the policy.
TEST_F(WindowsCommandRunner, AGroupPolicyThatRefusesUnsignedScriptsIsNamed) {
  const wchar_t* key = L"Software\\Policies\\Microsoft\\Windows\\PowerShell";
  HKEY policy = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &policy, nullptr),
            ERROR_SUCCESS);
  const auto set = [&](DWORD enable, const std::wstring& name) {
    RegSetValueExW(policy, L"EnableScripts", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable), sizeof enable);
    RegSetValueExW(policy, L"ExecutionPolicy", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                   static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t)));
  };
  set(1, L"AllSigned");
  const std::string allSigned = errorOf("run_command", {{"command", "out ran"}});
  set(0, L"");
  const std::string off = errorOf("run_command", {{"command", "out ran"}});
  set(1, L"RemoteSigned");
  const Json remoteSigned = run("out ran");
  RegCloseKey(policy);
  RegDeleteTreeW(HKEY_CURRENT_USER, key);

  EXPECT_THAT(allSigned, ::testing::HasSubstr("AllSigned"));
  EXPECT_THAT(allSigned, ::testing::HasSubstr("User Configuration"));
  EXPECT_THAT(off, ::testing::HasSubstr("Restricted"));
  EXPECT_EQ(remoteSigned["stdout"], "ran\n");
  EXPECT_FALSE(scriptsLeft());
}

TEST_F(WindowsCommandRunner, ATimeOutEndsTheWholeTree) {
  const auto started = std::chrono::steady_clock::now();
  const Json r = run("tree\nsleep 60000", 1);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r["timed_out"], true);
  EXPECT_LT(took, std::chrono::seconds(10));
  const std::vector<DWORD> pids = pidsIn(r["stdout"]);
  ASSERT_EQ(pids.size(), 3u) << r["stdout"];
  for (const DWORD pid : pids) EXPECT_TRUE(goneSoon(pid)) << pid;
  EXPECT_FALSE(scriptsLeft());
}

TEST_F(WindowsCommandRunner, TheSessionEndEndsTheTreeAndIsNoTimeOut) {
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    app->shutdown("Bạn đã ngắt kết nối.");
  });
  const Json r = run("tree\nsleep 60000", 60);
  ender.join();
  EXPECT_EQ(r["timed_out"], false);
  EXPECT_NE(r["exit_code"], 0);
  const std::vector<DWORD> pids = pidsIn(r["stdout"]);
  ASSERT_EQ(pids.size(), 3u) << r["stdout"];
  for (const DWORD pid : pids) EXPECT_TRUE(goneSoon(pid)) << pid;
  EXPECT_FALSE(scriptsLeft());
}

TEST_F(WindowsCommandRunner, OutputHeldOpenAfterTheEndIsDrainedWithinItsBound) {
  for (const std::int64_t status : {0, 4}) {
    SCOPED_TRACE(status);
    const auto started = std::chrono::steady_clock::now();
    const Json r = run("out before\nhold 3000\nexit " + std::to_string(status));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r["exit_code"], status);
    EXPECT_EQ(r["stdout"], "before\n");
    EXPECT_EQ(r["timed_out"], false);
    EXPECT_GE(took, test::quickTimings().drainLimit);
    EXPECT_LT(took, std::chrono::seconds(10));
  }
  EXPECT_FALSE(scriptsLeft());
}

TEST_F(WindowsCommandRunner, WithoutTheSystemTempFolderScriptsGoToTheUsersOwn) {
  fs::remove(root.path() / "Temp");
  EXPECT_EQ(run("out ok")["stdout"], "ok\n");
  platform.elevated = false;
  fs::create_directories(root.path() / "Temp");
  EXPECT_THAT(run("args")["stdout"].get<std::string>(), ::testing::HasSubstr(scripts.path().string() + "\\vkagent-"));
  EXPECT_FALSE(scriptsLeft());
}

}  // namespace
}  // namespace vk

namespace vk {
namespace {

// A program that a call left running (as Start-Process leaves one) is in the
// session's job, which no child leaves: given the page's address, it can
// neither switch ask-every off nor answer, while this process, the page's
// own side, can.
TEST_F(WindowsCommandRunner, AProgramACallLeftRunningCannotDecideForTheCustomer) {
  using namespace std::chrono_literals;
  const Result<std::string> url = startUI(*app);
  ASSERT_TRUE(url.ok()) << url.error().message;
  const std::string address = url.value().substr(std::string("http://127.0.0.1:").size());
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(address.substr(0, address.find('/'))));
  const std::string prefix = address.substr(address.find('/'));
  // The page's own side holds the cookie; the programs below are given it
  // too, as a leak would, so that what refuses them is who started them.
  const std::string link = app->pageLink(1min);
  const std::string cookie = pageCookie(port, link.substr(link.find(prefix)));
  ASSERT_FALSE(cookie.empty()) << link;
  ASSERT_EQ(postStatus(port, prefix + "settings", cookie, R"({"askEvery":true})"), "HTTP/1.1 200 OK");

  const struct {
    std::string route, body;
  } attempts[] = {{"settings", R"({"askEvery":false})"}, {"answer", R"({"id":"0123456789abcdef","allow":true})"}};
  for (const auto& a : attempts) {
    SCOPED_TRACE(a.route);
    const fs::path out = root.path() / (a.route + ".txt");
    const Json r = run("leave post " + std::to_string(port) + " " + prefix + a.route + " " + out.string() + " " +
                       cookie + " " + a.body);
    EXPECT_EQ(r["exit_code"], 0);
    ASSERT_TRUE(test::eventually([&] { return fs::exists(out); }, 30s));
    std::ifstream in(out);
    std::string status;
    std::getline(in, status);
    EXPECT_EQ(status, "HTTP/1.1 403 Forbidden");
  }
  {
    std::lock_guard lock(app->mu);
    EXPECT_TRUE(app->askEvery);
  }

  // The same program started apart from any call, as the customer's own
  // programs are, is heard: the refusals above come from the session's job.
  const fs::path out = root.path() / "outside.txt";
  const fs::path standIn = root.path() / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
  const Result<StartedChild> outside =
      startChild({.program = standIn.string(),
                  .args = {"--line", "post " + std::to_string(port) + " " + prefix + "settings " + out.string() +
                                         " " + cookie + " {\"askEvery\":false}"},
                  .workingDir = "",
                  .noWindow = true});
  ASSERT_TRUE(outside.ok()) << outside.error().message;
  letGo(outside.value());
  ASSERT_TRUE(test::eventually([&] { return fs::exists(out); }, 30s));
  std::ifstream in(out);
  std::string status;
  std::getline(in, status);
  EXPECT_EQ(status, "HTTP/1.1 200 OK");
}

// What a call left running is listed at the end by the session's job.
TEST_F(WindowsCommandRunner, WhatACallLeftRunningIsListed) {
  using namespace std::chrono_literals;
  EXPECT_EQ(run("leave sleep 60000")["exit_code"], 0);
  // The system's console host of a console program stands in the job too.
  std::optional<CallPrograms::Running> left;
  ASSERT_TRUE(test::eventually(
      [&] {
        for (const CallPrograms::Running& r : app->callPrograms->stillRunning())
          if (r.name == "powershell.exe") left = r;
        return left.has_value();
      },
      10s));
  const HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, left->pid);
  ASSERT_NE(process, nullptr);
  TerminateProcess(process, 1);
  WaitForSingleObject(process, 5000);
  CloseHandle(process);
}

// A program that a call started through cmd.exe's "start /b" stays in the
// call's job after cmd.exe and the call have ended: the end names it by its
// call, and a resident agent ends it.
TEST_F(WindowsCommandRunner, WhatACallStartedInTheBackgroundIsNamedByItsCallAndEndedAtTheEnd) {
  using namespace std::chrono_literals;
  const std::string call = "start sleep 60000";
  EXPECT_EQ(run(call)["exit_code"], 0);
  std::vector<DWORD> left;
  ASSERT_TRUE(test::eventually(
      [&] {
        left.clear();
        for (const CallPrograms::Running& r : app->callPrograms->stillRunning())
          if (r.name == "powershell.exe" && r.call == call) left.push_back(r.pid);
        return !left.empty();
      },
      10s))
      << "the program cmd.exe started is named by the call";

  app->unattended = true;
  app->shutdown(reason::customerDisconnected);
  EndFindings found;
  settleLeftPrograms(*app, found);
  {
    std::lock_guard lock(app->mu);
    EXPECT_TRUE(app->left.settled);
    ASSERT_FALSE(app->left.programs.empty());
    for (const App::LeftProgram& p : app->left.programs) EXPECT_TRUE(p.ended) << p.name;
    EXPECT_TRUE(std::any_of(app->left.programs.begin(), app->left.programs.end(),
                            [&](const App::LeftProgram& p) { return p.call == call; }));
  }
  for (const DWORD pid : left) EXPECT_TRUE(goneSoon(pid)) << pid;
  EXPECT_TRUE(app->callPrograms->stillRunning().empty());
}

// A Run value that a call writes is what the session changed, in the
// customer's words and marked with the call that wrote it.
TEST_F(WindowsCommandRunner, ARunValueACallWroteIsTheSessionsChangeMarkedWithItsCall) {
  const std::string name = "VkChangeProbe" + std::to_string(GetCurrentProcessId());
  const std::wstring wideName(name.begin(), name.end());
  struct Cleanup {
    const std::wstring& name;
    ~Cleanup() { RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", name.c_str()); }
  } cleanup{wideName};
  app->machineChanges->awaitFirst(*app);
  const std::string command = "runkey " + name + " C:\\Tools\\helper.exe --quiet";
  const auto entry = addActivity(*app, "run_command", command, activityStatus::running, "");
  const std::uint64_t run = placesCallStarting(*app, *entry, "");
  EXPECT_EQ(this->run(command)["exit_code"], 0);
  placesCallEnded(*app, run);
  setActivity(*app, entry, activityStatus::ok);
  app->shutdown(reason::customerDisconnected);
  readPlacesAtEnd(*app);

  const ChangesView view = app->machineChanges->view();
  ASSERT_TRUE(view.read);
  std::vector<ChangeLine> found;
  for (const ChangeLine& line : view.lines)
    if (line.words.find(name) != std::string::npos) found.push_back(line);
  ASSERT_EQ(found.size(), 1u) << "the Run value is listed once";
  EXPECT_TRUE(found[0].added);
  EXPECT_NE(found[0].words.find("C:\\Tools\\helper.exe --quiet"), std::string::npos) << found[0].words;
  EXPECT_NE(found[0].call.find(command), std::string::npos) << "marked with its call: " << found[0].call;
}

}  // namespace
}  // namespace vk
