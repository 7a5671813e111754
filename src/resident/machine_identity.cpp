#include "resident/machine_identity.h"

namespace vk {

// Placeholder until resident mode lands.
Result<MachineInfo> loadOrCreateMachine(Platform&) { return fail("chưa hỗ trợ chế độ thường trú"); }

}  // namespace vk
