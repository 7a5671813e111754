#include "platform/linux/linux_platform.h"

#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <system_error>
#include <thread>

#include "core/text.h"
#include "platform/linux/child_start.h"
#include "platform/linux/user_dirs.h"

namespace vk {

namespace {

sigset_t terminateSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A closed terminal window arrives as a hang-up.
  sigaddset(&set, SIGHUP);
  return set;
}

std::optional<passwd> effectiveUser(std::string& buffer) {
  passwd pw{};
  passwd* found = nullptr;
  buffer.assign(16384, '\0');
  if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return pw;
}

}  // namespace

LinuxPlatform::LinuxPlatform() {
  ignoreAgentSignals();
}

bool LinuxPlatform::isElevated() { return geteuid() == 0; }

// A console program on Linux has no elevation dialog to ask for; a customer
// who wants full rights starts the agent with sudo.
bool LinuxPlatform::relaunchElevated(const std::vector<std::string>&) { return false; }

Result<std::string> LinuxPlatform::executablePath() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return fail(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  return std::string(buf, static_cast<std::size_t>(n));
}

void LinuxPlatform::closeProcessMemoryToOtherProcesses() {
  // A process that is not dumpable can be traced, and its /proc/PID/mem and
  // the like read, only by root; the programs it starts are dumpable again
  // once they exec. A failure leaves the process as it was: nothing to report.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

std::uint32_t LinuxPlatform::processId() { return static_cast<std::uint32_t>(getpid()); }

void LinuxPlatform::writeError(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::istream& LinuxPlatform::consoleInput() { return std::cin; }

std::string LinuxPlatform::osName() { return "Linux"; }

std::string LinuxPlatform::archName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

namespace {

std::string fileUrl(std::string_view path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (const char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || std::strchr("/-._~", c) != nullptr) {
      url += c;
    } else {
      url += '%';
      url += hex[b >> 4];
      url += hex[b & 15];
    }
  }
  return url;
}

}  // namespace

LinuxPlatform::~LinuxPlatform() { removeBrowserFiles(); }

void LinuxPlatform::removeBrowserFiles() {
  std::lock_guard lock(browserPagesMutex_);
  for (const std::string& folder : browserPages_) {
    ::unlink((folder + "/" + kBrowserPageName).c_str());
    ::rmdir(folder.c_str());
  }
  browserPages_.clear();
}

Result<std::string> LinuxPlatform::writeBrowserPage(const std::string& url) {
  std::optional<std::string> home;
  if (const Result<std::string> known = homeDir()) home = known.value();
  std::string folder;
  // mkdtemp makes the folder 0700: only this account can read the page. A
  // home that takes no folder leaves the temporary folder.
  for (const std::string& parent : {browserPageParent(home, tempDir()), tempDir()}) {
    folder = parent;
    if (!folder.ends_with('/')) folder += '/';
    folder += "velkaro-agent-XXXXXX";
    if (mkdtemp(folder.data()) != nullptr) break;
    folder.clear();
  }
  if (folder.empty()) return fail(std::strerror(errno));
  const std::string path = folder + "/" + kBrowserPageName;
  const std::string page =
      "<!doctype html><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
      "<meta http-equiv=\"refresh\" content=\"0;url=" + htmlEscaped(url) + "\"><title>Velkaro Agent</title>\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written = fd >= 0 && ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
  if (fd >= 0 && ::close(fd) != 0) written = false;
  if (!written) {
    ::unlink(path.c_str());
    ::rmdir(folder.c_str());
    return fail("không ghi được trang mở trình duyệt");
  }
  std::lock_guard lock(browserPagesMutex_);
  browserPages_.push_back(folder);
  return path;
}

void LinuxPlatform::openBrowser(const std::string& url) {
  // The page's address holds its secret prefix, and a command line is
  // readable by every local account; the browser is given a file that only
  // this account can read, which sends it on to the page.
  const Result<std::string> page = writeBrowserPage(url);
  if (!page) return;
  ChildStart browser;
  browser.program = "xdg-open";
  browser.args = {fileUrl(page.value())};
  // In a session of its own, which marks what the browser runs even after
  // the agent has taken it in; never collected, so that mark stays unique.
  browser.ownSession = true;
  if (const Result<pid_t> started = children_.start(browser)) browserRoots_.add(started.value());
}

std::string LinuxPlatform::hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string LinuxPlatform::accountName() {
  std::string buffer;
  const std::optional<passwd> pw = effectiveUser(buffer);
  return pw && pw->pw_name ? pw->pw_name : "";
}

Result<std::string> LinuxPlatform::homeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  std::string buffer;
  const std::optional<passwd> pw = effectiveUser(buffer);
  if (pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
  return fail("không xác định được thư mục nhà");
}

std::optional<LinuxPlatform::Account> LinuxPlatform::invokingAccount() {
  const std::optional<uid_t> uid = vk::invokingAccount(geteuid(), getEnv("SUDO_UID"), getEnv("PKEXEC_UID"));
  if (!uid) return std::nullopt;
  passwd pw{};
  passwd* found = nullptr;
  std::string buffer(16384, '\0');
  if (getpwuid_r(*uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr || pw.pw_dir == nullptr)
    return std::nullopt;
  Account account;
  account.uid = pw.pw_uid;
  account.gid = pw.pw_gid;
  account.home = pw.pw_dir;
  int count = 64;
  for (int attempt = 0; attempt < 4; ++attempt) {
    account.groups.assign(static_cast<std::size_t>(count), 0);
    const int wanted = count;
    if (getgrouplist(pw.pw_name, pw.pw_gid, account.groups.data(), &count) >= 0) {
      account.groups.resize(static_cast<std::size_t>(count));
      return account;
    }
    if (count <= wanted) break;
  }
  // The groups unknown, the account's own group alone.
  account.groups = {pw.pw_gid};
  return account;
}

Result<std::string> LinuxPlatform::documentsDir() {
  if (const std::optional<Account> account = invokingAccount()) {
    // The account's own settings, read as the account: a link it planted
    // reaches nothing that it could not read itself.
    std::string text;
    const std::string dirsFile = account->home + "/.config/user-dirs.dirs";
    (void)asAccount(account, [&]() -> Status {
      const int fd = ::open(dirsFile.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) return {};
      struct stat st {};
      if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char chunk[4096];
        ssize_t n = 0;
        while (text.size() < 64 * 1024 && (n = ::read(fd, chunk, sizeof chunk)) > 0)
          text.append(chunk, static_cast<std::size_t>(n));
      }
      ::close(fd);
      return {};
    });
    if (std::optional<std::string> named = userDirFromText(text, "XDG_DOCUMENTS_DIR", account->home)) return *named;
    return account->home + "/Documents";
  }
  Result<std::string> home = homeDir();
  if (!home) return home.error();
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::string dirsFile =
      (config != nullptr && *config == '/' ? std::string(config) : home.value() + "/.config") + "/user-dirs.dirs";
  std::ifstream in(dirsFile, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (std::optional<std::string> named = userDirFromText(text, "XDG_DOCUMENTS_DIR", home.value())) return *named;
  return home.value() + "/Documents";
}

std::string LinuxPlatform::residentRecordsDir(const std::string& installDir) {
  // A copy that the install started through sudo keeps them for the account
  // that installed, as it keeps that account's attended records.
  if (const std::optional<Account> account = invokingAccount())
    return residentRecordsFolder(account->uid, installDir, account->home, std::nullopt);
  const Result<std::string> known = homeDir();
  return residentRecordsFolder(geteuid(), installDir, known ? known.value() : "/", getEnv("XDG_STATE_HOME"));
}

Result<std::string> LinuxPlatform::workingDir() {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return fail(std::string("getcwd: ") + std::strerror(errno));
  return std::string(buf);
}

std::string LinuxPlatform::tempDir() {
  if (const char* dir = std::getenv("TMPDIR"); dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

std::optional<std::string> LinuxPlatform::getEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void LinuxPlatform::secureRandom(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "Nguồn ngẫu nhiên của hệ thống bị lỗi: %s\n", std::strerror(errno));
      std::abort();
    }
    filled += static_cast<std::size_t>(n);
  }
}

void LinuxPlatform::holdTerminateSignals() {
  const sigset_t set = terminateSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void LinuxPlatform::onFirstTerminateSignal(std::function<void()> handler) {
  std::thread([this, handler = std::move(handler)]() mutable {
    const sigset_t set = terminateSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    // The session's end runs beside this wait, so a second signal is heard
    // while it still says goodbye.
    try {
      std::thread(std::move(handler)).detach();
    } catch (const std::system_error&) {
      handler();
    }
    while (sigwait(&set, &sig) != 0) {
    }
    // A customer who asks twice wants the program gone now: it ends as the
    // signal would have ended it had it not been held, with nothing of the
    // browser's left behind.
    removeBrowserFiles();
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    std::_Exit(128 + sig);
  }).detach();
}

namespace {

// A file window, its base64 text and the reply each take about half a
// megabyte. glibc would hand such blocks back to the kernel after every call
// and fault them in again on the next, which costs more than the work on
// them; keeping up to a few megabytes of freed heap avoids that.
void keepFreedHeapForReuse() {
  mallopt(M_MMAP_THRESHOLD, 2 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
}

}  // namespace

void keepFromChildren(std::intptr_t nativeHandle) {
  const int fd = static_cast<int>(nativeHandle);
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// A port in use is never given to another socket here, SO_REUSEADDR or not.
void keepPortToItself(std::intptr_t) {}

std::string errorText(const std::error_code& error) { return error.message(); }

std::unique_ptr<Platform> makePlatform() {
  keepFreedHeapForReuse();
  return std::make_unique<LinuxPlatform>();
}

}  // namespace vk
