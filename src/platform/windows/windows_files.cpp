// Files, folders and path rules for the file tools. Every path reaches the
// system as UTF-16, long ones through the \\?\ form.
#include <windows.h>
#include <winternl.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "platform/windows/device_names.h"
#include "platform/windows/file_error_steps.h"
#include "platform/windows/owned_handle.h"
#include "platform/windows/record_security.h"
#include "platform/windows/windows_platform.h"
#include "platform/windows/windows_text.h"

namespace vk {

namespace {

// Below the 248 characters that CreateDirectoryW allows: the short form still works.
constexpr std::size_t kClassicLimit = 240;
// The longest path the system takes in any form.
constexpr std::size_t kLongestPath = 32767;

// Not in every SDK's headers; the system has it since Windows 7.
constexpr DWORD kErrorDirectoryNotSupported = 336;  // ERROR_DIRECTORY_NOT_SUPPORTED

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool hasPrefix(std::wstring_view path, std::wstring_view prefix) {
  return path.size() >= prefix.size() && path.substr(0, prefix.size()) == prefix;
}

std::wstring fullPath(const std::wstring& path) {
  std::wstring full(std::max<std::size_t>(path.size() + 64, MAX_PATH), L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return path;
    if (n < full.size()) {
      full.resize(n);
      return full;
    }
    full.resize(n + 1);
  }
  return path;
}

// How much of a path is its root, which is never made or taken apart:
// "C:\", "\\server\share\", "\\?\C:\", "\\?\UNC\server\share\", "\".
std::size_t rootLength(std::wstring_view p) {
  auto afterParts = [&](std::size_t from, int parts) {
    std::size_t pos = from;
    for (int i = 0; i < parts && pos < p.size(); ++i) {
      while (pos < p.size() && !isSeparator(p[pos])) ++pos;
      if (pos < p.size()) ++pos;
    }
    return pos;
  };
  if (hasPrefix(p, L"\\\\?\\UNC\\")) return afterParts(8, 2);
  if (hasPrefix(p, L"\\\\?\\") || hasPrefix(p, L"\\\\.\\")) {
    if (p.size() >= 6 && p[5] == L':') return p.size() > 6 ? 7 : 6;
    return afterParts(4, 1);
  }
  if (p.size() >= 2 && isSeparator(p[0]) && isSeparator(p[1])) return afterParts(2, 2);
  if (p.size() >= 2 && p[1] == L':') return p.size() > 2 && isSeparator(p[2]) ? 3 : 2;
  if (!p.empty() && isSeparator(p[0])) return 1;
  return 0;
}

// The system's name with "\\?\" or "\\?\UNC\" taken off, as a person writes it.
std::wstring withoutLongPrefix(std::wstring path) {
  if (hasPrefix(path, L"\\\\?\\UNC\\")) return L"\\" + path.substr(7);
  if (hasPrefix(path, L"\\\\?\\")) return path.substr(4);
  return path;
}

std::chrono::system_clock::time_point fromFileTime(FILETIME ft) {
  const std::int64_t ticks = (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // FILETIME counts 100 ns since 1601-01-01, the clock since 1970-01-01.
  constexpr std::int64_t kEpochDifference = 116444736000000000LL;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>(ticks - kEpochDifference)));
}

bool isLinkTag(DWORD attributes, DWORD tag) {
  // Only name surrogates (symbolic links, junctions, mount points) lead
  // elsewhere; cloud placeholders and deduplicated files are reparse points
  // too, but ordinary files to the reader.
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag);
}

Platform::FileStatus statusOf(const BY_HANDLE_FILE_INFORMATION& info) {
  Platform::FileStatus s;
  s.isFolder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  s.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  s.modified = fromFileTime(info.ftLastWriteTime);
  return s;
}

class WindowsReadableFile final : public Platform::ReadableFile {
 public:
  WindowsReadableFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  WindowsReadableFile(const WindowsReadableFile&) = delete;
  WindowsReadableFile& operator=(const WindowsReadableFile&) = delete;
  ~WindowsReadableFile() override { CloseHandle(h_); }

  Result<Platform::FileStatus> status() override {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h_, &info)) return fail(systemError("stat", path_, GetLastError()));
    return statusOf(info);
  }

  Result<std::size_t> readAt(std::span<char> buffer, std::int64_t offset) override {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
      const std::uint64_t at = static_cast<std::uint64_t>(offset) + filled;
      OVERLAPPED position{};
      position.Offset = static_cast<DWORD>(at);
      position.OffsetHigh = static_cast<DWORD>(at >> 32);
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - filled, 1u << 30));
      DWORD n = 0;
      if (!ReadFile(h_, buffer.data() + filled, want, &n, &position)) {
        const DWORD err = GetLastError();
        if (err == ERROR_HANDLE_EOF) break;
        return fail(systemError("read", path_, err));
      }
      if (n == 0) break;
      filled += n;
    }
    return filled;
  }

 private:
  const HANDLE h_;
  const std::string path_;
};

Error notRegularFile(const std::string& path) { return fail("open " + path + ": không phải file thường"); }

// A name that Windows would not keep as written: a character it forbids
// (":" would reach a hidden stream of another file), or a trailing dot or
// space, which the short form drops and the long form keeps, leaving a file
// that Explorer cannot open.
bool nameRefused(std::wstring_view path) {
  std::size_t root = rootLength(path);
  if (hasPrefix(path, L"\\\\?\\")) root = std::max<std::size_t>(root, 4);
  std::size_t partStart = root;
  for (std::size_t i = root; i <= path.size(); ++i) {
    if (i == path.size() || isSeparator(path[i])) {
      const std::wstring_view part = path.substr(partStart, i - partStart);
      if (part != L"." && part != L".." && !part.empty() && (part.back() == L'.' || part.back() == L' '))
        return true;
      partStart = i + 1;
      continue;
    }
    const wchar_t c = path[i];
    if (c < 0x20 || std::wstring_view(L"<>:\"|?*").find(c) != std::wstring_view::npos) return true;
  }
  return false;
}

}  // namespace

Status writeAll(HANDLE h, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, data.data(), piece, &n, nullptr)) return fail(systemError("write", path, GetLastError()));
    data.remove_prefix(n);
  }
  return {};
}

bool isFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(widePath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring widePath(const std::string& path) {
  std::wstring wide = toWide(path);
  if (hasPrefix(wide, L"\\\\?\\") || hasPrefix(wide, L"\\\\.\\")) return wide;
  const bool absolute = (wide.size() >= 3 && wide[1] == L':' && isSeparator(wide[2])) ||
                        (wide.size() >= 2 && isSeparator(wide[0]) && isSeparator(wide[1]));
  if (absolute && wide.size() < kClassicLimit) return wide;
  // A relative path is held to the limit together with the working folder.
  // The \\?\ form is taken literally, so "/", "." and ".." are resolved first.
  std::wstring full = fullPath(wide);
  if (full.size() < kClassicLimit || hasPrefix(full, L"\\\\?\\") || hasPrefix(full, L"\\\\.\\")) return wide;
  if (isSeparator(full[0]) && isSeparator(full[1])) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

Platform::PathRules WindowsPlatform::pathRules() { return PathRules::windows; }

namespace {

class WindowsRecordFile final : public Platform::RecordFile {
 public:
  WindowsRecordFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  Status writeAt(std::uint64_t offset, std::string_view bytes) override {
    if (Status at = seek(offset); !at) return at;
    return writeAll(h_.get(), bytes, path_);
  }
  Status cutTo(std::uint64_t size) override {
    if (Status at = seek(size); !at) return at;
    if (!SetEndOfFile(h_.get())) return fail(systemError("truncate", path_, GetLastError()));
    return {};
  }
  Status flushToDisk() override {
    if (!FlushFileBuffers(h_.get())) return fail(systemError("fsync", path_, GetLastError()));
    return {};
  }

 private:
  Status seek(std::uint64_t offset) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(h_.get(), to, nullptr, FILE_BEGIN)) return fail(systemError("seek", path_, GetLastError()));
    return {};
  }

  const OwnedHandle h_;
  const std::string path_;
};

// A security descriptor made from SDDL text, freed with it.
class SecurityText {
 public:
  explicit SecurityText(const std::string& sddl) {
    if (!sddl.empty())
      ConvertStringSecurityDescriptorToSecurityDescriptorW(toWide(sddl).c_str(), SDDL_REVISION_1, &security_, nullptr);
  }
  SecurityText(const SecurityText&) = delete;
  SecurityText& operator=(const SecurityText&) = delete;
  ~SecurityText() { LocalFree(security_); }
  bool valid() const { return security_ != nullptr; }
  SECURITY_ATTRIBUTES* attributes() {
    attributes_ = {sizeof attributes_, security_, FALSE};
    return &attributes_;
  }
  PACL dacl() const {
    BOOL present = FALSE, defaulted = FALSE;
    PACL list = nullptr;
    if (!GetSecurityDescriptorDacl(security_, &present, &list, &defaulted) || !present) return nullptr;
    return list;
  }

 private:
  PSECURITY_DESCRIPTOR security_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

class WindowsRecordFolder final : public Platform::RecordFolder {
 public:
  WindowsRecordFolder(HANDLE folder, std::string path, const std::string& sid)
      : folder_(folder), path_(std::move(path)), fileSecurity_(recordSecurityText(sid, false)) {}

  Result<std::unique_ptr<Platform::RecordFile>> createNewFile(const std::string& name) override {
    const std::string path = path_ + "\\" + name;
    if (!fileSecurity_.valid()) return fail(systemError("open", path, ERROR_INVALID_SECURITY_DESCR));
    // CREATE_NEW fails on any name that exists, a link included, and never
    // opens what a link names. The file gets a list of its own, whatever the
    // folder passes on.
    const HANDLE h = CreateFileW(widePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, fileSecurity_.attributes(),
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return std::unique_ptr<Platform::RecordFile>();
      return fail(systemError("open", path, err));
    }
    std::unique_ptr<Platform::RecordFile> file = std::make_unique<WindowsRecordFile>(h, path);
    return file;
  }

  Result<std::vector<File>> files() override {
    std::vector<File> found;
    WIN32_FIND_DATAW data{};
    const HANDLE search =
        FindFirstFileExW(widePath(path_ + "\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      if (err == ERROR_FILE_NOT_FOUND) return found;
      return fail(systemError("open", path_, err));
    }
    do {
      if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
      found.push_back({toUtf8(data.cFileName), fromFileTime(data.ftLastWriteTime)});
    } while (FindNextFileW(search, &data));
    FindClose(search);
    return found;
  }

  Status removeFile(const std::string& name) override {
    const std::string path = path_ + "\\" + name;
    if (!DeleteFileW(widePath(path).c_str())) return fail(systemError("remove", path, GetLastError()));
    return {};
  }

 private:
  // Held without delete sharing: the folder is not renamed or replaced while
  // records are made in it.
  const OwnedHandle folder_;
  const std::string path_;
  SecurityText fileSecurity_;
};

}  // namespace

Result<std::unique_ptr<Platform::RecordFolder>> WindowsPlatform::openRecordFolder(const std::string& path) {
  // The customer's own, the administrators' through their group.
  const std::string sid = recordAccountSidText();
  SecurityText security(recordSecurityText(sid, true));
  if (!security.valid()) return fail(systemError("mkdir", path, ERROR_INVALID_SECURITY_DESCR));
  std::string above = path;
  while (!above.empty() && (above.back() == '\\' || above.back() == '/')) above.pop_back();
  if (const std::size_t cut = above.find_last_of("\\/"); cut != std::string::npos && cut > 0 && above[cut - 1] != ':')
    if (Status made = createFolders(above.substr(0, cut)); !made) return made.error();
  if (!CreateDirectoryW(widePath(path).c_str(), security.attributes()) && GetLastError() != ERROR_ALREADY_EXISTS)
    return fail(systemError("mkdir", path, GetLastError()));
  // The folder itself, never what a junction or link in its place leads to.
  OwnedHandle folder(CreateFileW(widePath(path).c_str(), READ_CONTROL | WRITE_DAC | FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!folder.valid()) return fail(systemError("open", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(folder.get(), &info)) return fail(systemError("stat", path, GetLastError()));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return fail(systemError("open", path, ERROR_DIRECTORY));
  // One that existed (made by an earlier version beside the install folder's
  // read for Users, or opened up since) gets the list again, and what is in
  // it with it. A file system without permissions (FAT) has none to set.
  const DWORD set = SetSecurityInfo(folder.get(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    security.dacl(), nullptr);
  if (set != ERROR_SUCCESS && set != ERROR_NOT_SUPPORTED && set != ERROR_INVALID_FUNCTION)
    return fail(systemError("chmod", path, set));
  std::unique_ptr<RecordFolder> held = std::make_unique<WindowsRecordFolder>(folder.release(), path, sid);
  return held;
}

Result<std::unique_ptr<Platform::ReadableFile>> WindowsPlatform::openForReading(const std::string& path) {
  // Backup semantics let a folder open too, so the tool can say it is one.
  const HANDLE h = CreateFileW(widePath(path).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(systemError("open", path, GetLastError()));
  // A console or pipe would wait for input that never comes, or take the
  // customer's keystrokes.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return notRegularFile(path);
  }
  std::unique_ptr<ReadableFile> file = std::make_unique<WindowsReadableFile>(h, path);
  return file;
}

// Folders are made from the top down over one buffer, each prefix cut off in
// place: a path of tens of thousands of parts must not recurse per part nor
// copy every prefix.
Status WindowsPlatform::createFolders(const std::string& path) {
  std::wstring wide = widePath(path);
  if (nameRefused(wide)) return fail(systemError("mkdir", path, ERROR_INVALID_NAME));
  if (wide.size() > kLongestPath) return fail(systemError("mkdir", path, ERROR_FILENAME_EXCED_RANGE));
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return fail(systemError("mkdir", path, ERROR_ALREADY_EXISTS));
  }
  auto makeOne = [&](const wchar_t* folder) -> Status {
    if (CreateDirectoryW(folder, nullptr)) return {};
    const DWORD err = GetLastError();
    // Existing already, or made by someone else in the meantime.
    const DWORD found = GetFileAttributesW(folder);
    if (found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return fail(systemError("mkdir", path, err));
  };
  const std::size_t root = rootLength(wide);
  for (std::size_t end = root; end < wide.size(); ++end) {
    if (!isSeparator(wide[end]) || isSeparator(wide[end - 1])) continue;
    const wchar_t kept = wide[end];
    wide[end] = L'\0';
    if (Status made = makeOne(wide.c_str()); !made) return made;
    wide[end] = kept;
  }
  return makeOne(wide.c_str());
}

std::string WindowsPlatform::resolveLinks(const std::string& path) {
  // The longest part that exists is opened, which follows every link in it,
  // and named as the system finally sees it; the rest is appended as written.
  // A path without a link comes back unchanged, relative or not.
  const std::wstring wide = widePath(path);
  const std::size_t root = rootLength(wide);
  std::size_t end = wide.size();
  while (!wide.empty()) {
    const std::wstring part = wide.substr(0, end);
    const OwnedHandle h(CreateFileW(part.empty() ? L"." : part.c_str(), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (h.valid()) {
      std::wstring final(MAX_PATH, L'\0');
      DWORD n = GetFinalPathNameByHandleW(h.get(), final.data(), static_cast<DWORD>(final.size()), 0);
      if (n >= final.size()) {
        final.resize(n + 1);
        n = GetFinalPathNameByHandleW(h.get(), final.data(), static_cast<DWORD>(final.size()), 0);
      }
      if (n == 0 || n >= final.size()) return path;
      final.resize(n);
      final = withoutLongPrefix(final);
      std::wstring spelled = withoutLongPrefix(fullPath(part.empty() ? L"." : part));
      while (spelled.size() > rootLength(spelled) && isSeparator(spelled.back())) spelled.pop_back();
      if (CompareStringOrdinal(final.data(), static_cast<int>(final.size()), spelled.data(),
                               static_cast<int>(spelled.size()), TRUE) == CSTR_EQUAL)
        return path;
      std::wstring rest = wide.substr(end);
      if (!rest.empty() && !isSeparator(rest.front()) && !final.ends_with(L'\\')) final += L'\\';
      return toUtf8(final + rest);
    }
    // One part less: back to the separator before the last part.
    if (end <= root) break;
    std::size_t cut = end;
    while (cut > root && !isSeparator(wide[cut - 1])) --cut;
    while (cut > root && isSeparator(wide[cut - 1])) --cut;
    if (cut == end) break;
    end = cut;
  }
  return path;
}

namespace {

Error changedSinceLooked(const std::string& path) {
  return fail("open " + path + ": đường dẫn đã dẫn tới chỗ khác từ lúc được xem, không ghi gì");
}

// A file as the system knows it whatever its names: the volume and the
// file's index on it (GetFileInformationByHandle).
struct FileIdentity {
  DWORD volume = 0, indexHigh = 0, indexLow = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// Opens the entry itself: a link at the last part is not followed
// (FILE_FLAG_OPEN_REPARSE_POINT), a folder opens too (backup semantics).
HANDLE openEntry(const std::wstring& path, DWORD access, DWORD disposition, DWORD flags = 0) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | flags, nullptr);
}

// Marks a file this write made for deletion through its own handle, so a
// name swapped meanwhile cannot make it delete another.
void removeOnClose(HANDLE h) {
  FILE_DISPOSITION_INFO gone{};
  gone.DeleteFile = TRUE;
  SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
}

constexpr NTSTATUS kStatusObjectNameCollision = static_cast<NTSTATUS>(0xC0000035);

// Opens or makes NAME inside the folder FOLDER holds open, whatever path now
// leads there; a link named NAME is opened itself, never followed.
NTSTATUS createBelow(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG disposition, ULONG options,
                     OwnedHandle& opened) {
  if (name.size() * sizeof(wchar_t) > 0xFFFE) return static_cast<NTSTATUS>(0xC0000033);  // STATUS_OBJECT_NAME_INVALID
  UNICODE_STRING text{};
  text.Buffer = const_cast<wchar_t*>(name.c_str());
  text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes{};
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS status =
      NtCreateFile(&h, access, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                   options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (NT_SUCCESS(status)) opened = OwnedHandle(h);
  return status;
}

Status flushed(HANDLE h, const std::string& path) {
  if (!FlushFileBuffers(h)) return fail(systemError("fsync", path, GetLastError()));
  return {};
}

Status moveTo(HANDLE h, std::int64_t at, const std::string& path) {
  LARGE_INTEGER to{};
  to.QuadPart = at;
  if (!SetFilePointerEx(h, to, nullptr, FILE_BEGIN)) return fail(systemError("seek", path, GetLastError()));
  return {};
}

// Into the file itself. Growing it to the new length first sets the space
// aside, so a full disk stops the write before any old byte is touched.
Status writeInPlace(HANDLE h, std::int64_t oldSize, std::string_view data, const std::string& path) {
  const auto length = static_cast<std::int64_t>(data.size());
  if (length > oldSize) {
    if (Status at = moveTo(h, length, path); !at) return at;
    if (!SetEndOfFile(h)) {
      const DWORD err = GetLastError();
      if (moveTo(h, oldSize, path)) SetEndOfFile(h);
      return fail(systemError("write", path, err));
    }
  }
  if (Status at = moveTo(h, 0, path); !at) return at;
  if (Status written = writeAll(h, data, path); !written) return written;
  if (Status at = moveTo(h, length, path); !at) return at;
  if (!SetEndOfFile(h)) return fail(systemError("truncate", path, GetLastError()));
  return flushed(h, path);
}

class WindowsFileToWrite final : public Platform::FileToWrite {
 public:
  WindowsFileToWrite(WindowsPlatform& platform, std::string path) : platform_(platform), path_(std::move(path)) {
    const std::wstring requested = toWide(path_);
    if (namesDevice(requested)) {
      refused_ = notRegularFile(path_);
    } else if (nameRefused(requested)) {
      refused_ = fail(systemError("open", path_, ERROR_INVALID_NAME));
    }
    // The write reaches the file a link names, not the link.
    target_ = refused_ ? path_ : platform_.resolveLinks(path_);
    if (!refused_) look();
  }

  const std::string& target() const override { return target_; }

  Status write(std::string_view data, bool append, bool createFolders, const Timings& timings) override {
    if (refused_) return *refused_;
    // The path is followed once more: a link turned elsewhere since it was
    // looked at (while the customer was asked) stops the write.
    if (platform_.resolveLinks(path_) != target_) return changedSinceLooked(path_);
    if (existed_) return writeExisting(data, append, timings);
    return writeNew(data, append, createFolders);
  }

 private:
  void look() {
    const std::wstring wide = widePath(target_);
    const OwnedHandle file(openEntry(wide, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
    BY_HANDLE_FILE_INFORMATION info{};
    if (file.valid() && GetFileInformationByHandle(file.get(), &info)) {
      existed_ = true;
      isFolder_ = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      identity_ = identityOf(info);
      // Only a link that leads nowhere is still a link once links are
      // followed; the write would go into the link itself.
      FILE_ATTRIBUTE_TAG_INFO tag{};
      isLink_ = GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag) &&
                isLinkTag(tag.FileAttributes, tag.ReparseTag);
      return;
    }
    // Missing: the deepest folder above it that exists is held open, and the
    // rest is made inside that very folder, one name at a time.
    const std::wstring full = hasPrefix(wide, L"\\\\?\\") ? wide : fullPath(wide);
    const std::size_t root = rootLength(full);
    std::size_t end = full.size();
    while (end > root) {
      std::size_t cut = end;
      while (cut > root && !isSeparator(full[cut - 1])) --cut;
      std::wstring name = full.substr(cut, end - cut);
      while (cut > root && isSeparator(full[cut - 1])) --cut;
      if (!name.empty()) below_.insert(below_.begin(), std::move(name));
      end = cut;
      folderPath_ = full.substr(0, std::max(end, root));
      OwnedHandle folder(openEntry(folderPath_, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
      if (!folder.valid()) continue;
      FILE_ATTRIBUTE_TAG_INFO tag{};
      BY_HANDLE_FILE_INFORMATION info{};
      // A file, or a link that leads nowhere, cannot hold what is below it.
      if (!GetFileInformationByHandle(folder.get(), &info) ||
          !GetFileInformationByHandleEx(folder.get(), FileAttributeTagInfo, &tag, sizeof tag) ||
          (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || isLinkTag(tag.FileAttributes, tag.ReparseTag))
        return;
      folder_ = std::move(folder);
      folderIdentity_ = identityOf(info);
      return;
    }
  }

  Status writeExisting(std::string_view data, bool append, const Timings& timings) {
    const std::wstring wide = widePath(target_);
    if (isFolder_) return fail(systemError("open", path_, kErrorDirectoryNotSupported));
    if (isLink_) return notRegularFile(path_);
    const DWORD access = FILE_READ_ATTRIBUTES | (append ? FILE_APPEND_DATA | SYNCHRONIZE : GENERIC_WRITE);
    OwnedHandle file(openEntry(wide, access, OPEN_EXISTING));
    if (!file.valid()) {
      const DWORD err = GetLastError();
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return changedSinceLooked(path_);
      return fail(systemError("open", path_, err));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) return fail(systemError("stat", path_, GetLastError()));
    if (!(identityOf(info) == identity_)) return changedSinceLooked(path_);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      return fail(systemError("open", path_, kErrorDirectoryNotSupported));
    if (GetFileType(file.get()) != FILE_TYPE_DISK) return notRegularFile(path_);
    if (append) {
      // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the
      // end, whoever else writes to the file.
      if (Status written = writeAll(file.get(), data, path_); !written) return written;
      return flushed(file.get(), path_);
    }
    const auto oldSize =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    // Another name of the file would keep the old contents after a swap.
    if (info.nNumberOfLinks > 1) return writeInPlace(file.get(), oldSize, data, path_);

    // The new contents go to a file of their own beside the old one, which is
    // swapped in only once they are all on disk: a full disk or a failed
    // write must leave the old file as it was.
    std::size_t slash = wide.size();
    while (slash > 0 && !isSeparator(wide[slash - 1]) && wide[slash - 1] != L':') --slash;
    const std::wstring folder = wide.substr(0, slash);
    std::wstring temporary;
    OwnedHandle fresh;
    DWORD err = ERROR_SUCCESS;
    for (int attempt = 0; !fresh.valid() && attempt < 8; ++attempt) {
      std::uint8_t noise[8];
      platform_.secureRandom(noise);
      temporary = folder + L".vk-";
      for (const std::uint8_t b : noise) {
        temporary += L"0123456789abcdef"[b >> 4];
        temporary += L"0123456789abcdef"[b & 0xF];
      }
      temporary += L".tmp";
      fresh = OwnedHandle(
          CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
      err = GetLastError();
      if (!fresh.valid() && err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) break;
    }
    // A folder this account may not add to: the file itself is written.
    if (!fresh.valid()) {
      if (err == ERROR_ACCESS_DENIED) return writeInPlace(file.get(), oldSize, data, path_);
      return fail(systemError("open", path_, err));
    }
    Status done = writeAll(fresh.get(), data, path_);
    if (done) done = flushed(fresh.get(), path_);
    if (!done) removeOnClose(fresh.get());
    fresh.reset();
    // The old file's own handle goes before the swap, which must rename it.
    file.reset();
    if (!done) return done;
    // ReplaceFileW keeps the old file's security, attributes and streams,
    // which a rename over it would lose. Without a backup name its
    // ERROR_UNABLE_TO_MOVE_REPLACEMENT leaves the old file gone and the new
    // contents only in the temporary, which then takes the name.
    const auto retriesEnd = std::chrono::steady_clock::now() + timings.fileBusyLimit;
    const SwapOutcome swap = swapIn(
        {.replace = [&]() -> std::uint32_t {
           return ReplaceFileW(wide.c_str(), temporary.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                               nullptr)
                      ? 0
                      : GetLastError();
         },
         .moveInPlace = [&]() -> std::uint32_t {
           return MoveFileExW(temporary.c_str(), wide.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                      ? 0
                      : GetLastError();
         },
         .pauseBeforeRetry = [&] {
           if (std::chrono::steady_clock::now() + timings.fileBusyPause > retriesEnd) return false;
           Sleep(static_cast<DWORD>(timings.fileBusyPause.count()));
           return true;
         }});
    switch (swap.step) {
      case SwapStep::done:
        return {};
      case SwapStep::temporaryKept:
        return fail(systemError("rename", path_, swap.error) + "; file cũ không còn, nội dung mới nằm ở " +
                    toUtf8(withoutLongPrefix(temporary)));
      case SwapStep::gone:
        DeleteFileW(temporary.c_str());
        return changedSinceLooked(path_);
      default:
        DeleteFileW(temporary.c_str());
        return fail(systemError("rename", path_, swap.error));
    }
  }

  Status writeNew(std::string_view data, bool append, bool createFolders) {
    if (!folder_.valid() || below_.empty()) return fail(systemError("open", path_, ERROR_PATH_NOT_FOUND));
    // The folder held since looking must still be the one its path leads to.
    const OwnedHandle again(openEntry(folderPath_, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!again.valid() || !GetFileInformationByHandle(again.get(), &info) || !(identityOf(info) == folderIdentity_))
      return changedSinceLooked(path_);

    HANDLE folder = folder_.get();
    OwnedHandle made;
    for (std::size_t i = 0; i + 1 < below_.size(); ++i) {
      if (!createFolders) return fail(systemError("open", path_, ERROR_PATH_NOT_FOUND));
      OwnedHandle next;
      const NTSTATUS status = createBelow(folder, below_[i], SYNCHRONIZE | FILE_READ_ATTRIBUTES, FILE_OPEN_IF,
                                          FILE_DIRECTORY_FILE, next);
      if (!NT_SUCCESS(status)) return fail(systemError("mkdir", path_, RtlNtStatusToDosError(status)));
      // Missing when looked at: a link there now was put there since.
      FILE_ATTRIBUTE_TAG_INFO tag{};
      if (!GetFileInformationByHandleEx(next.get(), FileAttributeTagInfo, &tag, sizeof tag))
        return fail(systemError("mkdir", path_, GetLastError()));
      if (isLinkTag(tag.FileAttributes, tag.ReparseTag)) return changedSinceLooked(path_);
      made = std::move(next);
      folder = made.get();
    }
    const DWORD access = (append ? FILE_APPEND_DATA : GENERIC_WRITE) | DELETE | SYNCHRONIZE;
    OwnedHandle file;
    const NTSTATUS status = createBelow(folder, below_.back(), access, FILE_CREATE, FILE_NON_DIRECTORY_FILE, file);
    if (status == kStatusObjectNameCollision) return changedSinceLooked(path_);
    if (!NT_SUCCESS(status)) return fail(systemError("open", path_, RtlNtStatusToDosError(status)));
    Status done = writeAll(file.get(), data, path_);
    if (done) done = flushed(file.get(), path_);
    if (!done) removeOnClose(file.get());
    return done;
  }

  WindowsPlatform& platform_;
  const std::string path_;  // as given, for the error texts
  std::string target_;      // with its links followed
  std::optional<Error> refused_;
  bool existed_ = false;
  bool isFolder_ = false;
  bool isLink_ = false;
  FileIdentity identity_;            // the file, when it existed
  OwnedHandle folder_;               // when it was missing, the deepest folder above it that existed,
  std::wstring folderPath_;          // its path,
  FileIdentity folderIdentity_;      // what it is,
  std::vector<std::wstring> below_;  // and the names from it down to the file
};

}  // namespace

std::unique_ptr<Platform::FileToWrite> WindowsPlatform::fileToWrite(const std::string& path) {
  return std::make_unique<WindowsFileToWrite>(*this, path);
}

Status WindowsPlatform::readFolder(const std::string& path, const EntryVisitor& each) {
  std::wstring pattern = widePath(path);
  if (!pattern.empty() && !isSeparator(pattern.back())) pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                         FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // An empty drive root has not even "." and "..".
    if (err == ERROR_FILE_NOT_FOUND) {
      const DWORD attributes = GetFileAttributesW(widePath(path).c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    }
    return fail(systemError("open", path, err));
  }
  const std::uint32_t err = walkSearch(
      [&] {
        const std::wstring_view name = found.cFileName;
        if (name == L"." || name == L"..") return;
        // With the reparse attribute set, dwReserved0 holds the reparse tag.
        const EntryKind kind = isLinkTag(found.dwFileAttributes, found.dwReserved0)             ? EntryKind::link
                               : (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::folder
                                                                                          : EntryKind::other;
        each(toUtf8(name), kind);
      },
      [&]() -> std::optional<std::uint32_t> {
        if (FindNextFileW(search, &found)) return std::nullopt;
        return GetLastError();
      });
  FindClose(search);
  if (err != 0) return fail(systemError("readdirent", path, err));
  return {};
}

Result<Platform::FileStatus> WindowsPlatform::entryStatus(const std::string& path) {
  const std::wstring wide = widePath(path);
  // Attributes of the entry itself: a link is not followed.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data))
    return fail(systemError("lstat", path, GetLastError()));
  FileStatus s;
  s.isFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  s.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  s.modified = fromFileTime(data.ftLastWriteTime);
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileExW(wide.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search != INVALID_HANDLE_VALUE) {
      s.isLink = isLinkTag(found.dwFileAttributes, found.dwReserved0);
      FindClose(search);
    }
  }
  if (s.isLink) s.isFolder = false;
  return s;
}

bool localTimeParts(std::chrono::system_clock::time_point t, LocalClock& clock) {
  constexpr std::int64_t kEpochDifference = 116444736000000000LL;
  const std::int64_t ticks =
      std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(t.time_since_epoch())
          .count() +
      kEpochDifference;
  if (ticks < 0) return false;
  const FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32)};
  SYSTEMTIME utc{};
  if (!FileTimeToSystemTime(&ft, &utc)) return false;
  // The zone's rules for the year of the moment, not only today's.
  DYNAMIC_TIME_ZONE_INFORMATION dynamicZone{};
  TIME_ZONE_INFORMATION zone{};
  if (GetDynamicTimeZoneInformation(&dynamicZone) == TIME_ZONE_ID_INVALID ||
      !GetTimeZoneInformationForYear(utc.wYear, &dynamicZone, &zone))
    return false;
  SYSTEMTIME local{};
  FILETIME localFt{};
  if (!SystemTimeToTzSpecificLocalTime(&zone, &utc, &local) || !SystemTimeToFileTime(&local, &localFt)) return false;
  const std::int64_t localTicks = (static_cast<std::int64_t>(localFt.dwHighDateTime) << 32) | localFt.dwLowDateTime;
  clock.year = local.wYear;
  clock.month = local.wMonth;
  clock.day = local.wDay;
  clock.hour = local.wHour;
  clock.minute = local.wMinute;
  clock.second = local.wSecond;
  clock.utcOffsetSeconds = (localTicks - ticks) / 10000000;
  const bool daylight = zone.DaylightBias != 0 && clock.utcOffsetSeconds == -(zone.Bias + zone.DaylightBias) * 60;
  clock.zoneName = toUtf8(daylight ? zone.DaylightName : zone.StandardName);
  return true;
}

std::string WindowsPlatform::localMinuteText(std::chrono::system_clock::time_point t) {
  LocalClock local;
  if (!localTimeParts(t, local)) return "";
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", local.year, local.month, local.day, local.hour,
                local.minute);
  return text;
}

}  // namespace vk
