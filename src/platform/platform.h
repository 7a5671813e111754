#pragma once
// Everything the agent needs from the operating system, named by what the
// agent needs. The core reaches the OS only through this interface, so a
// Windows implementation slots in beside platform/linux without touching it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/console.h"
#include "core/result.h"
#include "core/timings.h"
#include "platform/inventory.h"
#include "platform/machine_places.h"
#include "platform/screen_image.h"

namespace vk {

// Every program that the technician's calls started, directly or not, also
// one that left its parent, its session or its process group: the
// knowledge of one session, which owns it.
class CallPrograms {
 public:
  virtual ~CallPrograms() = default;
  // Whether the program at the other end of a loopback TCP connection to
  // this process (the peer's port, then this end's) is one of them, or
  // cannot be told apart from one.
  virtual bool startedConnection(std::uint16_t peerPort, std::uint16_t ownPort) = 0;
  // Collects the ended programs that came to this process when their
  // parents ended; nothing to do where the system keeps no such remains.
  virtual void collectEnded() = 0;

  // What of them still runs, for the end of the session to show and end.
  struct Running {
    std::uint32_t pid = 0;
    std::string name;
    std::string commandLine;  // empty where the system does not show it
    std::string call;         // the callName of the call that started it; empty when not known
  };
  virtual std::vector<Running> stillRunning() = 0;
  // False where the system gave no way to follow them, so that stillRunning
  // cannot be taken for all there is.
  virtual bool canTell() = 0;
  // Ends what stillRunning lists: asked to close first, ended outright after
  // the grace.
  virtual void endStillRunning(Duration grace) = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // --- Process identity and rights ---------------------------------------
  // Whether this process runs with full administrator rights; asked anew at
  // every call.
  virtual bool isElevated() = 0;
  // Starts an elevated copy with the given arguments plus "--elevated-child";
  // true only when the copy was started.
  virtual bool relaunchElevated(const std::vector<std::string>& args) = 0;
  virtual Result<std::string> executablePath() = 0;
  // Keeps the other processes of this account, the technician's commands
  // among them, from reading or changing this process's memory; an
  // administrator is not kept out. Called once, before any secret is made.
  virtual void closeProcessMemoryToOtherProcesses() = 0;
  // This process's number, as the system's own tools show it.
  virtual std::uint32_t processId() = 0;

  // What the technician is told about this machine: "Linux" or "Windows",
  // and its architecture in the protocol's spelling ("amd64", "arm64").
  virtual std::string osName() = 0;
  virtual std::string archName() = 0;

  // --- Console ---------------------------------------------------------------
  // The customer's console, in UTF-8 whatever the console's own code page:
  // text written whole to standard output, error lines to standard error, and
  // the lines the customer types.
  virtual Console& console() = 0;
  virtual void writeError(std::string_view text) = 0;
  virtual std::istream& consoleInput() = 0;
  // For a copy that nobody watches: gives up a console window that serves this
  // process alone, so none stays open on the desktop; a shared one is kept.
  virtual void leaveOwnConsole() = 0;

  // --- Desktop -------------------------------------------------------------
  // Starts the customer's browser on the URL; never waits, never reports.
  virtual void openBrowser(const std::string& url) = 0;
  // Removes what openBrowser left for the browser to read. Called at the end
  // of the session, since the process then ends without destructors.
  virtual void removeBrowserFiles() = 0;

  // --- Names and folders ----------------------------------------------------
  virtual std::string hostName() = 0;     // empty when unknown
  virtual std::string accountName() = 0;  // empty when unknown
  virtual Result<std::string> homeDir() = 0;
  virtual Result<std::string> workingDir() = 0;
  virtual std::string tempDir() = 0;
  // Environment lookup with the platform's rules for letter case.
  virtual std::optional<std::string> getEnv(std::string_view name) = 0;

  // --- Network ---------------------------------------------------------------
  // The proxies that the user's settings name for a connection to host:port,
  // as URLs ("http://user:password@proxy:3128"), in the order to try them;
  // none for a direct connection, and an empty one for going direct once
  // those before it cannot be reached. A configuration that must be fetched
  // or run is given up at the deadline or the stop, for the settings that
  // need neither.
  virtual std::vector<std::string> proxyFor(const std::string& host, const std::string& port, std::stop_token stop,
                                            std::chrono::steady_clock::time_point deadline) = 0;
  // The system's own verdict on a TLS server: its certificate chain as sent
  // (DER, its own certificate first), the host name dialled, and when the
  // dial gives up, which the verdict never outlasts. Null where OpenSSL's
  // default locations and SSL_CERT_FILE are the system's trust.
  using ServerChainCheck = std::function<Status(const std::vector<std::string>& chain, const std::string& host,
                                                std::chrono::steady_clock::time_point deadline)>;
  virtual ServerChainCheck serverChainCheck() = 0;
  // One sign-in of the signed-in account to a proxy, in the scheme it asked
  // for ("Negotiate", "NTLM"): each call takes the proxy's last token (empty
  // at first) and gives the next one to send. Null where the system has no
  // such sign-in or not for that scheme.
  class AccountSignIn {
   public:
    virtual ~AccountSignIn() = default;
    virtual Result<std::string> next(const std::string& challenge) = 0;
  };
  virtual std::unique_ptr<AccountSignIn> proxySignIn(const std::string& scheme, const std::string& proxyHost) = 0;

  // --- Randomness -----------------------------------------------------------
  // Fills the buffer from the OS's secure source; ends the process if that
  // source fails, since no identifier can be made without it.
  virtual void secureRandom(std::span<std::uint8_t> out) = 0;

  // --- Terminate signals ------------------------------------------------------
  // Interrupt, terminate and (on Linux) hang-up stop ending the process
  // directly; must run before the long-running tasks start.
  virtual void holdTerminateSignals() = 0;
  // Calls handler once for the first held signal, from a task of its own; a
  // second interrupt or terminate ends the process at once, a closed console
  // window after it waits for the session's end as the first would.
  virtual void onFirstTerminateSignal(std::function<void()> handler) = 0;
  // The session's end is on the disk: a closed console window, a logoff or a
  // shutdown, which hold the process only while it is written and never
  // past the time the system gives, let it end now.
  virtual void sessionEndWritten() = 0;
  // Whether the held signal was one that the system follows by ending the
  // process within seconds (a closed console window, a logoff, a shutdown).
  virtual bool endIsTimed() = 0;

  // --- Command runner (tools) ------------------------------------------------
  // One script for the system's interpreter, saved in a fresh temporary file.
  struct ShellScript {
    std::string program;
    std::vector<std::string> args;
    std::function<void()> remove;  // deletes the script file
    // The interpreter may put one U+FEFF before what it prints, which is not
    // the command's output.
    bool leadingMarkIsNoOutput = false;
    // What the interpreter said of the run before the command's output: the
    // bytes it took, the language it was held to when not the full one, and
    // how to read output left in a legacy code page. Null: none ever.
    struct OutputForm {
      std::size_t noticeBytes = 0;
      std::string languageMode;
      std::function<std::string(std::string_view)> decode;
    };
    std::function<OutputForm(std::string_view stdoutStart)> outputForm;
  };
  virtual Result<ShellScript> shellCommand(std::string_view text) = 0;

  // Made once per session; on Linux the agent becomes the subreaper of what
  // it starts from then on.
  virtual std::shared_ptr<CallPrograms> newCallPrograms() = 0;

  struct ProcessSpec {
    std::string program;
    std::vector<std::string> args;
    std::string workingDir;  // empty: the agent's own
    // Set for a technician's call: what it starts is counted there, and the
    // command ends with the agent, however the agent ends.
    CallPrograms* call = nullptr;
    // How the journal names that call, for what it leaves running.
    std::string callName = {};
  };
  // A started child with its standard input on the null device and its two
  // output streams on pipes, driven by the task that started it. Destroying
  // it closes the pipes and collects the ended process; the owner waits for
  // the end first.
  class ChildProcess {
   public:
    enum class Stream { out, err };
    using Sink = std::function<void(Stream, std::string_view)>;
    // What copyOutputUntil waits for: the end of the process, or the end of
    // both output streams.
    enum class Until { exited, drained };

    virtual ~ChildProcess() = default;
    // Hands what the child writes to the sink until the awaited end, the
    // deadline, or a call of wake; true when the awaited end has come.
    virtual bool copyOutputUntil(Until what, const Sink& sink, std::chrono::steady_clock::time_point deadline) = 0;
    // Makes a waiting copyOutputUntil return; callable from any task.
    virtual void wake() = 0;
    // Stops reading: the pipes close and the streams count as ended.
    virtual void closeOutput() = 0;
    // The exit status, as an unsigned number, once the process has ended.
    virtual Result<std::uint32_t> exitStatus() = 0;
    // Ends the process and what it started; fails only when the last resort,
    // ending the process itself, failed too.
    virtual Status killTree() = 0;
    virtual void kill() = 0;

    // For short helper programs: all the output, then the end.
    void copyOutput(const Sink& sink) {
      while (!copyOutputUntil(Until::drained, sink, std::chrono::steady_clock::time_point::max())) {
      }
    }
    Result<std::uint32_t> waitExit() {
      while (!copyOutputUntil(Until::exited, [](Stream, std::string_view) {}, std::chrono::steady_clock::time_point::max())) {
      }
      return exitStatus();
    }
  };
  virtual Result<std::unique_ptr<ChildProcess>> startProcess(const ProcessSpec& launch) = 0;

  // --- Files and paths (tools) -------------------------------------------------
  // Errors carry the system's own text, naming the operation and the path.
  enum class PathRules { posix, windows };
  virtual PathRules pathRules() = 0;

  struct FileStatus {
    bool isFolder = false;
    bool isLink = false;
    std::int64_t size = 0;
    std::chrono::system_clock::time_point modified{};
  };
  class ReadableFile {
   public:
    virtual ~ReadableFile() = default;
    virtual Result<FileStatus> status() = 0;
    // Reads at the offset without a shared file position; fewer bytes than
    // asked only at the end of the file.
    virtual Result<std::size_t> readAt(std::span<char> buffer, std::int64_t offset) = 0;
  };
  virtual Result<std::unique_ptr<ReadableFile>> openForReading(const std::string& path) = 0;
  // The folder with every missing folder above it; an existing one is fine.
  virtual Status createFolders(const std::string& path) = 0;
  // The path a write to `path` reaches: links followed through the part that
  // exists, the rest as written; relative only while no link leads away.
  virtual std::string resolveLinks(const std::string& path) = 0;

  // A file to be written, fixed when it is looked at (before the customer is
  // asked): where the path's links lead, and that very file, or the missing
  // name in that very folder. The write reaches it without following links,
  // or fails and writes nothing when the path has come to lead elsewhere.
  class FileToWrite {
   public:
    virtual ~FileToWrite() = default;
    // The path with its links followed, as resolveLinks gives it.
    virtual const std::string& target() const = 0;
    // Makes the missing folders first when createFolders is true, then
    // creates the file when missing and replaces or extends its contents.
    // Replacing swaps in a complete new file where that keeps what the file
    // is (its other names, its mount, its owner) and the folder allows it,
    // else writes in place; either way a failed write keeps the old contents
    // where the file system allows. A file held for a moment by another
    // program is waited for as the timings say.
    virtual Status write(std::string_view data, bool append, bool createFolders, const Timings& timings) = 0;
  };
  virtual std::unique_ptr<FileToWrite> fileToWrite(const std::string& path) = 0;
  // fileToWrite and write at once.
  Status writeFile(const std::string& path, std::string_view data, bool append) {
    return fileToWrite(path)->write(data, append, false, Timings{});
  }

  enum class EntryKind { folder, link, other };
  struct FolderEntry {
    std::string name;
    EntryKind kind;
  };
  // Hands every entry of the folder to `each`, in no particular order; the
  // name lasts only for that call.
  using EntryVisitor = std::function<void(std::string_view name, EntryKind kind)>;
  virtual Status readFolder(const std::string& path, const EntryVisitor& each) = 0;
  // Every entry of the folder, in no particular order.
  Result<std::vector<FolderEntry>> listFolder(const std::string& path);
  // The first `limit` entries in byte order of their names, and how many the
  // folder has: the rest are passed over as they are read.
  struct FolderStart {
    std::vector<FolderEntry> entries;
    std::size_t total = 0;
  };
  Result<FolderStart> firstEntries(const std::string& path, std::size_t limit);
  // The entry's own status; a link is not followed.
  virtual Result<FileStatus> entryStatus(const std::string& path) = 0;
  // "2024-03-09 14:05" in the local time zone.
  virtual std::string localMinuteText(std::chrono::system_clock::time_point t) = 0;

  // --- Session record ---------------------------------------------------------
  // The documents folder of the account the record is for, which may not
  // exist yet: on Linux started through sudo or pkexec, the invoking account's;
  // on Windows the desktop's account's, when an administrator's password gave
  // the rights, as far as it can be reached.
  virtual Result<std::string> documentsDir() = 0;
  // The account signed in at the desktop when the agent runs as another (a
  // standard user who elevated with an administrator's password); empty
  // otherwise, and where nothing of the kind is known.
  virtual std::string otherDesktopAccount() = 0;
  // Where a resident copy keeps the records of this account's sessions, given
  // the install folder: a folder that is this account's alone.
  virtual std::string residentRecordsDir(const std::string& installDir) = 0;
  // A file written from its start in order, each piece put on the disk on demand.
  class RecordFile {
   public:
    virtual ~RecordFile() = default;
    // Writes at that offset, over what is there and past the end.
    virtual Status writeAt(std::uint64_t offset, std::string_view bytes) = 0;
    // Ends the file at that size.
    virtual Status cutTo(std::uint64_t size) = 0;
    // Returns once what was written is on the disk, not only in the system's cache.
    virtual Status flushToDisk() = 0;
  };
  // The folder that records go to, held from when it is opened, so that a
  // path swapped under it is not followed.
  class RecordFolder {
   public:
    virtual ~RecordFolder() = default;
    // Creates the file new, never through a link or over another file,
    // readable by the record's account alone (Windows: with the system and
    // the administrators). Null when something already has the name.
    virtual Result<std::unique_ptr<RecordFile>> createNewFile(const std::string& name) = 0;
    // The folder's plain files and when each was last written; links and
    // folders are left out.
    struct File {
      std::string name;
      std::chrono::system_clock::time_point modified;
    };
    virtual Result<std::vector<File>> files() = 0;
    // Removes the folder's file of that name.
    virtual Status removeFile(const std::string& name) = 0;
  };
  // Makes the folder with its missing parents, or opens it, as the account
  // the record is for, and keeps it that account's alone: on Linux 0700 and
  // its own, on Windows an explicit list of that account, the system and the
  // administrators that inherits nothing. Refuses a link in its place.
  virtual Result<std::unique_ptr<RecordFolder>> openRecordFolder(const std::string& path) = 0;

  // --- Screen capture (tools) ------------------------------------------------
  // The whole desktop, every monitor, as one picture; given up after
  // `timeout` or when `stop` fires.
  virtual Result<ScreenImage> captureScreen(std::stop_token stop, std::chrono::milliseconds timeout) = 0;
  // The program (its path) and title of the window in front of the
  // customer; empty where the system cannot tell within the timeout.
  struct ForegroundWindow {
    std::string program;
    std::string title;
  };
  virtual ForegroundWindow foregroundWindow(std::chrono::milliseconds timeout) = 0;

  // --- System information (tools) --------------------------------------------
  // The interpreter that runs the technician's commands, as a technician
  // names it ("GNU bash 5.2", "Windows PowerShell 5.1").
  virtual std::string shellName() = 0;
  virtual LocalClock localClock(std::chrono::system_clock::time_point when) = 0;
  // Stops reading at the deadline or when `stop` fires; the rest stays empty.
  // An error only when nothing could be asked at all.
  virtual Result<Inventory> readInventory(std::stop_token stop, std::chrono::steady_clock::time_point deadline) = 0;

  // --- What the session changed (core) ---------------------------------------
  // Reads every place of machine_places.h it can until the deadline or a stop;
  // what it cannot read is named in the answer, never an error.
  virtual PlacesSnapshot readPlaces(std::stop_token stop, std::chrono::steady_clock::time_point deadline) = 0;
  // Now, as the system would stamp a file written now: a call's run stamped
  // so holds the times of what it wrote, though a write's stamp may lag the
  // precise clock by a tick.
  virtual std::chrono::system_clock::time_point writeClockNow() = 0;

  // --- Resident mode: install folder -----------------------------------------
  // A folder of the resident install, checked when opened and from then on
  // reached through the handle, so a path swapped under it is not followed.
  class InstallFolder {
   public:
    virtual ~InstallFolder() = default;
    // Replaces the named file whole with the bytes, or with a copy of the file
    // at sourcePath: written under a fresh unguessable name without following
    // a link, then renamed over it. mode: POSIX permission bits.
    virtual Status replaceFile(const std::string& name, std::string_view bytes, unsigned mode) = 0;
    virtual Status copyFile(const std::string& sourcePath, const std::string& name, unsigned mode) = 0;
    // Whether the folder holds a plain file of that name.
    virtual bool holds(const std::string& name) = 0;
    // Removes the file and what an interrupted replacement left of it; a
    // missing file is fine.
    virtual Status removeFile(const std::string& name) = 0;
    // Removes the folder itself when nothing is left in it.
    virtual Status removeIfEmpty() = 0;
  };
  // Makes the folder with its missing parents, writable by this account
  // alone, or opens an existing one that this account or the system owns and
  // no other account can write to; refuses a link.
  virtual Result<std::unique_ptr<InstallFolder>> openInstallFolder(const std::string& path) = 0;
  // An existing folder for the uninstall; refuses the root, any account's home
  // and a folder owned by another account. Null when there is no folder.
  virtual Result<std::unique_ptr<InstallFolder>> openInstallFolderToRemove(const std::string& path) = 0;

  // --- Resident mode: notices, logon task, running copies ---------------------
  // Shows the text in the desktop's notification area under the title
  // "Velkaro"; never waits, never reports.
  virtual void showDesktopNotice(const std::string& text) = 0;
  // The install folder when "VK_DIR" names none, and the installed
  // executable's file name in it.
  virtual std::string defaultInstallDir() = 0;
  virtual std::string installedExeName() = 0;
  // Starts exePath with "--unattended" at every logon, replacing an earlier
  // registration. A non-empty installDirSetting reaches those copies as
  // "VK_DIR", so they find the folder they were installed to.
  virtual Status createLogonTask(const std::string& exePath, const std::string& installDirSetting) = 0;
  // Removes the registration; there may be none.
  virtual void deleteLogonTask() = 0;
  // The install folder that the registered logon task starts its copies
  // with; none when no task is registered or it names no folder.
  virtual std::optional<std::string> registeredInstallDir() = 0;
  // Ends every other process running exePath, with what it started.
  virtual void endRunningCopies(const std::string& exePath) = 0;
  // Starts the program on its own, apart from this process and its console;
  // not waited for, a failure to start is ignored.
  virtual void startDetached(const std::string& program, const std::vector<std::string>& args) = 0;
};

std::unique_ptr<Platform> makePlatform();

// Keeps a socket or file that the agent opened itself from being inherited by
// the programs it starts. The one starter of child processes passes on only
// the standard streams anyway; this also covers a start that races the open.
void keepFromChildren(std::intptr_t nativeHandle);
// Keeps a listening socket's port from being bound by any other socket
// while it is open; called before the bind.
void keepPortToItself(std::intptr_t nativeSocket);

// SHA-256 of the bytes in lower-case hex, by the system's own; empty if it fails.
std::string sha256Hex(std::string_view bytes);

// The text of an error that a library reports (Asio, the C++ library), in
// UTF-8: Windows' own texts come in the ANSI code page otherwise.
std::string errorText(const std::error_code& error);

}  // namespace vk
