#pragma once
// Labels calls that could harm the machine with the reason the customer reads.
#include <string>
#include <string_view>

namespace vk {

class App;

// Empty when the call is not dangerous.
std::string dangerReason(App& app, const std::string& tool, std::string_view rawArgs);

}  // namespace vk
