#include "core/utf8_scan.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define VK_UTF8_VECTOR 1
#endif

namespace vk {

namespace {

// A shift automaton: each state is a bit offset, and the row of a byte holds,
// at every state's offset, the offset of the state that byte leads to. One
// load, one shift and one mask per byte.
enum : std::uint32_t {
  boundary = utf8Boundary,
  invalid = utf8Invalid,
  need1 = 12,     // one continuation byte left
  need2 = 18,     // two left
  need3 = 24,     // three left
  afterE0 = 30,   // A0..BF next: nothing overlong below U+0800
  afterED = 36,   // 80..9F next: no surrogates
  afterF0 = 42,   // 90..BF next: nothing overlong below U+10000
  afterF4 = 48,   // 80..8F next: nothing above U+10FFFF
};

constexpr std::uint32_t fromBoundary(unsigned b, ZeroBytes zeros) {
  if (b == 0) return zeros == ZeroBytes::valid ? boundary : invalid;
  if (b < 0x80) return boundary;
  if (b >= 0xC2 && b <= 0xDF) return need1;
  if (b == 0xE0) return afterE0;
  if (b == 0xED) return afterED;
  if (b >= 0xE1 && b <= 0xEF) return need2;
  if (b == 0xF0) return afterF0;
  if (b == 0xF4) return afterF4;
  if (b >= 0xF1 && b <= 0xF3) return need3;
  return invalid;
}

constexpr std::uint32_t within(unsigned b, unsigned low, unsigned high, std::uint32_t next) {
  return b >= low && b <= high ? next : invalid;
}

constexpr std::array<std::uint64_t, 256> makeRows(ZeroBytes zeros) {
  std::array<std::uint64_t, 256> rows{};
  for (unsigned b = 0; b < 256; ++b) {
    const auto put = [&](std::uint32_t from, std::uint32_t to) {
      rows[b] |= std::uint64_t{to} << from;
    };
    put(boundary, fromBoundary(b, zeros));
    put(invalid, invalid);
    put(need1, within(b, 0x80, 0xBF, boundary));
    put(need2, within(b, 0x80, 0xBF, need1));
    put(need3, within(b, 0x80, 0xBF, need2));
    put(afterE0, within(b, 0xA0, 0xBF, need1));
    put(afterED, within(b, 0x80, 0x9F, need1));
    put(afterF0, within(b, 0x90, 0xBF, need2));
    put(afterF4, within(b, 0x80, 0x8F, need2));
  }
  return rows;
}

constexpr auto zerosValidRows = makeRows(ZeroBytes::valid);
constexpr auto zerosInvalidRows = makeRows(ZeroBytes::invalid);

// Sixteen ASCII bytes (and, when zeros are invalid, none of them zero).
bool plainAsciiBlock(const char* p, ZeroBytes zeros) {
  std::uint64_t a, b;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + 8, 8);
  constexpr std::uint64_t high = 0x8080808080808080ull, ones = 0x0101010101010101ull;
  if (((a | b) & high) != 0) return false;
  if (zeros == ZeroBytes::valid) return true;
  return ((((a - ones) & ~a) | ((b - ones) & ~b)) & high) == 0;
}

using Rows = std::array<std::uint64_t, 256>;
constexpr std::size_t block = 16;

// Only the low six bits of a state count: leaving the rest unmasked between
// bytes keeps the chain to one shift, which takes its count mod 64.
inline std::uint64_t step(const Rows& rows, std::uint64_t state, char c) {
  return rows[static_cast<unsigned char>(c)] >> (state & 63);
}

std::uint64_t scanOneWay(const Rows& rows, ZeroBytes zeros, const char* p, const char* end,
                         std::uint64_t state) {
  while (end - p >= static_cast<std::ptrdiff_t>(block)) {
    if ((state & 63) == boundary && plainAsciiBlock(p, zeros)) {
      p += block;
      continue;
    }
    for (std::size_t k = 0; k < block; ++k) state = step(rows, state, p[k]);
    p += block;
    if ((state & 63) == invalid) return invalid;
  }
  for (; p != end; ++p) state = step(rows, state, *p);
  return state & 63;
}

// Where a stretch may start: the nearest byte at or before `at` that is not
// a continuation byte, so that stretches are independent. Valid text has one
// within three bytes; nullptr when there is none.
const char* stretchStart(const char* begin, const char* at) {
  for (int back = 0; back < 4 && at > begin; ++back, --at)
    if ((static_cast<unsigned char>(*at) & 0xC0) != 0x80) return at;
  return nullptr;
}

// The automaton is one chain of dependent steps, so a long text is cut in four
// stretches walked side by side, which the processor overlaps.
Utf8State scanFourWays(const Rows& rows, ZeroBytes zeros, std::string_view bytes, Utf8State start) {
  const char* const begin = bytes.data();
  const char* const end = begin + bytes.size();
  const std::size_t quarter = bytes.size() / 4;
  const char* q1 = stretchStart(begin, begin + quarter);
  const char* q2 = stretchStart(begin, begin + 2 * quarter);
  const char* q3 = stretchStart(begin, begin + 3 * quarter);
  if (q1 == nullptr || q2 == nullptr || q3 == nullptr) return invalid;

  const char *p0 = begin, *p1 = q1, *p2 = q2, *p3 = q3;
  std::uint64_t s0 = start, s1 = boundary, s2 = boundary, s3 = boundary;
  const std::size_t rounds = static_cast<std::size_t>(
      std::min({q1 - p0, q2 - p1, q3 - p2, end - p3}) / static_cast<std::ptrdiff_t>(block));
  for (std::size_t r = 0; r < rounds; ++r) {
    const bool plain = ((s0 | s1 | s2 | s3) & 63) == boundary && plainAsciiBlock(p0, zeros) &&
                       plainAsciiBlock(p1, zeros) && plainAsciiBlock(p2, zeros) &&
                       plainAsciiBlock(p3, zeros);
    if (!plain) {
      for (std::size_t k = 0; k < block; ++k) {
        s0 = step(rows, s0, p0[k]);
        s1 = step(rows, s1, p1[k]);
        s2 = step(rows, s2, p2[k]);
        s3 = step(rows, s3, p3[k]);
      }
      if ((s0 & 63) == invalid || (s1 & 63) == invalid || (s2 & 63) == invalid || (s3 & 63) == invalid)
        return invalid;
    }
    p0 += block, p1 += block, p2 += block, p3 += block;
  }
  // The rests one after the other; a stretch followed by another must end
  // between characters.
  if (scanOneWay(rows, zeros, p0, q1, s0) != boundary) return invalid;
  if (scanOneWay(rows, zeros, p1, q2, s1) != boundary) return invalid;
  if (scanOneWay(rows, zeros, p2, q3, s2) != boundary) return invalid;
  return static_cast<Utf8State>(scanOneWay(rows, zeros, p3, end, s3));
}

#if VK_UTF8_VECTOR
// Sixteen bytes at a time with byte shuffles as lookup tables (the method of
// Keiser and Lemire): each byte is judged with the three before it, and the
// error bits of all blocks gathered. Only whole texts: true when `bytes` is
// valid from a character's start to a character's end.
namespace lookup {
constexpr char tooShort = 1 << 0;     // a lead not followed by its continuation
constexpr char tooLong = 1 << 1;      // ASCII followed by a continuation
constexpr char overlong3 = 1 << 2;
constexpr char tooLarge = 1 << 3;
constexpr char surrogate = 1 << 4;
constexpr char overlong2 = 1 << 5;
constexpr char tooLarge1000 = 1 << 6;
constexpr char overlong4 = 1 << 6;
constexpr char twoConts = static_cast<char>(1 << 7);
constexpr char carry = tooShort | tooLong | twoConts;
}  // namespace lookup

__attribute__((target("ssse3"))) bool vectorValid(const unsigned char* p, std::size_t n, ZeroBytes zeros) {
  using namespace lookup;
  const __m128i byte1High = _mm_setr_epi8(
      tooLong, tooLong, tooLong, tooLong, tooLong, tooLong, tooLong, tooLong, twoConts, twoConts, twoConts, twoConts,
      tooShort | overlong2, tooShort, tooShort | overlong3 | surrogate, tooShort | tooLarge | tooLarge1000 | overlong4);
  const __m128i byte1Low = _mm_setr_epi8(
      carry | overlong3 | overlong2 | overlong4, carry | overlong2, carry, carry, carry | tooLarge,
      carry | tooLarge | tooLarge1000, carry | tooLarge | tooLarge1000, carry | tooLarge | tooLarge1000,
      carry | tooLarge | tooLarge1000, carry | tooLarge | tooLarge1000, carry | tooLarge | tooLarge1000,
      carry | tooLarge | tooLarge1000, carry | tooLarge | tooLarge1000, carry | tooLarge | tooLarge1000 | surrogate,
      carry | tooLarge | tooLarge1000, carry | tooLarge | tooLarge1000);
  const __m128i byte2High = _mm_setr_epi8(
      tooShort, tooShort, tooShort, tooShort, tooShort, tooShort, tooShort, tooShort,
      tooLong | overlong2 | twoConts | overlong3 | tooLarge1000 | overlong4,
      tooLong | overlong2 | twoConts | overlong3 | tooLarge, tooLong | overlong2 | twoConts | surrogate | tooLarge,
      tooLong | overlong2 | twoConts | surrogate | tooLarge, tooShort, tooShort, tooShort, tooShort);
  const __m128i nibble = _mm_set1_epi8(0x0F);
  // Past these in the last three places a character is still unfinished.
  const __m128i unfinished = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xEF),
                                           static_cast<char>(0xDF), static_cast<char>(0xBF));
  __m128i previous = _mm_setzero_si128(), pending = _mm_setzero_si128(), error = _mm_setzero_si128();
  const __m128i zero = _mm_setzero_si128();
  const auto check = [&](__m128i input, __m128i realBytes) __attribute__((target("ssse3"))) {
    if (zeros == ZeroBytes::invalid) error = _mm_or_si128(error, _mm_and_si128(_mm_cmpeq_epi8(input, zero), realBytes));
    if (_mm_movemask_epi8(input) == 0) {
      error = _mm_or_si128(error, pending);
      pending = zero;
    } else {
      const __m128i prev1 = _mm_alignr_epi8(input, previous, 15);
      const __m128i special = _mm_and_si128(
          _mm_and_si128(_mm_shuffle_epi8(byte1High, _mm_and_si128(_mm_srli_epi16(prev1, 4), nibble)),
                        _mm_shuffle_epi8(byte1Low, _mm_and_si128(prev1, nibble))),
          _mm_shuffle_epi8(byte2High, _mm_and_si128(_mm_srli_epi16(input, 4), nibble)));
      const __m128i third = _mm_subs_epu8(_mm_alignr_epi8(input, previous, 14), _mm_set1_epi8(0xE0 - 0x80));
      const __m128i fourth = _mm_subs_epu8(_mm_alignr_epi8(input, previous, 13), _mm_set1_epi8(0xF0 - 0x80));
      const __m128i mustContinue = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
      error = _mm_or_si128(error, _mm_xor_si128(mustContinue, special));
      pending = _mm_subs_epu8(input, unfinished);
    }
    previous = input;
  };
  const __m128i all = _mm_set1_epi8(-1);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    check(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), all);
    // Stopping early costs a test per block; once per 64 bytes keeps it cheap.
    if ((i & 63) == 48 && _mm_movemask_epi8(_mm_cmpeq_epi8(error, zero)) != 0xFFFF) return false;
  }
  if (i < n) {
    alignas(16) unsigned char last[16] = {};
    alignas(16) unsigned char real[16] = {};
    std::memcpy(last, p + i, n - i);
    std::memset(real, 0xFF, n - i);
    // The zeros after the text end it like ASCII: a character cut by the end shows.
    check(_mm_load_si128(reinterpret_cast<const __m128i*>(last)), _mm_load_si128(reinterpret_cast<const __m128i*>(real)));
  }
  error = _mm_or_si128(error, pending);
  return _mm_movemask_epi8(_mm_cmpeq_epi8(error, zero)) == 0xFFFF;
}

bool haveVector() { return __builtin_cpu_supports("ssse3"); }
#else
bool vectorValid(const unsigned char*, std::size_t, ZeroBytes) { return false; }
bool haveVector() { return false; }
#endif

}  // namespace

Utf8State scanUtf8(std::string_view bytes, ZeroBytes zeros, Utf8State start) {
  const Rows& rows = zeros == ZeroBytes::valid ? zerosValidRows : zerosInvalidRows;
  if (start == utf8Boundary && bytes.size() >= 4 * block && haveVector()) {
    // The vector pass takes whole characters: it stops at the last one's
    // start, and the automaton walks that one, which may be cut by the end.
    const char* begin = bytes.data();
    const char* cut = stretchStart(begin, begin + bytes.size() - 1);
    if (cut == nullptr) return invalid;
    if (!vectorValid(reinterpret_cast<const unsigned char*>(begin), static_cast<std::size_t>(cut - begin), zeros))
      return invalid;
    return static_cast<Utf8State>(scanOneWay(rows, zeros, cut, begin + bytes.size(), boundary));
  }
  if (bytes.size() >= 64 * block) return scanFourWays(rows, zeros, bytes, start);
  return static_cast<Utf8State>(scanOneWay(rows, zeros, bytes.data(), bytes.data() + bytes.size(), start));
}

}  // namespace vk
