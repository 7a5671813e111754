// The JSON writer against nlohmann's parser: any text it writes parses back
// to the same text, with invalid UTF-8 as U+FFFD, and never carries the
// characters that would end an HTML script or break a JavaScript string.
#include <fuzzer/FuzzedDataProvider.h>

#include "core/json.h"
#include "support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string key = in.ConsumeRandomLengthString();
  const std::string value = in.ConsumeRandomLengthString();
  const std::string raw = in.ConsumeRemainingBytesAsString();

  vk::Json doc = vk::Json::object();
  doc[key] = vk::Json::array({value, raw, in.remaining_bytes()});
  const std::string wire = vk::encodeJson(doc);
  for (const char* banned : {"<", ">", "&", "\xE2\x80\xA8", "\xE2\x80\xA9"})
    FUZZ_CHECK(wire.find(banned) == std::string::npos);
  FUZZ_CHECK(vk::fuzz::validUtf8(wire) == wire);
  const vk::Json back = vk::Json::parse(wire, nullptr, false);
  FUZZ_CHECK(back.is_object() && back.size() == 1);
  const vk::Json& v = back.begin().value();
  FUZZ_CHECK(back.begin().key() == vk::fuzz::validUtf8(key));
  FUZZ_CHECK(v.at(0) == vk::fuzz::validUtf8(value) && v.at(1) == vk::fuzz::validUtf8(raw));

  // JSON as the agent reads it: repaired text is valid UTF-8, and a document
  // that parsed before repair parses to the same value after it.
  const std::string repaired = vk::repairedJsonText(raw);
  FUZZ_CHECK(vk::fuzz::validUtf8(repaired) == repaired);
  const vk::Json before = vk::Json::parse(raw, nullptr, false);
  if (!before.is_discarded()) FUZZ_CHECK(vk::Json::parse(repaired, nullptr, false) == before);
  return 0;
}
