// Files, folders and path rules for the file tools. Every path reaches the
// system as UTF-16, long ones through the \\?\ form.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cwctype>

#include "platform/windows/owned_handle.h"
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

// Names that Windows turns into devices in any folder and with any
// extension: "C:\x\nul.txt" is the null device.
bool namesDevice(std::wstring_view path) {
  if (hasPrefix(path, L"\\\\.\\") || hasPrefix(path, L"\\\\?\\GLOBALROOT")) return true;
  if (hasPrefix(path, L"\\\\?\\") && !(path.size() >= 7 && path[5] == L':') && !hasPrefix(path, L"\\\\?\\UNC\\"))
    return true;
  std::size_t start = path.size();
  while (start > 0 && !isSeparator(path[start - 1]) && path[start - 1] != L':') --start;
  std::wstring name(path.substr(start));
  if (const std::size_t dot = name.find(L'.'); dot != std::wstring::npos) name.resize(dot);
  while (!name.empty() && name.back() == L' ') name.pop_back();
  for (wchar_t& c : name) c = static_cast<wchar_t>(std::towupper(c));
  static constexpr std::array<std::wstring_view, 6> kFixed = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  if (std::find(kFixed.begin(), kFixed.end(), name) != kFixed.end()) return true;
  // COM1 to COM9 and LPT1 to LPT9, with the superscript digits Windows also takes.
  if (name.size() == 4 && (hasPrefix(name, L"COM") || hasPrefix(name, L"LPT")))
    return (name[3] >= L'1' && name[3] <= L'9') || name[3] == L'\u00B9' || name[3] == L'\u00B2' ||
           name[3] == L'\u00B3';
  return false;
}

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

Status appendToFile(const std::wstring& target, const std::string& path, std::string_view data) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end,
  // whoever else writes to the file.
  const OwnedHandle file(CreateFileW(target.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return fail(systemError("open", path, GetLastError()));
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return notRegularFile(path);
  Status written = writeAll(file.get(), data, path);
  if (written && !FlushFileBuffers(file.get())) written = fail(systemError("close", path, GetLastError()));
  return written;
}

// Whether there is a file to replace; a folder or a file this account may not
// write is refused, as a write in place would be.
Result<bool> lookAtPredecessor(const std::wstring& target, const std::string& path) {
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return false;
    return fail(systemError("open", path, err));
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return fail(systemError("open", path, kErrorDirectoryNotSupported));
  const OwnedHandle file(CreateFileW(target.c_str(), GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return fail(systemError("open", path, GetLastError()));
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return notRegularFile(path);
  return true;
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
  Status append(std::string_view bytes) override { return writeAll(h_.get(), bytes, path_); }
  Status flushToDisk() override {
    if (!FlushFileBuffers(h_.get())) return fail(systemError("fsync", path_, GetLastError()));
    return {};
  }

 private:
  const OwnedHandle h_;
  const std::string path_;
};

}  // namespace

Result<std::unique_ptr<Platform::RecordFile>> WindowsPlatform::createNewFile(const std::string& path) {
  // CREATE_NEW fails on any name that exists, a link included, and never opens
  // what a link names. No security descriptor: the file inherits the
  // folder's rights, as the account's own documents do.
  const HANDLE h = CreateFileW(widePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return std::unique_ptr<RecordFile>();
    return fail(systemError("open", path, err));
  }
  std::unique_ptr<RecordFile> file = std::make_unique<WindowsRecordFile>(h, path);
  return file;
}

Status WindowsPlatform::removeFile(const std::string& path) {
  // DeleteFileW removes a symbolic link itself.
  if (!DeleteFileW(widePath(path).c_str())) return fail(systemError("remove", path, GetLastError()));
  return {};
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

Status WindowsPlatform::writeFile(const std::string& path, std::string_view data, bool append) {
  const std::wstring requested = toWide(path);
  if (namesDevice(requested)) return notRegularFile(path);
  if (nameRefused(requested)) return fail(systemError("open", path, ERROR_INVALID_NAME));
  // The write reaches the file a link names, not the link.
  const std::string resolved = resolveLinks(path);
  const std::wstring target = widePath(resolved);
  if (append) return appendToFile(target, path, data);

  // The new contents go to a file of their own beside the old one, which is
  // swapped in only once they are all on disk: a full disk or a failed write
  // must leave the old file as it was.
  Result<bool> old = lookAtPredecessor(target, path);
  if (!old) return old.error();
  std::size_t slash = target.size();
  while (slash > 0 && !isSeparator(target[slash - 1]) && target[slash - 1] != L':') --slash;
  const std::wstring folder = target.substr(0, slash);
  std::wstring temporary;
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD err = ERROR_SUCCESS;
  for (int attempt = 0; h == INVALID_HANDLE_VALUE && attempt < 8; ++attempt) {
    std::uint8_t noise[8];
    secureRandom(noise);
    temporary = folder + L".vk-";
    for (const std::uint8_t b : noise) {
      temporary += L"0123456789abcdef"[b >> 4];
      temporary += L"0123456789abcdef"[b & 0xF];
    }
    temporary += L".tmp";
    h = CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    err = GetLastError();
    if (h == INVALID_HANDLE_VALUE && err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) return fail(systemError("open", path, err));

  Status done = writeAll(h, data, path);
  if (done && !FlushFileBuffers(h)) done = fail(systemError("fsync", path, GetLastError()));
  if (!CloseHandle(h) && done) done = fail(systemError("close", path, GetLastError()));
  if (done) {
    // ReplaceFileW keeps the old file's security, attributes and streams,
    // which a rename over it would lose.
    bool swapped = false;
    if (old.value()) {
      swapped = ReplaceFileW(target.c_str(), temporary.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                             nullptr) != 0;
      err = GetLastError();
      // Gone in the meantime: nothing left to keep.
      if (!swapped && err != ERROR_FILE_NOT_FOUND) done = fail(systemError("rename", path, err));
    }
    if (done && !swapped) {
      swapped = MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
      if (!swapped) done = fail(systemError("rename", path, GetLastError()));
    }
  }
  if (!done) DeleteFileW(temporary.c_str());
  return done;
}

Result<std::vector<Platform::FolderEntry>> WindowsPlatform::listFolder(const std::string& path) {
  std::wstring pattern = widePath(path);
  if (!pattern.empty() && !isSeparator(pattern.back())) pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                         FIND_FIRST_EX_LARGE_FETCH);
  std::vector<FolderEntry> entries;
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // An empty drive root has not even "." and "..".
    if (err == ERROR_FILE_NOT_FOUND) {
      const DWORD attributes = GetFileAttributesW(widePath(path).c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return entries;
    }
    return fail(systemError("open", path, err));
  }
  DWORD err = ERROR_SUCCESS;
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    // With the reparse attribute set, dwReserved0 holds the reparse tag.
    const EntryKind kind = isLinkTag(found.dwFileAttributes, found.dwReserved0)             ? EntryKind::link
                           : (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::folder
                                                                                      : EntryKind::other;
    entries.push_back({toUtf8(name), kind});
  } while (FindNextFileW(search, &found) || (err = GetLastError()) != ERROR_NO_MORE_FILES);
  FindClose(search);
  if (err != ERROR_NO_MORE_FILES && err != ERROR_SUCCESS) return fail(systemError("readdirent", path, err));
  return entries;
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
