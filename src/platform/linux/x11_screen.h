#pragma once
#include <string>

#include "core/result.h"
#include "platform/screen_image.h"

namespace vk {

// The root window of the X display, which spans every monitor, read straight
// into memory, through shared memory when the server offers it. Errors say
// why, without the capture's own prefix.
Result<ScreenImage> captureX11Screen(const std::string& displayName);

}  // namespace vk
