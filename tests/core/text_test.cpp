#include "core/text.h"

#include <gtest/gtest.h>

#include <random>

#include "core/json.h"
#include "core/utf8_scan.h"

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

TEST(Text, VisibleControlsLeaveNothingForTheTerminalToObey) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"Get-Process | dir C:\\x", "Get-Process | dir C:\\x"},
      {"chào\tbạn", "chào\tbạn"},
      // A command that erases its own line and writes a harmless one instead.
      {"rm -r C:\\\r\x1b[2Kdir", "rm -r C:\\\\x0d\\x1b[2Kdir"},
      {"a\nb", "a\\x0ab"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"\x07\x08\x1f", "\\x07\\x08\\x1f"},
      {"csi\u009b2J", "csi\\u009b2J"},
      {"\u0080\u009f\u00a0", "\\u0080\\u009f\u00a0"},
      {"abc\u202etxt.exe", "abc\\u202etxt.exe"},
      {"\u202a\u202d\u2066\u2069", "\\u202a\\u202d\\u2066\\u2069"},
      {"\u2065\u206a\u2029", "\u2065\u206a\u2029"},
      {"bad\xff\x9b", "bad\\xff\\x9b"},
      {"Việt ▶ …", "Việt ▶ …"},
  };
  for (const auto& c : cases) EXPECT_EQ(visibleControls(c.in), c.out) << quotedText(c.in);
}

TEST(Text, LowerCaseIsUnicode) {
  EXPECT_EQ(toLowerUnicode("CÓ"), "có");
  EXPECT_EQ(toLowerUnicode("KHÔNG"), "không");
  EXPECT_EQ(toLowerUnicode("YES"), "yes");
  EXPECT_EQ(toLowerUnicode("Đ\xff"), "đ\xff");
  // Every Vietnamese capital, and the irregular corners of the table.
  EXPECT_EQ(toLowerUnicode("ÀẢÃÁẠĂẰẲẴẮẶÂẦẨẪẤẬĐÈẺẼÉẸÊỀỂỄẾỆÌỈĨÍỊÒỎÕÓỌÔỒỔỖỐỘƠỜỞỠỚỢÙỦŨÚỤƯỪỬỮỨỰỲỶỸÝỴ"),
            "àảãáạăằẳẵắặâầẩẫấậđèẻẽéẹêềểễếệìỉĩíịòỏõóọôồổỗốộơờởỡớợùủũúụưừửữứựỳỷỹýỵ");
  EXPECT_EQ(toLowerUnicode("İŸƁǅΆΩЀЯẞ×ß"), "iÿɓǆάωѐяß×ß");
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

TEST(Json, EscapesAreFoundAnywhereInLongTexts) {
  // Long texts are searched in blocks: every escape at every place in a block.
  const struct {
    std::string character, wire;
  } escapes[] = {
      {"\x01", "\\u0001"}, {"\x1f", "\\u001f"}, {"\n", "\\n"},        {"\"", "\\\""},
      {"\\", "\\\\"},   {"<", "\\u003c"},     {">", "\\u003e"},      {"&", "\\u0026"},
      {"\u2028", "\\u2028"}, {"\u2029", "\\u2029"}, {"\u2026", "\u2026"}, {"\x7f", "\x7f"},
      {" ", " "},
  };
  const std::string fillers[] = {"ệ", " ", "a"};
  const std::string after(40, 'z');
  for (const auto& e : escapes)
    for (std::size_t at = 0; at < 40; ++at) {
      std::string before;
      for (std::size_t k = 0; before.size() < at; ++k) before += fillers[k % 3];
      EXPECT_EQ(encodeJson(Json(before + e.character + after)), "\"" + before + e.wire + after + "\"")
          << e.wire << " at " << at;
    }
}

// The writer as it was, character by character: what the block routine
// must still write byte for byte.
std::string escapedOneByOne(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decodeUtf8(text, i);
    const char32_t c = step.cp;
    static constexpr char hex[] = "0123456789abcdef";
    const auto unicode = [&](char32_t u) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(u >> shift) & 0xF];
    };
    if (!step.valid) out += "\\ufffd";
    else if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c == '\b') out += "\\b";
    else if (c == '\f') out += "\\f";
    else if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x2028 || c == 0x2029) unicode(c);
    else out.append(text.substr(i, step.length));
    i += step.length;
  }
  return out + "\"";
}

TEST(Json, BlockEscapingWritesWhatTheWriterOneCharacterAtATimeWrote) {
  // Every byte value, and the characters around U+2028, at every place of
  // two blocks of plain and of Vietnamese text, alone and in runs.
  std::vector<std::string> edges;
  for (int b = 0; b < 256; ++b) edges.push_back(std::string(1, static_cast<char>(b)));
  for (const char* e : {"\xE2\x80\xA7", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAA", "\xE2\x81\xA8",
                        "\xE2\x80", "\xE2", "<>&\"\\", "\n\n\n", "ệ", "😀"})
    edges.push_back(e);
  for (const std::string filler : {"a", "ệ"}) {
    std::string ground;
    while (ground.size() < 48) ground += filler;
    for (const std::string& edge : edges)
      for (std::size_t at = 0; at <= 40; at += filler.size()) {
        const std::string text = ground.substr(0, at) + edge + ground.substr(at);
        EXPECT_EQ(encodeJson(Json(text)), escapedOneByOne(text)) << quotedText(text);
        const std::string run = ground.substr(0, at) + edge + edge + edge + ground.substr(at, 3);
        EXPECT_EQ(encodeJson(Json(run)), escapedOneByOne(run)) << quotedText(run);
      }
  }
}

// What the step decoder calls valid, character by character.
bool validByDecoder(std::string_view s, bool zerosValid) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = decodeUtf8(s, i);
    if (!step.valid || (!zerosValid && step.cp == 0)) return false;
    i += step.length;
  }
  return true;
}

TEST(Utf8Scan, AgreesWithTheStepDecoder) {
  const auto check = [](const std::string& s) {
    EXPECT_EQ(isValidUtf8(s, ZeroBytes::valid), validByDecoder(s, true)) << quotedText(s);
    EXPECT_EQ(isValidUtf8(s, ZeroBytes::invalid), validByDecoder(s, false)) << quotedText(s);
  };
  // Every one- and two-byte text, and every lead byte with the edges of each
  // continuation range.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) check({static_cast<char>(a), static_cast<char>(b)});
    for (const int b : {0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0})
      for (const int c : {0x7F, 0x80, 0xBF, 0xC0}) {
        check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), '\x80'});
      }
  }
  // Pieces strung together, so that characters straddle the ASCII blocks
  // the scanner skips through, with the odd bad byte among them.
  const std::vector<std::string> pieces = {"a", "xin chào ", "\xE1\xBB\x87", "\xF0\x9F\x98\x80",
                                           std::string(1, '\0'), "\xC3", "\xE1\xBB", "\xFF", "\x80",
                                           "0123456789abcdef", "\xED\xA0\x80", "\xF4\x90\x80\x80"};
  // An unfinished character just before a block of ASCII is not finished by
  // what follows the block.
  for (std::size_t at = 0; at < 40; ++at) {
    for (const std::size_t run : {16, 32, 40})
      check(std::string(at, 'a') + "\xC3" + std::string(run, 'b') + "\xA9");
    check(std::string(at, 'a') + "\xC3\xA9" + std::string(40, 'b'));
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const int count = static_cast<int>(rng() % 12);
    for (int k = 0; k < count; ++k) {
      // Mostly good pieces, so that long valid texts come up too.
      const std::size_t pick = rng() % 10 < 8 ? rng() % 4 : rng() % pieces.size();
      s += pieces[pick == 3 && rng() % 2 ? 9 : pick];
    }
    check(s);
  }
  // Texts long enough for the sixteen-byte vector pass: every piece at
  // every place of its blocks, and long random strings of pieces.
  const std::string calm = [] {
    std::string t;
    while (t.size() < 120) t += "Nhật ký: ổn 😀 ";
    return t;
  }();
  for (const std::string& piece : pieces)
    for (std::size_t at = 0; at + piece.size() <= calm.size(); ++at) {
      check(calm.substr(0, at) + piece + calm.substr(at));
      check(std::string(at + 64, 'a') + piece);
    }
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    const int count = 20 + static_cast<int>(rng() % 100);
    for (int k = 0; k < count; ++k) {
      const std::size_t pick = rng() % 40 != 0 ? rng() % 4 : rng() % pieces.size();
      s += pieces[pick == 3 && rng() % 2 ? 9 : pick];
    }
    check(s);
  }
}

TEST(Utf8Scan, StateCarriesACharacterAcrossPieces) {
  const std::string text = "ệ😀";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    const Utf8State head = scanUtf8(std::string_view(text).substr(0, cut), ZeroBytes::invalid);
    EXPECT_EQ(head == utf8Boundary, cut == 0 || cut == 3 || cut == 7) << cut;
    EXPECT_EQ(scanUtf8(std::string_view(text).substr(cut), ZeroBytes::invalid, head), utf8Boundary) << cut;
  }
  EXPECT_EQ(scanUtf8("\x80", ZeroBytes::valid, scanUtf8("\xFF", ZeroBytes::valid)), utf8Invalid);
}

}  // namespace
}  // namespace vk
