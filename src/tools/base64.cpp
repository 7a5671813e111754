#include "tools/base64.h"

#include <array>
#include <cstring>

namespace vk {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Both characters for every twelve bits: half the lookups of one per six.
constexpr auto pairs = [] {
  std::array<std::array<char, 2>, 4096> table{};
  for (std::size_t v = 0; v < table.size(); ++v) table[v] = {alphabet[v >> 6], alphabet[v & 63]};
  return table;
}();

constexpr std::array<signed char, 256> decodingTable() {
  std::array<signed char, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return table;
}

constexpr std::array<signed char, 256> sextets = decodingTable();

Error badByte(std::size_t position) {
  return fail("dữ liệu base64 sai tại byte " + std::to_string(position));
}

}  // namespace

std::string encodeBase64(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    std::memcpy(o, &pairs[v >> 12], 2);
    std::memcpy(o + 2, &pairs[v & 0xFFF], 2);
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t v = (in[i] << 16) | (rest == 2 ? in[i + 1] << 8 : 0);
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    if (rest == 2) o[2] = alphabet[(v >> 6) & 63];
  }
  return out;
}

std::string encodeBase64(std::span<const unsigned char> bytes) {
  return encodeBase64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<std::string> decodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  int filled = 0;   // characters of the current group of four
  int padding = 0;  // "=" seen so far, only at the end
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') continue;
    if (c == '=') {
      // Padding stands for the third and fourth character only.
      if (filled + padding < 2) return badByte(i);
      ++padding;
      if (filled + padding > 4) return badByte(i);
      continue;
    }
    const signed char v = sextets[static_cast<unsigned char>(c)];
    if (v < 0 || padding > 0) return badByte(i);
    group = (group << 6) | static_cast<std::uint32_t>(v);
    if (++filled == 4) {
      out += static_cast<char>(group >> 16);
      out += static_cast<char>(group >> 8);
      out += static_cast<char>(group);
      group = 0;
      filled = 0;
    }
  }
  if (filled == 0 && padding == 0) return out;
  if (filled + padding != 4) return badByte(text.size());
  group <<= 6 * padding;
  out += static_cast<char>(group >> 16);
  if (filled == 3) out += static_cast<char>(group >> 8);
  return out;
}

}  // namespace vk
