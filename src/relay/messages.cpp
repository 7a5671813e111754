#include "relay/messages.h"

#include "core/app.h"
#include "core/build_settings.h"
#include "core/text.h"
#include "core/utf8_scan.h"
#include "platform/platform.h"
#include "relay/connection.h"

namespace vk {

namespace {

std::string withInvalidUtf8Replaced(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = decodeUtf8(s, i);
    if (step.valid)
      out.append(s.substr(i, step.length));
    else
      out += "\xEF\xBF\xBD";
    i += step.length;
  }
  return out;
}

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
    return true;
  }
  return true;
}

}  // namespace

std::optional<InMsg> decodeInMsg(std::string_view payload) {
  // Invalid UTF-8 can only stand inside texts in a valid document; replacing it
  // first gives every text, args included, its U+FFFD.
  std::string repaired;
  std::string_view s = payload;
  if (!isValidUtf8(payload)) s = repaired = withInvalidUtf8Replaced(payload);
  if (!Json::accept(s)) return std::nullopt;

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

Status send(RelayConnection& conn, const OutResult& result) {
  return send(conn, resultJson(result));
}

}  // namespace vk
