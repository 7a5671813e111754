#include "core/text.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace vk {
namespace {

TEST(Text, CutCountsCodePointsNotBytes) {
  const std::string viet = "Việt";  // 4 code points, 6 bytes
  EXPECT_EQ(countCodePoints(viet), 4u);
  EXPECT_EQ(cutCodePoints(viet, 4), viet);
  EXPECT_EQ(cutCodePoints(viet, 3), "Việ…");
  EXPECT_EQ(cutCodePoints("", 0), "");
  std::string exact(2000, 'a');
  EXPECT_EQ(cutCodePoints(exact, 2000), exact);
  EXPECT_EQ(cutCodePoints(exact + "ế", 2000), exact + "…");
  // An invalid byte counts as one code point and is never split.
  EXPECT_EQ(countCodePoints("a\xff" "b"), 3u);
}

TEST(Text, QuotedEscapesLikeErrorMessagesNeed) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"run_command", "\"run_command\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nline", "\"tab\\there\\nline\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"bad\xff", "\"bad\\xff\""},
      {"chào", "\"chào\""},
      {"ws://[::1]:9/x", "\"ws://[::1]:9/x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quotedText(c.in), c.out) << c.in;
}

TEST(Text, LowerCaseIsUnicode) {
  EXPECT_EQ(toLowerUnicode("CÓ"), "có");
  EXPECT_EQ(toLowerUnicode("KHÔNG"), "không");
  EXPECT_EQ(toLowerUnicode("YES"), "yes");
  EXPECT_EQ(toLowerUnicode("Đ\xff"), "đ\xff");
}

TEST(Text, TrimSpaceBothEnds) {
  EXPECT_EQ(trimSpace("  có \t\r\n"), "có");
  EXPECT_EQ(trimSpace(" \n "), "");
  EXPECT_EQ(trimSpace("\u00a0x\u3000"), "x");
  EXPECT_EQ(trimSpace("a b"), "a b");
}

TEST(Json, WireFormKeepsRecordOrderSortsMapsAndEscapes) {
  Json record;
  record["type"] = "result";
  record["id"] = "c1";
  record["ok"] = true;
  Map data;
  data["zeta"] = 1;
  data["alpha"] = "<b>&</b>";
  data["Beta"] = "\u2028\u2029";
  record["data"] = Json(data);
  EXPECT_EQ(encodeJson(record),
            "{\"type\":\"result\",\"id\":\"c1\",\"ok\":true,\"data\":{\"Beta\":\"\\u2028\\u2029\","
            "\"alpha\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\",\"zeta\":1}}");
}

TEST(Json, InvalidUtf8BecomesReplacementCharacter) {
  EXPECT_EQ(encodeJson(Json("a\xff\xc3" "b\x01")), "\"a\\ufffd\\ufffdb\\u0001\"");
  EXPECT_EQ(Json::parse(encodeJson(Json("x\xe2\x82"))).get<std::string>(), "x\uFFFD\uFFFD");
  EXPECT_EQ(encodeJson(Json::array({1, -2, 1.5, nullptr, false})), "[1,-2,1.5,null,false]");
  // Characters around the edges of what is copied as it stands.
  const struct {
    std::string text, wire;
  } cases[] = {
      {"xin chào ệ 😀", "\"xin chào ệ 😀\""},
      {"\xe2\x80\xa7\xe2\x80\xa8", "\"\xe2\x80\xa7\\u2028\""},
      {"\xe0\x80\x80", "\"\\ufffd\\ufffd\\ufffd\""},       // overlong
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},       // surrogate
      {"\xc1\xbf\xc2", "\"\\ufffd\\ufffd\\ufffd\""},       // overlong, then cut short
      {"a\xc3\xa9\xe1\xbb", "\"aé\\ufffd\\ufffd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeJson(Json(c.text)), c.wire) << c.wire;
}

}  // namespace
}  // namespace vk
