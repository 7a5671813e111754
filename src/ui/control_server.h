#pragma once
#include <cstddef>
#include <string>

#include "core/result.h"

namespace vk {

class App;

// A browser opens at most six connections to one host; the rest is room for
// more tabs. Any local program can connect, so past this a connection makes
// way: the oldest that has made no request of the page's own, unless such
// connections hold only a few places, then the page's that has been quiet
// longest. A fresh request always gets in, the page keeps its connections
// under a flood, and descriptors stay few however many connections are opened.
inline constexpr std::size_t pageConnectionLimit = 64;

// Starts the loopback control page server; returns the page URL.
Result<std::string> startUI(App& app);

}  // namespace vk
