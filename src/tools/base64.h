#pragma once
// Standard base64 (RFC 4648 alphabet, with padding).
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vk {

std::string encodeBase64(std::string_view bytes);
// The same, written on at the end of `out`.
void appendBase64(std::string& out, std::string_view bytes);
std::string encodeBase64(std::span<const unsigned char> bytes);
// Line breaks anywhere are skipped; any other character outside the alphabet,
// missing or misplaced padding, or text after the padding is an error.
Result<std::string> decodeBase64(std::string_view text);

}  // namespace vk
