#pragma once
// What travels on the relay link: every incoming JSON message decodes into
// InMsg; tool results go out as OutResult; the other outgoing messages are
// key-value maps built here.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "core/timings.h"
#include "tools/dispatch.h"

namespace vk {

class App;
class RelayConnection;

namespace msgType {
inline constexpr const char* welcome = "welcome";
inline constexpr const char* pairRequest = "pair_request";
inline constexpr const char* call = "call";
inline constexpr const char* end = "end";
}  // namespace msgType

struct InMsg {
  std::string Type;
  std::string ID;
  std::string Code;
  std::string ResumeToken;
  bool Paired = false;
  std::string Operator;
  std::string Reason;
  std::string Tool;
  // The JSON text of `args` as it came; empty when the message has none.
  std::optional<std::string> Args;
};

// The most of a technician's name and of a connection code kept, in code
// points; a longer one is cut and marked with "…". A code is eight letters
// and digits; a name is a person's.
inline constexpr std::size_t operatorNameLimit = 200;
inline constexpr std::size_t connectionCodeLimit = 32;

// One incoming frame's JSON object; empty when the frame is to be ignored.
// `operator` and `code` come cut to their limits.
std::optional<InMsg> decodeInMsg(std::string_view payload);

// For a frame that decodeInMsg refuses: when it still shows a "call" with a
// text id (a member of the wrong type, a frame cut short, something after the
// object), the texts it holds, since the technician waits for that call's
// result. Args are never taken from such a frame.
std::optional<InMsg> unreadableCall(std::string_view payload);

struct OutResult {
  std::string Type = "result";
  std::string ID;
  bool OK = false;
  Payload Data;
  std::string Error;
  std::string ErrorCode;
};

Json resultJson(const OutResult& result);
// Its wire text, written without a copy of the payload.
std::string encodeResult(const OutResult& result);

// Asks the system for the names and rights it reports, then reads the App.
Map helloMessage(App& app);
Map pairResponseMessage(const std::string& id, bool approved);
Map byeMessage();

// Writes one message as one text frame within the connection's message limit.
Status send(RelayConnection& conn, const Json& message);
Status send(RelayConnection& conn, const Map& message);
Status send(RelayConnection& conn, const Map& message, Duration limit);
Status send(RelayConnection& conn, const OutResult& result);

}  // namespace vk
