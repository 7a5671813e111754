#pragma once
#include <string>

#include "core/result.h"

namespace vk {

class App;

// Starts the loopback control page server; returns the page URL.
Result<std::string> startUI(App& app);

}  // namespace vk
