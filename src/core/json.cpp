#include "core/json.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "core/text.h"
#include "core/utf8_scan.h"

namespace vk {

namespace {

// The subtype that marks a binary value as JSON already written.
constexpr std::uint64_t writtenSubtype = 0x56;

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
    case Json::value_t::binary: {
      const Json::binary_t& bytes = v.get_binary();
      if (bytes.has_subtype() && bytes.subtype() == writtenSubtype)
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      else
        out += "null";
      break;
    }
    default:
      // Numbers, booleans and null: nlohmann's compact form is already exact.
      out += v.dump();
  }
}

// Escapes for the characters that never go out as they are.
void appendEscaped(std::string& out, char32_t c) {
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    default: appendHexEscape(out, c);
  }
}

// Bytes that start a character needing an escape in valid UTF-8: control
// characters, the quote, the backslash, < > &, and E2, which starts U+2028
// and U+2029 among others.
constexpr auto kAttention = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  for (const char c : {'"', '\\', '<', '>', '&'}) table[static_cast<unsigned char>(c)] = true;
  table[0xE2] = true;
  return table;
}();

// Where the first of the sixteen bytes at p that needs an escape lies, 16
// when none does, with no branch per byte: every byte that needs attention
// is below 0x20 or one of seven values.
#if defined(__GNUC__)
constexpr std::size_t attentionBlock = 16;
std::size_t firstAttention(const char* p) {
  using Bytes = unsigned char __attribute__((vector_size(attentionBlock)));
  Bytes v;
  std::memcpy(&v, p, sizeof v);
  const Bytes hit = (v < 0x20) | (v == '"') | (v == '\\') | (v == '<') | (v == '>') | (v == '&') | (v == 0xE2);
  std::uint64_t halves[2];
  std::memcpy(halves, &hit, sizeof halves);
  // Little-endian: the lowest set byte is the first in the text.
  if (halves[0] != 0) return static_cast<std::size_t>(__builtin_ctzll(halves[0])) / 8;
  if (halves[1] != 0) return 8 + static_cast<std::size_t>(__builtin_ctzll(halves[1])) / 8;
  return attentionBlock;
}
#else
// Without vector types every byte goes through the table below.
constexpr std::size_t attentionBlock = 1;
std::size_t firstAttention(const char*) { return 0; }
#endif

// Runs of plain bytes are passed over a block at a time and copied at once.
void appendValidText(std::string& out, std::string_view text) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i + attentionBlock <= text.size()) {
      const std::size_t skip = firstAttention(text.data() + i);
      i += skip;
      if (skip == attentionBlock) continue;
    }
    const unsigned char c = at(i);
    if (!kAttention[c]) {
      ++i;
      continue;
    }
    if (c == 0xE2) {
      // Valid text: two continuation bytes follow.
      const bool separator = at(i + 1) == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9);
      if (!separator) {
        i += 3;
        continue;
      }
      out.append(text.data() + copied, i - copied);
      appendEscaped(out, at(i + 2) == 0xA8 ? 0x2028 : 0x2029);
      i += 3;
    } else {
      out.append(text.data() + copied, i - copied);
      appendEscaped(out, c);
      ++i;
    }
    copied = i;
  }
  out.append(text.data() + copied, text.size() - copied);
}

// Text with invalid bytes: every one becomes U+FFFD.
void appendAnyText(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decodeUtf8(text, i);
    if (!step.valid)
      out += "\\ufffd";
    else if (step.cp < 0x80 ? kAttention[step.cp] : step.cp == 0x2028 || step.cp == 0x2029)
      appendEscaped(out, step.cp);
    else
      out.append(text.substr(i, step.length));
    i += step.length;
  }
}

}  // namespace

int jsonHexUnit(std::string_view s, std::size_t pos) {
  if (pos + 4 > s.size()) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    const char c = s[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

std::string repairedJsonText(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool inText = false;
  for (std::size_t i = 0; i < raw.size();) {
    const char c = raw[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const Utf8Step step = decodeUtf8(raw, i);
      if (step.valid)
        out.append(raw.substr(i, step.length));
      else
        out += "\xEF\xBF\xBD";
      i += step.length;
      continue;
    }
    if (c == '"') inText = !inText;
    if (!inText || c != '\\') {
      out += c;
      ++i;
      continue;
    }
    const int unit = i + 1 < raw.size() && raw[i + 1] == 'u' ? jsonHexUnit(raw, i + 2) : -1;
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      const int next = raw.substr(i + 6, 2) == "\\u" ? jsonHexUnit(raw, i + 8) : -1;
      if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
        out.append(raw.substr(i, 12));
        i += 12;
      } else {
        out += "\\ufffd";
        i += 6;
      }
      continue;
    }
    // Copied with the escaped character, so an escaped quote does not end the
    // text; a byte past ASCII is never an escape and is read as UTF-8 above.
    if (i + 1 < raw.size() && static_cast<unsigned char>(raw[i + 1]) < 0x80) {
      out.append(raw.substr(i, 2));
      i += 2;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

void appendJsonString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  // Nearly every text is valid; checking that first lets the writer copy
  // long runs at once.
  if (isValidUtf8(text))
    appendValidText(out, text);
  else
    appendAnyText(out, text);
  out += '"';
}

void appendValidJsonString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  appendValidText(out, text);
  out += '"';
}

std::string encodeJson(const Json& value) {
  std::string out;
  encodeValue(out, value);
  return out;
}

void appendJson(std::string& out, const Json& value) { encodeValue(out, value); }

Json writtenJson(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return Json::binary(Json::binary_t::container_type(bytes, bytes + text.size()), writtenSubtype);
}

}  // namespace vk
