#pragma once
#include <cstdint>

#include "platform/screen_image.h"
#include "tools/dispatch.h"

namespace vk {

Result<Payload> toolScreenshot(App& app, std::int64_t maxSize);

// What follows the capture: the picture scaled to the bound, encoded and
// wrapped into the payload.
Result<Payload> screenshotPayload(App& app, ScreenImage shot, std::int64_t maxSize);

}  // namespace vk
