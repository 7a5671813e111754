// The resident install folder. The install runs as root and starts what it
// wrote as root, so the folder is checked once through a descriptor and every
// file is then made relative to it: nothing that another account can write
// to, rename or replace with a link is followed.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform/linux/linux_platform.h"
#include "platform/linux/system_error.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

// A fresh file's name: the file's own, ".new-" and 16 random hexadecimal
// digits, so a removal finds it by the prefix and nobody can guess it.
constexpr std::string_view freshSuffix = ".new";

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Absolute, without "." or ".." and without a closing slash.
std::string fullPath(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) p = path;
  p = p.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p.string();
}

bool sameFolder(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

class LinuxInstallFolder final : public Platform::InstallFolder {
 public:
  LinuxInstallFolder(Platform& platform, Descriptor folder, std::string path)
      : platform_(platform), fd_(folder.release()), path_(std::move(path)) {}
  LinuxInstallFolder(const LinuxInstallFolder&) = delete;
  LinuxInstallFolder& operator=(const LinuxInstallFolder&) = delete;
  ~LinuxInstallFolder() override { ::close(fd_); }

  Status replaceFile(const std::string& name, std::string_view bytes, unsigned mode) override {
    return writeFresh(name, mode, [&](int out, const std::string& fresh) { return writeAll(out, bytes, fresh); });
  }

  Status copyFile(const std::string& sourcePath, const std::string& name, unsigned mode) override {
    const Descriptor in(::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return fail(systemError("open", sourcePath, errno));
    return writeFresh(name, mode, [&](int out, const std::string& fresh) -> Status {
      std::vector<char> buffer(1 << 16);
      for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(systemError("read", sourcePath, errno));
        if (n == 0) return {};
        if (Status written = writeAll(out, {buffer.data(), static_cast<std::size_t>(n)}, fresh); !written)
          return written;
      }
    });
  }

  bool holds(const std::string& name) override {
    struct stat st {};
    return fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  }

  Status removeFile(const std::string& name) override {
    if (unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT) return fail(systemError("remove", pathOf(name), errno));
    // Fresh copies that a write cut short left behind, and the fixed ".new"
    // name that earlier versions wrote through.
    Descriptor listing(openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = listing.get() < 0 ? nullptr : fdopendir(listing.get());
    if (dir == nullptr) return fail(systemError("open", path_, errno));
    listing.release();
    const std::string prefix = name + std::string(freshSuffix);
    std::vector<std::string> leftovers;
    while (const dirent* entry = readdir(dir)) {
      const std::string_view entryName = entry->d_name;
      struct stat st {};
      if (entryName.starts_with(prefix) && fstatat(fd_, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          !S_ISDIR(st.st_mode))
        leftovers.emplace_back(entryName);
    }
    closedir(dir);
    for (const std::string& leftover : leftovers)
      if (unlinkat(fd_, leftover.c_str(), 0) != 0 && errno != ENOENT)
        return fail(systemError("remove", pathOf(leftover), errno));
    return {};
  }

  Status removeIfEmpty() override {
    struct stat opened {}, named {};
    if (fstat(fd_, &opened) != 0) return fail(systemError("stat", path_, errno));
    // A folder put in its place since it was checked is not ours to remove.
    if (lstat(path_.c_str(), &named) != 0 || !sameFolder(opened, named)) return {};
    if (rmdir(path_.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST)
      return fail(systemError("remove", path_, errno));
    return {};
  }

 private:
  std::string pathOf(const std::string& name) const { return (fs::path(path_) / name).string(); }

  std::string freshName(const std::string& name) {
    std::array<std::uint8_t, 8> random{};
    platform_.secureRandom(random);
    std::string out = name + std::string(freshSuffix) + "-";
    for (std::uint8_t b : random) {
      out += "0123456789abcdef"[b >> 4];
      out += "0123456789abcdef"[b & 15];
    }
    return out;
  }

  // Fills a fresh file through fill, then renames it over the name, so a
  // reader sees the old file or the new and a running copy keeps its image.
  Status writeFresh(const std::string& name, unsigned mode,
                    const std::function<Status(int, const std::string&)>& fill) {
    std::string fresh;
    Descriptor out;
    for (int attempt = 0; out.get() < 0; ++attempt) {
      fresh = freshName(name);
      out = Descriptor(openat(fd_, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (out.get() < 0 && (errno != EEXIST || attempt == 3)) return fail(systemError("open", pathOf(fresh), errno));
    }
    Status done = fill(out.get(), pathOf(fresh));
    if (done && fchmod(out.get(), static_cast<mode_t>(mode)) != 0)
      done = fail(systemError("chmod", pathOf(fresh), errno));
    if (done && fsync(out.get()) != 0) done = fail(systemError("write", pathOf(fresh), errno));
    if (done && ::close(out.release()) != 0) done = fail(systemError("close", pathOf(fresh), errno));
    if (done && renameat(fd_, fresh.c_str(), fd_, name.c_str()) != 0)
      done = fail(systemError("rename", pathOf(name), errno));
    if (!done) unlinkat(fd_, fresh.c_str(), 0);
    // The rename itself reaches the disk with the folder.
    if (done) fsync(fd_);
    return done;
  }

  Platform& platform_;
  const int fd_;
  const std::string path_;
};

// The folder itself, never a link in its place.
Descriptor openFolder(const std::string& path) {
  return Descriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool isLink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Whether the folder is some account's home, by the password database or by
// $HOME; homes reached through a link count too.
bool isHome(const struct stat& folder, const std::optional<std::string>& homeVariable) {
  const auto matches = [&](const char* home) {
    struct stat st {};
    return home != nullptr && *home != '\0' && stat(home, &st) == 0 && sameFolder(st, folder);
  };
  if (homeVariable && matches(homeVariable->c_str())) return true;
  bool found = false;
  setpwent();
  passwd pw{};
  passwd* entry = nullptr;
  std::vector<char> buffer(16384);
  while (!found && getpwent_r(&pw, buffer.data(), buffer.size(), &entry) == 0 && entry != nullptr)
    found = matches(entry->pw_dir);
  endpwent();
  return found;
}

// A folder or link on the way to the install folder that another account
// could swap for its own.
struct Loose {
  std::string path;
  bool link = false;
  bool byOwner = false;  // else by its write permission
};

// An account other than root and this one owns the entry, or may write to the
// folder where the sticky bit does not keep each name to its owner (as in /tmp).
std::optional<Loose> othersMaySwap(const fs::path& path, const struct stat& st) {
  const bool byOwner = st.st_uid != 0 && st.st_uid != geteuid();
  const bool link = S_ISLNK(st.st_mode);
  if (byOwner || (!link && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0))
    return Loose{path.string(), link, byOwner};
  return std::nullopt;
}

// The first loose folder or link on the way to the folder above dir, from the
// root down. Links are followed as the system follows them, so every folder
// that a path through them reaches is judged. What does not exist yet ends
// the walk: this account makes it.
std::optional<Loose> looseFolderAbove(const std::string& dir) {
  std::vector<std::string> ahead;  // the names still to walk, the next one last
  const auto push = [&ahead](const fs::path& path) {
    std::vector<std::string> names;
    for (const fs::path& part : path.relative_path()) names.push_back(part.string());
    ahead.insert(ahead.end(), names.rbegin(), names.rend());
  };
  push(fs::path(dir).parent_path());
  fs::path at = "/";
  struct stat st {};
  if (lstat("/", &st) == 0)
    if (std::optional<Loose> loose = othersMaySwap(at, st)) return loose;
  for (int links = 0; !ahead.empty();) {
    const std::string name = std::move(ahead.back());
    ahead.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      at = at.parent_path();
      continue;
    }
    const fs::path next = at / name;
    if (lstat(next.c_str(), &st) != 0) return std::nullopt;
    if (std::optional<Loose> loose = othersMaySwap(next, st)) return loose;
    if (S_ISLNK(st.st_mode)) {
      std::array<char, PATH_MAX> target{};
      const ssize_t n = readlink(next.c_str(), target.data(), target.size() - 1);
      // The open below reports a loop or a link it cannot read.
      if (n <= 0 || ++links > 40) return std::nullopt;
      const fs::path to(std::string(target.data(), static_cast<std::size_t>(n)));
      if (to.is_absolute()) at = "/";
      push(to);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    at = next;
  }
  return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<Platform::InstallFolder>> LinuxPlatform::openInstallFolder(const std::string& path) {
  const std::string dir = fullPath(path);
  // Judged before anything is made: a folder made under a loose one is
  // already as good as the other account's.
  if (const std::optional<Loose> above = looseFolderAbove(dir))
    return fail((above->link ? "liên kết " + above->path + " dẫn tới" : "thư mục " + above->path + " chứa") +
                " thư mục cài " + dir +
                (above->byOwner ? " thuộc tài khoản khác" : " để tài khoản khác đổi tên hay thay được") +
                ", không an toàn");
  std::vector<fs::path> missing;
  for (fs::path p = dir;; p = p.parent_path()) {
    struct stat st {};
    if (lstat(p.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (mkdir(it->c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;
      return fail(systemError("mkdir", it->string(), errno));
    }
    // The mode is set on the folder just made, whatever the umask; a link put
    // in its place meanwhile is not followed.
    const Descriptor made(::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (made.get() < 0 || fstat(made.get(), &st) != 0) return fail(systemError("mkdir", it->string(), errno));
    if (st.st_uid == geteuid() && fchmod(made.get(), 0755) != 0) return fail(systemError("chmod", it->string(), errno));
  }

  Descriptor folder = openFolder(dir);
  if (folder.get() < 0) {
    const int err = errno;
    if (isLink(dir)) return fail("thư mục cài " + dir + " là một liên kết, không an toàn");
    return fail(systemError(err == ENOTDIR ? "mkdir" : "open", dir, err));
  }
  struct stat st {};
  if (fstat(folder.get(), &st) != 0) return fail(systemError("stat", dir, errno));
  if (st.st_uid != geteuid() && st.st_uid != 0) return fail("thư mục cài " + dir + " thuộc tài khoản khác, không an toàn");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail("thư mục cài " + dir + " để tài khoản khác ghi được, không an toàn");
  return std::unique_ptr<InstallFolder>(std::make_unique<LinuxInstallFolder>(*this, std::move(folder), dir));
}

Result<std::unique_ptr<Platform::InstallFolder>> LinuxPlatform::openInstallFolderToRemove(const std::string& path) {
  const std::string dir = fullPath(path);
  const std::string refused = dir + " không phải thư mục cài của Velkaro Agent: ";
  struct stat named {};
  if (lstat(dir.c_str(), &named) != 0) {
    if (errno == ENOENT) return std::unique_ptr<InstallFolder>();
    return fail(systemError("stat", dir, errno));
  }
  if (S_ISLNK(named.st_mode)) return fail(refused + "đó là một liên kết");
  if (!S_ISDIR(named.st_mode)) return fail(refused + "đó không phải một thư mục");

  Descriptor folder = openFolder(dir);
  if (folder.get() < 0) {
    const int err = errno;
    if (isLink(dir)) return fail(refused + "đó là một liên kết");
    return fail(systemError("open", dir, err));
  }
  struct stat st {}, root {};
  if (fstat(folder.get(), &st) != 0) return fail(systemError("stat", dir, errno));
  if (stat("/", &root) == 0 && sameFolder(st, root)) return fail(refused + "đó là thư mục gốc");
  if (isHome(st, getEnv("HOME"))) return fail(refused + "đó là thư mục nhà của một tài khoản");
  if (st.st_uid != geteuid()) return fail(refused + "thư mục thuộc tài khoản khác");
  return std::unique_ptr<InstallFolder>(std::make_unique<LinuxInstallFolder>(*this, std::move(folder), dir));
}

}  // namespace vk
