#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <system_error>

#include "platform/linux/autostart_entry.h"
#include "platform/linux/child_start.h"
#include "platform/linux/linux_platform.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

Error systemError(std::string_view operation, const std::string& path, int err) {
  return fail(std::string(operation) + " " + path + ": " + std::strerror(err));
}

// Not waited for: the start is all that matters.
void spawnQuietly(OwnChildren& children, const std::string& program, const std::vector<std::string>& args,
                  bool ownSession) {
  ChildStart start;
  start.program = program;
  start.args = args;
  start.ownSession = ownSession;
  if (const Result<pid_t> started = children.start(start)) children.collectInBackground(started.value());
}

struct ProcessEntry {
  pid_t pid;
  pid_t parent;
};

// Every process with its parent, from /proc/<pid>/stat.
std::vector<ProcessEntry> processTable() {
  std::vector<ProcessEntry> table;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return table;
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // "pid (name) state parent ...": the name may hold spaces and brackets.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long parent = 0;
    if (rest >> state >> parent) table.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(parent)});
  }
  closedir(proc);
  return table;
}

std::string processExecutable(const char* pid) {
  char buf[PATH_MAX];
  const std::string link = std::string("/proc/") + pid + "/exe";
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) {
    // A copy keeps its memory, and with it this link, from the account's
    // other processes; the logon task starts it by its full path, which its
    // command line, open to all, still shows.
    if (errno != EACCES) return "";
    std::ifstream in(std::string("/proc/") + pid + "/cmdline", std::ios::binary);
    std::string first;
    std::getline(in, first, '\0');
    return first.starts_with('/') ? first : "";
  }
  std::string path(buf, static_cast<std::size_t>(n));
  // A copy whose file has since been replaced still counts as that file's.
  constexpr std::string_view replaced = " (deleted)";
  if (path.ends_with(replaced)) path.resize(path.size() - replaced.size());
  return path;
}

}  // namespace

std::string LinuxPlatform::defaultAutostartDir() {
  // Tests point the entry elsewhere; customers never set this.
  if (const char* dir = std::getenv("VK_AUTOSTART_DIR"); dir != nullptr && *dir != '\0') return dir;
  return "/etc/xdg/autostart";
}

void LinuxPlatform::showDesktopNotice(const std::string& text) {
  // "--" keeps a technician's name that starts with a dash from reading as an option.
  spawnQuietly(children_, "notify-send", {"--", "Velkaro", text}, false);
}

std::string LinuxPlatform::defaultInstallDir() { return "/opt/velkaro/agent"; }

std::string LinuxPlatform::installedExeName() { return "VelkaroAgent"; }

Status LinuxPlatform::createLogonTask(const std::string& exePath, const std::string& installDirSetting) {
  std::error_code ec;
  fs::create_directories(autostartDir, ec);
  if (ec) return fail("mkdir " + autostartDir + ": " + ec.message());

  const std::string path = (fs::path(autostartDir) / autostartFileName).string();
  const std::string fresh = path + ".new";
  const std::string entry = autostartEntry(exePath, installDirSetting);
  // A leftover of an earlier write goes first; the new file is made, never
  // opened through a link that stands in its place.
  unlink(fresh.c_str());
  const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return systemError("open", fresh, errno);
  std::size_t written = 0;
  int err = 0;
  while (written < entry.size() && err == 0) {
    const ssize_t n = write(fd, entry.data() + written, entry.size() - written);
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) written += static_cast<std::size_t>(n);
  }
  // Every session reads the entry with its own account's rights.
  if (err == 0 && fchmod(fd, 0644) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(fresh.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    unlink(fresh.c_str());
    return systemError("write", path, err);
  }
  return {};
}

void LinuxPlatform::deleteLogonTask() {
  unlink((fs::path(autostartDir) / autostartFileName).c_str());
}

std::optional<std::string> LinuxPlatform::registeredInstallDir() {
  std::ifstream in(fs::path(autostartDir) / autostartFileName, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string entry{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return autostartInstallDir(entry);
}

void LinuxPlatform::endRunningCopies(const std::string& exePath) {
  std::error_code ec;
  const fs::path full = fs::absolute(exePath, ec);
  if (ec) return;
  const std::string target = fs::weakly_canonical(full, ec).string();
  if (ec) return;
  const pid_t self = getpid();
  const pid_t ownGroup = getpgrp();
  std::vector<pid_t> ending;
  for (const ProcessEntry& p : processTable())
    if (p.pid != self && processExecutable(std::to_string(p.pid).c_str()) == target) ending.push_back(p.pid);
  // Stopped first, so they start nothing more and what they started keeps
  // naming them as its parent while it is looked for: an ended parent's
  // children pass to init. The technician's commands lead sessions of their
  // own, out of reach of the copy's group.
  for (const pid_t p : ending) kill(p, SIGSTOP);
  const auto known = [&ending](pid_t pid) { return std::find(ending.begin(), ending.end(), pid) != ending.end(); };
  // Until a look finds nothing new: a fork under way when its parent was
  // stopped still completes.
  bool found = !ending.empty();
  for (int round = 0; found && round < 64; ++round) {
    found = false;
    for (const ProcessEntry& p : processTable()) {
      if (p.pid == self || known(p.pid) || !known(p.parent)) continue;
      kill(p.pid, SIGSTOP);
      ending.push_back(p.pid);
      found = true;
    }
  }
  for (const pid_t p : ending) {
    // A group that one of them leads goes with it, but not this process's
    // own: an uninstall that a technician's command started stays to finish.
    if (getpgid(p) == p && p != ownGroup) kill(-p, SIGKILL);
    kill(p, SIGKILL);
  }
}

void LinuxPlatform::startDetached(const std::string& program, const std::vector<std::string>& args) {
  spawnQuietly(children_, program, args, true);
}

}  // namespace vk
