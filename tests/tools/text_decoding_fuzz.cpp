// read_file's presentation of any bytes: text only when it is text, a count
// that always moves a reader on, and base64 that gives the bytes back.
#include "support/fuzz_check.h"
#include "tools/base64.h"
#include "tools/text_decoding.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes = vk::fuzz::text(data + 1, size - 1);
  const bool atStart = data[0] & 1;
  const vk::DecodedText d = vk::decodeText(std::string(bytes), atStart);
  const auto n = static_cast<std::int64_t>(bytes.size());
  FUZZ_CHECK(d.count <= n && (n == 0 ? d.count == 0 : d.count >= 1));
  if (d.encoding == "utf-8") {
    FUZZ_CHECK(d.content.find('\0') == std::string::npos);
    FUZZ_CHECK(vk::fuzz::validUtf8(d.content) == d.content);
    FUZZ_CHECK(bytes.substr(0, static_cast<std::size_t>(d.count)).ends_with(d.content));
  } else if (d.encoding == "base64") {
    const vk::Result<std::string> back = vk::decodeBase64(d.content);
    FUZZ_CHECK(back.ok() && back.value() == bytes.substr(0, static_cast<std::size_t>(d.count)));
  } else {
    FUZZ_CHECK(d.encoding == "utf-16le→utf-8" || d.encoding == "utf-16be→utf-8");
    FUZZ_CHECK(d.count % 2 == 0 && vk::fuzz::validUtf8(d.content) == d.content);
  }

  // Decoding any text: what it accepts encodes to a text that decodes the same.
  const vk::Result<std::string> decoded = vk::decodeBase64(bytes);
  if (decoded.ok()) {
    const vk::Result<std::string> again = vk::decodeBase64(vk::encodeBase64(decoded.value()));
    FUZZ_CHECK(again.ok() && again.value() == decoded.value());
  }
  return 0;
}
