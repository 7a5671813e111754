#include "resident/install_files.h"

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

namespace vk {

namespace fs = std::filesystem;

namespace {

Error systemError(std::string_view operation, const std::string& path, std::error_code ec) {
  return fail(std::string(operation) + " " + path + ": " + ec.message());
}

std::error_code lastError() { return {errno, std::generic_category()}; }

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Writes path + ".new" through fill, then renames it over path.
Status writeReplacing(const std::string& path, fs::perms mode,
                      const std::function<Status(std::FILE*, const std::string&)>& fill) {
  const std::string fresh = path + ".new";
  std::FILE* out = std::fopen(fresh.c_str(), "wb");
  if (out == nullptr) return systemError("open", fresh, lastError());
  Status done = fill(out, fresh);
  // The close reports what the buffer could not flush.
  if (std::fclose(out) != 0 && done) done = systemError("close", fresh, lastError());
  std::error_code ec;
  if (done) {
    fs::permissions(fresh, mode, ec);
    if (ec) done = systemError("chmod", fresh, ec);
  }
  if (done) {
    fs::rename(fresh, path, ec);
    if (ec) done = systemError("rename", path, ec);
  }
  if (!done) fs::remove(fresh, ec);
  return done;
}

}  // namespace

Status makeFolders(const std::string& dir) {
  fs::path target = fs::path(dir).lexically_normal();
  if (!target.has_filename() && target.has_relative_path()) target = target.parent_path();
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = target; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    fs::create_directory(*it, ec);
    if (ec) return systemError("mkdir", it->string(), ec);
    fs::permissions(*it, fs::perms(0755), ec);
    if (ec) return systemError("chmod", it->string(), ec);
  }
  if (!fs::is_directory(target, ec))
    return systemError("mkdir", dir, std::make_error_code(std::errc::not_a_directory));
  return {};
}

Status replaceFile(const std::string& path, std::string_view bytes, fs::perms mode) {
  return writeReplacing(path, mode, [&](std::FILE* out, const std::string& fresh) -> Status {
    if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size())
      return systemError("write", fresh, lastError());
    return {};
  });
}

Status copyFile(const std::string& src, const std::string& dst) {
  FileHandle in(std::fopen(src.c_str(), "rb"));
  if (!in) return systemError("open", src, lastError());
  return writeReplacing(dst, fs::perms(0755), [&](std::FILE* out, const std::string& fresh) -> Status {
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
      if (n > 0 && std::fwrite(buffer.data(), 1, n, out) != n) return systemError("write", fresh, lastError());
      if (n < buffer.size()) break;
    }
    if (std::ferror(in.get())) return systemError("read", src, lastError());
    return {};
  });
}

Status removeFolder(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return systemError("remove", dir, ec);
  return {};
}

}  // namespace vk
