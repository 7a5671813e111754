// The places the system keeps outside the registry's plain keys: the Startup
// folders, the services, the accounts and the Administrators group, the
// proxy, the hosts file and the root certificate stores.
#include <windows.h>

#include <knownfolders.h>
#include <lm.h>
#include <sddl.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <memory>
#include <vector>

#include "platform/windows/com_objects.h"
#include "platform/windows/owned_handle.h"
#include "platform/windows/windows_places.h"
#include "platform/windows/windows_text.h"

namespace vk {

namespace {

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};
struct NetFreer {
  void operator()(void* p) const { NetApiBufferFree(p); }
};
struct ServiceCloser {
  void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using OwnedService = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceCloser>;
struct StoreCloser {
  void operator()(HCERTSTORE s) const { CertCloseStore(s, 0); }
};

std::string textOf(const wchar_t* text) { return text != nullptr ? toUtf8(text) : std::string(); }

std::optional<std::wstring> knownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path);
  std::optional<std::wstring> out;
  if (SUCCEEDED(hr) && path != nullptr) out = path;
  CoTaskMemFree(path);
  return out;
}

// What a shortcut starts; empty when it is no shortcut the shell reads.
std::string shortcutTarget(const std::wstring& file) {
  ComPtr<IShellLinkW> link;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.putVoid())))
    return {};
  ComPtr<IPersistFile> persisted;
  if (FAILED(link->QueryInterface(IID_IPersistFile, persisted.putVoid())) ||
      FAILED(persisted->Load(file.c_str(), STGM_READ)))
    return {};
  wchar_t target[MAX_PATH * 2] = L"", arguments[1024] = L"";
  // SLGP_RAWPATH: the target as the shortcut holds it, its variables
  // unexpanded; nothing is resolved or searched for.
  if (FAILED(link->GetPath(target, MAX_PATH * 2, nullptr, SLGP_RAWPATH))) target[0] = L'\0';
  if (FAILED(link->GetArguments(arguments, 1024))) arguments[0] = L'\0';
  std::wstring line = target;
  if (arguments[0] != L'\0') line += std::wstring(L" ") + arguments;
  return toUtf8(line);
}

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return {};
  const std::unique_ptr<wchar_t, LocalFreer> owned(text);
  return toUtf8(text);
}

std::string sidUseWord(SID_NAME_USE use) {
  switch (use) {
    case SidTypeUser: return "user";
    case SidTypeGroup: return "group";
    case SidTypeWellKnownGroup: return "well-known group";
    case SidTypeAlias: return "local group";
    case SidTypeDeletedAccount: return "deleted account";
    default: return "kind " + std::to_string(static_cast<int>(use));
  }
}

std::string netError(const char* what, NET_API_STATUS status) {
  return std::string(what) + ": " + systemErrorText(status);
}

}  // namespace

void readStartupFolders(PlaceReading& reading) {
  const struct {
    const KNOWNFOLDERID* id;
    const char* name;
  } folders[] = {{&FOLDERID_Startup, "the account's Startup folder"}, {&FOLDERID_CommonStartup, "the common Startup folder"}};
  for (const auto& folder : folders) {
    if (reading.over()) return;
    const std::optional<std::wstring> path = knownFolder(*folder.id);
    if (!path) {
      reading.unreadable(folder.name, ERROR_PATH_NOT_FOUND);
      continue;
    }
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileExW((*path + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) reading.unreadable(toUtf8(*path), code);
      continue;
    }
    do {
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
      const std::wstring file = *path + L"\\" + found.cFileName;
      const std::uint64_t size = (std::uint64_t(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
      reading.collector.add(PlaceKind::autostart, toUtf8(file),
                            composeFacts({shortcutTarget(file), std::to_string(size) + " bytes"}),
                            vk::fromFileTime(found.ftLastWriteTime));
    } while (!reading.over() && FindNextFileW(search, &found));
    FindClose(search);
  }
}

void readServices(PlaceReading& reading) {
  const OwnedService manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
  if (!manager) {
    reading.unreadable("services", GetLastError());
    return;
  }
  std::vector<BYTE> list;
  DWORD needed = 0, count = 0, resume = 0;
  const DWORD types = SERVICE_WIN32 | SERVICE_DRIVER;
  // The list can grow between the two calls; a few rounds settle it.
  for (int round = 0; round < 4; ++round) {
    resume = 0;
    if (EnumServicesStatusExW(manager.get(), SC_ENUM_PROCESS_INFO, types, SERVICE_STATE_ALL, list.data(),
                              static_cast<DWORD>(list.size()), &needed, &count, &resume, nullptr))
      break;
    const DWORD code = GetLastError();
    if (code != ERROR_MORE_DATA) {
      reading.unreadable("services", code);
      return;
    }
    list.resize(list.size() + needed + 4096);
    count = 0;
  }
  const auto* services = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(list.data());
  std::vector<BYTE> config;
  std::size_t refused = 0;
  for (DWORD i = 0; i < count && !reading.over(); ++i) {
    const std::wstring name = services[i].lpServiceName;
    const OwnedService service(OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_CONFIG));
    std::string facts;
    if (service) {
      DWORD size = 0;
      QueryServiceConfigW(service.get(), nullptr, 0, &size);
      config.resize(std::max<DWORD>(size, sizeof(QUERY_SERVICE_CONFIGW)));
      auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config.data());
      if (QueryServiceConfigW(service.get(), c, static_cast<DWORD>(config.size()), &size))
        facts = composeFacts({textOf(c->lpBinaryPathName), serviceStartWord(c->dwStartType),
                              textOf(c->lpServiceStartName)});
    }
    // Listed without its settings: that it exists is still worth telling.
    if (facts.empty()) {
      ++refused;
      facts = "settings not readable";
    }
    reading.collector.add(PlaceKind::service, toUtf8(name), facts,
                          keyWrittenAt(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\" + name));
  }
  if (refused > 0) reading.unreadable("the settings of " + std::to_string(refused) + " services", ERROR_ACCESS_DENIED);
}

void readAdministrators(PlaceReading& reading) {
  // The group's name is the system's language's; its SID is the same everywhere.
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof sid;
  wchar_t group[256], domain[256];
  DWORD groupLength = 256, domainLength = 256;
  SID_NAME_USE use = SidTypeUnknown;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &sidSize) ||
      !LookupAccountSidW(nullptr, sid, group, &groupLength, domain, &domainLength, &use)) {
    reading.unreadable("the Administrators group", GetLastError());
    return;
  }
  DWORD_PTR resume = 0;
  NET_API_STATUS status = 0;
  do {
    LPBYTE buffer = nullptr;
    DWORD read = 0, total = 0;
    status = NetLocalGroupGetMembers(nullptr, group, 2, &buffer, MAX_PREFERRED_LENGTH, &read, &total, &resume);
    const std::unique_ptr<BYTE, NetFreer> owned(buffer);
    if (status != NERR_Success && status != ERROR_MORE_DATA) {
      reading.collector.unreadable(netError("the Administrators group", status));
      return;
    }
    const auto* members = reinterpret_cast<const LOCALGROUP_MEMBERS_INFO_2*>(buffer);
    for (DWORD i = 0; i < read && !reading.over(); ++i)
      reading.collector.add(PlaceKind::administrator, textOf(members[i].lgrmi2_domainandname),
                            composeFacts({sidUseWord(members[i].lgrmi2_sidusage), sidText(members[i].lgrmi2_sid)}));
  } while (status == ERROR_MORE_DATA && !reading.over());
}

void readAccounts(PlaceReading& reading) {
  // Level 1 adds whether the account is enabled and its rights; Wine has
  // only level 0's names.
  DWORD level = 1;
  DWORD resume = 0;
  NET_API_STATUS status = 0;
  do {
    LPBYTE buffer = nullptr;
    DWORD read = 0, total = 0;
    status = NetUserEnum(nullptr, level, FILTER_NORMAL_ACCOUNT, &buffer, MAX_PREFERRED_LENGTH, &read, &total, &resume);
    const std::unique_ptr<BYTE, NetFreer> owned(buffer);
    if (status == ERROR_INVALID_LEVEL && level == 1) {
      level = 0;
      resume = 0;
      status = ERROR_MORE_DATA;
      continue;
    }
    if (status != NERR_Success && status != ERROR_MORE_DATA) {
      reading.collector.unreadable(netError("local accounts", status));
      return;
    }
    for (DWORD i = 0; i < read && !reading.over(); ++i) {
      if (level == 0) {
        const auto* users = reinterpret_cast<const USER_INFO_0*>(buffer);
        reading.collector.add(PlaceKind::account, textOf(users[i].usri0_name), "details not readable");
        continue;
      }
      const auto* users = reinterpret_cast<const USER_INFO_1*>(buffer);
      const char* priv = users[i].usri1_priv == USER_PRIV_ADMIN   ? "administrator"
                         : users[i].usri1_priv == USER_PRIV_GUEST ? "guest"
                                                                  : "user";
      reading.collector.add(PlaceKind::account, textOf(users[i].usri1_name),
                            composeFacts({(users[i].usri1_flags & UF_ACCOUNTDISABLE) != 0 ? "disabled" : "enabled",
                                          priv,
                                          (users[i].usri1_flags & UF_PASSWD_NOTREQD) != 0 ? "no password needed" : ""}));
    }
  } while (status == ERROR_MORE_DATA && !reading.over());
}

void readProxy(PlaceReading& reading) {
  // Where both settings are kept: the account's under HKCU, WinHTTP's under HKLM.
  const std::wstring kConnections = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  const auto take = [](LPWSTR& text) {
    std::string out = textOf(text);
    if (text != nullptr) GlobalFree(text);
    text = nullptr;
    return out;
  };
  const auto labelled = [](const char* label, const std::string& value) {
    return value.empty() ? std::string() : std::string(label) + " " + value;
  };
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
  if (WinHttpGetIEProxyConfigForCurrentUser(&user)) {
    const std::string script = take(user.lpszAutoConfigUrl), proxy = take(user.lpszProxy),
                      bypass = take(user.lpszProxyBypass);
    std::string facts = composeFacts({user.fAutoDetect ? "detect automatically" : "", labelled("script", script),
                                      labelled("proxy", proxy), labelled("bypass", bypass)});
    if (facts.empty()) facts = "direct";
    reading.collector.add(PlaceKind::proxy, "the account's proxy (Internet settings)", facts,
                          keyWrittenAt(HKEY_CURRENT_USER, kConnections));
  } else {
    reading.unreadable("the account's proxy settings", GetLastError());
  }
  WINHTTP_PROXY_INFO machine{};
  if (WinHttpGetDefaultProxyConfiguration(&machine)) {
    const std::string proxy = take(machine.lpszProxy), bypass = take(machine.lpszProxyBypass);
    std::string facts = composeFacts({labelled("proxy", proxy), labelled("bypass", bypass)});
    if (machine.dwAccessType == WINHTTP_ACCESS_TYPE_NO_PROXY || facts.empty()) facts = "direct";
    reading.collector.add(PlaceKind::proxy, "the machine's proxy (WinHTTP)", facts,
                          keyWrittenAt(HKEY_LOCAL_MACHINE, kConnections));
  } else {
    reading.unreadable("the machine's proxy settings", GetLastError());
  }
}

void readHostsFile(PlaceReading& reading) {
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  const std::wstring path = std::wstring(system) + L"\\drivers\\etc\\hosts";
  OwnedHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) reading.unreadable(toUtf8(path), code);
    return;
  }
  FILETIME written{};
  GetFileTime(file.get(), nullptr, nullptr, &written);
  // Past the biggest blocking lists; a longer file is read in part.
  constexpr DWORD kMaxBytes = 8u << 20;
  std::string text(kMaxBytes, '\0');
  DWORD got = 0, total = 0;
  while (total < kMaxBytes && ReadFile(file.get(), text.data() + total, kMaxBytes - total, &got, nullptr) && got > 0)
    total += got;
  text.resize(total);
  if (total == kMaxBytes) reading.collector.unreadable(toUtf8(path) + ": past its first 8 MiB");
  const HostsLines found = hostsLinesOfNote(text, reading.collector.bounds().maxHostsLines);
  for (const HostsLine& line : found.lines)
    if (!reading.collector.add(PlaceKind::hostsLine, line.names, line.line, vk::fromFileTime(written))) return;
  if (found.leftOut > 0)
    reading.collector.unreadable(toUtf8(path) + ": " + std::to_string(found.leftOut) + " more lines not listed");
}

void readRootCertificates(PlaceReading& reading) {
  // The machine's store as every program sees it (its physical stores
  // together); the account's own registry store, without the machine's
  // certificates that its logical store also shows.
  // Each certificate of a registry store is a key named by its thumbprint,
  // whose last write is when it was added.
  const struct {
    LPCSTR provider;
    DWORD location;
    const char* name;
    HKEY root;
    std::vector<const wchar_t*> keys;
  } stores[] = {
      {CERT_STORE_PROV_SYSTEM_W, CERT_SYSTEM_STORE_LOCAL_MACHINE, "LocalMachine\\Root", HKEY_LOCAL_MACHINE,
       {L"SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates\\",
        L"SOFTWARE\\Microsoft\\SystemCertificates\\AuthRoot\\Certificates\\"}},
      {CERT_STORE_PROV_SYSTEM_REGISTRY_W, CERT_SYSTEM_STORE_CURRENT_USER, "CurrentUser\\Root", HKEY_CURRENT_USER,
       {L"Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\"}},
  };
  for (const auto& s : stores) {
    if (reading.over()) return;
    const std::unique_ptr<void, StoreCloser> store(
        CertOpenStore(s.provider, 0, 0, s.location | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, L"ROOT"));
    if (!store) {
      const DWORD code = GetLastError();
      if (code != ERROR_FILE_NOT_FOUND) reading.unreadable(s.name, code);
      continue;
    }
    PCCERT_CONTEXT cert = nullptr;
    while (!reading.over() && (cert = CertEnumCertificatesInStore(store.get(), cert)) != nullptr) {
      BYTE hash[20];
      DWORD hashSize = sizeof hash;
      if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &hashSize)) continue;
      wchar_t subject[512] = L"";
      CertNameToStrW(X509_ASN_ENCODING, &cert->pCertInfo->Subject, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG,
                     subject, 512);
      const std::string thumbprint = hexOf(hash, hashSize);
      std::optional<std::chrono::system_clock::time_point> written;
      for (const wchar_t* key : s.keys)
        if (!written) written = keyWrittenAt(s.root, key + toWide(thumbprint));
      reading.collector.add(PlaceKind::certificate, std::string(s.name) + "\\" + thumbprint,
                            composeFacts({toUtf8(subject)}), written);
    }
    if (cert != nullptr) CertFreeCertificateContext(cert);
  }
}

}  // namespace vk
