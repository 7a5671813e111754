// The machine inventory for system_info, asked of WMI through COM.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "core/text.h"
#include "platform/windows/com_objects.h"
#include "platform/windows/bounded_call.h"
#include "platform/windows/cim_values.h"
#include "platform/windows/windows_platform.h"
#include "platform/windows/windows_text.h"

namespace vk {

namespace {

using std::chrono::steady_clock;

std::string wmiError(HRESULT hr) { return "WMI: " + comErrorText(hr); }

std::string textOf(BSTR b) { return b == nullptr ? std::string() : toUtf8(std::wstring_view(b, SysStringLen(b))); }

// Reading one result object; a property missing or of another kind is empty.
class Row {
 public:
  explicit Row(IWbemClassObject* object) : object_(object) {}

  std::string text(const wchar_t* name) const {
    Variant v;
    if (!get(name, v) || (*v).vt != VT_BSTR) return {};
    return textOf((*v).bstrVal);
  }

  // Integers of every width; the 64-bit ones arrive as decimal text, and
  // uint32 as a signed VT_I4.
  std::optional<std::uint64_t> count(const wchar_t* name) const {
    Variant v;
    CIMTYPE type = CIM_EMPTY;
    if (!get(name, v, &type)) return std::nullopt;
    const VARIANT& x = *v;
    const auto nonNegative = [](std::int64_t n) -> std::optional<std::uint64_t> {
      if (n < 0) return std::nullopt;
      return static_cast<std::uint64_t>(n);
    };
    switch (x.vt) {
      case VT_BSTR: return parseCimUint64(textOf(x.bstrVal));
      case VT_UI1: return x.bVal;
      case VT_I2: return nonNegative(x.iVal);
      case VT_UI2: return x.uiVal;
      case VT_I4:
        if (type == CIM_UINT32) return static_cast<std::uint32_t>(x.lVal);
        return nonNegative(x.lVal);
      case VT_UI4: return x.ulVal;
      case VT_I8: return nonNegative(x.llVal);
      case VT_UI8: return x.ullVal;
      default: return std::nullopt;
    }
  }

  std::optional<std::int64_t> smallCount(const wchar_t* name) const {
    const std::optional<std::uint64_t> n = count(name);
    if (!n || *n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(*n);
  }

  std::optional<Inventory::WallTime> moment(const wchar_t* name) const {
    Variant v;
    if (!get(name, v) || (*v).vt != VT_BSTR) return std::nullopt;
    return parseCimDateTime(textOf((*v).bstrVal));
  }

  std::vector<std::string> texts(const wchar_t* name) const {
    std::vector<std::string> out;
    Variant v;
    if (!get(name, v) || (*v).vt != (VT_ARRAY | VT_BSTR)) return out;
    SAFEARRAY* array = (*v).parray;
    LONG low = 0, high = -1;
    if (array == nullptr || SafeArrayGetDim(array) != 1 || FAILED(SafeArrayGetLBound(array, 1, &low)) ||
        FAILED(SafeArrayGetUBound(array, 1, &high)))
      return out;
    BSTR* items = nullptr;
    if (FAILED(SafeArrayAccessData(array, reinterpret_cast<void**>(&items)))) return out;
    for (LONG i = 0; i <= high - low; ++i) out.push_back(textOf(items[i]));
    SafeArrayUnaccessData(array);
    return out;
  }

 private:
  bool get(const wchar_t* name, Variant& v, CIMTYPE* type = nullptr) const {
    return SUCCEEDED(object_->Get(name, 0, v.put(), type, nullptr));
  }

  IWbemClassObject* object_;
};

// Runs queries while the session lasts and the deadline is ahead. Every wait
// is a short slice, so an end of either is seen within one.
class Queries {
 public:
  Queries(IWbemServices* services, std::stop_token stop, steady_clock::time_point deadline)
      : services_(services), stop_(std::move(stop)), deadline_(deadline) {}

  bool over() const { return stop_.stop_requested() || steady_clock::now() >= deadline_; }

  // Calls onRow for each result, or the first only; a failed query gives none.
  template <class OnRow>
  void each(const wchar_t* wql, OnRow onRow, bool firstOnly = false) const {
    if (over()) return;
    ComPtr<IEnumWbemClassObject> rows;
    const Bstr language(L"WQL"), query(wql);
    if (FAILED(services_->ExecQuery(language.get(), query.get(), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                    nullptr, rows.put())))
      return;
    // The enumerator is a proxy of its own and starts with the process's
    // default security.
    CoSetProxyBlanket(rows.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                      RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    while (!over()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - steady_clock::now());
      const long slice = static_cast<long>(std::clamp<std::int64_t>(left.count(), 1, kSlice.count()));
      ComPtr<IWbemClassObject> row;
      ULONG got = 0;
      const HRESULT hr = rows->Next(slice, 1, row.put(), &got);
      if (hr == WBEM_S_TIMEDOUT) continue;
      if (FAILED(hr) || got == 0) return;
      onRow(Row(row.get()));
      if (firstOnly) return;
    }
  }

 private:
  static constexpr std::chrono::milliseconds kSlice{250};
  IWbemServices* services_;
  std::stop_token stop_;
  steady_clock::time_point deadline_;
};

void readInto(Inventory& inv, const Queries& q) {
  q.each(L"SELECT Caption,Version,BuildNumber,OSArchitecture,InstallDate,LastBootUpTime,FreePhysicalMemory "
         L"FROM Win32_OperatingSystem",
         [&](const Row& r) {
           inv.os = r.text(L"Caption");
           inv.version = r.text(L"Version");
           inv.build = r.text(L"BuildNumber");
           inv.osArch = r.text(L"OSArchitecture");
           inv.installed = r.moment(L"InstallDate");
           inv.lastBoot = r.moment(L"LastBootUpTime");
           // Kilobytes.
           const std::optional<std::uint64_t> free = r.count(L"FreePhysicalMemory");
           if (free && *free <= std::numeric_limits<std::uint64_t>::max() / 1024) inv.ramFreeBytes = *free * 1024;
         },
         true);
  q.each(L"SELECT Manufacturer,Model,TotalPhysicalMemory FROM Win32_ComputerSystem",
         [&](const Row& r) {
           inv.manufacturer = r.text(L"Manufacturer");
           inv.model = r.text(L"Model");
           inv.ramTotalBytes = r.count(L"TotalPhysicalMemory");
         },
         true);
  q.each(L"SELECT SerialNumber,SMBIOSBIOSVersion FROM Win32_BIOS",
         [&](const Row& r) {
           inv.serial = r.text(L"SerialNumber");
           inv.bios = r.text(L"SMBIOSBIOSVersion");
         },
         true);
  q.each(L"SELECT Name,NumberOfCores,NumberOfLogicalProcessors FROM Win32_Processor",
         [&](const Row& r) {
           inv.cpu = std::string(trimSpace(r.text(L"Name")));
           inv.cores = r.smallCount(L"NumberOfCores");
           inv.threads = r.smallCount(L"NumberOfLogicalProcessors");
         },
         true);
  q.each(L"SELECT Name FROM Win32_VideoController", [&](const Row& r) { inv.gpus.push_back(r.text(L"Name")); });
  q.each(L"SELECT DeviceID,VolumeName,FileSystem,Size,FreeSpace FROM Win32_LogicalDisk WHERE DriveType=3",
         [&](const Row& r) {
           inv.volumes.push_back({r.text(L"DeviceID"), r.text(L"VolumeName"), r.text(L"FileSystem"),
                                  r.count(L"Size").value_or(0), r.count(L"FreeSpace").value_or(0)});
         });
  q.each(L"SELECT Model,Size,Status FROM Win32_DiskDrive", [&](const Row& r) {
    inv.physicalDisks.push_back({r.text(L"Model"), r.count(L"Size").value_or(0), r.text(L"Status")});
  });
  q.each(L"SELECT IPAddress FROM Win32_NetworkAdapterConfiguration WHERE IPEnabled=True", [&](const Row& r) {
    for (std::string& address : r.texts(L"IPAddress"))
      if (isIpv4Address(address)) inv.ipv4.push_back(std::move(address));
  });
}

// The whole reading, on the thread that connected: WMI's services need a
// proxy and stub to cross apartments, which not every system registers.
Result<Inventory> readOnThisThread(std::stop_token stop, steady_clock::time_point deadline) {
  Inventory inventory;
  const ComOnThisThread com;
  if (!com.usable()) return fail(wmiError(com.result()));
  ComPtr<IWbemLocator> locator;
  HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                locator.putVoid());
  if (FAILED(hr)) return fail(wmiError(hr));
  ComPtr<IWbemServices> services;
  const Bstr space(L"ROOT\\CIMV2");
  hr = locator->ConnectServer(space.get(), nullptr, nullptr, nullptr, WBEM_FLAG_CONNECT_USE_MAX_WAIT, nullptr,
                              nullptr, services.put());
  if (FAILED(hr)) return fail(wmiError(hr));
  // Per proxy rather than CoInitializeSecurity, which is the process's once.
  CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                    RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  readInto(inventory, Queries(services.get(), std::move(stop), deadline));
  return inventory;
}

}  // namespace

Result<Inventory> WindowsPlatform::readInventory(std::stop_token stop, steady_clock::time_point deadline) {
  if (stop.stop_requested() || steady_clock::now() >= deadline) return Inventory{};
  // ConnectServer can wait two minutes for a service that hangs, past the
  // deadline and the end of the session: the reading runs on a thread of its
  // own, which the wait leaves at either; its queries stop there too.
  std::optional<Result<Inventory>> read = boundedCall<Result<Inventory>>(
      [stop, deadline](Delivery<Result<Inventory>>& delivery) {
        Result<Inventory> out = readOnThisThread(stop, deadline);
        delivery.give(out);
      },
      stop, deadline);
  // The session ended or the time ran out: nothing was read.
  if (!read) return Inventory{};
  return std::move(*read);
}

}  // namespace vk
