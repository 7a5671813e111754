#pragma once
// The machine's architecture in the protocol's spelling. Pure, so it is
// built and tested everywhere.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk {

// The name of the system's own machine type as IsWow64Process2 reports it
// (IMAGE_FILE_MACHINE_*): an x64 build emulated on ARM64 runs on "arm64".
// The build's own name when the system does not say (before Windows 10
// 1709) or names a type the protocol has no word for.
std::string archOfMachine(std::optional<std::uint16_t> nativeMachine, std::string_view built);

}  // namespace vk
