#pragma once
// The Linux implementation of the platform layer. Each area lives in a file of
// its own under platform/linux; this class only gathers them.
#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/child_start.h"
#include "platform/linux/process_lineage.h"
#include "platform/linux/x11_screen.h"
#include "platform/platform.h"

namespace vk {

// Children the agent started, each as pid and start time, so that what
// descends from them can be told apart from what does not.
class StartedRoots {
 public:
  void add(pid_t pid);
  std::vector<lineage::Root> roots() const;

 private:
  mutable std::mutex mu_;
  std::vector<lineage::Root> roots_;
};

class LinuxPlatform : public Platform {
 public:
  LinuxPlatform();
  ~LinuxPlatform() override;

  bool isElevated() override;
  bool relaunchElevated(const std::vector<std::string>& args) override;
  Result<std::string> executablePath() override;
  void closeProcessMemoryToOtherProcesses() override;
  std::uint32_t processId() override;
  Console& console() override { return console_; }
  void writeError(std::string_view text) override;
  std::istream& consoleInput() override;
  // A terminal is the user's own: nothing to give up.
  void leaveOwnConsole() override {}
  std::string osName() override;
  std::string archName() override;
  void openBrowser(const std::string& url) override;
  void removeBrowserFiles() override;
  std::string hostName() override;
  std::string accountName() override;
  Result<std::string> homeDir() override;
  Result<std::string> workingDir() override;
  std::string tempDir() override;
  std::optional<std::string> getEnv(std::string_view name) override;
  // https_proxy and no_proxy, read through getEnv: linux_proxy.cpp.
  // The environment's settings only: nothing to fetch.
  std::vector<std::string> proxyFor(const std::string& host, const std::string& port, std::stop_token,
                                    std::chrono::steady_clock::time_point) override;
  // OpenSSL's default locations are the system's own store here.
  ServerChainCheck serverChainCheck() override { return nullptr; }
  // The desktop's sign-in is no proxy's business here: proxies get the
  // credentials of their address.
  std::unique_ptr<AccountSignIn> proxySignIn(const std::string&, const std::string&) override { return nullptr; }
  void secureRandom(std::span<std::uint8_t> out) override;
  void holdTerminateSignals() override;
  void onFirstTerminateSignal(std::function<void()> handler) override;
  // A held signal waits for nothing here: the agent ends the process itself.
  void sessionEndWritten() override {}
  bool endIsTimed() override { return false; }

  // The calls' programs: linux_call_programs.cpp.
  std::shared_ptr<CallPrograms> newCallPrograms() override;

  // Command runner, files and paths: linux_shell.cpp, linux_files.cpp.
  Result<ShellScript> shellCommand(std::string_view text) override;
  Result<std::unique_ptr<ChildProcess>> startProcess(const ProcessSpec& launch) override;
  PathRules pathRules() override;
  Result<std::unique_ptr<ReadableFile>> openForReading(const std::string& path) override;
  Status createFolders(const std::string& path) override;
  std::string resolveLinks(const std::string& path) override;
  std::unique_ptr<FileToWrite> fileToWrite(const std::string& path) override;
  Status readFolder(const std::string& path, const EntryVisitor& each) override;
  Result<FileStatus> entryStatus(const std::string& path) override;
  std::string localMinuteText(std::chrono::system_clock::time_point t) override;
  Result<std::string> documentsDir() override;
  // sudo and pkexec name their caller already: the record follows it.
  std::string otherDesktopAccount() override { return ""; }
  std::string residentRecordsDir(const std::string& installDir) override;
  Result<std::unique_ptr<RecordFolder>> openRecordFolder(const std::string& path) override;

  // Screen capture and system information: linux_screen_capture.cpp,
  // linux_inventory.cpp.
  Result<ScreenImage> captureScreen(std::stop_token stop, std::chrono::milliseconds timeout) override;
  ForegroundWindow foregroundWindow(std::chrono::milliseconds timeout) override;
  std::string shellName() override;
  LocalClock localClock(std::chrono::system_clock::time_point when) override;
  Result<Inventory> readInventory(std::stop_token stop, std::chrono::steady_clock::time_point deadline) override;
  PlacesSnapshot readPlaces(std::stop_token stop, std::chrono::steady_clock::time_point deadline) override;
  std::chrono::system_clock::time_point writeClockNow() override;

  // The install folder: linux_install_folder.cpp.
  Result<std::unique_ptr<InstallFolder>> openInstallFolder(const std::string& path) override;
  Result<std::unique_ptr<InstallFolder>> openInstallFolderToRemove(const std::string& path) override;

  // Resident mode: linux_resident.cpp. The logon task is an XDG autostart
  // entry in autostartDir.
  static std::string defaultAutostartDir();
  std::string autostartDir = defaultAutostartDir();
  void showDesktopNotice(const std::string& text) override;
  std::string defaultInstallDir() override;
  std::string installedExeName() override;
  Status createLogonTask(const std::string& exePath, const std::string& installDirSetting) override;
  void deleteLogonTask() override;
  std::optional<std::string> registeredInstallDir() override;
  void endRunningCopies(const std::string& exePath) override;
  void startDetached(const std::string& program, const std::vector<std::string>& args) override;

  // The account that a root agent started through sudo or pkexec works for:
  // the record is written as that account, on a thread of its own. Virtual
  // for the tests, which stand an account of their own in.
  struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string home;
  };
  virtual std::optional<Account> invokingAccount();

 private:
  // The page that sends the browser on to the control page; removed at the
  // end and with the platform.
  static constexpr const char* kBrowserPageName = "velkaro-agent.html";
  Result<std::string> writeBrowserPage(const std::string& url);

  // Every child comes through here; the browser launches lead sessions of
  // their own and are kept as zombies, so their pids, which mark what the
  // browser runs, are not given to another process while the agent lives.
  OwnChildren children_;
  StartedRoots browserRoots_;
  StdoutConsole console_;
  X11ScreenReader x11Screen_;
  std::mutex browserPagesMutex_;
  std::vector<std::string> browserPages_;  // their private folders
};

// Counts a child that startProcess started for a call among the call's programs.
void addCallRoot(CallPrograms& calls, pid_t pid);
// The "NAME=value" setting that a call's program starts with, handed down to
// all it starts, by which stillRunning names the call.
std::string callMark(CallPrograms& calls, const std::string& callName);

// Writes every byte, again after an interruption; an error names the path.
Status writeAll(int fd, std::string_view data, const std::string& path);

// Runs the work on a thread whose file-system identity is the account's
// (its user, group and groups), so the kernel judges every path and makes
// every file as it would for that account; other threads keep root's.
// Without an account the work runs here as it is.
Status asAccount(const std::optional<LinuxPlatform::Account>& account, const std::function<Status()>& work);

}  // namespace vk
