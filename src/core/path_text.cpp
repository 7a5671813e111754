#include "core/path_text.h"

#include <type_traits>

#include "core/text.h"

namespace vk {

namespace {

// Linux names are bytes and pass unchanged; Windows names are UTF-16, and
// what is not text becomes U+FFFD, as in every other conversion to a wide name.
constexpr bool bytesNames = std::is_same_v<std::filesystem::path::value_type, char>;

}  // namespace

std::filesystem::path pathFromUtf8(std::string_view text) {
  if constexpr (bytesNames) {
    return std::filesystem::path(std::string(text));
  } else {
    std::wstring wide;
    wide.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
      const Utf8Step step = decodeUtf8(text, i);
      char32_t c = step.valid ? step.cp : U'\uFFFD';
      if (c >= 0xD800 && c <= 0xDFFF) c = U'\uFFFD';
      i += step.valid ? step.length : 1;
      if (c >= 0x10000) {
        wide += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
        wide += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
        wide += static_cast<wchar_t>(c);
      }
    }
    return std::filesystem::path(wide);
  }
}

std::string utf8FromPath(const std::filesystem::path& path) {
  const auto& native = path.native();
  if constexpr (bytesNames) {
    return std::string(native.begin(), native.end());
  } else {
    std::string out;
    out.reserve(native.size());
    for (std::size_t i = 0; i < native.size(); ++i) {
      char32_t c = static_cast<char32_t>(native[i]) & 0xFFFF;
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < native.size()) {
        const char32_t low = static_cast<char32_t>(native[i + 1]) & 0xFFFF;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          ++i;
        }
      }
      if (c >= 0xD800 && c <= 0xDFFF) c = U'\uFFFD';
      appendUtf8(out, c);
    }
    return out;
  }
}

}  // namespace vk
