#pragma once
// Shrinks a captured screen with the Catmull-Rom kernel. The result is
// already in the JPEG's own colour form, full-range YCbCr with the colour
// planes at half size both ways, so the encoder has nothing left to convert.
#include <cstdint>
#include <vector>

#include "core/result.h"
#include "platform/screen_image.h"

namespace vk {

struct Yuv420Image {
  int width = 0;
  int height = 0;
  // Luma at full size rounded up to even sides, then the two colour planes
  // at (width+1)/2 x (height+1)/2.
  std::vector<std::uint8_t> planes[3];
  int strides[3] = {};
};

Result<Yuv420Image> scaleToYuv420(const ScreenImage& source, int width, int height);

}  // namespace vk
