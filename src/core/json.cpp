#include "core/json.h"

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

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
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
