// Resident mode on Windows, in process: the install folder's permissions and
// refusals, replacing a running program, ending the running copies, and the
// logon task through a stand-in schtasks in the system folder.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "platform/windows/record_security.h"
#include "platform/windows/windows_child_start.h"
#include "platform/windows/windows_platform.h"
#include "platform/windows/windows_resident.h"
#include "platform/windows/windows_text.h"
#include "support/fake_platform.h"
#include "tools/tool_fixture.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

fs::path standIn() {
  const Result<std::string> self = WindowsPlatform().executablePath();
  return fs::path(self.value()).parent_path() / "stand_in_schtasks.exe";
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

struct Ace {
  std::string sid;
  ACCESS_MASK mask;
  BYTE flags;
  bool operator==(const Ace&) const = default;
};

void PrintTo(const Ace& a, std::ostream* os) { *os << a.sid << " " << std::hex << a.mask << " " << int(a.flags); }

// The allowing entries of a descriptor's list.
std::vector<Ace> allowedIn(PSECURITY_DESCRIPTOR security, PACL dacl, bool& isProtected) {
  std::vector<Ace> out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(security, &control, &revision);
  isProtected = (control & SE_DACL_PROTECTED) != 0;
  ACL_SIZE_INFORMATION size{};
  if (dacl != nullptr) GetAclInformation(dacl, &size, sizeof size, AclSizeInformation);
  for (DWORD i = 0; i < size.AceCount; ++i) {
    void* entry = nullptr;
    GetAce(dacl, i, &entry);
    const auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    LPWSTR sid = nullptr;
    ConvertSidToStringSidW(const_cast<DWORD*>(&ace->SidStart), &sid);
    out.push_back({toUtf8(sid), ace->Mask, ace->Header.AceFlags});
    LocalFree(sid);
  }
  return out;
}

// The allowing entries of the path's list, and whether it takes nothing from above.
std::vector<Ace> allowed(const fs::path& p, bool& isProtected) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR security = nullptr;
  if (GetNamedSecurityInfoW(p.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &security) != ERROR_SUCCESS)
    return {};
  std::vector<Ace> out = allowedIn(security, dacl, isProtected);
  LocalFree(security);
  return out;
}

bool setSecurity(const fs::path& p, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR security = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &security, nullptr)) return false;
  const bool ok = SetFileSecurityW(p.wstring().c_str(), DACL_SECURITY_INFORMATION, security) != 0;
  LocalFree(security);
  return ok;
}

// Wine keeps no permissions: it makes a folder's list up from the Unix mode.
bool systemKeepsPermissions(const fs::path& scratch) {
  const fs::path probe = scratch / "permissions probe";
  fs::create_directories(probe);
  bool isProtected = false;
  const bool kept = setSecurity(probe, L"D:P(A;;FA;;;BA)") &&
                    allowed(probe, isProtected) == std::vector<Ace>{{"S-1-5-32-544", FILE_ALL_ACCESS, 0}};
  setSecurity(probe, L"D:(A;OICI;FA;;;WD)");
  fs::remove(probe);
  return kept;
}
constexpr const char* keepsNoPermissions = "this system keeps no permissions set on a folder (Wine)";

bool endsSoon(HANDLE process, DWORD ms = 5000) { return WaitForSingleObject(process, ms) == WAIT_OBJECT_0; }

class WindowsResident : public ::testing::Test {
 protected:
  StartedChild start(const fs::path& exe, const std::vector<std::string>& args) {
    ChildStart launch;
    launch.program = exe.string();
    launch.args = args;
    launch.noWindow = true;
    const Result<StartedChild> started = startChild(launch);
    EXPECT_TRUE(started) << (started ? "" : started.error().message);
    if (!started) return {};
    children_.push_back(started.value());
    return started.value();
  }
  ~WindowsResident() override {
    for (const StartedChild& c : children_) {
      TerminateProcess(c.process, 1);
      WaitForSingleObject(c.process, 5000);
      letGo(c);
    }
  }

  test::FakePlatform platform;
  test::ScratchFolder scratch;
  std::vector<StartedChild> children_;
};

TEST_F(WindowsResident, AMadeFolderTakesNothingFromAboveAndOnlyAdministratorsWrite) {
  const fs::path dir = scratch.path() / "Velkaro" / "Agent";
  Result<std::unique_ptr<Platform::InstallFolder>> folder = platform.openInstallFolder(dir.string());
  ASSERT_TRUE(folder) << folder.error().message;
  ASSERT_TRUE((*folder)->replaceFile("machine.json", "{}", 0600));
  EXPECT_TRUE(platform.openInstallFolder(dir.string()));
  if (!systemKeepsPermissions(scratch.path())) GTEST_SKIP() << keepsNoPermissions;

  const std::vector<Ace> expected = {{"S-1-5-18", FILE_ALL_ACCESS, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE},
                                     {"S-1-5-32-544", FILE_ALL_ACCESS, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE},
                                     {"S-1-5-32-545", 0x1200a9, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE},
                                     {"S-1-5-11", 0x1200a9, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE}};
  for (const fs::path& made : {dir, dir.parent_path()}) {
    bool isProtected = false;
    EXPECT_EQ(allowed(made, isProtected), expected) << made;
    EXPECT_TRUE(isProtected) << made;
  }
  // A file made inside takes the folder's entries: no write for Users.
  bool fileProtected = true;
  for (const Ace& ace : allowed(dir / "machine.json", fileProtected))
    if (ace.sid == "S-1-5-32-545" || ace.sid == "S-1-5-11") {
      EXPECT_EQ(ace.mask & FILE_WRITE_DATA, 0u) << ace.sid;
    }

}

TEST_F(WindowsResident, FoldersOthersCouldChangeAreRefused) {
  if (!systemKeepsPermissions(scratch.path())) GTEST_SKIP() << keepsNoPermissions;
  const struct {
    std::string name;
    const wchar_t* folderSddl;
    const wchar_t* aboveSddl;
    std::string error;
  } cases[] = {
      {"Users may write", L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)", nullptr, "để tài khoản khác ghi được"},
      {"Everyone may change permissions", L"D:P(A;;FA;;;BA)(A;;WD;;;WD)", nullptr, "để tài khoản khác ghi được"},
      {"Users' files inherit write", L"D:P(A;OICI;FA;;;BA)(A;OICIIO;FW;;;BU)", nullptr, "để tài khoản khác ghi được"},
      {"Users may rename it from above", L"D:P(A;OICI;FA;;;BA)",
       L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200e9;;;BU)", "đổi tên hay thay được"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path above = scratch.path() / ("above " + std::to_string(&c - cases));
    const fs::path dir = above / "Agent";
    fs::create_directories(dir);
    ASSERT_TRUE(setSecurity(dir, c.folderSddl));
    if (c.aboveSddl != nullptr) {
      ASSERT_TRUE(setSecurity(above, c.aboveSddl));
    }
    const Result<std::unique_ptr<Platform::InstallFolder>> folder = platform.openInstallFolder(dir.string());
    ASSERT_FALSE(folder);
    EXPECT_THAT(folder.error().message, HasSubstr(c.error));
    // Opened up again so the scratch folder can go.
    setSecurity(dir, L"D:(A;OICI;FA;;;WD)");
    setSecurity(above, L"D:(A;OICI;FA;;;WD)");
  }
}

TEST_F(WindowsResident, ALinkInThePlaceOfTheFolderIsRefused) {
  const fs::path target = scratch.path() / "target";
  fs::create_directories(target);
  const fs::path link = scratch.path() / "link";
  // Wine 8 answers success and makes nothing.
  if (!CreateSymbolicLinkW(link.wstring().c_str(), target.wstring().c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) ||
      GetFileAttributesW(link.wstring().c_str()) == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "this system makes no directory link";
  const Result<std::unique_ptr<Platform::InstallFolder>> installed = platform.openInstallFolder(link.string());
  ASSERT_FALSE(installed);
  EXPECT_THAT(installed.error().message, HasSubstr("là một liên kết"));
  const Result<std::unique_ptr<Platform::InstallFolder>> removed = platform.openInstallFolderToRemove(link.string());
  ASSERT_FALSE(removed);
  EXPECT_THAT(removed.error().message, HasSubstr("là một liên kết"));
  RemoveDirectoryW(link.wstring().c_str());
}


// The list of what the handle names, read back as the system keeps it.
std::vector<Ace> allowedOf(HANDLE h, bool& isProtected) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR security = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &security) !=
      ERROR_SUCCESS)
    return {};
  std::vector<Ace> out = allowedIn(security, dacl, isProtected);
  LocalFree(security);
  return out;
}

// The list that SDDL text makes, as the system reads it.
std::vector<Ace> allowedBy(const std::string& sddl, bool& isProtected) {
  PSECURITY_DESCRIPTOR security = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(toWide(sddl).c_str(), SDDL_REVISION_1, &security, nullptr))
    return {};
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(security, &present, &dacl, &defaulted);
  std::vector<Ace> out = allowedIn(security, dacl, isProtected);
  LocalFree(security);
  return out;
}

// Full control for the account, the system and the administrators, passed
// on to what a folder holds.
std::vector<Ace> recordList(const std::string& sid, bool folder) {
  const BYTE flags = folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
  return {{sid, FILE_ALL_ACCESS, flags}, {"S-1-5-18", FILE_ALL_ACCESS, flags}, {"S-1-5-32-544", FILE_ALL_ACCESS, flags}};
}

std::vector<Ace> allowedOf(const fs::path& p, bool& isProtected) {
  const HANDLE h = CreateFileW(p.wstring().c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::vector<Ace> out = allowedOf(h, isProtected);
  CloseHandle(h);
  return out;
}

// What Wine shows: the folder per account, records made, listed and removed
// through it, and the list handed to the system as the system reads it.
TEST_F(WindowsResident, ResidentRecordsGoToAFolderOfTheAccountsOwnWithAListOfTheirOwn) {
  const fs::path install = scratch.path() / "Velkaro" / "Agent";
  ASSERT_TRUE(platform.openInstallFolder(install.string()));
  const std::string sid = accountSidText();
  ASSERT_TRUE(sid.starts_with("S-1-")) << sid;
  const fs::path records = platform.residentRecordsDir(install.string());
  EXPECT_EQ(records, install / "records" / sid);
  for (const bool folder : {true, false}) {
    bool isProtected = false;
    EXPECT_EQ(allowedBy(recordSecurityText(sid, folder), isProtected), recordList(sid, folder));
    EXPECT_TRUE(isProtected);
  }
  // Names reach fs::path in UTF-16: a narrow one would be read in the ANSI code page.
  const fs::path name = toWide("Phiên hỗ trợ.html");
  Result<std::unique_ptr<Platform::RecordFolder>> held = platform.openRecordFolder(records.string());
  ASSERT_TRUE(held) << held.error().message;
  Result<std::unique_ptr<Platform::RecordFile>> file = (*held)->createNewFile("Phiên hỗ trợ.html");
  ASSERT_TRUE(file && file.value()) << (file ? "taken" : file.error().message);
  ASSERT_TRUE(file.value()->writeAt(0, "<!DOCTYPE html>"));
  file.value().reset();
  EXPECT_EQ(readAll(records / name), "<!DOCTYPE html>");
  Result<std::unique_ptr<Platform::RecordFile>> again = (*held)->createNewFile("Phiên hỗ trợ.html");
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value(), nullptr) << "a taken name is left alone";
  fs::create_directories(records / "a folder");
  Result<std::vector<Platform::RecordFolder::File>> files = (*held)->files();
  ASSERT_TRUE(files) << files.error().message;
  ASSERT_EQ(files->size(), 1u) << "files only";
  EXPECT_EQ(files->at(0).name, "Phiên hỗ trợ.html");
  EXPECT_TRUE((*held)->removeFile("Phiên hỗ trợ.html"));
  EXPECT_FALSE(fs::exists(records / name));
}

// What only a system that keeps permissions shows: the lists as kept, and a
// folder of an earlier version, open to everyone, closed with what is in it.
TEST_F(WindowsResident, ResidentRecordsListsAreKeptAndAnEarlierFolderIsClosed) {
  if (!systemKeepsPermissions(scratch.path())) GTEST_SKIP() << keepsNoPermissions;
  const std::string sid = accountSidText();
  const fs::path name = toWide("Phiên hỗ trợ.html");
  const fs::path records = scratch.path() / "records" / sid;
  const fs::path earlier = scratch.path() / "earlier";
  fs::create_directories(earlier);
  const fs::path older = earlier / toWide("Phiên hỗ trợ 2026-01-01 00-00.html");
  std::ofstream(older) << "old";
  ASSERT_TRUE(setSecurity(earlier, L"D:P(A;OICI;FA;;;WD)"));
  for (const fs::path& folder : {records, earlier}) {
    SCOPED_TRACE(folder.string());
    Result<std::unique_ptr<Platform::RecordFolder>> held = platform.openRecordFolder(folder.string());
    ASSERT_TRUE(held) << held.error().message;
    Result<std::unique_ptr<Platform::RecordFile>> file = (*held)->createNewFile("Phiên hỗ trợ.html");
    ASSERT_TRUE(file && file.value());
    file.value().reset();
    bool isProtected = false;
    EXPECT_EQ(allowedOf(folder, isProtected), recordList(sid, true));
    EXPECT_TRUE(isProtected);
    // The record's own list, not one taken from the folder.
    isProtected = false;
    EXPECT_EQ(allowedOf(folder / name, isProtected), recordList(sid, false));
    EXPECT_TRUE(isProtected);
  }
  // The earlier record now takes the folder's list: Everyone is gone.
  bool isProtected = true;
  for (const Ace& ace : allowedOf(older, isProtected)) EXPECT_NE(ace.sid, "S-1-1-0");
}

TEST_F(WindowsResident, FoldersToRemove) {
  wchar_t windows[MAX_PATH];
  GetWindowsDirectoryW(windows, MAX_PATH);
  const std::string systemRoot = toUtf8(windows);
  const struct {
    std::string path;
    std::string error;  // empty: opened; "none": no folder and no error
  } cases[] = {
      {(scratch.path() / "missing").string(), "none"},
      {scratch.path().string(), ""},
      {systemRoot.substr(0, 3), "thư mục gốc"},
      {systemRoot, "thư mục của hệ thống"},
      {systemRoot + "\\system32\\..", "thư mục của hệ thống"},
      {platform.getEnv("ProgramData").value_or("C:\\ProgramData"), "thư mục của hệ thống"},
      {platform.getEnv("ProgramFiles").value_or("C:\\Program Files"), "thư mục của hệ thống"},
      {platform.getEnv("USERPROFILE").value_or("C:\\users"), "thư mục của hệ thống"},
      {standIn().string(), "không phải một thư mục"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::unique_ptr<Platform::InstallFolder>> folder = platform.openInstallFolderToRemove(c.path);
    if (c.error.empty() || c.error == "none") {
      ASSERT_TRUE(folder) << folder.error().message;
      EXPECT_EQ(*folder == nullptr, c.error == "none");
    } else {
      ASSERT_FALSE(folder);
      EXPECT_THAT(folder.error().message, HasSubstr(c.error));
    }
  }
}

TEST_F(WindowsResident, ARunningProgramIsReplacedEndedAndRemovedWithNothingLeft) {
  const fs::path dir = scratch.path() / "Agent";
  Result<std::unique_ptr<Platform::InstallFolder>> folder = platform.openInstallFolder(dir.string());
  ASSERT_TRUE(folder) << folder.error().message;
  ASSERT_TRUE((*folder)->copyFile(standIn().string(), "VelkaroAgent.exe", 0755));
  const fs::path exe = dir / "VelkaroAgent.exe";
  EXPECT_EQ(readAll(exe), readAll(standIn()));
  const StartedChild running = start(exe, {"--sleep", "60000"});

  const Status replaced = (*folder)->replaceFile("VelkaroAgent.exe", "new bytes", 0755);
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(readAll(exe), "new bytes");
  EXPECT_TRUE((*folder)->holds("VelkaroAgent.exe"));

  // The copy is found by the path it was started from, renamed aside or not.
  platform.endRunningCopies(exe.string());
  EXPECT_TRUE(endsSoon(running.process, 0));

  // A cut-short replacement's fresh copy goes with the file.
  std::ofstream(dir / "VelkaroAgent.exe.new-0123456789abcdef") << "half";
  ASSERT_TRUE((*folder)->removeFile("VelkaroAgent.exe"));
  EXPECT_THAT(entries(dir), ::testing::IsEmpty());
  EXPECT_FALSE((*folder)->holds("VelkaroAgent.exe"));
  ASSERT_TRUE((*folder)->removeIfEmpty());
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(WindowsResident, EndRunningCopiesEndsTheCopiesAndWhatTheyStartedOnly) {
  const fs::path mine = scratch.path() / "mine";
  const fs::path other = scratch.path() / "other";
  for (const fs::path& d : {mine, other}) {
    fs::create_directories(d);
    fs::copy_file(standIn(), d / "VelkaroAgent.exe");
  }
  fs::copy_file(standIn(), mine / "child.exe");
  const StartedChild copy = start(mine / "VelkaroAgent.exe", {"--tree", "60000"});
  const StartedChild elsewhere = start(other / "VelkaroAgent.exe", {"--sleep", "60000"});
  DWORD childId = 0;
  for (int i = 0; i < 100 && childId == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::istringstream(readAll(mine / "child.pid")) >> childId;
  }
  ASSERT_NE(childId, 0u);
  const HANDLE child = OpenProcess(SYNCHRONIZE, FALSE, childId);
  ASSERT_NE(child, nullptr);

  // Upper case and a detour through ".." name the same file.
  platform.endRunningCopies((scratch.path() / "other" / ".." / "MINE" / "velkaroagent.EXE").string());
  EXPECT_TRUE(endsSoon(copy.process, 0));
  EXPECT_TRUE(endsSoon(child, 0));
  EXPECT_FALSE(endsSoon(elsewhere.process, 0));
  CloseHandle(child);

  // The test program itself is never ended.
  platform.endRunningCopies(platform.executablePath().value());
  EXPECT_FALSE(endsSoon(elsewhere.process, 0));
}

// The stand-in in the system folder for the test, in the place of Wine's
// own, which Wine runs only when its settings prefer a native one (a key
// that Windows ignores).
class SystemSchtasks {
 public:
  SystemSchtasks() {
    std::error_code ignored;
    for (const char* name : {"args.txt", "mode.txt"}) fs::remove(folder / name, ignored);
    fs::copy_file(place, kept, fs::copy_options::overwrite_existing);
    fs::copy_file(standIn(), place, fs::copy_options::overwrite_existing);
    const wchar_t native[] = L"native";
    RegSetKeyValueW(HKEY_CURRENT_USER, kOverrides, L"schtasks.exe", REG_SZ, native, sizeof native);
  }
  SystemSchtasks(const SystemSchtasks&) = delete;
  SystemSchtasks& operator=(const SystemSchtasks&) = delete;
  ~SystemSchtasks() {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kOverrides, L"schtasks.exe");
    std::error_code ignored;
    fs::copy_file(kept, place, fs::copy_options::overwrite_existing, ignored);
    for (const char* name : {"args.txt", "mode.txt"}) fs::remove(folder / name, ignored);
  }
  const fs::path folder = fs::path(toWide(systemFolder()));
  const fs::path place = folder / "schtasks.exe";

 private:
  static constexpr const wchar_t* kOverrides = L"Software\\Wine\\DllOverrides";
  test::ScratchFolder scratch_;
  const fs::path kept = scratch_.path() / "schtasks.exe";
};

TEST_F(WindowsResident, LogonTaskThroughTheSystemsSchtasks) {
  const SystemSchtasks system;
  const fs::path bin = system.folder;
  // One first on the search path, in a folder the user can write to, is never run.
  const fs::path planted = scratch.path() / "planted";
  fs::create_directories(planted);
  fs::copy_file(standIn(), planted / "schtasks.exe");
  platform.env["PATH"] = planted.string() + ";" + platform.getEnv("PATH").value_or("");

  const std::string exe = "C:\\Chương trình\\Velkaro Agent\\VelkaroAgent.exe";
  // Whether this Task Scheduler reports a task's program at all: Wine 8
  // stores no actions, so there the install cannot be seen to keep it.
  const StartedChild probe = start(bin / "schtasks.exe", {"/Create", "/TN", "VelkaroAgent", "/TR", "\"" + exe + "\""});
  ASSERT_EQ(WaitForSingleObject(probe.process, 30000), WAIT_OBJECT_0);
  const Result<RegisteredLogonTask> probed = readLogonTask();
  ASSERT_TRUE(probed) << probed.error().message;
  const bool actionsKept = probed->program == exe;
  fs::remove(bin / "args.txt");

  const Status created = platform.createLogonTask(exe, "D:\\elsewhere");
  ASSERT_TRUE(created) << created.error().message;
  // schtasks made it with the Task Scheduler's defaults; the install then
  // gave it the settings, and kept its action.
  const Result<RegisteredLogonTask> registered = readLogonTask();
  ASSERT_TRUE(registered) << registered.error().message;
  EXPECT_EQ(registered->settings, wantedLogonTaskSettings())
      << logonTaskSettingsNotTaken(registered->settings) << " " << registered->settings.executionTimeLimit << " "
      << registered->settings.priority;
  if (actionsKept) {
    EXPECT_EQ(registered->program, exe);
    EXPECT_EQ(registered->arguments, "--unattended");
  } else {
    std::cout << "this Task Scheduler reports no program; that the install keeps it is left unchecked\n";
  }
  platform.deleteLogonTask();
  EXPECT_FALSE(readLogonTask());
  EXPECT_THAT(lines(readAll(bin / "args.txt")),
              ElementsAre("/Create", "/TN", "VelkaroAgent", "/TR", "\"" + exe + "\" --unattended", "/SC", "ONLOGON",
                          "/RL", "HIGHEST", "/F", "/Delete", "/TN", "VelkaroAgent", "/F"));

  const struct {
    std::string mode, error;
  } failures[] = {
      {"fail", "ERROR: stand-in refuses\nLỗi: quyền bị từ chối\n"},
      {"silent", "schtasks: mã thoát 3"},
      // schtasks said it made a task that the Task Scheduler does not have.
      {"unregistered", "không tìm thấy tác vụ VelkaroAgent: "},
  };
  for (const auto& f : failures) {
    std::ofstream(bin / "mode.txt", std::ios::binary) << f.mode;
    const Status failed = platform.createLogonTask(exe, "");
    ASSERT_FALSE(failed) << f.mode;
    EXPECT_THAT(failed.error().message, ::testing::StartsWith(f.error));
  }
  EXPECT_FALSE(fs::exists(planted / "args.txt"));
}

TEST_F(WindowsResident, ARemovalAfterExitWaitsUntilTheFileCanGo) {
  const fs::path dir = scratch.path() / "Agent";
  fs::create_directories(dir);
  const fs::path file = dir / "VelkaroAgent.exe.old-00";
  std::ofstream(file) << "running";
  // Held without delete sharing, as a running program's image is.
  HANDLE held = CreateFileW(file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(removeAfterThisProcess(file.string(), dir.string()));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_TRUE(fs::exists(file));
  CloseHandle(held);
  for (int i = 0; i < 100 && fs::exists(dir); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(removeAfterThisProcess((dir / "100%.exe").string(), dir.string()));
}

}  // namespace
}  // namespace vk
