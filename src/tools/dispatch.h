#pragma once
// Routes a technician's call to its tool. Each function decodes the raw
// arguments itself; nothing is cached between them.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace vk {

class App;

// A tool's payload: the `data` of the result; empty when the tool gave none.
using Payload = std::optional<Json>;

Result<Payload> execTool(App& app, const std::string& tool, std::string_view rawArgs);
// The one-line description the customer reads; empty for an unknown tool.
std::string describeCall(App& app, const std::string& tool, std::string_view rawArgs);

}  // namespace vk
