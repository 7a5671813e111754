#pragma once
// How read_file presents the bytes it read: as text when they are text in
// UTF-8 or UTF-16, whatever the marks say, else as base64.
#include <cstdint>
#include <string>
#include <string_view>

namespace vk {

struct DecodedText {
  std::string encoding;  // "utf-8", "utf-16le→utf-8", "utf-16be→utf-8" or "base64"
  std::string content;
  std::int64_t count;  // bytes of the window the content stands for
};

// atStart: the bytes begin at position 0 of the file, where byte-order marks
// count. A character cut by the end of the window is left for the next read,
// but never every byte of a non-empty window, so a reader paging by the
// count always moves on: one to three bytes that are no text on their own
// come back as base64.
DecodedText decodeText(std::string bytes, bool atStart);

enum class ByteOrder { little, big };
// Unpaired surrogates become U+FFFD; an odd last byte is ignored.
std::string decodeUTF16(std::string_view bytes, ByteOrder order);

}  // namespace vk
