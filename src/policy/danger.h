#pragma once
// Labels calls that could harm the machine with the reason the customer reads.
#include <string>
#include <string_view>

namespace vk {

class App;

struct CallTarget;

// Empty when the call is not dangerous. A write is judged by its path and by
// the file the target says it lands on.
std::string dangerReason(App& app, const std::string& tool, std::string_view rawArgs, const CallTarget& target);
// Fixes the target itself.
std::string dangerReason(App& app, const std::string& tool, std::string_view rawArgs);

}  // namespace vk
