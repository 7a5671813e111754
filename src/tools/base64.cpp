#include "tools/base64.h"

#include <array>
#include <cstring>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define VK_BASE64_VECTOR 1
#endif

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

#if VK_BASE64_VECTOR
// Twelve bytes to sixteen characters per step with byte shuffles (the method
// of Muła and Lemire): the bytes spread to one sextet per byte, then each
// sextet moved to its character by the offset of its range. Reads sixteen
// bytes for every twelve it takes; returns how many it took.
__attribute__((target("ssse3"))) std::size_t encodeVector(const unsigned char* in, std::size_t n, char* o) {
  const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                        '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 12, o += 16) {
    const __m128i bytes = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), spread);
    const __m128i high = _mm_mulhi_epu16(_mm_and_si128(bytes, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
    const __m128i low = _mm_mullo_epi16(_mm_and_si128(bytes, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
    const __m128i sextets = _mm_or_si128(high, low);
    __m128i range = _mm_subs_epu8(sextets, _mm_set1_epi8(51));
    range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), sextets), _mm_set1_epi8(13)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_add_epi8(_mm_shuffle_epi8(offsets, range), sextets));
  }
  return i;
}

bool haveVector() { return __builtin_cpu_supports("ssse3"); }
#else
std::size_t encodeVector(const unsigned char*, std::size_t, char*) { return 0; }
bool haveVector() { return false; }
#endif

}  // namespace

void appendBase64(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4, '=');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data() + start;
  std::size_t i = haveVector() ? encodeVector(in, bytes.size(), o) : 0;
  o += i / 3 * 4;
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
}

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  appendBase64(out, bytes);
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
