#include "tools/text_decoding.h"

#include <gtest/gtest.h>

#include "tools/base64.h"

namespace vk {
namespace {

using namespace std::string_literals;

std::string utf16le(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

TEST(DecodeText, ClassifiesTheWindow) {
  const std::string png = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s;
  const struct {
    std::string bytes;
    bool atStart;
    std::string encoding, content;
    std::int64_t count;
  } cases[] = {
      {"", true, "utf-8", "", 0},
      {"xin chào", false, "utf-8", "xin chào", 9},
      // Byte-order marks count only at the start of the file.
      {"\xEF\xBB\xBF"
       "abc",
       true, "utf-8", "abc", 6},
      {"\xEF\xBB\xBF", true, "utf-8", "", 3},
      {"\xEF\xBB\xBF"
       "abc",
       false, "utf-8",
       "\xEF\xBB\xBF"
       "abc",
       6},
      {"\xFF\xFE" + utf16le(u"Việt"), true, "utf-16le→utf-8", "Việt", 10},
      {"\xFF\xFE" + utf16le(u"Vi") + "x", true, "utf-16le→utf-8", "Vi", 6},
      {"\xFE\xFF\0V\0i\x1E\xC7"s, true, "utf-16be→utf-8", "Việ", 8},
      {"\xFF\xFE", true, "utf-16le→utf-8", "", 2},
      // A character cut by the end of the window is left for the next read.
      {"ab\xE1\xBB", false, "utf-8", "ab", 2},
      {"ab\xE1", false, "utf-8", "ab", 2},
      {"ab\xF0\x9F\x98", false, "utf-8", "ab", 2},
      {"\xEF\xBB\xBF\xE1", true, "utf-8", "", 3},
      // Up to three trailing bytes are left whatever they are ...
      {"hello\0"s, false, "utf-8", "hello", 5},
      {"hello\xFF\xFF", false, "utf-8", "hello", 5},
      // ... but a window is never left entirely: those bytes come as base64.
      {"\xE1\xBB", false, "base64", "4bs=", 2},
      {"\xFF", false, "base64", "/w==", 1},
      {std::string("\0", 1), true, "base64", "AA==", 1},
      {"\xFF\xFF\xFF", false, "base64", "////", 3},
      // Zero bytes before the last three, too few of them at odd positions.
      {std::string("abc\0defg", 8), false, "base64", "YWJjAGRlZmc=", 8},
      {"\xFF\xFF\xFF\xFF", false, "base64", "/////w==", 4},
      {png, true, "base64", encodeBase64(png), static_cast<std::int64_t>(png.size())},
      // UTF-16LE without a mark: at least 80% of the odd bytes are zero.
      {utf16le(u"Hello world"), false, "utf-16le→utf-8", "Hello world", 22},
      {utf16le(u"Hello world").substr(0, 21), false, "utf-16le→utf-8", "Hello worl", 20},
      {utf16le(u"ab\u1EC7\u1EC7\u1EC7"), false, "base64", encodeBase64(utf16le(u"ab\u1EC7\u1EC7\u1EC7")), 10},
      {utf16le(u"abcd\u1EC7"), false, "utf-16le→utf-8", "abcdệ", 10},
      // A text with a mark-like start away from the file's start is not UTF-16 by mark.
      {"\xFF\xFE"
       "ab",
       false, "base64", "//5hYg==", 4},
  };
  for (const auto& c : cases) {
    const DecodedText d = decodeText(c.bytes, c.atStart);
    EXPECT_EQ(d.encoding, c.encoding) << encodeBase64(c.bytes);
    EXPECT_EQ(d.content, c.content) << encodeBase64(c.bytes);
    EXPECT_EQ(d.count, c.count) << encodeBase64(c.bytes);
  }
}

TEST(DecodeText, PagingByCountLosesNothingAndAlwaysMovesOn) {
  // Every window size over a text with characters of every length and a
  // few bytes of garbage: stitching the pieces gives every byte back.
  const std::string file = "a\xC3\xA0\xE1\xBB\x87\xF0\x9F\x98\x80 xin chào \xFF\xFE\x80 end\xE1\xBB";
  for (std::size_t window = 1; window <= 12; ++window) {
    std::string stitched;
    std::size_t offset = 0;
    for (int guard = 0; offset < file.size(); ++guard) {
      ASSERT_LT(guard, 200) << "no progress with window " << window;
      const std::string_view bytes = std::string_view(file).substr(offset, window);
      const DecodedText d = decodeText(std::string(bytes), offset == 0);
      ASSERT_GT(d.count, 0) << "window " << window << " at " << offset;
      stitched += d.encoding == "base64" ? decodeBase64(d.content).value() : d.content;
      offset += static_cast<std::size_t>(d.count);
    }
    EXPECT_EQ(stitched, file) << "window " << window;
  }
}

TEST(DecodeUTF16, PairsAndLoneSurrogates) {
  const struct {
    std::string bytes;
    ByteOrder order;
    std::string text;
  } cases[] = {
      {utf16le(u"Việt 😀"), ByteOrder::little, "Việt 😀"},
      {std::string("\xD8\x3D\xDE\x00", 4), ByteOrder::big, "😀"},
      {utf16le(u"a") + "\x3D\xD8" + utf16le(u"b"), ByteOrder::little,
       "a\xEF\xBF\xBD"
       "b"},
      {std::string("\x00\xDE", 2) + utf16le(u"b"), ByteOrder::little,
       "\xEF\xBF\xBD"
       "b"},
      {"\x3D\xD8", ByteOrder::little, "\xEF\xBF\xBD"},
      {utf16le(u"ab") + "x", ByteOrder::little, "ab"},
      {std::string("\0\0", 2), ByteOrder::little, std::string("\0", 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeUTF16(c.bytes, c.order), c.text) << encodeBase64(c.bytes);
}

TEST(Base64, EncodesAndDecodesStandardForm) {
  const struct {
    std::string bytes, text;
  } cases[] = {{"", ""},        {"a", "YQ=="},        {"ab", "YWI="},
               {"abc", "YWJj"}, {"\xFB\xFF", "+/8="}, {std::string("\0\0\0\0", 4), "AAAAAA=="}};
  for (const auto& c : cases) {
    EXPECT_EQ(encodeBase64(c.bytes), c.text);
    EXPECT_EQ(decodeBase64(c.text).value(), c.bytes) << c.text;
  }
  EXPECT_EQ(decodeBase64("YW\r\nJj\nYQ=\n=").value(), "abca");
}

// Long inputs go twelve bytes at a time through the vector encoder: every
// length around its steps, every byte value in every place of a step.
TEST(Base64, LongInputsEncodeAsThreeBytesAtATime) {
  const auto plain = [](std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
      std::uint32_t v = 0;
      for (std::size_t k = 0; k < 3; ++k) v = v << 8 | (i + k < bytes.size() ? static_cast<unsigned char>(bytes[i + k]) : 0);
      const std::size_t taken = std::min<std::size_t>(3, bytes.size() - i);
      for (std::size_t k = 0; k < 4; ++k) out += k <= taken ? alphabet[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
  };
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>(i * 97 + 13);
  for (std::size_t length = 0; length <= bytes.size(); ++length)
    EXPECT_EQ(encodeBase64(bytes.substr(0, length)), plain(bytes.substr(0, length))) << length;
  for (int value = 0; value < 256; ++value)
    for (std::size_t at = 0; at < 12; ++at) {
      std::string one(40, '\x5a');
      one[at] = static_cast<char>(value);
      EXPECT_EQ(encodeBase64(one), plain(one)) << value << " at " << at;
    }
  std::string appended = "x";
  appendBase64(appended, bytes);
  EXPECT_EQ(appended, "x" + plain(bytes));
}

TEST(Base64, RefusesWhatIsNotStandardBase64) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"YQ", "dữ liệu base64 sai tại byte 2"},       {"YQ=", "dữ liệu base64 sai tại byte 3"},
      {"Y===", "dữ liệu base64 sai tại byte 1"},     {"YQ===", "dữ liệu base64 sai tại byte 4"},
      {"YQ==YQ==", "dữ liệu base64 sai tại byte 4"}, {"YW Jj", "dữ liệu base64 sai tại byte 2"},
      {"YWJj\t", "dữ liệu base64 sai tại byte 4"},   {"YW-_", "dữ liệu base64 sai tại byte 2"},
      {"=", "dữ liệu base64 sai tại byte 0"},
  };
  for (const auto& c : cases) {
    const Result<std::string> r = decodeBase64(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
}

}  // namespace
}  // namespace vk
