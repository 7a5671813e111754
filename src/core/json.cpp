#include "core/json.h"

#include <array>

#include "core/text.h"

namespace vk {

namespace {

void appendHexEscape(std::string& out, char32_t c) {
  static constexpr char hex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[(c >> shift) & 0xF];
}

void encodeValue(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, key);
        out += ':';
        encodeValue(out, member);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& member : v) {
        if (!first) out += ',';
        first = false;
        encodeValue(out, member);
      }
      out += ']';
      break;
    }
    case Json::value_t::string:
      appendJsonString(out, v.get_ref<const std::string&>());
      break;
    case Json::value_t::binary:
      out += "null";
      break;
    default:
      // Numbers, booleans and null: nlohmann's compact form is already exact.
      out += v.dump();
  }
}

// ASCII that goes out as it is.
constexpr bool plainAscii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

constexpr auto kPlainAscii = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = plainAscii(static_cast<unsigned char>(c));
  return table;
}();

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the character at i when it goes out as it is: plain ASCII, or a
// valid two- or three-byte sequence other than U+2028 and U+2029. 0 sends the
// character through the full decoder.
std::size_t verbatimLength(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = at(i);
  if (kPlainAscii[lead]) return 1;
  const std::size_t left = text.size() - i;
  if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && continuation(at(i + 1)) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF && left >= 3 && continuation(at(i + 1)) && continuation(at(i + 2))) {
    const unsigned char second = at(i + 1);
    if (lead == 0xE0 && second < 0xA0) return 0;  // overlong
    if (lead == 0xED && second >= 0xA0) return 0;  // surrogate
    if (lead == 0xE2 && second == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9)) return 0;
    return 3;
  }
  return 0;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    std::size_t run = i;
    for (std::size_t n; run < text.size() && (n = verbatimLength(text, run)) != 0;) run += n;
    if (run != i) {
      out.append(text.data() + i, run - i);
      i = run;
      continue;
    }
    const Utf8Step step = decodeUtf8(text, i);
    const char32_t c = step.cp;
    if (!step.valid) {
      out += "\\ufffd";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x2028 || c == 0x2029) {
      appendHexEscape(out, c);
    } else {
      out.append(text.substr(i, step.length));
    }
    i += step.length;
  }
  out += '"';
}

std::string encodeJson(const Json& value) {
  std::string out;
  encodeValue(out, value);
  return out;
}

}  // namespace vk
