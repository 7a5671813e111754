#include "resident/support_notice.h"

namespace vk {

// Placeholder until resident mode lands.
void maybeSupportNotice(App&) {}

}  // namespace vk
