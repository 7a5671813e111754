#pragma once
// Routes a technician's call to its tool. The raw arguments are read once,
// into the call's target, and every step after goes by that record.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "platform/platform.h"
#include "tools/call_args.h"

namespace vk {

class App;

// A tool's payload: the `data` of the result; empty when the tool gave none.
using Payload = std::optional<Json>;

// What a call acts on, fixed once before it is described, labelled and asked
// about, and acted on as fixed: write_file's file, where its path leads once
// links are followed, held so that the write lands there or nowhere. Null
// for the other tools and for a blank path. With it the call's arguments,
// read once, and a write's base64 content, decoded once.
struct CallTarget {
  CallArgs args;
  std::string path;  // write_file's path after expandPath
  std::unique_ptr<Platform::FileToWrite> file;
  // write_file's content decoded from base64; none when it is plain text.
  std::optional<Result<std::string>> decoded;

  // Where a write lands when links lead it away from its path; else empty.
  std::string elsewhere() const { return file && file->target() != path ? file->target() : ""; }
  // The bytes write_file puts in the file, or why its base64 does not decode.
  Result<std::string_view> bytes() const;
};
CallTarget fixCallTarget(App& app, const std::string& tool, std::string_view rawArgs);

Result<Payload> execTool(App& app, const std::string& tool, const CallTarget& target);
// Fixes the target at once.
Result<Payload> execTool(App& app, const std::string& tool, std::string_view rawArgs);
// The one-line description the customer reads; empty for an unknown tool.
// With the target, a write that links lead elsewhere names where it lands.
std::string describeCall(App& app, const std::string& tool, const CallTarget& target);
std::string describeCall(App& app, const std::string& tool, std::string_view rawArgs);

}  // namespace vk
