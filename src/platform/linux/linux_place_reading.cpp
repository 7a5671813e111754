#include "platform/linux/linux_place_reading.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/text.h"

namespace vk::place_reading {

SystemTime fromTimespec(const timespec& t) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(t.tv_sec) +
                                                                      std::chrono::nanoseconds(t.tv_nsec)));
}

// A regular file's bytes up to the limit. Opened without blocking, so a FIFO
// put where a file was expected cannot hold the reading.
FileRead readPlaceFile(const std::string& path, std::size_t limit) {
  FileRead read;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    read.exists = errno != ENOENT && errno != ENOTDIR;
    if (read.exists) read.error = std::strerror(errno);
    return read;
  }
  read.exists = true;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    read.error = S_ISDIR(st.st_mode) ? "is a folder" : "not a regular file";
    ::close(fd);
    return read;
  }
  read.writtenAt = fromTimespec(st.st_mtim);
  read.bytes.resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), limit));
  std::size_t have = 0;
  while (have < read.bytes.size()) {
    const ssize_t n = ::read(fd, read.bytes.data() + have, read.bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read.error = std::strerror(errno);
      break;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  read.bytes.resize(have);
  read.cut = static_cast<std::size_t>(st.st_size) > limit;
  ::close(fd);
  return read;
}

DirRead listPlaceDir(const std::string& path) {
  DirRead read;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    read.exists = errno != ENOENT && errno != ENOTDIR;
    if (read.exists) read.error = std::strerror(errno);
    return read;
  }
  read.exists = true;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{name};
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      entry.isLink = true;
      entry.linkWrittenAt = fromTimespec(st.st_mtim);
    }
    read.entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  std::sort(read.entries.begin(), read.entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return read;
}

std::string linkTarget(const std::string& path) {
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n < 0) return {};
  target.resize(static_cast<std::size_t>(n));
  return target;
}

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Runs of white space as one space: a line re-spaced is the same line.
std::string squeezed(std::string_view line) {
  std::string out;
  bool space = false;
  for (char c : trimSpace(line)) {
    if (c == ' ' || c == '\t' || c == '\r') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

bool isCommentOrBlank(std::string_view line) {
  const std::string_view t = trimSpace(line);
  return t.empty() || t.front() == '#';
}

std::string hex16(std::uint64_t v) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = digits[v & 0xF];
  return out;
}

}  // namespace vk::place_reading
