#include "tools/system_info.h"

namespace vk {

// Placeholder until system information lands.
Result<Payload> toolSystemInfo(App&) { return fail("chưa hỗ trợ"); }

}  // namespace vk
