#pragma once
// One technician call from its arrival to its result.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "tools/dispatch.h"

namespace vk {

class App;
class RelayConnection;
struct InMsg;

// How a call's tool is run, on the target fixed before it was asked about;
// the agent uses execTool.
using ToolExecutor =
    std::function<Result<Payload>(App&, const std::string&, std::string_view, const CallTarget&)>;

// The words an ask-every question uses for the tool.
std::string toolLabel(const std::string& tool);

// Runs the tool; a C++ exception thrown inside becomes an error result.
Result<Payload> safeExec(App& app, const std::string& tool, std::string_view rawArgs, const CallTarget& target,
                         const ToolExecutor& exec);
Result<Payload> safeExec(App& app, const std::string& tool, std::string_view rawArgs);

// Sends exactly one result on `conn`, whatever happens.
void handleCall(App& app, const std::shared_ptr<RelayConnection>& conn, const InMsg& msg,
                const ToolExecutor& exec);
void handleCall(App& app, const std::shared_ptr<RelayConnection>& conn, const InMsg& msg);
// The same, with the result counted in `held` while it waits to leave: what a
// call produced weighs on the calls in flight as much as what it was sent.
void handleCall(App& app, const std::shared_ptr<RelayConnection>& conn, const InMsg& msg,
                std::atomic<std::size_t>& held);

enum class CallRefusal {
  busy,        // too many calls in flight, or no thread to run one more
  unreadable,  // a call frame that does not decode
};

// Answers at once, in the caller's task, a call that does not run: "not_paired"
// while unpaired, otherwise "tool_error" with a journal entry saying "error".
void refuseCall(App& app, const std::shared_ptr<RelayConnection>& conn, const InMsg& msg,
                CallRefusal why);

}  // namespace vk
