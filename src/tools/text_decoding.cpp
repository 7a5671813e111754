#include "tools/text_decoding.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/text.h"
#include "tools/base64.h"

namespace vk {

namespace {

// Positions where a valid, zero-free code point ends, walking from the start;
// `bad` is where the walk stopped short of the end, or the size.
struct Utf8Walk {
  std::size_t bad;
  std::array<std::size_t, 4> lastEnds{};  // boundaries within the last three bytes, 0 for none
};

// Length of the valid, zero-free UTF-8 sequence at i, 0 when there is none.
// Inline rather than decodeUtf8, since read_file walks up to 400000 bytes.
inline std::size_t sequenceLength(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = at(i);
  if (b0 < 0x80) return b0 != 0 ? 1 : 0;
  const auto continues = [&](std::size_t k, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return k < s.size() && at(k) >= low && at(k) <= high;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return continues(i + 1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // No overlong forms below U+0800, no surrogates.
    const bool second = b0 == 0xE0   ? continues(i + 1, 0xA0)
                        : b0 == 0xED ? continues(i + 1, 0x80, 0x9F)
                                     : continues(i + 1);
    return second && continues(i + 2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // No overlong forms below U+10000, nothing above U+10FFFF.
    const bool second = b0 == 0xF0   ? continues(i + 1, 0x90)
                        : b0 == 0xF4 ? continues(i + 1, 0x80, 0x8F)
                                     : continues(i + 1);
    return second && continues(i + 2) && continues(i + 3) ? 4 : 0;
  }
  return 0;
}

Utf8Walk walkUtf8(std::string_view s) {
  Utf8Walk w;
  // Boundaries matter only within the last three bytes: the bulk runs up to
  // them without noting any, in blocks of eight where the text is ASCII.
  const std::size_t bulkEnd = s.size() > 3 ? s.size() - 3 : 0;
  std::size_t i = 0;
  bool bad = false;
  while (i < bulkEnd) {
    if (i + 8 <= bulkEnd) {
      std::uint64_t block;
      std::memcpy(&block, s.data() + i, 8);
      const bool ascii = (block & 0x8080808080808080ull) == 0;
      const bool hasZero = ((block - 0x0101010101010101ull) & ~block & 0x8080808080808080ull) != 0;
      if (ascii && !hasZero) {
        i += 8;
        continue;
      }
    }
    const std::size_t length = sequenceLength(s, i);
    if (length == 0) {
      bad = true;
      break;
    }
    i += length;
  }
  std::size_t noted = 0;
  while (!bad && i >= bulkEnd) {
    w.lastEnds[noted++] = i;
    if (i == s.size()) break;
    const std::size_t length = sequenceLength(s, i);
    bad = length == 0;
    i += length;
  }
  w.bad = i;
  return w;
}

bool isBoundary(const Utf8Walk& w, std::size_t cut) {
  if (cut == 0) return true;
  return std::find(w.lastEnds.begin(), w.lastEnds.end(), cut) != w.lastEnds.end();
}

}  // namespace

DecodedText decodeText(std::string_view bytes, bool atStart) {
  const std::size_t n = bytes.size();
  const std::size_t even = n & ~std::size_t{1};
  std::size_t skip = 0;
  if (atStart && n >= 2) {
    if (bytes[0] == '\xFF' && bytes[1] == '\xFE')
      return {"utf-16le→utf-8", decodeUTF16(bytes.substr(2, even - 2), ByteOrder::little),
              static_cast<std::int64_t>(even)};
    if (bytes[0] == '\xFE' && bytes[1] == '\xFF')
      return {"utf-16be→utf-8", decodeUTF16(bytes.substr(2, even - 2), ByteOrder::big),
              static_cast<std::int64_t>(even)};
    if (n >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") skip = 3;
  }

  const std::string_view tested = bytes.substr(skip);
  const Utf8Walk walk = walkUtf8(tested);
  for (std::size_t k = 0; k <= 3 && k <= tested.size(); ++k) {
    const std::size_t cut = tested.size() - k;
    if (skip + cut == 0 && n > 0) break;  // would give the reader nothing
    const bool valid = k == 0 ? walk.bad == tested.size() : cut <= walk.bad && isBoundary(walk, cut);
    if (valid) return {"utf-8", std::string(tested.substr(0, cut)), static_cast<std::int64_t>(n - k)};
  }

  if (n >= 4) {
    std::size_t zeros = 0;
    for (std::size_t i = 1; i < n; i += 2) zeros += bytes[i] == '\0';
    if (10 * zeros >= 8 * (n / 2))
      return {"utf-16le→utf-8", decodeUTF16(bytes.substr(0, even), ByteOrder::little),
              static_cast<std::int64_t>(even)};
  }
  return {"base64", encodeBase64(bytes), static_cast<std::int64_t>(n)};
}

std::string decodeUTF16(std::string_view bytes, ByteOrder order) {
  std::string out;
  out.reserve(bytes.size());
  const auto unitAt = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return order == ByteOrder::little ? (b << 8 | a) : (a << 8 | b);
  };
  const std::size_t units = bytes.size() / 2;
  for (std::size_t u = 0; u < units; ++u) {
    const char32_t unit = unitAt(2 * u);
    if (unit >= 0xD800 && unit <= 0xDBFF && u + 1 < units) {
      const char32_t low = unitAt(2 * (u + 1));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++u;
        continue;
      }
    }
    appendUtf8(out, unit >= 0xD800 && unit <= 0xDFFF ? char32_t{0xFFFD} : unit);
  }
  return out;
}

}  // namespace vk
