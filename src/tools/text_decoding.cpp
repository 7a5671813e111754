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
  std::array<std::size_t, 4> lastEnds{};  // boundaries within the last three bytes
};

Utf8Walk walkUtf8(std::string_view s) {
  Utf8Walk w;
  const auto reached = [&](std::size_t end) {
    if (s.size() - end > 3) return;
    std::copy_backward(w.lastEnds.begin(), w.lastEnds.end() - 1, w.lastEnds.end());
    w.lastEnds[0] = end;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    // Plain ASCII in blocks of eight, the common case of a text file; a block
    // never jumps over the last three positions, whose boundaries count.
    if (i + 8 + 3 <= s.size()) {
      std::uint64_t block;
      std::memcpy(&block, s.data() + i, 8);
      const bool ascii = (block & 0x8080808080808080ull) == 0;
      const bool hasZero = ((block - 0x0101010101010101ull) & ~block & 0x8080808080808080ull) != 0;
      if (ascii && !hasZero) {
        i += 8;
        reached(i);
        continue;
      }
    }
    const Utf8Step step = decodeUtf8(s, i);
    if (!step.valid || step.cp == 0) break;
    i += step.length;
    reached(i);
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
