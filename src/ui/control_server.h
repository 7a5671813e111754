#pragma once
#include <cstddef>
#include <string>

#include "core/result.h"

namespace vk {

class App;

// A browser opens at most six connections to one host; the rest is room for
// more tabs. Any local program can connect, so past this the connection that
// has been quiet longest makes way: a fresh request always gets in, and
// descriptors stay few however many connections are opened.
inline constexpr std::size_t pageConnectionLimit = 64;

// Starts the loopback control page server; returns the page URL.
Result<std::string> startUI(App& app);

}  // namespace vk
