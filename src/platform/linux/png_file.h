#pragma once
#include <string>

#include "core/result.h"
#include "platform/screen_image.h"

namespace vk {

// Decodes the PNG file written by a capture program into the screen layout.
Result<ScreenImage> readPngFile(const std::string& path);

}  // namespace vk
