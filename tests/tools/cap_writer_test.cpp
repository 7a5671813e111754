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
