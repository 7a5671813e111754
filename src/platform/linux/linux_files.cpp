// Files, folders and path rules for the file tools.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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
  // A process's memory as a file: the agent may read its own, and would hand
  // the page's secrets to the technician. Found by what was opened, not by
  // the name asked for, which links and thread numbers can disguise.
  struct statfs system {};
  char opened[PATH_MAX];
  const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), opened, sizeof opened - 1);
  if (::fstatfs(fd, &system) == 0 && system.f_type == PROC_SUPER_MAGIC && length > 0 &&
      std::string_view(opened, static_cast<std::size_t>(length)).ends_with("/mem")) {
    ::close(fd);
    return fail("open " + path + ": bộ nhớ của tiến trình không đọc qua công cụ file");
  }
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

Error changedSinceLooked(const std::string& path) {
  return fail("open " + path + ": đường dẫn đã dẫn tới chỗ khác từ lúc được xem, không ghi gì");
}

std::string joined(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // The close's own error, which for a written file may be the write's.
  int close() {
    const int fd = std::exchange(fd_, -1);
    if (fd < 0) return 0;
    return ::close(fd) == 0 ? 0 : errno;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool inGroups(gid_t group) {
  const int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  const int got = ::getgroups(n, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, group) != groups.begin() + got;
}

// An access list (system.posix_acl_access) or any other extended attribute
// stays with the file itself; a new file renamed over it would have none.
// Looked at through the file's own descriptor, so no link is followed; when
// the system cannot tell, the file is taken to have some.
bool hasExtendedAttributes(int folder, const std::string& name) {
  const Descriptor file(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return true;
  // An O_PATH descriptor takes no xattr calls of its own; its /proc name does.
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  const ssize_t listed = ::listxattr(self.c_str(), nullptr, 0);
  if (listed >= 0) return listed > 0;
  return errno != ENOTSUP;
}

// A new file renamed over the old one is only the same file to those who
// look by this name: another name of it, a mount on it, a folder this
// account cannot add to, or an owner it cannot give away all need the write
// to go into the file itself.
bool replacingKeepsTheFile(int folder, const std::string& name, const struct stat& st) {
  if (st.st_nlink > 1) return false;
  if (hasExtendedAttributes(folder, name)) return false;
  struct statx sx {};
  if (::statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
    return false;
  if (::faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) != 0) return false;
  if (::geteuid() == 0) return true;
  return st.st_uid == ::geteuid() && (st.st_gid == ::getegid() || inGroups(st.st_gid));
}

// The new contents go to a file of their own beside the old one, which is
// swapped in only once they are all on disk: a full disk or a failed write
// used to leave the old file emptied. Null when the system refused the swap
// as busy (a mount it did not report): the caller then writes in place.
std::optional<Status> replaceWhole(Platform& platform, int folder, const std::string& name, const struct stat& old,
                                   std::string_view data, const std::string& path) {
  // Until the swap it is readable by the agent alone: it stands in for a
  // file whose permissions may be narrower.
  std::string temporary;
  Descriptor fd;
  for (int attempt = 0; !fd.valid() && attempt < 8; ++attempt) {
    std::uint8_t noise[8];
    platform.secureRandom(noise);
    temporary = ".vk-";
    for (const std::uint8_t b : noise) {
      temporary += "0123456789abcdef"[b >> 4];
      temporary += "0123456789abcdef"[b & 0xF];
    }
    temporary += ".tmp";
    fd = Descriptor(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && errno != EEXIST) break;
  }
  if (!fd.valid()) return Status(fail(systemError("open", path, errno)));

  Status done = writeAll(fd.get(), data, path);
  // Ownership first: a change of owner clears the set-id bits.
  if (done && ::geteuid() == 0 && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0)
    done = fail(systemError("chown", path, errno));
  const mode_t kept = old.st_mode & (::geteuid() == 0 ? 07777 : 0777);
  if (done && ::fchmod(fd.get(), kept) != 0) done = fail(systemError("chmod", path, errno));
  if (done && ::fsync(fd.get()) != 0) done = fail(systemError("fsync", path, errno));
  if (const int err = fd.close(); err != 0 && done) done = fail(systemError("close", path, err));
  struct stat now {};
  if (done && (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(now, old)))
    done = changedSinceLooked(path);
  if (done && ::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(folder, temporary.c_str(), 0);
    if (err == EBUSY) return std::nullopt;
    return Status(fail(systemError("rename", path, err)));
  }
  if (!done) ::unlinkat(folder, temporary.c_str(), 0);
  return done;
}

// Into the file itself. Where the file system can set the space aside first,
// nothing of the old contents is touched until the new ones fit; elsewhere
// the file is emptied and written, as the shell's ">" does.
Status writeInPlace(int folder, const std::string& name, const struct stat& old, std::string_view data,
                    const std::string& path) {
  Descriptor fd(::openat(folder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return errno == ELOOP ? changedSinceLooked(path) : fail(systemError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(systemError("stat", path, errno));
  if (!sameFile(st, old)) return changedSinceLooked(path);

  const auto length = static_cast<off_t>(data.size());
  bool reserved = true;
  if (length > 0 && ::fallocate(fd.get(), length > st.st_size ? 0 : FALLOC_FL_KEEP_SIZE, 0, length) != 0) {
    const int err = errno;
    if (err != EOPNOTSUPP && err != ENOSYS) {
      // A failed reservation may have grown the file part way.
      if (length > st.st_size) (void)::ftruncate(fd.get(), st.st_size);
      return fail(systemError("write", path, err));
    }
    reserved = false;
  }
  if (!reserved && ::ftruncate(fd.get(), 0) != 0) return fail(systemError("truncate", path, errno));
  Status done = writeAll(fd.get(), data, path);
  if (done && reserved && ::ftruncate(fd.get(), length) != 0) done = fail(systemError("truncate", path, errno));
  if (done && ::fsync(fd.get()) != 0) done = fail(systemError("fsync", path, errno));
  if (const int err = fd.close(); err != 0 && done) done = fail(systemError("close", path, err));
  return done;
}

Status appendInPlace(int folder, const std::string& name, const struct stat& old, std::string_view data,
                     const std::string& path) {
  Descriptor fd(
      ::openat(folder, name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return errno == ELOOP ? changedSinceLooked(path) : fail(systemError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(systemError("stat", path, errno));
  if (!sameFile(st, old)) return changedSinceLooked(path);
  Status done = writeAll(fd.get(), data, path);
  if (const int err = fd.close(); err != 0 && done) done = fail(systemError("close", path, err));
  return done;
}

// The file is made here and now; what a failed write leaves of it goes again.
Status writeNewFile(int folder, const std::string& name, std::string_view data, const std::string& path) {
  Descriptor fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644));
  if (!fd.valid()) return errno == EEXIST ? changedSinceLooked(path) : fail(systemError("open", path, errno));
  Status done = writeAll(fd.get(), data, path);
  if (done && ::fsync(fd.get()) != 0) done = fail(systemError("fsync", path, errno));
  if (const int err = fd.close(); err != 0 && done) done = fail(systemError("close", path, err));
  if (!done) ::unlinkat(folder, name.c_str(), 0);
  return done;
}

class LinuxFileToWrite final : public Platform::FileToWrite {
 public:
  LinuxFileToWrite(LinuxPlatform& platform, std::string path)
      : platform_(platform), path_(std::move(path)), target_(platform.resolveLinks(path_)) {
    look();
  }

  const std::string& target() const override { return target_; }

  // A rename here waits for no other program.
  Status write(std::string_view data, bool append, bool createFolders, const Timings&) override {
    // The path is followed once more: a link turned elsewhere since it was
    // looked at (while the customer was asked) stops the write.
    if (platform_.resolveLinks(path_) != target_) return changedSinceLooked(path_);
    if (lookError_ != 0) {
      if (createFolders && lookErrorInFolders_) return fail(systemError("mkdir", lookErrorAt_, lookError_));
      return fail(systemError("open", path_, lookError_));
    }

    // The folder held since looking must still be the one at its path: moved
    // away meanwhile, it would take the write where the path no longer leads.
    if (!stillAtItsPath()) return changedSinceLooked(path_);

    // From the folder found on looking, names are taken one by one and never
    // as links.
    int folder = folder_.get();
    std::string folderPath = folderPath_;
    Descriptor made;
    for (std::size_t i = 0; i + 1 < below_.size(); ++i) {
      if (!createFolders) return fail(systemError("open", path_, ENOENT));
      folderPath = joined(folderPath, below_[i]);
      if (::mkdirat(folder, below_[i].c_str(), 0755) != 0 && errno != EEXIST)
        return fail(systemError("mkdir", folderPath, errno));
      Descriptor next(::openat(folder, below_[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.valid()) return fail(systemError("mkdir", folderPath, errno == ELOOP ? ENOTDIR : errno));
      made = std::move(next);
      folder = made.get();
    }
    const std::string& name = below_.back();
    if (!existed_) return writeNewFile(folder, name, data, path_);

    struct stat now {};
    if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? changedSinceLooked(path_) : fail(systemError("open", path_, errno));
    if (!sameFile(now, seen_)) return changedSinceLooked(path_);
    if (S_ISDIR(now.st_mode)) return fail(systemError("open", path_, EISDIR));
    // A pipe, socket or device is refused before it is opened: opening some
    // of them already does something.
    if (isSpecialFile(now.st_mode)) return notRegularFile(path_);
    if (append) return appendInPlace(folder, name, now, data, path_);
    if (replacingKeepsTheFile(folder, name, now)) {
      // Replacing needs only the folder's permission; the file's own still
      // decides, as it would for a write in place.
      if (::faccessat(folder, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
        return fail(systemError("open", path_, errno));
      if (std::optional<Status> replaced = replaceWhole(platform_, folder, name, now, data, path_)) return *replaced;
    }
    return writeInPlace(folder, name, now, data, path_);
  }

 private:
  bool stillAtItsPath() const {
    struct stat held {}, now {};
    return ::fstat(folder_.get(), &held) == 0 &&
           ::stat(folderPath_.empty() ? "." : folderPath_.c_str(), &now) == 0 && sameFile(held, now);
  }

  // Walks the target's folders without following links, as far as they
  // exist, and notes the file that is there.
  void look() {
    std::vector<std::string> parts;
    for (std::size_t pos = 0; pos <= target_.size();) {
      std::size_t end = target_.find('/', pos);
      if (end == std::string::npos) end = target_.size();
      if (end > pos) parts.push_back(target_.substr(pos, end - pos));
      pos = end + 1;
    }
    if (parts.empty() || parts.back() == "..") {
      lookError_ = EISDIR;
      return;
    }
    const std::size_t slash = target_.find_last_of('/');
    // A path the system refuses as a whole can never be written to, so
    // nothing is made for it.
    if (target_.size() >= PATH_MAX) {
      lookError_ = ENAMETOOLONG;
      lookErrorInFolders_ = true;
      lookErrorAt_ = slash == std::string::npos ? "." : target_.substr(0, std::max<std::size_t>(slash, 1));
      return;
    }
    const bool absolute = target_.starts_with('/');
    folderPath_ = absolute ? "/" : "";
    folder_ = Descriptor(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder_.valid()) {
      lookError_ = errno;
      return;
    }
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      if (!below_.empty()) {
        below_.push_back(parts[i]);
        continue;
      }
      Descriptor next(::openat(folder_.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.valid()) {
        folder_ = std::move(next);
        folderPath_ = joined(folderPath_, parts[i]);
      } else if (errno == ENOENT) {
        below_.push_back(parts[i]);
      } else {
        lookError_ = errno == ELOOP ? ENOTDIR : errno;
        lookErrorInFolders_ = true;
        lookErrorAt_ = joined(folderPath_, parts[i]);
        return;
      }
    }
    below_.push_back(parts.back());
    if (below_.size() > 1) return;
    if (::fstatat(folder_.get(), parts.back().c_str(), &seen_, AT_SYMLINK_NOFOLLOW) == 0) {
      existed_ = true;
    } else if (errno != ENOENT) {
      lookError_ = errno;
    }
  }

  LinuxPlatform& platform_;
  const std::string path_;    // as given, for the error texts
  const std::string target_;  // with its links followed
  Descriptor folder_;         // the deepest folder of the target that existed
  std::string folderPath_;
  std::vector<std::string> below_;  // the missing folders under it, then the file's name
  bool existed_ = false;
  struct stat seen_ {};  // the file, when it existed
  int lookError_ = 0;    // why the target cannot be written, found on looking
  bool lookErrorInFolders_ = false;
  std::string lookErrorAt_;
};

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

std::unique_ptr<Platform::FileToWrite> LinuxPlatform::fileToWrite(const std::string& path) {
  return std::make_unique<LinuxFileToWrite>(*this, path);
}

namespace {

class LinuxRecordFile final : public Platform::RecordFile {
 public:
  LinuxRecordFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  LinuxRecordFile(const LinuxRecordFile&) = delete;
  LinuxRecordFile& operator=(const LinuxRecordFile&) = delete;
  ~LinuxRecordFile() override { ::close(fd_); }

  Status writeAt(std::uint64_t offset, std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(systemError("write", path_, errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
    return {};
  }
  Status cutTo(std::uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return fail(systemError("truncate", path_, errno));
    return {};
  }
  Status flushToDisk() override {
    if (::fdatasync(fd_) != 0) return fail(systemError("fsync", path_, errno));
    return {};
  }

 private:
  const int fd_;
  const std::string path_;
};

class LinuxRecordFolder final : public Platform::RecordFolder {
 public:
  LinuxRecordFolder(int fd, std::string path, std::optional<LinuxPlatform::Account> account)
      : fd_(fd), path_(std::move(path)), account_(std::move(account)) {}
  LinuxRecordFolder(const LinuxRecordFolder&) = delete;
  LinuxRecordFolder& operator=(const LinuxRecordFolder&) = delete;
  ~LinuxRecordFolder() override { ::close(fd_); }

  Result<std::unique_ptr<Platform::RecordFile>> createNewFile(const std::string& name) override {
    const std::string path = path_ + "/" + name;
    int fd = -1;
    int err = 0;
    // O_EXCL refuses any name that exists, a dangling link included.
    const Status done = asAccount(account_, [&]() -> Status {
      fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
      err = errno;
      return {};
    });
    if (!done) return done.error();
    if (fd < 0) {
      if (err == EEXIST) return std::unique_ptr<Platform::RecordFile>();
      return fail(systemError("open", path, err));
    }
    std::unique_ptr<Platform::RecordFile> file = std::make_unique<LinuxRecordFile>(fd, path);
    return file;
  }

  Result<std::vector<File>> files() override {
    std::vector<File> found;
    int err = 0;
    const Status done = asAccount(account_, [&]() -> Status {
      const int listing = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
      if (dir == nullptr) {
        err = errno;
        if (listing >= 0) ::close(listing);
        return {};
      }
      while (const dirent* e = ::readdir(dir)) {
        struct stat st {};
        if (fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        found.push_back({e->d_name, fromStat(st).modified});
      }
      ::closedir(dir);
      return {};
    });
    if (!done) return done.error();
    if (err != 0) return fail(systemError("open", path_, err));
    return found;
  }

  Status removeFile(const std::string& name) override {
    int err = 0;
    const Status done = asAccount(account_, [&]() -> Status {
      if (::unlinkat(fd_, name.c_str(), 0) != 0) err = errno;
      return {};
    });
    if (!done) return done;
    if (err != 0) return fail(systemError("remove", path_ + "/" + name, err));
    return {};
  }

 private:
  const int fd_;
  const std::string path_;
  const std::optional<LinuxPlatform::Account> account_;
};

}  // namespace

Status asAccount(const std::optional<LinuxPlatform::Account>& account, const std::function<Status()>& work) {
  if (!account) return work();
  Status result = fail("không đổi được sang tài khoản " + std::to_string(account->uid));
  // setfsuid and the raw setgroups call change the calling thread alone;
  // glibc's setgroups would change every thread of the process.
  auto run = [&] {
    if (syscall(SYS_setgroups, account->groups.size(), account->groups.data()) != 0) return;
    setfsgid(account->gid);
    setfsuid(account->uid);
    // Each answers with the identity before the call: asked again, the
    // identity now.
    if (static_cast<uid_t>(setfsuid(account->uid)) != account->uid ||
        static_cast<gid_t>(setfsgid(account->gid)) != account->gid)
      return;
    result = work();
  };
  try {
    std::thread(run).join();
  } catch (const std::system_error& e) {
    return fail(std::string("thread: ") + e.what());
  }
  return result;
}

Result<std::unique_ptr<Platform::RecordFolder>> LinuxPlatform::openRecordFolder(const std::string& path) {
  const std::optional<Account> account = invokingAccount();
  const uid_t owner = account ? account->uid : geteuid();
  int fd = -1;
  const Status opened = asAccount(account, [&]() -> Status {
    std::string above = path;
    while (above.size() > 1 && above.ends_with('/')) above.pop_back();
    if (const std::size_t cut = above.rfind('/'); cut != std::string::npos && cut > 0) {
      if (Status made = makeFolders(above.substr(0, cut)); !made) return made;
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(systemError("mkdir", path, errno));
    // The folder itself: a link in its place is refused, not followed.
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(systemError("open", path, errno == ELOOP ? ENOTDIR : errno));
    struct stat st {};
    if (fstat(fd, &st) != 0) return fail(systemError("stat", path, errno));
    if (st.st_uid != owner) return fail("thư mục " + path + " thuộc tài khoản khác");
    // One made by an earlier version, or opened up by hand, is closed again.
    if ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0) return fail(systemError("chmod", path, errno));
    return {};
  });
  if (!opened) {
    if (fd >= 0) ::close(fd);
    return opened.error();
  }
  std::unique_ptr<RecordFolder> folder = std::make_unique<LinuxRecordFolder>(fd, path, account);
  return folder;
}

Status LinuxPlatform::readFolder(const std::string& path, const EntryVisitor& each) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open", path, errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return fail(systemError("open", path, err));
  }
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
    each(name, kind);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return fail(systemError("readdirent", path, err));
  return {};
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
