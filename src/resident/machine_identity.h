#pragma once
#include <string>

#include "core/result.h"

namespace vk {

class Platform;

struct MachineInfo {
  std::string ID;
  std::string Name;
};

// The persisted machine identity, created on first use.
Result<MachineInfo> loadOrCreateMachine(Platform& platform);

}  // namespace vk
