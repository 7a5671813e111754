// Files, folders and path rules for the file tools.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/linux/linux_platform.h"
#include "platform/linux/system_error.h"

namespace vk {

namespace {

Platform::FileStatus fromStat(const struct stat& st) {
  Platform::FileStatus s;
  s.isFolder = S_ISDIR(st.st_mode);
  s.isLink = S_ISLNK(st.st_mode);
  s.size = st.st_size;
  s.modified =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return s;
}

class LinuxReadableFile final : public Platform::ReadableFile {
 public:
  LinuxReadableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  LinuxReadableFile(const LinuxReadableFile&) = delete;
  LinuxReadableFile& operator=(const LinuxReadableFile&) = delete;
  ~LinuxReadableFile() override { ::close(fd_); }

  Result<Platform::FileStatus> status() override {
    struct stat st {};
    if (fstat(fd_, &st) != 0) return fail(systemError("stat", path_, errno));
    return fromStat(st);
  }

  Result<std::size_t> readAt(std::span<char> buffer, std::int64_t offset) override {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
      const ssize_t n = pread(fd_, buffer.data() + filled, buffer.size() - filled,
                              static_cast<off_t>(offset) + static_cast<off_t>(filled));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(systemError("read", path_, errno));
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    return filled;
  }

 private:
  const int fd_;
  const std::string path_;
};

Status makeFolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(systemError("mkdir", path, ENOTDIR));
  }
  const std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string parent = path.substr(0, slash);
    if (Status made = makeFolder(parent); !made) return made;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    const int err = errno;
    // Someone else may have made it in the meantime.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(systemError("mkdir", path, err));
  }
  return {};
}

}  // namespace

Platform::PathRules LinuxPlatform::pathRules() { return PathRules::posix; }

Result<std::unique_ptr<Platform::ReadableFile>> LinuxPlatform::openForReading(const std::string& path) {
  // Non-blocking, so opening a named pipe without a writer cannot hang the call.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(systemError("open", path, errno));
  std::unique_ptr<ReadableFile> file = std::make_unique<LinuxReadableFile>(fd, path);
  return file;
}

Status LinuxPlatform::createFolders(const std::string& path) { return makeFolder(path); }

Status LinuxPlatform::writeFile(const std::string& path, std::string_view data, bool append) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return fail(systemError("open", path, errno));
  int writeError = 0;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      writeError = errno;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  const int closeError = ::close(fd) == 0 ? 0 : errno;
  if (writeError != 0) return fail(systemError("write", path, writeError));
  if (closeError != 0) return fail(systemError("close", path, closeError));
  return {};
}

Result<std::vector<Platform::FolderEntry>> LinuxPlatform::listFolder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return fail(systemError("open", path, errno));
  std::vector<FolderEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    const EntryKind kind = type == DT_DIR   ? EntryKind::folder
                           : type == DT_LNK ? EntryKind::link
                                            : EntryKind::other;
    entries.push_back({std::string(name), kind});
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return fail(systemError("readdirent", path, err));
  return entries;
}

Result<Platform::FileStatus> LinuxPlatform::entryStatus(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(systemError("lstat", path, errno));
  return fromStat(st);
}

std::string LinuxPlatform::localMinuteText(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return "";
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return std::string(text, n);
}

}  // namespace vk
