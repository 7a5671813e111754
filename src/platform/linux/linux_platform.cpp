#include "platform/linux/linux_platform.h"

#include <fcntl.h>
#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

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
  // Writes to a closed socket or pipe must fail as errors, not end the agent.
  signal(SIGPIPE, SIG_IGN);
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

void LinuxPlatform::openBrowser(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open";
  std::string arg = url;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;
  // Reaped in the background so the browser start is never waited for.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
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
  std::thread([handler = std::move(handler)] {
    const sigset_t set = terminateSignals();
    bool first = true;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (first) {
        first = false;
        handler();
      }
    }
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

std::unique_ptr<Platform> makePlatform() {
  keepFreedHeapForReuse();
  return std::make_unique<LinuxPlatform>();
}

}  // namespace vk
