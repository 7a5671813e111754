// Files, folders and path rules for the file tools.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

Status makeFolder(const char* path) {
  if (::mkdir(path, 0755) == 0) return {};
  const int err = errno;
  // Existing already, or made by someone else in the meantime.
  struct stat st {};
  if (::stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(systemError("mkdir", path, err == EEXIST ? ENOTDIR : err));
}

// Folders are made from the top down over one buffer, each prefix cut off in
// place: a path of tens of thousands of parts once recursed per part and
// copied every prefix, which ended the agent.
Status makeFolders(std::string path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(systemError("mkdir", path, ENOTDIR));
  }
  // A path the system refuses as a whole can never be written to, so nothing
  // is made for it.
  if (errno == ENAMETOOLONG) return fail(systemError("mkdir", path, ENAMETOOLONG));
  for (std::size_t end = path.find('/', 1); end != std::string::npos; end = path.find('/', end + 1)) {
    if (path[end - 1] == '/') continue;
    path[end] = '\0';
    if (Status made = makeFolder(path.c_str()); !made) return made;
    path[end] = '/';
  }
  return makeFolder(path.c_str());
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

Status LinuxPlatform::createFolders(const std::string& path) { return makeFolders(path); }

std::string LinuxPlatform::resolveLinks(const std::string& path) {
  // As the kernel does it, links followed part by part, at most 40 of them;
  // past the first part that cannot be looked at, the rest is only spelled.
  int linksLeft = 40;
  bool looking = true;
  std::string done = path.starts_with('/') ? "/" : "";
  std::string rest = path;
  std::size_t pos = 0;
  while (pos < rest.size()) {
    std::size_t end = rest.find('/', pos);
    if (end == std::string::npos) end = rest.size();
    const std::string_view part = std::string_view(rest).substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    const std::size_t cut = done.size();
    if (part == "..") {
      // `done` holds no links, so its parent is found by spelling alone.
      if (done == "/") continue;
      const std::size_t slash = done.find_last_of('/');
      const std::string_view last = slash == std::string::npos ? std::string_view(done)
                                                               : std::string_view(done).substr(slash + 1);
      if (done.empty() || last == "..") {
        done += done.empty() ? ".." : "/..";
      } else {
        done.resize(slash == std::string::npos ? 0 : slash == 0 ? 1 : slash);
      }
      continue;
    }
    if (!done.empty() && !done.ends_with('/')) done += '/';
    done += part;
    if (!looking) continue;
    struct stat st {};
    if (::lstat(done.c_str(), &st) != 0) {
      looking = false;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    if (linksLeft-- == 0) {
      looking = false;
      continue;
    }
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = ::readlink(done.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
      looking = false;
      continue;
    }
    target.resize(static_cast<std::size_t>(n));
    done.resize(cut);
    if (target.starts_with('/')) done = "/";
    rest = target + "/" + rest.substr(std::min(pos, rest.size()));
    pos = 0;
  }
  if (done.empty()) return ".";
  return done;
}

namespace {

Error notRegularFile(const std::string& path) { return fail("open " + path + ": không phải file thường"); }

bool isSpecialFile(mode_t mode) { return !S_ISREG(mode) && !S_ISDIR(mode); }

Status appendToFile(const std::string& path, std::string_view data) {
  // A pipe, socket or device is refused before it is opened: opening some of
  // them already does something.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && isSpecialFile(st.st_mode)) return notRegularFile(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) return fail(systemError("open", path, errno));
  Status written;
  if (::fstat(fd, &st) != 0) {
    written = fail(systemError("stat", path, errno));
  } else if (!S_ISREG(st.st_mode)) {
    written = notRegularFile(path);
  } else {
    written = writeAll(fd, data, path);
  }
  const int closeError = ::close(fd) == 0 ? 0 : errno;
  if (!written) return written;
  if (closeError != 0) return fail(systemError("close", path, closeError));
  return {};
}

// What the file being replaced hands on to its successor.
struct Predecessor {
  bool exists = false;
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
};

Result<Predecessor> lookAtPredecessor(const std::string& target, const std::string& path) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return Predecessor{};
    return fail(systemError("open", path, errno));
  }
  if (S_ISDIR(st.st_mode)) return fail(systemError("open", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return notRegularFile(path);
  // Replacing a file needs only the folder's permission; the file's own
  // still decides, as it would for a write in place.
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return fail(systemError("open", path, errno));
  return Predecessor{true, st.st_mode, st.st_uid, st.st_gid};
}

}  // namespace

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status LinuxPlatform::writeFile(const std::string& path, std::string_view data, bool append) {
  // The write reaches the file a link names, not the link.
  const std::string target = resolveLinks(path);
  if (append) return appendToFile(target, data);

  // The new contents go to a file of their own beside the old one, which is
  // swapped in only once they are all on disk: a full disk or a failed write
  // used to leave the old file emptied.
  Result<Predecessor> old = lookAtPredecessor(target, path);
  if (!old) return old.error();
  const std::size_t slash = target.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  // Until the swap it is readable by the agent alone when it stands in for a
  // file whose permissions may be narrower.
  const mode_t firstMode = old.value().exists ? 0600 : 0644;
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
    std::uint8_t noise[8];
    secureRandom(noise);
    temporary = folder + (folder.ends_with('/') ? ".vk-" : "/.vk-");
    for (const std::uint8_t b : noise) {
      temporary += "0123456789abcdef"[b >> 4];
      temporary += "0123456789abcdef"[b & 0xF];
    }
    temporary += ".tmp";
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, firstMode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(systemError("open", path, errno));

  Status done = writeAll(fd, data, path);
  if (done && old.value().exists) {
    const Predecessor& p = old.value();
    // Ownership first: a change of owner clears the set-id bits.
    if (::geteuid() == 0 && ::fchown(fd, p.owner, p.group) != 0) done = fail(systemError("chown", path, errno));
    const mode_t kept = p.mode & (::geteuid() == 0 ? 07777 : 0777);
    if (done && ::fchmod(fd, kept) != 0) done = fail(systemError("chmod", path, errno));
  }
  if (done && ::fsync(fd) != 0) done = fail(systemError("fsync", path, errno));
  if (::close(fd) != 0 && done) done = fail(systemError("close", path, errno));
  if (done && ::rename(temporary.c_str(), target.c_str()) != 0) done = fail(systemError("rename", path, errno));
  if (!done) ::unlink(temporary.c_str());
  return done;
}

namespace {

class LinuxRecordFile final : public Platform::RecordFile {
 public:
  LinuxRecordFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  LinuxRecordFile(const LinuxRecordFile&) = delete;
  LinuxRecordFile& operator=(const LinuxRecordFile&) = delete;
  ~LinuxRecordFile() override { ::close(fd_); }

  Status append(std::string_view bytes) override { return writeAll(fd_, bytes, path_); }
  Status flushToDisk() override {
    if (::fdatasync(fd_) != 0) return fail(systemError("fsync", path_, errno));
    return {};
  }

 private:
  const int fd_;
  const std::string path_;
};

}  // namespace

Result<std::unique_ptr<Platform::RecordFile>> LinuxPlatform::createNewFile(const std::string& path) {
  // O_EXCL refuses any name that exists, a dangling link included.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return std::unique_ptr<RecordFile>();
    return fail(systemError("open", path, errno));
  }
  std::unique_ptr<RecordFile> file = std::make_unique<LinuxRecordFile>(fd, path);
  return file;
}

Status LinuxPlatform::removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(systemError("remove", path, errno));
  return {};
}

Result<std::vector<Platform::FolderEntry>> LinuxPlatform::listFolder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open", path, errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return fail(systemError("open", path, err));
  }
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
