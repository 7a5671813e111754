#pragma once
// Owners for what COM hands out, so every way out of a call releases it.
// _com_ptr_t and _bstr_t would throw on failures instead.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdio>
#include <string>
#include <utility>

#include "platform/windows/windows_text.h"

namespace vk {

// The system's text for an HRESULT; codes of COM servers (WMI, the Task
// Scheduler) often have none there, and read better in hex than in decimal.
inline std::string comErrorText(HRESULT hr) {
  const auto code = static_cast<unsigned long>(hr);
  std::string text = systemErrorText(code);
  if (text == "error " + std::to_string(code)) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", code);
    text = hex;
  }
  return text;
}

// Owns one reference.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() { reset(); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T** put() {
    reset();
    return &p_;
  }
  void** putVoid() { return reinterpret_cast<void**>(put()); }
  void reset() {
    if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
  }

 private:
  T* p_ = nullptr;
};

class Bstr {
 public:
  explicit Bstr(const wchar_t* text) : b_(SysAllocString(text)) {}
  Bstr() = default;
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(b_); }
  BSTR get() const { return b_; }
  BSTR* put() {
    SysFreeString(std::exchange(b_, nullptr));
    return &b_;
  }

 private:
  BSTR b_ = nullptr;
};

class Variant {
 public:
  Variant() { VariantInit(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() { VariantClear(&v_); }
  VARIANT* put() {
    VariantClear(&v_);
    return &v_;
  }
  const VARIANT& operator*() const { return v_; }

 private:
  VARIANT v_;
};

// COM on the calling thread while this lives. A thread that already chose
// the single-threaded model keeps it (RPC_E_CHANGED_MODE), and only a call
// that succeeded, S_FALSE included, is balanced.
class ComOnThisThread {
 public:
  ComOnThisThread() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ComOnThisThread(const ComOnThisThread&) = delete;
  ComOnThisThread& operator=(const ComOnThisThread&) = delete;
  ~ComOnThisThread() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  bool usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }
  HRESULT result() const { return hr_; }

 private:
  HRESULT hr_;
};

}  // namespace vk
