// The places read from a real prefix: a Run value, an Uninstall key, a
// scheduled task in a folder of its own and a hosts line, each made here
// through the system's own interfaces, then found with its facts.
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>
#include <taskschd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

#include "platform/windows/com_objects.h"
#include "platform/windows/place_facts.h"
#include "platform/windows/windows_platform.h"
#include "platform/windows/windows_text.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

const wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

std::wstring hostsPath() {
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  return std::wstring(system) + L"\\drivers\\etc\\hosts";
}

std::string readAll(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool setText(HKEY key, const wchar_t* name, const std::wstring& text) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

// What the test made, removed again however it ends.
class Planted {
 public:
  explicit Planted(std::string tag) : tag_(std::move(tag)), wideTag_(toWide(tag_)) {}
  Planted(const Planted&) = delete;
  Planted& operator=(const Planted&) = delete;
  ~Planted() {
    HKEY run = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &run) == ERROR_SUCCESS) {
      RegDeleteValueW(run, wideTag_.c_str());
      RegCloseKey(run);
    }
    RegDeleteTreeW(HKEY_CURRENT_USER, (std::wstring(kUninstallKey) + L"\\" + wideTag_).c_str());
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRunKey, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, &run) == ERROR_SUCCESS) {
      RegDeleteValueW(run, wideTag_.c_str());
      RegCloseKey(run);
    }
    if (hostsSaved_) {
      std::ofstream out(hostsPath().c_str(), std::ios::binary | std::ios::trunc);
      out << hosts_;
    }
    if (taskMade_) removeTask();
    if (!startupFile_.empty()) DeleteFileW(startupFile_.c_str());
  }

  const std::string& tag() const { return tag_; }

  bool runValue(const std::wstring& command) {
    HKEY run = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &run, nullptr) !=
        ERROR_SUCCESS)
      return false;
    const bool set = setText(run, wideTag_.c_str(), command);
    RegCloseKey(run);
    return set;
  }

  // In the machine's key as a 32-bit installer writes it.
  bool machineRunValue32(const std::wstring& command) {
    HKEY run = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRunKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &run,
                        nullptr) != ERROR_SUCCESS)
      return false;
    const bool set = setText(run, wideTag_.c_str(), command);
    RegCloseKey(run);
    return set;
  }

  bool program(const std::wstring& name, const std::wstring& version, const std::wstring& publisher) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, (std::wstring(kUninstallKey) + L"\\" + wideTag_).c_str(), 0, nullptr, 0,
                        KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
      return false;
    const bool set = setText(key, L"DisplayName", name) && setText(key, L"DisplayVersion", version) &&
                     setText(key, L"Publisher", publisher);
    RegCloseKey(key);
    return set;
  }

  // A file in the account's Startup folder; its path, empty when not made.
  std::string startupFile(const std::string& text) {
    PWSTR folder = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_Startup, KF_FLAG_CREATE, nullptr, &folder))) return {};
    startupFile_ = std::wstring(folder) + L"\\" + wideTag_ + L".cmd";
    CoTaskMemFree(folder);
    std::ofstream out(startupFile_.c_str(), std::ios::binary);
    out << text;
    out.close();
    return out.good() ? toUtf8(startupFile_) : std::string();
  }

  bool hostsLine(const std::string& line) {
    hosts_ = readAll(hostsPath());
    hostsSaved_ = true;
    std::ofstream out(hostsPath().c_str(), std::ios::binary | std::ios::app);
    out << "\r\n" << line << "   # made by the places test\r\n";
    return out.good();
  }

  // A task in a folder of its own, so the recursion into folders is what
  // finds it; disabled, which every system keeps in its settings.
  bool task(const std::wstring& program, const std::wstring& arguments) {
    const ComOnThisThread com;
    ComPtr<ITaskService> service;
    ComPtr<ITaskFolder> root, folder;
    ComPtr<ITaskDefinition> definition;
    ComPtr<IActionCollection> actions;
    ComPtr<IAction> action;
    ComPtr<IExecAction> exec;
    const Variant none;
    const Bstr rootPath(L"\\"), folderName(wideTag_.c_str()), taskName(L"probe"), path(program.c_str()),
        args(arguments.c_str());
    if (FAILED(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                service.putVoid())) ||
        FAILED(service->Connect(*none, *none, *none, *none)) || FAILED(service->GetFolder(rootPath.get(), root.put())))
      return false;
    if (FAILED(root->CreateFolder(folderName.get(), *none, folder.put()))) return false;
    taskMade_ = true;
    if (FAILED(service->NewTask(0, definition.put())) || FAILED(definition->get_Actions(actions.put())) ||
        FAILED(actions->Create(TASK_ACTION_EXEC, action.put())) ||
        FAILED(action->QueryInterface(IID_IExecAction, exec.putVoid())) || FAILED(exec->put_Path(path.get())) ||
        FAILED(exec->put_Arguments(args.get())))
      return false;
    ComPtr<ITaskSettings> settings;
    if (FAILED(definition->get_Settings(settings.put())) || FAILED(settings->put_Enabled(VARIANT_FALSE))) return false;
    ComPtr<IRegisteredTask> registered;
    return SUCCEEDED(folder->RegisterTaskDefinition(taskName.get(), definition.get(), TASK_CREATE_OR_UPDATE, *none,
                                                    *none, TASK_LOGON_INTERACTIVE_TOKEN, *none, registered.put()));
  }

  // Whether the Task Scheduler kept the task's program: Wine 8 writes a
  // task's XML without its actions.
  bool taskKeepsItsProgram() {
    const ComOnThisThread com;
    ComPtr<ITaskService> service;
    ComPtr<ITaskFolder> folder;
    ComPtr<IRegisteredTask> task;
    const Variant none;
    const Bstr folderPath((L"\\" + wideTag_).c_str()), taskName(L"probe");
    Bstr xml;
    return SUCCEEDED(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                      service.putVoid())) &&
           SUCCEEDED(service->Connect(*none, *none, *none, *none)) &&
           SUCCEEDED(service->GetFolder(folderPath.get(), folder.put())) &&
           SUCCEEDED(folder->GetTask(taskName.get(), task.put())) && SUCCEEDED(task->get_Xml(xml.put())) &&
           xml.get() != nullptr && std::wstring_view(xml.get()).find(L"<Exec>") != std::wstring_view::npos;
  }

 private:
  void removeTask() {
    const ComOnThisThread com;
    ComPtr<ITaskService> service;
    ComPtr<ITaskFolder> root, folder;
    const Variant none;
    const Bstr rootPath(L"\\"), folderPath((L"\\" + wideTag_).c_str()), folderName(wideTag_.c_str()),
        taskName(L"probe");
    if (FAILED(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                service.putVoid())) ||
        FAILED(service->Connect(*none, *none, *none, *none)))
      return;
    if (SUCCEEDED(service->GetFolder(folderPath.get(), folder.put()))) folder->DeleteTask(taskName.get(), 0);
    if (SUCCEEDED(service->GetFolder(rootPath.get(), root.put()))) root->DeleteFolder(folderName.get(), 0);
  }

  std::string tag_;
  std::wstring wideTag_;
  std::string hosts_;
  std::wstring startupFile_;
  bool hostsSaved_ = false;
  bool taskMade_ = false;
};

// The registry's names are compared without case, as the registry does.
const PlaceItem* find(const PlacesSnapshot& snapshot, PlaceKind kind, const std::string& name) {
  for (const PlaceItem& item : snapshot.items)
    if (item.kind == kind && item.name.size() == name.size() &&
        std::equal(name.begin(), name.end(), item.name.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                               std::tolower(static_cast<unsigned char>(b)); }))
      return &item;
  return nullptr;
}

std::string listed(const PlacesSnapshot& snapshot) {
  std::string out;
  for (const PlaceItem& item : snapshot.items) out += item.name + " = " + item.facts + "\n";
  for (const std::string& place : snapshot.unreadable) out += "unreadable: " + place + "\n";
  return out;
}

TEST(WindowsPlaces, FindsWhatWasMadeInEachPlaceWithItsFactsAndReadsTheSameTwice) {
  const std::string tag = "VelkaroPlacesTest" + std::to_string(GetCurrentProcessId());
  Planted planted(tag);
  ASSERT_TRUE(planted.runValue(L"\"C:\\probe\\runner.exe\" --at-logon"));
  const bool machineWritable = planted.machineRunValue32(L"C:\\probe\\tray32.exe /background");
  ASSERT_TRUE(planted.program(L"Velkaro Places Probe", L"1.2.3", L"Velkaro Test"));
  ASSERT_TRUE(planted.task(L"C:\\probe\\task.exe", L"--daily"));
  const std::string host = "probe-" + std::to_string(GetCurrentProcessId()) + ".invalid";
  ASSERT_TRUE(planted.hostsLine("10.11.12.13\t" + host));
  const std::string startup = planted.startupFile("@echo probe\r\n");
  ASSERT_FALSE(startup.empty());
  const auto madeBy = std::chrono::system_clock::now() + 1min;

  WindowsPlatform platform;
  const PlacesSnapshot first = platform.readPlaces({}, steady_clock::now() + 90s);
  SCOPED_TRACE(listed(first));
  EXPECT_FALSE(first.cut);

  const struct {
    PlaceKind kind;
    std::string name;
    std::string facts;
    bool timed;
  } expected[] = {
      {PlaceKind::autostart, "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\" + tag,
       "\"C:\\probe\\runner.exe\" --at-logon", true},
      {PlaceKind::program, "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + tag,
       "Velkaro Places Probe; 1.2.3; Velkaro Test", true},
      {PlaceKind::scheduledTask, "\\" + tag + "\\probe",
       planted.taskKeepsItsProgram() ? "disabled; C:\\probe\\task.exe --daily" : "disabled; actions not readable",
       false},
      {PlaceKind::hostsLine, host, "10.11.12.13 " + host, true},
      {PlaceKind::autostart, startup, "13 bytes", true},
  };
  // Only an administrator may write the machine's key; its 32-bit view is
  // listed under the key where that view keeps it.
  if (machineWritable) {
    const PlaceItem* item =
        find(first, PlaceKind::autostart, "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Run\\" + tag);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->facts, "C:\\probe\\tray32.exe /background");
  }
  for (const auto& e : expected) {
    const PlaceItem* item = find(first, e.kind, e.name);
    if (item == nullptr) {
      ADD_FAILURE() << "not found: " << e.name;
      continue;
    }
    EXPECT_EQ(item->facts, e.facts) << e.name;
    EXPECT_EQ(item->digest, placeDigest(e.facts)) << e.name;
    if (e.timed) {
      ASSERT_TRUE(item->writtenAt) << e.name;
      // Written by this test, not at some time long before it.
      EXPECT_LT(*item->writtenAt, madeBy) << e.name;
      EXPECT_GT(*item->writtenAt, madeBy - 30min) << e.name;
    }
  }
  // The prefix's own places are there beside them.
  const auto has = [&](PlaceKind kind) {
    return std::any_of(first.items.begin(), first.items.end(), [kind](const PlaceItem& i) { return i.kind == kind; });
  };
  EXPECT_TRUE(has(PlaceKind::service));
  EXPECT_TRUE(has(PlaceKind::proxy));
  EXPECT_TRUE(has(PlaceKind::certificate));

  // Nothing changed between the two readings: every item reads the same.
  const PlacesSnapshot second = platform.readPlaces({}, steady_clock::now() + 90s);
  using Key = std::tuple<PlaceKind, std::string>;
  std::map<Key, std::uint64_t> before, after;
  for (const PlaceItem& i : first.items) before[{i.kind, i.name}] = i.digest;
  for (const PlaceItem& i : second.items) after[{i.kind, i.name}] = i.digest;
  EXPECT_EQ(before.size(), first.items.size()) << "two items of one kind share a name";
  EXPECT_EQ(before, after) << listed(second);
}

// A key the account may not read is named among the unreadable places, and
// the rest is read as before.
TEST(WindowsPlaces, AKeyThatRefusesIsNamedAndTheRestStillRead) {
  const std::wstring path = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, READ_CONTROL | WRITE_DAC, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  // Everyone is denied reading; the owner may still give it back.
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof sid;
  ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, sid, &sidSize));
  BYTE aclBuffer[256];
  auto* acl = reinterpret_cast<PACL>(aclBuffer);
  ASSERT_TRUE(InitializeAcl(acl, sizeof aclBuffer, ACL_REVISION));
  ASSERT_TRUE(AddAccessDeniedAce(acl, ACL_REVISION, KEY_READ, sid));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, READ_CONTROL | WRITE_DAC | KEY_SET_VALUE, sid));
  SECURITY_DESCRIPTOR denying;
  ASSERT_TRUE(InitializeSecurityDescriptor(&denying, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&denying, TRUE, acl, FALSE));
  ASSERT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &denying), ERROR_SUCCESS);
  struct GiveBack {
    HKEY key;
    ~GiveBack() {
      SECURITY_DESCRIPTOR open;
      InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION);
      SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE);
      RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &open);
      RegCloseKey(key);
    }
  } giveBack{key};
  HKEY probe = nullptr;
  const LONG opened = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &probe);
  if (opened == ERROR_SUCCESS) RegCloseKey(probe);
  if (opened != ERROR_ACCESS_DENIED) GTEST_SKIP() << "this system does not hold the key's DACL to its owner";

  WindowsPlatform platform;
  const PlacesSnapshot snapshot = platform.readPlaces({}, steady_clock::now() + 90s);
  SCOPED_TRACE(listed(snapshot));
  const auto named = std::count_if(snapshot.unreadable.begin(), snapshot.unreadable.end(), [](const std::string& p) {
    return p.rfind("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce (", 0) == 0;
  });
  EXPECT_GE(named, 1);
  EXPECT_FALSE(snapshot.cut);
  EXPECT_TRUE(std::any_of(snapshot.items.begin(), snapshot.items.end(),
                          [](const PlaceItem& i) { return i.kind == PlaceKind::service; }));
}

TEST(WindowsPlaces, ASessionAlreadyEndedOrATimeAlreadyPastReadsNothingAndSaysSo) {
  std::stop_source ended;
  ended.request_stop();
  const struct {
    const char* what;
    std::stop_token stop;
    steady_clock::time_point deadline;
    const char* said;
  } cases[] = {
      {"ended", ended.get_token(), steady_clock::now() + 90s, "the session ended"},
      {"past", std::stop_token(), steady_clock::now() - 1s, "time ran out"},
  };
  WindowsPlatform platform;
  for (const auto& c : cases) {
    const PlacesSnapshot snapshot = platform.readPlaces(c.stop, c.deadline);
    EXPECT_TRUE(snapshot.items.empty()) << c.what;
    EXPECT_TRUE(snapshot.cut) << c.what;
    ASSERT_FALSE(snapshot.unreadable.empty()) << c.what;
    EXPECT_NE(snapshot.unreadable.front().find(c.said), std::string::npos) << c.what << ": " << snapshot.unreadable.front();
    // Nothing read is compared: every kind is unfinished.
    for (const PlaceKind kind : {PlaceKind::autostart, PlaceKind::service, PlaceKind::scheduledTask,
                                 PlaceKind::certificate, PlaceKind::program})
      EXPECT_NE(std::find(snapshot.unfinished.begin(), snapshot.unfinished.end(), kind), snapshot.unfinished.end())
          << c.what;
  }
}

}  // namespace
}  // namespace vk
