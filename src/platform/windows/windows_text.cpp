#include "platform/windows/windows_text.h"

#include <windows.h>

#include <climits>

namespace vk {

namespace {

// The conversion calls take int lengths; longer text goes in pieces cut
// before a UTF-8 lead byte, so no character is split.
constexpr std::size_t kPiece = std::size_t{1} << 28;

}  // namespace

std::wstring toWide(std::string_view utf8) {
  std::wstring out;
  while (!utf8.empty()) {
    std::size_t take = utf8.size();
    if (take > kPiece) {
      take = kPiece;
      while (take > 0 && (static_cast<unsigned char>(utf8[take]) & 0xC0) == 0x80) --take;
      if (take == 0) take = kPiece;
    }
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(take), nullptr, 0);
    if (n > 0) {
      const std::size_t at = out.size();
      out.resize(at + static_cast<std::size_t>(n));
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(take), out.data() + at, n);
    }
    utf8.remove_prefix(take);
  }
  return out;
}

std::string toUtf8(std::wstring_view wide) {
  std::string out;
  while (!wide.empty()) {
    std::size_t take = wide.size();
    if (take > kPiece) {
      take = kPiece;
      // Keep a surrogate pair together.
      if (wide[take] >= 0xDC00 && wide[take] <= 0xDFFF) --take;
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(take), nullptr, 0, nullptr, nullptr);
    if (n > 0) {
      const std::size_t at = out.size();
      out.resize(at + static_cast<std::size_t>(n));
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(take), out.data() + at, n, nullptr, nullptr);
    }
    wide.remove_prefix(take);
  }
  return out;
}

std::string systemErrorText(unsigned long code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring_view view;
  if (n > 0 && text != nullptr) view = std::wstring_view(text, n);
  while (!view.empty() && (view.back() == L'\r' || view.back() == L'\n' || view.back() == L' ' || view.back() == L'.'))
    view.remove_suffix(1);
  std::string out = view.empty() ? "error " + std::to_string(code) : toUtf8(view);
  if (text != nullptr) LocalFree(text);
  return out;
}

std::string systemError(const std::string& operation, const std::string& path, unsigned long code) {
  return operation + " " + path + ": " + systemErrorText(code);
}

}  // namespace vk
