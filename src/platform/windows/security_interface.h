#pragma once
// SSPI's function table, for the proxy sign-in and for TLS. secur32 is no
// KnownDLL: it is taken from the system folder, never from the folder the
// exe was downloaded to, and only when a link first needs it.
#include <windows.h>

#define SECURITY_WIN32
#include <security.h>

#include <optional>
#include <string>
#include <utility>

namespace vk {

class SecurityInterface {
 public:
  // Null where the system has no SSPI to give.
  static std::optional<SecurityInterface> load();
  ~SecurityInterface() {
    if (module_ != nullptr) FreeLibrary(module_);
    if (crypt32_ != nullptr) FreeLibrary(crypt32_);
  }
  SecurityInterface(SecurityInterface&& other) noexcept
      : module_(std::exchange(other.module_, nullptr)),
        crypt32_(std::exchange(other.crypt32_, nullptr)),
        table_(other.table_) {}
  SecurityInterface& operator=(SecurityInterface&&) = delete;

  const SecurityFunctionTableW* operator->() const { return table_; }

 private:
  SecurityInterface(HMODULE module, HMODULE crypt32, PSecurityFunctionTableW table)
      : module_(module), crypt32_(crypt32), table_(table) {}

  HMODULE module_;
  HMODULE crypt32_;
  PSecurityFunctionTableW table_;
};

// "step: 0x80090308", as SSPI's codes are looked up.
std::string securityError(const char* step, SECURITY_STATUS status);

}  // namespace vk
