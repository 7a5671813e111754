// The resident install folder on Windows. The logon task starts what is in
// it with the highest rights at every logon, so no other account may write
// into it, rename it or anything above it, or change its permissions. The
// folder is held open without delete sharing while in use, so it cannot be
// renamed or replaced under the paths that reach into it.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <array>
#include <cwctype>
#include <functional>
#include <vector>

#include "platform/windows/owned_handle.h"
#include "platform/windows/windows_platform.h"
#include "platform/windows/windows_resident.h"
#include "platform/windows/windows_text.h"

namespace vk {

namespace {

// A fresh copy is written as "<name>.new-<16 hex digits>"; a file that could
// not be replaced or removed in place is renamed to "<name>.old-<…>" first.
// A removal finds what an interrupted replacement left by these marks.
constexpr std::string_view freshMark = ".new-";
constexpr std::string_view asideMark = ".old-";

// SYSTEM and Administrators full control, Users and Authenticated Users read
// and execute, on the folder and all in it; nothing from the folder above,
// whose default (ProgramData's) lets every user create files.
constexpr wchar_t folderSecurity[] =
    L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICI;0x1200a9;;;AU)";

// What lets another account put a file of its own into the folder or change
// who may; on the folders above, what lets it rename or replace the folder.
constexpr ACCESS_MASK folderWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE |
                                          WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
constexpr ACCESS_MASK aboveWriteRights = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool hasPrefix(std::wstring_view path, std::wstring_view prefix) {
  return path.size() >= prefix.size() && path.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::wstring fullWindowsPath(const std::string& path) {
  const std::wstring wide = widePath(path);
  std::wstring full(std::max<std::size_t>(wide.size() + 64, MAX_PATH), L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) {
      full = wide;
      break;
    }
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n + 1);
  }
  if (hasPrefix(full, L"\\\\?\\UNC\\")) full = L"\\" + full.substr(7);
  else if (hasPrefix(full, L"\\\\?\\")) full = full.substr(4);
  while (full.size() > 3 && isSeparator(full.back())) full.pop_back();
  return full;
}

namespace {

// "C:\" and "\\server\share" have nothing above them.
bool isRoot(std::wstring_view p) {
  if (p.size() <= 3 && p.size() >= 2 && p[1] == L':') return true;
  if (p.size() < 2 || !isSeparator(p[0]) || !isSeparator(p[1])) return false;
  const std::size_t server = p.find_first_of(L"\\/", 2);
  return server == std::wstring_view::npos || p.find_first_of(L"\\/", server + 1) == std::wstring_view::npos;
}

std::wstring parentOf(const std::wstring& p) {
  const std::size_t cut = p.find_last_of(L"\\/");
  if (cut == std::wstring::npos) return p;
  std::wstring parent = p.substr(0, cut);
  if (parent.size() == 2 && parent[1] == L':') parent += L'\\';
  return parent;
}

std::string hex(Platform& platform) {
  std::array<std::uint8_t, 8> random{};
  platform.secureRandom(random);
  std::string out;
  for (const std::uint8_t b : random) {
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}

struct FileId {
  DWORD volume = 0, high = 0, low = 0;
  bool operator==(const FileId&) const = default;
};

bool idOf(HANDLE h, FileId& id, DWORD* attributes = nullptr) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return false;
  id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  if (attributes != nullptr) *attributes = info.dwFileAttributes;
  return true;
}

// The folder itself, never what a junction or link in its place leads to.
// Without delete sharing nobody renames it while it is held.
HANDLE openFolder(const std::wstring& path, DWORD access, DWORD share) {
  return CreateFileW(widePath(toUtf8(path)).c_str(), access, share, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}
constexpr DWORD holdAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
constexpr DWORD holdShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The accounts that may own the folder and write to it: the system, the
// administrators, the system's installer service and this account. CREATOR
// OWNER in an inherited entry becomes whoever makes the file: one of these.
class TrustedAccounts {
 public:
  TrustedAccounts() {
    for (const WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid, WinCreatorOwnerSid}) {
      std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
      DWORD size = static_cast<DWORD>(sid.size());
      if (CreateWellKnownSid(type, nullptr, sid.data(), &size)) sids_.push_back(std::move(sid));
    }
    PSID installer = nullptr;
    if (ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &installer)) {
      add(installer);
      LocalFree(installer);
    }
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      DWORD size = 0;
      GetTokenInformation(token, TokenUser, nullptr, 0, &size);
      std::vector<BYTE> buffer(size);
      if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        add(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
      CloseHandle(token);
    }
  }
  bool trusts(PSID sid) const {
    for (const std::vector<BYTE>& s : sids_)
      if (EqualSid(sid, const_cast<BYTE*>(s.data()))) return true;
    return false;
  }

 private:
  void add(PSID sid) {
    const auto* bytes = static_cast<const BYTE*>(sid);
    sids_.emplace_back(bytes, bytes + GetLengthSid(sid));
  }
  std::vector<std::vector<BYTE>> sids_;
};

enum class Looseness { none, owner, writable, unreadable };

// Whether an account outside the trusted ones owns the object or is granted
// any of the rights. Entries that pass only to what is inside count when
// inherited ones matter (the folder's own, which its files take).
Looseness looseness(PSECURITY_DESCRIPTOR security, PSID owner, PACL dacl, ACCESS_MASK rights, bool inheritedCount,
                    const TrustedAccounts& trusted) {
  if (security == nullptr || owner == nullptr) return Looseness::unreadable;
  if (!trusted.trusts(owner)) return Looseness::owner;
  if (dacl == nullptr) return Looseness::writable;  // no list: everyone may do anything
  ACL_SIZE_INFORMATION size{};
  if (!GetAclInformation(dacl, &size, sizeof size, AclSizeInformation)) return Looseness::unreadable;
  for (DWORD i = 0; i < size.AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) return Looseness::unreadable;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (!inheritedCount && (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
      const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
      if ((allowed->Mask & rights) != 0 && !trusted.trusts(const_cast<DWORD*>(&allowed->SidStart)))
        return Looseness::writable;
    } else if (header->AceType == ACCESS_ALLOWED_OBJECT_ACE_TYPE ||
               header->AceType == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE) {
      // Not made for files; read as granting to an unknown account.
      if ((static_cast<const ACCESS_ALLOWED_OBJECT_ACE*>(entry)->Mask & rights) != 0) return Looseness::writable;
    }
  }
  return Looseness::none;
}

Looseness loosenessOf(HANDLE folder, ACCESS_MASK rights, bool inheritedCount, const TrustedAccounts& trusted) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR security = nullptr;
  if (GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                      nullptr, &dacl, nullptr, &security) != ERROR_SUCCESS)
    return Looseness::unreadable;
  const Looseness found = looseness(security, owner, dacl, rights, inheritedCount, trusted);
  LocalFree(security);
  return found;
}

// The first folder above the install folder that another account could
// rename, replace or open up, with what makes it so; empty when none.
std::wstring looseFolderAbove(const std::wstring& dir, const TrustedAccounts& trusted, Looseness& how) {
  for (std::wstring p = dir; !isRoot(p);) {
    p = parentOf(p);
    const OwnedHandle above(openFolder(p, READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE |
                                                                                 FILE_SHARE_DELETE));
    // A folder above that cannot be looked at is not judged here: the system
    // decides who reaches the install folder through it.
    if (!above.valid()) continue;
    how = loosenessOf(above.get(), aboveWriteRights, false, trusted);
    if (how == Looseness::owner || how == Looseness::writable) return p;
  }
  return {};
}

Error refused(const std::wstring& dir, std::string_view why) {
  return fail("thư mục cài " + toUtf8(dir) + " " + std::string(why) + ", không an toàn");
}

bool isLockedError(DWORD err) {
  return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_USER_MAPPED_FILE ||
         err == ERROR_LOCK_VIOLATION;
}

class WindowsInstallFolder final : public Platform::InstallFolder {
 public:
  WindowsInstallFolder(Platform& platform, HANDLE folder, FileId id, std::wstring path)
      : platform_(platform), folder_(folder), id_(id), path_(std::move(path)) {}

  Status replaceFile(const std::string& name, std::string_view bytes, unsigned) override {
    return writeFresh(name, [&](HANDLE out, const std::string& fresh) { return writeAll(out, bytes, fresh); });
  }

  Status copyFile(const std::string& sourcePath, const std::string& name, unsigned) override {
    // A running program's file opens for reading; it is this program's own
    // file when the agent installs itself.
    const OwnedHandle in(CreateFileW(widePath(sourcePath).c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!in.valid()) return fail(systemError("open", sourcePath, GetLastError()));
    return writeFresh(name, [&](HANDLE out, const std::string& fresh) -> Status {
      std::vector<char> buffer(1 << 16);
      for (;;) {
        DWORD n = 0;
        if (!ReadFile(in.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr))
          return fail(systemError("read", sourcePath, GetLastError()));
        if (n == 0) return {};
        if (Status written = writeAll(out, {buffer.data(), n}, fresh); !written) return written;
      }
    });
  }

  bool holds(const std::string& name) override {
    const DWORD attributes = GetFileAttributesW(wideOf(name).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  }

  Status removeFile(const std::string& name) override {
    if (Status checked = checkName(name); !checked) return checked;
    std::vector<std::string> names = leftoversOf(name);
    names.insert(names.begin(), name);
    for (const std::string& each : names)
      if (Status removed = removeOne(each); !removed) return removed;
    return {};
  }

  Status removeIfEmpty() override {
    // Deleting needs the folder opened for deletion, which the hold's sharing
    // refuses: the hold goes first, and the folder opened again must be the
    // same one.
    folder_.reset();
    const OwnedHandle doomed(openFolder(path_, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
    FileId id;
    if (!doomed.valid() || !idOf(doomed.get(), id) || !(id == id_)) return {};
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (SetFileInformationByHandle(doomed.get(), FileDispositionInfo, &disposition, sizeof disposition)) return {};
    const DWORD err = GetLastError();
    if (err != ERROR_DIR_NOT_EMPTY) return fail(systemError("remove", toUtf8(path_), err));
    // A file still running was scheduled; the folder goes after it, at the
    // latest when the system restarts.
    if (pendingAfterExit_) MoveFileExW(widePath(toUtf8(path_)).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    return {};
  }

 private:
  std::string pathOf(const std::string& name) const { return toUtf8(path_) + "\\" + name; }
  std::wstring wideOf(const std::string& name) const { return widePath(pathOf(name)); }

  static Status checkName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find_first_of("\\/:") != std::string::npos)
      return fail("tên tệp không hợp lệ: " + name);
    return {};
  }

  // Files of the folder whose names start with the name and a mark.
  std::vector<std::string> leftoversOf(const std::string& name) const {
    std::vector<std::string> found;
    WIN32_FIND_DATAW data{};
    const HANDLE search = FindFirstFileExW(widePath(pathOf(name) + ".*").c_str(), FindExInfoBasic, &data,
                                           FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return found;
    do {
      const std::string entry = toUtf8(data.cFileName);
      if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
      if (entry.starts_with(name + std::string(freshMark)) || entry.starts_with(name + std::string(asideMark)))
        found.push_back(entry);
    } while (FindNextFileW(search, &data));
    FindClose(search);
    return found;
  }

  // Deleted now; a file still running is renamed aside and deleted when it
  // ends: by a hidden cmd once this process has ended, or at the next start
  // of the system.
  Status removeOne(const std::string& name) {
    std::wstring target = wideOf(name);
    if (DeleteFileW(target.c_str())) return {};
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    if (!isLockedError(err)) return fail(systemError("remove", pathOf(name), err));
    std::string aside = name;
    if (aside.find(asideMark) == std::string::npos) {
      aside = name + std::string(asideMark) + hex(platform_);
      if (!MoveFileExW(target.c_str(), wideOf(aside).c_str(), MOVEFILE_WRITE_THROUGH))
        return fail(systemError("remove", pathOf(name), GetLastError()));
      target = wideOf(aside);
      if (DeleteFileW(target.c_str())) return {};
    }
    const bool atRestart = MoveFileExW(target.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) != 0;
    const bool afterExit = removeAfterThisProcess(pathOf(aside), toUtf8(path_));
    if (!atRestart && !afterExit) return fail(systemError("remove", pathOf(name), err));
    pendingAfterExit_ = true;
    return {};
  }

  // Fills a fresh file, then puts it in the name's place. A running program
  // cannot be replaced but can be renamed: it goes aside first and is
  // removed as soon as it may be.
  Status writeFresh(const std::string& name, const std::function<Status(HANDLE, const std::string&)>& fill) {
    if (Status checked = checkName(name); !checked) return checked;
    std::string fresh;
    OwnedHandle out;
    for (int attempt = 0; !out.valid(); ++attempt) {
      fresh = name + std::string(freshMark) + hex(platform_);
      // CREATE_NEW makes the file, never opens what stands under its name.
      out = OwnedHandle(CreateFileW(wideOf(fresh).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
      const DWORD err = GetLastError();
      if (!out.valid() && (err != ERROR_FILE_EXISTS || attempt == 3))
        return fail(systemError("open", pathOf(fresh), err));
    }
    Status done = fill(out.get(), pathOf(fresh));
    if (done && !FlushFileBuffers(out.get())) done = fail(systemError("write", pathOf(fresh), GetLastError()));
    out.reset();
    if (done) done = moveInto(fresh, name);
    if (!done) DeleteFileW(wideOf(fresh).c_str());
    return done;
  }

  Status moveInto(const std::string& fresh, const std::string& name) {
    const std::wstring from = wideOf(fresh);
    const std::wstring to = wideOf(name);
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD err = GetLastError();
    if (!isLockedError(err) || GetFileAttributesW(to.c_str()) == INVALID_FILE_ATTRIBUTES)
      return fail(systemError("rename", pathOf(name), err));
    const std::string aside = name + std::string(asideMark) + hex(platform_);
    if (!MoveFileExW(to.c_str(), wideOf(aside).c_str(), MOVEFILE_WRITE_THROUGH))
      return fail(systemError("rename", pathOf(name), GetLastError()));
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
      const DWORD moveErr = GetLastError();
      MoveFileExW(wideOf(aside).c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH);
      return fail(systemError("rename", pathOf(name), moveErr));
    }
    // The old file is removed as soon as its program ends; the new one is in
    // place whatever becomes of it.
    static_cast<void>(removeOne(aside));
    return {};
  }

  Platform& platform_;
  OwnedHandle folder_;
  const FileId id_;
  const std::wstring path_;
  bool pendingAfterExit_ = false;
};

// Opens the folder at the full path and holds it; refuses a junction or link.
Result<std::unique_ptr<Platform::InstallFolder>> holdFolder(Platform& platform, const std::wstring& dir,
                                                            const std::string& isLink, const std::string& isFile) {
  OwnedHandle folder(openFolder(dir, holdAccess, holdShare));
  if (!folder.valid()) return fail(systemError("open", toUtf8(dir), GetLastError()));
  FileId id;
  DWORD attributes = 0;
  if (!idOf(folder.get(), id, &attributes)) return fail(systemError("stat", toUtf8(dir), GetLastError()));
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return fail(isLink);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return fail(isFile);
  return std::unique_ptr<Platform::InstallFolder>(
      std::make_unique<WindowsInstallFolder>(platform, folder.release(), id, dir));
}

bool sameFolder(const std::wstring& a, const FileId& id) {
  if (a.empty()) return false;
  const OwnedHandle h(CreateFileW(widePath(toUtf8(a)).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  FileId other;
  return h.valid() && idOf(h.get(), other) && other == id;
}

std::wstring knownFolder(REFKNOWNFOLDERID which) {
  PWSTR path = nullptr;
  std::wstring out;
  if (SUCCEEDED(SHGetKnownFolderPath(which, KF_FLAG_DONT_VERIFY, nullptr, &path)) && path != nullptr) out = path;
  CoTaskMemFree(path);
  return out;
}

// The folders that hold the system or every account's files, and this
// account's profile: never an install folder to empty.
std::vector<std::wstring> protectedFolders(Platform& platform) {
  std::vector<std::wstring> out;
  for (const KNOWNFOLDERID* id : {&FOLDERID_Windows, &FOLDERID_System, &FOLDERID_ProgramFiles,
                                  &FOLDERID_ProgramFilesX86, &FOLDERID_ProgramData, &FOLDERID_Profile,
                                  &FOLDERID_UserProfiles})
    out.push_back(knownFolder(*id));
  for (const char* variable : {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432", "ProgramData", "USERPROFILE",
                               "SystemRoot"})
    if (const std::optional<std::string> value = platform.getEnv(variable); value && !value->empty())
      out.push_back(toWide(*value));
  return out;
}

}  // namespace

Result<std::unique_ptr<Platform::InstallFolder>> WindowsPlatform::openInstallFolder(const std::string& path) {
  const std::wstring dir = fullWindowsPath(path);
  std::vector<std::wstring> missing;
  for (std::wstring p = dir; !isRoot(p); p = parentOf(p)) {
    if (GetFileAttributesW(widePath(toUtf8(p)).c_str()) != INVALID_FILE_ATTRIBUTES) break;
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) break;
    missing.push_back(p);
  }
  if (!missing.empty()) {
    PSECURITY_DESCRIPTOR security = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(folderSecurity, SDDL_REVISION_1, &security, nullptr))
      return fail(systemError("mkdir", toUtf8(dir), GetLastError()));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security, FALSE};
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (CreateDirectoryW(widePath(toUtf8(*it)).c_str(), &attributes)) continue;
      const DWORD err = GetLastError();
      if (err == ERROR_ALREADY_EXISTS) continue;  // made meanwhile: judged below like any existing folder
      LocalFree(security);
      return fail(systemError("mkdir", toUtf8(*it), err));
    }
    LocalFree(security);
  }

  Result<std::unique_ptr<InstallFolder>> held =
      holdFolder(*this, dir, refused(dir, "là một liên kết").message, systemError("mkdir", toUtf8(dir), ERROR_DIRECTORY));
  if (!held) return held;
  const TrustedAccounts trusted;
  const OwnedHandle look(openFolder(dir, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE));
  switch (look.valid() ? loosenessOf(look.get(), folderWriteRights, true, trusted) : Looseness::unreadable) {
    case Looseness::none:
      break;
    case Looseness::owner:
      return refused(dir, "thuộc tài khoản khác");
    case Looseness::writable:
      return refused(dir, "để tài khoản khác ghi được");
    case Looseness::unreadable:
      return fail(systemError("đọc quyền của", toUtf8(dir), GetLastError()));
  }
  Looseness how = Looseness::none;
  if (const std::wstring above = looseFolderAbove(dir, trusted, how); !above.empty())
    return fail("thư mục " + toUtf8(above) + " chứa thư mục cài " + toUtf8(dir) +
                (how == Looseness::owner ? " thuộc tài khoản khác" : " để tài khoản khác đổi tên hay thay được") +
                ", không an toàn");
  return held;
}

Result<std::unique_ptr<Platform::InstallFolder>> WindowsPlatform::openInstallFolderToRemove(const std::string& path) {
  const std::wstring dir = fullWindowsPath(path);
  const std::string refusedPrefix = toUtf8(dir) + " không phải thư mục cài của Velkaro Agent: ";
  const DWORD attributes = GetFileAttributesW(widePath(toUtf8(dir)).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::unique_ptr<InstallFolder>();
    return fail(systemError("stat", toUtf8(dir), err));
  }
  if (isRoot(dir)) return fail(refusedPrefix + "đó là thư mục gốc");
  Result<std::unique_ptr<InstallFolder>> held =
      holdFolder(*this, dir, refusedPrefix + "đó là một liên kết", refusedPrefix + "đó không phải một thư mục");
  if (!held) return held;
  const OwnedHandle look(openFolder(dir, READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE));
  FileId id;
  if (!look.valid() || !idOf(look.get(), id)) return fail(systemError("open", toUtf8(dir), GetLastError()));
  for (const std::wstring& guarded : protectedFolders(*this))
    if (sameFolder(guarded, id)) return fail(refusedPrefix + "đó là một thư mục của hệ thống hay của tài khoản");
  if (loosenessOf(look.get(), 0, false, TrustedAccounts()) == Looseness::owner)
    return fail(refusedPrefix + "thư mục thuộc tài khoản khác");
  return held;
}

}  // namespace vk
