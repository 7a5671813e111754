#pragma once
// The program's composition root: the one place that wires every subsystem
// together, beside the entry points of each system.
#include <string>
#include <vector>

namespace vk {

class Platform;

// The whole life of the process after the program name: options, installer
// paths, set-up, the running session and its end. Returns the exit status.
int runAgent(const std::vector<std::string>& args, Platform& platform);

}  // namespace vk
