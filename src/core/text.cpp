#include "core/text.h"

#include <algorithm>
#include <cwctype>
#include <iterator>
#include <stdexcept>

#include "core/lower_case_table.h"

namespace vk {

Utf8Step decodeUtf8(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  if (pos + len > s.size()) return {0xFFFD, 1, false};
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1, false};
  return {cp, len, true};
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::size_t countCodePoints(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decodeUtf8(s, i).length) ++n;
  return n;
}

std::string cutCodePoints(std::string_view s, std::size_t maxCodePoints) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < s.size(); ++n) {
    if (n == maxCodePoints) return std::string(s.substr(0, i)) + "…";
    i += decodeUtf8(s, i).length;
  }
  return std::string(s);
}

std::string quotedText(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = decodeUtf8(s, i);
    const char32_t c = step.cp;
    if (!step.valid) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 0xF];
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\a') {
      out += "\\a";
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\v') {
      out += "\\v";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(c >> shift) & 0xF];
    } else {
      out.append(s.substr(i, step.length));
    }
    i += step.length;
  }
  out += '"';
  return out;
}

std::string htmlEscaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string visibleControls(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = decodeUtf8(s, i);
    const char32_t c = step.cp;
    if (!step.valid || (c < 0x20 && c != '\t') || c == 0x7F) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 0xF];
    } else if ((c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(c >> shift) & 0xF];
    } else {
      out.append(s.substr(i, step.length));
    }
    i += step.length;
  }
  return out;
}

namespace {

// Unicode's own simple mappings rather than a locale's, which Windows' C++
// library does not offer and a Linux machine may lack: both systems fold
// the same way.
char32_t lowerLetter(char32_t c) {
  const auto* runs = std::begin(lower_case::kRuns);
  const auto* after = std::upper_bound(runs, std::end(lower_case::kRuns), c,
                                       [](char32_t x, const lower_case::Run& r) { return x < r.first; });
  if (after == runs) return c;
  const lower_case::Run& r = *(after - 1);
  if (c > r.last || (c - r.first) % r.step != 0) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + r.offset);
}

}  // namespace

std::string toLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = decodeUtf8(s, i);
    if (!step.valid) {
      out += s[i];
    } else if (step.cp < 0x80) {
      const char c = static_cast<char>(step.cp);
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else {
      appendUtf8(out, lowerLetter(step.cp));
    }
    i += step.length;
  }
  return out;
}

std::string lowerHex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = digits[b >> 4];
    out[2 * i + 1] = digits[b & 0xF];
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  const auto isSpaceAt = [&](std::size_t pos, std::size_t& len) {
    const Utf8Step step = decodeUtf8(s, pos);
    len = step.length;
    if (!step.valid) return false;
    const char32_t c = step.cp;
    return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
  };
  std::size_t len = 0;
  while (!s.empty() && isSpaceAt(0, len)) s.remove_prefix(len);
  // Walk back to the start of the last code point before testing it.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    if (!isSpaceAt(start, len) || start + len != s.size()) {
      if (start + len != s.size()) {
        // Not a whole code point: check just the last byte.
        if (!isSpaceAt(s.size() - 1, len)) break;
        s.remove_suffix(1);
        continue;
      }
      break;
    }
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace vk
