#pragma once
// The agent's JSON: nlohmann's ordered_json holds values in the order they are
// written. Records are built field by field in their order; key-value maps are
// built with `Map` (sorted by byte order) and converted, so they keep that order.
//
// encodeJson writes the compact wire form every peer of the agent reads: no
// white space, invalid UTF-8 as U+FFFD, and <, >, &, U+2028, U+2029 escaped so
// the text is safe to embed in HTML.
#include <nlohmann/json.hpp>
#include <string>

namespace vk {

using Json = nlohmann::ordered_json;
using Map = nlohmann::json;

std::string encodeJson(const Json& value);
inline std::string encodeJson(const Map& value) { return encodeJson(Json(value)); }
// The same, written on at the end of `out`.
void appendJson(std::string& out, const Json& value);

// JSON its producer has written out already, to go into the message as it
// stands: a long text checked and escaped once where it was read, or base64
// made there, is neither checked nor escaped again. In the process it is a
// binary value of the agent's own subtype; the technician sees what it says.
Json writtenJson(std::string_view text);

// Appends one JSON string literal with the escapes above.
void appendJsonString(std::string& out, std::string_view text);
// The same for a text already known to be valid UTF-8, which is not checked again.
void appendValidJsonString(std::string& out, std::string_view text);

// JSON text as the agent reads it: invalid UTF-8 becomes U+FFFD, and so does
// an escaped surrogate with no partner ("\ud83d" alone), which nlohmann
// refuses along with the whole document.
std::string repairedJsonText(std::string_view raw);

// The code unit of the four hex digits of a "\u" escape starting at pos; -1
// when they are missing or not hex.
int jsonHexUnit(std::string_view s, std::size_t pos);

}  // namespace vk
