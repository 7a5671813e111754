#include "platform/windows/device_names.h"

#include <algorithm>
#include <array>
#include <string>

namespace vk {

namespace {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool hasPrefix(std::wstring_view path, std::wstring_view prefix) {
  return path.size() >= prefix.size() && path.substr(0, prefix.size()) == prefix;
}

}  // namespace

bool namesDevice(std::wstring_view path) {
  if (hasPrefix(path, L"\\\\.\\") || hasPrefix(path, L"\\\\?\\GLOBALROOT")) return true;
  if (hasPrefix(path, L"\\\\?\\") && !(path.size() >= 7 && path[5] == L':') && !hasPrefix(path, L"\\\\?\\UNC\\"))
    return true;
  std::size_t start = path.size();
  while (start > 0 && !isSeparator(path[start - 1]) && path[start - 1] != L':') --start;
  std::wstring name(path.substr(start));
  if (const std::size_t dot = name.find(L'.'); dot != std::wstring::npos) name.resize(dot);
  while (!name.empty() && name.back() == L' ') name.pop_back();
  // Letters only in ASCII: no locale is consulted.
  for (wchar_t& c : name)
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  static constexpr std::array<std::wstring_view, 6> kFixed = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  if (std::find(kFixed.begin(), kFixed.end(), name) != kFixed.end()) return true;
  // COM0 to COM9 and LPT0 to LPT9, and the superscript digits ¹ ² ³, which
  // Windows takes for 1, 2 and 3.
  if (name.size() == 4 && (hasPrefix(name, L"COM") || hasPrefix(name, L"LPT")))
    return (name[3] >= L'0' && name[3] <= L'9') || name[3] == L'\u00B9' || name[3] == L'\u00B2' ||
           name[3] == L'\u00B3';
  return false;
}

}  // namespace vk
