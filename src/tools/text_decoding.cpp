#include "tools/text_decoding.h"

#include <array>

#include "core/text.h"
#include "core/utf8_scan.h"
#include "tools/base64.h"

namespace vk {

DecodedText decodeText(std::string bytes, bool atStart) {
  const std::string_view view = bytes;
  const std::size_t n = bytes.size();
  const std::size_t even = n & ~std::size_t{1};
  std::size_t skip = 0;
  if (atStart && n >= 2) {
    if (bytes[0] == '\xFF' && bytes[1] == '\xFE')
      return {"utf-16le→utf-8", decodeUTF16(view.substr(2, even - 2), ByteOrder::little),
              static_cast<std::int64_t>(even)};
    if (bytes[0] == '\xFE' && bytes[1] == '\xFF')
      return {"utf-16be→utf-8", decodeUTF16(view.substr(2, even - 2), ByteOrder::big),
              static_cast<std::int64_t>(even)};
    if (n >= 3 && view.substr(0, 3) == "\xEF\xBB\xBF") skip = 3;
  }

  // Only the last three bytes can hold the cut of an unfinished character,
  // so the automaton's state is kept for each position among them.
  const std::size_t size = n - skip;
  const std::size_t bulk = size > 3 ? size - 3 : 0;
  std::array<Utf8State, 4> stateAt{};
  Utf8State state = scanUtf8(view.substr(skip, bulk), ZeroBytes::invalid);
  for (std::size_t at = bulk; at <= size; ++at) {
    stateAt[at - bulk] = state;
    if (at < size) state = scanUtf8(view.substr(skip + at, 1), ZeroBytes::invalid, state);
  }
  for (std::size_t k = 0; k <= 3 && k <= size; ++k) {
    const std::size_t cut = size - k;
    if (skip + cut == 0 && n > 0) break;  // would give the reader nothing
    if (stateAt[cut - bulk] != utf8Boundary) continue;
    bytes.resize(skip + cut);
    bytes.erase(0, skip);
    return {"utf-8", std::move(bytes), static_cast<std::int64_t>(n - k)};
  }

  if (n >= 4) {
    // UTF-16 when at least 80% of the odd bytes are zero; the count stops
    // as soon as too many are not.
    const std::size_t pairs = n / 2, allowed = pairs - (8 * pairs + 9) / 10;
    std::size_t others = 0;
    for (std::size_t i = 1; i < n && others <= allowed; i += 2) others += bytes[i] != '\0';
    if (others <= allowed)
      return {"utf-16le→utf-8", decodeUTF16(view.substr(0, even), ByteOrder::little),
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
