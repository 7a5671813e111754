#include "platform/windows/security_interface.h"

#include <cstdio>

namespace vk {

std::optional<SecurityInterface> SecurityInterface::load() {
  // Wine's loader takes the security packages' own delayed imports by the
  // default search, which looks beside the exe (Windows keeps to the
  // default directories set at start-up); crypt32 already loaded from the
  // system folder leaves nothing to search for.
  HMODULE crypt32 = LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  HMODULE module = LoadLibraryExW(L"secur32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    if (crypt32 != nullptr) FreeLibrary(crypt32);
    return std::nullopt;
  }
  const auto init = reinterpret_cast<INIT_SECURITY_INTERFACE_W>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "InitSecurityInterfaceW")));
  PSecurityFunctionTableW table = init != nullptr ? init() : nullptr;
  if (table == nullptr) {
    FreeLibrary(module);
    if (crypt32 != nullptr) FreeLibrary(crypt32);
    return std::nullopt;
  }
  return SecurityInterface(module, crypt32, table);
}

std::string securityError(const char* step, SECURITY_STATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
  return std::string(step) + ": " + code;
}

}  // namespace vk
