#pragma once
// Fast UTF-8 validation for large texts (read_file windows, JSON writing): a
// table-driven automaton with no branches per byte, and a skip over ASCII.
#include <cstdint>
#include <string_view>

namespace vk {

// The automaton's state between bytes: utf8Boundary between whole characters,
// utf8Invalid for good once anything was invalid, another value inside a
// character.
using Utf8State = std::uint32_t;
inline constexpr Utf8State utf8Boundary = 0;
inline constexpr Utf8State utf8Invalid = 6;

// Zero bytes are valid UTF-8, but read_file takes them as a sign of binary data.
enum class ZeroBytes { valid, invalid };

// The state after `bytes`, starting from `state`: overlong forms, surrogates,
// values above U+10FFFF and stray continuation bytes are invalid.
Utf8State scanUtf8(std::string_view bytes, ZeroBytes zeros, Utf8State state = utf8Boundary);

inline bool isValidUtf8(std::string_view bytes, ZeroBytes zeros = ZeroBytes::valid) {
  return scanUtf8(bytes, zeros) == utf8Boundary;
}

}  // namespace vk
