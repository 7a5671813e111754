#include "relay/messages.h"

#include "core/app.h"
#include "core/build_settings.h"
#include "core/text.h"
#include "core/utf8_scan.h"
#include "platform/platform.h"
#include "relay/connection.h"

namespace vk {

namespace {

// The scanners below walk text that has already passed as valid JSON, so
// they only need to find where each token ends.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// i is at the opening quote; returns the index after the closing one.
std::size_t skipString(std::string_view s, std::size_t i) {
  for (++i; s[i] != '"'; ++i)
    if (s[i] == '\\') ++i;
  return i + 1;
}

std::size_t skipValue(std::string_view s, std::size_t i) {
  if (s[i] == '"') return skipString(s, i);
  if (s[i] != '{' && s[i] != '[') {
    while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
    return i;
  }
  // Nesting is counted, not recursed into, so no depth of input can exhaust the stack.
  std::size_t depth = 0;
  for (;;) {
    const char c = s[i];
    if (c == '"') {
      i = skipString(s, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
    ++i;
  }
}

struct TextField {
  const char* key;
  std::string InMsg::*field;
};
constexpr TextField textFields[] = {
    {"type", &InMsg::Type},         {"id", &InMsg::ID},
    {"code", &InMsg::Code},         {"resume_token", &InMsg::ResumeToken},
    {"operator", &InMsg::Operator}, {"reason", &InMsg::Reason},
    {"tool", &InMsg::Tool},
};

// Applies one member; false when its value has the wrong JSON type. A null
// leaves the field as it is.
bool applyMember(InMsg& msg, const std::string& key, std::string_view raw) {
  const std::string folded = toLowerUnicode(key);
  if (folded == "args") {
    msg.Args = std::string(raw);
    return true;
  }
  if (raw == "null") return true;
  if (folded == "paired") {
    if (raw != "true" && raw != "false") return false;
    msg.Paired = raw == "true";
    return true;
  }
  for (const TextField& f : textFields) {
    if (folded != f.key) continue;
    if (raw.front() != '"') return false;
    msg.*f.field = Json::parse(raw, nullptr, false).get<std::string>();
    // The name and the code are shown on the console and on every poll of
    // the page, whatever the relay made of them.
    if (f.field == &InMsg::Operator) msg.Operator = cutCodePoints(msg.Operator, operatorNameLimit);
    if (f.field == &InMsg::Code) msg.Code = cutCodePoints(msg.Code, connectionCodeLimit);
    return true;
  }
  return true;
}

// Reads the top-level texts of whatever object a frame begins with, up to
// where it stops making sense; nested values and other types pass by.
class CallReader {
 public:
  InMsg msg;
  bool hasID = false;

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(std::int64_t) { return scalar(); }
  bool number_unsigned(std::uint64_t) { return scalar(); }
  bool number_float(double, const std::string&) { return scalar(); }
  bool binary(Json::binary_t&) { return scalar(); }
  bool string(std::string& value) {
    if (depth_ == 1 && field_) {
      msg.*field_ = std::move(value);
      if (field_ == &InMsg::ID) hasID = true;
    }
    return scalar();
  }
  bool start_object(std::size_t) {
    ++depth_;
    field_ = nullptr;
    return true;
  }
  bool key(std::string& name) {
    field_ = nullptr;
    if (depth_ != 1) return true;
    const std::string folded = toLowerUnicode(name);
    for (const TextField& f : textFields)
      if (folded == f.key) field_ = f.field;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) return false;
    ++depth_;
    field_ = nullptr;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  bool scalar() {
    field_ = nullptr;
    return depth_ > 0;
  }

  int depth_ = 0;
  std::string InMsg::*field_ = nullptr;
};

}  // namespace

std::optional<InMsg> decodeInMsg(std::string_view payload) {
  // Invalid UTF-8 and lone surrogate escapes can only stand inside texts in a
  // valid document; replacing them first gives every text, args included, its
  // U+FFFD. Nearly every frame needs neither.
  std::string repaired;
  std::string_view s = payload;
  if (!isValidUtf8(payload) || !Json::accept(payload)) {
    s = repaired = repairedJsonText(payload);
    if (!Json::accept(s)) return std::nullopt;
  }

  std::size_t i = skipSpace(s, 0);
  if (s[i] != '{') return std::nullopt;
  i = skipSpace(s, i + 1);
  InMsg msg;
  // Members are applied in document order, so the last matching key wins.
  while (s[i] != '}') {
    const std::size_t keyEnd = skipString(s, i);
    const std::string key = Json::parse(s.substr(i, keyEnd - i), nullptr, false).get<std::string>();
    const std::size_t valueStart = skipSpace(s, skipSpace(s, keyEnd) + 1);
    const std::size_t valueEnd = skipValue(s, valueStart);
    if (!applyMember(msg, key, s.substr(valueStart, valueEnd - valueStart))) return std::nullopt;
    i = skipSpace(s, valueEnd);
    if (s[i] == ',') i = skipSpace(s, i + 1);
  }
  return msg;
}

std::optional<InMsg> unreadableCall(std::string_view payload) {
  const std::string repaired = repairedJsonText(payload);
  CallReader reader;
  // Not strict: what follows the first object is not read.
  Json::sax_parse(repaired, &reader, nlohmann::detail::input_format_t::json, false);
  if (reader.msg.Type != msgType::call || !reader.hasID) return std::nullopt;
  return std::move(reader.msg);
}

Json resultJson(const OutResult& result) {
  Json j;
  j["type"] = result.Type;
  j["id"] = result.ID;
  j["ok"] = result.OK;
  if (result.Data) j["data"] = *result.Data;
  if (!result.Error.empty()) j["error"] = result.Error;
  if (!result.ErrorCode.empty()) j["error_code"] = result.ErrorCode;
  return j;
}

std::string encodeResult(const OutResult& result) {
  Json head;
  head["type"] = result.Type;
  head["id"] = result.ID;
  head["ok"] = result.OK;
  std::string out = encodeJson(head);
  out.pop_back();  // the closing brace, written last
  if (result.Data) {
    out += ",\"data\":";
    appendJson(out, *result.Data);
  }
  if (!result.Error.empty()) {
    out += ",\"error\":";
    appendJsonString(out, result.Error);
  }
  if (!result.ErrorCode.empty()) {
    out += ",\"error_code\":";
    appendJsonString(out, result.ErrorCode);
  }
  out += '}';
  return out;
}

Map helloMessage(App& app) {
  Platform& platform = app.platform;
  Map hello;
  hello["type"] = "hello";
  hello["version"] = build::version;
  hello["hostname"] = platform.hostName();
  hello["os"] = platform.osName();
  hello["arch"] = platform.archName();
  hello["username"] = platform.accountName();
  hello["elevated"] = platform.isElevated();
  if (app.unattended) {
    hello["enroll"] =
        Map{{"secret", app.enrollSecret}, {"machine_id", app.machineID}, {"name", app.machineName}};
  }
  std::lock_guard lock(app.mu);
  if (!app.code.empty() && !app.resumeToken.empty())
    hello["resume"] = Map{{"code", app.code}, {"token", app.resumeToken}};
  return hello;
}

Map pairResponseMessage(const std::string& id, bool approved) {
  return Map{{"type", "pair_response"}, {"id", id}, {"approved", approved}};
}

Map byeMessage() { return Map{{"type", "bye"}}; }

Status send(RelayConnection& conn, const Json& message) {
  return conn.writeText(encodeJson(message), conn.messageWriteLimit);
}

Status send(RelayConnection& conn, const Map& message) { return send(conn, Json(message)); }

Status send(RelayConnection& conn, const Map& message, Duration limit) {
  return conn.writeText(encodeJson(Json(message)), limit);
}

Status send(RelayConnection& conn, const OutResult& result) {
  return conn.writeText(encodeResult(result), conn.messageWriteLimit);
}

}  // namespace vk
