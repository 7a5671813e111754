#include "tools/screenshot.h"

namespace vk {

// Placeholder until screen capture lands.
Result<Payload> toolScreenshot(App&, std::int64_t) { return fail("chưa hỗ trợ"); }

}  // namespace vk
