// The places kept in the registry: the Run and RunOnce keys, the programs'
// Uninstall keys, Windows Defender's settings and the firewall's profiles.
#include <windows.h>

#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/windows/windows_places.h"
#include "platform/windows/windows_text.h"

// Documented for drivers (ZwQueryKey); ntdll exports it to every process.
extern "C" NTSTATUS NTAPI NtQueryKey(HANDLE key, ULONG informationClass, PVOID information, ULONG length,
                                     PULONG resultLength);

namespace vk {

namespace {

constexpr ULONG kKeyNameInformation = 3;

class RegKey {
 public:
  RegKey() = default;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey() {
    if (h_ != nullptr) RegCloseKey(h_);
  }
  HKEY get() const { return h_; }
  HKEY* put() { return &h_; }

 private:
  HKEY h_ = nullptr;
};

struct Hive {
  HKEY root;
  const char* name;
};
const Hive kMachine{HKEY_LOCAL_MACHINE, "HKLM"};
const Hive kUser{HKEY_CURRENT_USER, "HKCU"};

struct View {
  REGSAM flag;
  const char* name;
};
// A 32-bit program's view of HKLM\SOFTWARE lies under WOW6432Node; the
// account's Software is one key in both views. Each key is read once, by
// the name the kernel gives it.
constexpr View kViews[] = {{KEY_WOW64_64KEY, "64-bit view"}, {KEY_WOW64_32KEY, "32-bit view"}};

// The key's own name as the kernel knows it, in the hives' short names.
std::string kernelName(HKEY key) {
  std::vector<unsigned char> buffer(2048);
  ULONG length = 0;
  NTSTATUS status = NtQueryKey(key, kKeyNameInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &length);
  if (status < 0 && length > buffer.size() && length < (1u << 16)) {
    buffer.resize(length);
    status = NtQueryKey(key, kKeyNameInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &length);
  }
  if (status < 0 || length < sizeof(ULONG)) return {};
  ULONG nameBytes = 0;
  std::memcpy(&nameBytes, buffer.data(), sizeof nameBytes);
  if (nameBytes > length - sizeof(ULONG)) return {};
  std::wstring name(nameBytes / sizeof(wchar_t), L'\0');
  std::memcpy(name.data(), buffer.data() + sizeof(ULONG), name.size() * sizeof(wchar_t));
  return registryDisplayPath(toUtf8(name));
}

struct OpenedKey {
  std::string shown;  // the name items are listed under
  bool found = false;
};

// Opens the key for reading; a key that is not there is no place to read,
// one that refuses is named unreadable.
OpenedKey openKey(PlaceReading& reading, const Hive& hive, const std::wstring& path, const View& view, RegKey& key,
                  std::vector<std::string>& seen) {
  OpenedKey opened;
  const std::string asked = std::string(hive.name) + "\\" + toUtf8(path);
  const LONG rc = RegOpenKeyExW(hive.root, path.c_str(), 0, KEY_READ | view.flag, key.put());
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return opened;
  if (rc != ERROR_SUCCESS) {
    reading.unreadable(asked + " (" + view.name + ")", static_cast<DWORD>(rc));
    return opened;
  }
  opened.shown = kernelName(key.get());
  if (opened.shown.empty()) opened.shown = asked + (view.flag == KEY_WOW64_32KEY ? " (32-bit view)" : "");
  for (const std::string& s : seen)
    if (s == opened.shown) return opened;
  seen.push_back(opened.shown);
  opened.found = true;
  return opened;
}

std::optional<std::chrono::system_clock::time_point> writtenAt(HKEY key) {
  FILETIME written{};
  if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       &written) != ERROR_SUCCESS)
    return std::nullopt;
  return fromFileTime(written);
}

// A value's data as one line of text.
std::string dataText(DWORD type, const std::vector<BYTE>& data, DWORD size) {
  const auto wideText = [&](bool multi) {
    std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    if (multi)
      for (wchar_t& c : text)
        if (c == L'\0') c = L'|';
    return toUtf8(text);
  };
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: return wideText(false);
    case REG_MULTI_SZ: return wideText(true);
    case REG_DWORD:
      if (size >= sizeof(DWORD)) {
        DWORD n = 0;
        std::memcpy(&n, data.data(), sizeof n);
        return std::to_string(n);
      }
      break;
    case REG_QWORD:
      if (size >= sizeof(ULONGLONG)) {
        ULONGLONG n = 0;
        std::memcpy(&n, data.data(), sizeof n);
        return std::to_string(n);
      }
      break;
    default: break;
  }
  return hexOf(data.data(), std::min<std::size_t>(size, 64)) + " (type " + std::to_string(type) + ", " +
         std::to_string(size) + " bytes)";
}

// Calls onValue(name, text) for each value of the key, while the reading lasts.
template <class OnValue>
void eachValue(PlaceReading& reading, HKEY key, OnValue onValue) {
  DWORD count = 0, maxName = 0, maxData = 0;
  if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &maxName, &maxData, nullptr,
                       nullptr) != ERROR_SUCCESS)
    return;
  std::vector<wchar_t> name(maxName + 2);
  std::vector<BYTE> data(maxData + 2);
  for (DWORD i = 0; i < count && !reading.over(); ++i) {
    DWORD nameLength = static_cast<DWORD>(name.size());
    DWORD size = static_cast<DWORD>(data.size());
    DWORD type = REG_NONE;
    const LONG rc = RegEnumValueW(key, i, name.data(), &nameLength, nullptr, &type, data.data(), &size);
    // A value written since the count was taken can be longer; it is read
    // at the next snapshot.
    if (rc != ERROR_SUCCESS) continue;
    onValue(toUtf8(std::wstring_view(name.data(), nameLength)), dataText(type, data, size));
  }
}

template <class OnSubkey>
void eachSubkey(PlaceReading& reading, HKEY key, OnSubkey onSubkey) {
  for (DWORD i = 0; !reading.over(); ++i) {
    wchar_t name[256];
    DWORD length = 256;
    const LONG rc = RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return;
    if (rc != ERROR_SUCCESS) continue;
    onSubkey(std::wstring(name, length));
  }
}

std::string valueShownName(const std::string& name) { return name.empty() ? "(default)" : name; }

// Not RegGetValueW's flag for the 64-bit view, which Windows 7 lacks.
std::optional<std::uint32_t> dwordValue(HKEY root, const std::wstring& path, const wchar_t* value, LONG& rc) {
  RegKey key;
  rc = RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put());
  if (rc != ERROR_SUCCESS) return std::nullopt;
  DWORD data = 0, size = sizeof data, type = REG_NONE;
  rc = RegQueryValueExW(key.get(), value, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
  if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof data) return std::nullopt;
  return data;
}

std::wstring textValue(HKEY key, const wchar_t* value) {
  wchar_t text[1024];
  DWORD size = sizeof text;
  if (RegGetValueW(key, nullptr, value, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, text, &size) !=
      ERROR_SUCCESS)
    return {};
  return text;
}

}  // namespace

void readAutostartKeys(PlaceReading& reading) {
  const wchar_t* const keys[] = {L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                                 L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce"};
  std::vector<std::string> seen;
  for (const Hive& hive : {kMachine, kUser})
    for (const View& view : kViews)
      for (const wchar_t* path : keys) {
        if (reading.over()) return;
        RegKey key;
        const OpenedKey opened = openKey(reading, hive, path, view, key, seen);
        if (!opened.found) continue;
        const auto written = writtenAt(key.get());
        eachValue(reading, key.get(), [&](const std::string& name, const std::string& text) {
          reading.collector.add(PlaceKind::autostart, opened.shown + "\\" + valueShownName(name),
                                composeFacts({text}), written);
        });
      }
}

void readInstalledPrograms(PlaceReading& reading) {
  const std::wstring path = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  std::vector<std::string> seen;
  for (const Hive& hive : {kMachine, kUser})
    for (const View& view : kViews) {
      if (reading.over()) return;
      RegKey key;
      const OpenedKey opened = openKey(reading, hive, path, view, key, seen);
      if (!opened.found) continue;
      eachSubkey(reading, key.get(), [&](const std::wstring& subkey) {
        RegKey program;
        if (RegOpenKeyExW(key.get(), subkey.c_str(), 0, KEY_READ | view.flag, program.put()) != ERROR_SUCCESS) return;
        std::wstring shown = textValue(program.get(), L"DisplayName");
        // Updates and parts of other programs often have no name of their own.
        if (shown.empty()) shown = subkey;
        reading.collector.add(PlaceKind::program, opened.shown + "\\" + toUtf8(subkey),
                              composeFacts({toUtf8(shown), toUtf8(textValue(program.get(), L"DisplayVersion")),
                                            toUtf8(textValue(program.get(), L"Publisher"))}),
                              writtenAt(program.get()));
      });
    }
}

void readDefender(PlaceReading& reading) {
  // Where Defender and the policies that switch it off keep their state;
  // its own key's other values change with every update.
  const struct {
    const wchar_t* path;
    std::vector<const wchar_t*> values;  // empty: every value is an item
  } places[] = {
      {L"SOFTWARE\\Microsoft\\Windows Defender", {L"DisableAntiSpyware", L"DisableAntiVirus"}},
      {L"SOFTWARE\\Microsoft\\Windows Defender\\Real-Time Protection",
       {L"DisableRealtimeMonitoring", L"DisableBehaviorMonitoring", L"DisableOnAccessProtection"}},
      {L"SOFTWARE\\Policies\\Microsoft\\Windows Defender", {}},
      {L"SOFTWARE\\Policies\\Microsoft\\Windows Defender\\Real-Time Protection", {}},
      {L"SOFTWARE\\Microsoft\\Windows Defender\\Exclusions\\Paths", {}},
      {L"SOFTWARE\\Microsoft\\Windows Defender\\Exclusions\\Extensions", {}},
      {L"SOFTWARE\\Microsoft\\Windows Defender\\Exclusions\\Processes", {}},
      {L"SOFTWARE\\Microsoft\\Windows Defender\\Exclusions\\IpAddresses", {}},
      {L"SOFTWARE\\Policies\\Microsoft\\Windows Defender\\Exclusions\\Paths", {}},
      {L"SOFTWARE\\Policies\\Microsoft\\Windows Defender\\Exclusions\\Processes", {}},
  };
  std::vector<std::string> seen;
  for (const auto& place : places) {
    if (reading.over()) return;
    RegKey key;
    const OpenedKey opened = openKey(reading, kMachine, place.path, kViews[0], key, seen);
    if (!opened.found) continue;
    const auto written = writtenAt(key.get());
    eachValue(reading, key.get(), [&](const std::string& name, const std::string& text) {
      bool wanted = place.values.empty();
      for (const wchar_t* value : place.values) wanted = wanted || toWide(name) == value;
      if (wanted)
        reading.collector.add(PlaceKind::defender, opened.shown + "\\" + valueShownName(name), composeFacts({text}),
                              written);
    });
  }
}

void readFirewall(PlaceReading& reading) {
  // The profile's own setting, and the group policy's, which wins.
  const struct {
    const char* name;
    const wchar_t* local;
    const wchar_t* policy;
  } profiles[] = {
      {"domain", L"DomainProfile", L"DomainProfile"},
      {"private", L"StandardProfile", L"PrivateProfile"},
      {"public", L"PublicProfile", L"PublicProfile"},
  };
  const std::wstring localRoot = L"SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\";
  const std::wstring policyRoot = L"SOFTWARE\\Policies\\Microsoft\\WindowsFirewall\\";
  for (const auto& profile : profiles) {
    if (reading.over()) return;
    LONG localRc = 0, policyRc = 0;
    const std::optional<std::uint32_t> local =
        dwordValue(HKEY_LOCAL_MACHINE, localRoot + profile.local, L"EnableFirewall", localRc);
    const std::optional<std::uint32_t> policy =
        dwordValue(HKEY_LOCAL_MACHINE, policyRoot + profile.policy, L"EnableFirewall", policyRc);
    bool refused = false;
    for (const LONG rc : {localRc, policyRc})
      if (rc == ERROR_ACCESS_DENIED) refused = true;
    if (refused) {
      reading.unreadable(std::string("firewall ") + profile.name + " profile", ERROR_ACCESS_DENIED);
      continue;
    }
    reading.collector.add(PlaceKind::firewall, std::string("firewall ") + profile.name + " profile",
                          firewallState(policy, local), keyWrittenAt(HKEY_LOCAL_MACHINE, localRoot + profile.local));
  }
}

std::optional<std::chrono::system_clock::time_point> keyWrittenAt(HKEY root, const std::wstring& path) {
  RegKey key;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put()) !=
      ERROR_SUCCESS)
    return std::nullopt;
  return writtenAt(key.get());
}

}  // namespace vk
