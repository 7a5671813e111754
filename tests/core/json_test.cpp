#include <gtest/gtest.h>

#include "core/json.h"

namespace vk {
namespace {

TEST(RepairedJsonText, InvalidTextBecomesReplacementCharacters) {
  const struct {
    std::string raw;
    std::string repaired;
  } cases[] = {
      {R"({"a":"b"})", R"({"a":"b"})"},
      {"{\"a\":\"x\xff\"}", "{\"a\":\"x\uFFFD\"}"},
      {R"({"a":"\ud83d\ude00","b":"\ud83d"})", R"({"a":"\ud83d\ude00","b":"\ufffd"})"},
      {R"({"a":"\udc00x"})", R"({"a":"\ufffdx"})"},
      {R"({"a":"q\"\ud800"})", R"({"a":"q\"\ufffd"})"},
      // An escape of a byte past ASCII once copied that byte as it was.
      {"{\"a\":\"\\\xff\xfe\"}", "{\"a\":\"\\\uFFFD\uFFFD\"}"},
      {"{\"a\":\"\\\xc3\xa9\"}", "{\"a\":\"\\\xc3\xa9\"}"},
      {"\"\\", "\"\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(repairedJsonText(c.raw), c.repaired) << c.raw;
}

}  // namespace
}  // namespace vk
