#pragma once
// Text helpers shared by every subsystem: UTF-8 walking, cuts by code point,
// the quoted form used in error messages, Unicode lower-casing.
#include <cstddef>
#include <string>
#include <string_view>

namespace vk {

// One step of UTF-8 decoding. An invalid or truncated sequence, an overlong
// form, a surrogate or a value above U+10FFFF yields valid=false, length 1.
struct Utf8Step {
  char32_t cp;
  std::size_t length;
  bool valid;
};
Utf8Step decodeUtf8(std::string_view s, std::size_t pos);
void appendUtf8(std::string& out, char32_t cp);

// Invalid bytes count as one code point each.
std::size_t countCodePoints(std::string_view s);

// The text itself when it has at most maxCodePoints code points; otherwise its
// first maxCodePoints code points followed by "…".
std::string cutCodePoints(std::string_view s, std::size_t maxCodePoints);

// The text in double quotes with backslash escapes for quotes, backslashes,
// control characters and invalid bytes, as error messages quote user input.
std::string quotedText(std::string_view s);

// The text with everything a terminal would act on written out, so that text
// from the relay or the technician cannot move the cursor, erase or reorder
// what the console shows: C0 controls except tab, DEL and invalid bytes as
// \xNN, C1 controls and the bidirectional overrides and isolates as \uNNNN.
std::string visibleControls(std::string_view s);

// The text as HTML shows it literally, in content and in quoted attributes.
std::string htmlEscaped(std::string_view s);

// Unicode lower case ("CÓ" -> "có"); invalid bytes are kept.
std::string toLowerUnicode(std::string_view s);

// The bytes in lower-case hex, as digests are written.
std::string lowerHex(std::string_view bytes);

// White space trimmed at both ends (ASCII and Unicode spaces).
std::string_view trimSpace(std::string_view s);

}  // namespace vk
