#pragma once
// Properties in fuzz targets: a failed one aborts, and libFuzzer keeps the
// input that led there.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.h"

#define FUZZ_CHECK(cond)                                                                \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

namespace vk::fuzz {

inline std::string_view text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text with every invalid UTF-8 sequence as U+FFFD, as the agent's JSON
// writer and readers treat it.
inline std::string validUtf8(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = decodeUtf8(s, i);
    if (step.valid) out.append(s.substr(i, step.length));
    else appendUtf8(out, 0xFFFD);
    i += step.length;
  }
  return out;
}

}  // namespace vk::fuzz
