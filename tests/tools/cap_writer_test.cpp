#include "tools/cap_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace vk {
namespace {

std::string marker(std::int64_t n) {
  return "\n\n… [đã lược bỏ " + std::to_string(n) + " byte ở giữa] …\n\n";
}

// n bytes that show where each one came from.
std::string numbered(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

TEST(CapWriter, KeepsHeadAndTailWithinTheBudget) {
  const struct {
    std::size_t total;
    std::size_t chunk;
  } cases[] = {{0, 1},     {49152, 4096},    {49153, 7},     {98304, 98304},   {98304, 1000},
               {98305, 1}, {100000, 100000}, {100000, 4096}, {1000000, 65536}, {1000000, 333}};
  for (const auto& c : cases) {
    const std::string data = numbered(c.total);
    CapWriter w;
    for (std::size_t i = 0; i < data.size(); i += c.chunk) w.write(std::string_view(data).substr(i, c.chunk));
    const CapWriter::Text t = w.string();
    if (c.total <= 98304) {
      EXPECT_EQ(t.text, data) << c.total;
      EXPECT_FALSE(t.truncated) << c.total;
    } else {
      EXPECT_EQ(t.text, data.substr(0, 49152) + marker(c.total - 98304) + data.substr(c.total - 49152))
          << c.total << "/" << c.chunk;
      EXPECT_TRUE(t.truncated);
    }
  }
}

TEST(CapWriter, RepairsInvalidUtf8IncludingCutsAtTheMarker) {
  CapWriter w;
  // "ệ" is E1 BB 87: one cut by the end of the head, one by the start of the tail.
  std::string data(49151, 'x');
  data += "\xE1\xBB\x87";
  data += std::string(50000, 'y');
  data += "\xE1\xBB\x87";
  data += std::string(49150, 'z');
  w.write(data);
  const CapWriter::Text t = w.string();
  const std::size_t dropped = data.size() - 98304;
  EXPECT_EQ(t.text, std::string(49151, 'x') + "\xEF\xBF\xBD" + marker(dropped) + "\xEF\xBF\xBD" +
                        std::string(49150, 'z'));
}

// Output left in a legacy code page is turned into UTF-8 head and tail apart,
// so the elision marker between them is never read as that code page; a
// notice the interpreter put first is left out before.
TEST(CapWriter, ALegacyCodePageIsReadBeforeTheMarkerGoesIn) {
  // Latin-1 as the legacy code page: each byte is the code point.
  const CapWriter::Decode latin1 = [](std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x80) {
        out += c;
      } else {
        out += static_cast<char>(0xC0 | (b >> 6));
        out += static_cast<char>(0x80 | (b & 0x3F));
      }
    }
    return out;
  };
  CapWriter small(8);
  small.write("note\nch\xE0o");
  EXPECT_EQ(small.front(), "note");
  CapWriter whole(64);
  whole.write("note\nch\xE0o");
  EXPECT_EQ(whole.string(latin1, 5).text, "chào");
  EXPECT_FALSE(whole.string(latin1, 5).truncated);
  EXPECT_EQ(whole.string().text, "note\nch\xEF\xBF\xBDo");

  CapWriter cut(8);
  cut.write("\xE0\xE0\xE0\xE0");
  cut.write("123456789\xE8");
  const CapWriter::Text text = cut.string(latin1);
  EXPECT_EQ(text.text, "àààà\n\n… [đã lược bỏ 6 byte ở giữa] …\n\n789è");
  EXPECT_TRUE(text.truncated);
}

TEST(RepairUtf8, EachMaximalInvalidRunBecomesOneReplacement) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"xin chào", "xin chào"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"a\xFF\xFE\x80"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE1\xBB", "\xEF\xBF\xBD"},
      {"\xE1\xBB"
       "a\xE1\xBB\x87",
       "\xEF\xBF\xBD"
       "aệ"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD"},                                  // a surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD"},                                      // an overlong form
      {"\xEF\xBF\xBD\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // a real U+FFFD stays apart
      {"Ti\xEA\x6E g Vi\xEA\x74", "Ti\xEF\xBF\xBDn g Vi\xEF\xBF\xBDt"},  // a legacy code page
  };
  for (const auto& c : cases) EXPECT_EQ(repairUtf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vk
