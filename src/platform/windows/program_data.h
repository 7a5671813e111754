#pragma once
// Where resident mode installs on Windows unless told otherwise. Pure logic,
// so it is built and tested everywhere.
#include <optional>
#include <string>

namespace vk {

// ProgramData (C:\ProgramData when unset or empty) \ Velkaro \ Agent.
std::string programDataInstallDir(const std::optional<std::string>& programData);

}  // namespace vk
