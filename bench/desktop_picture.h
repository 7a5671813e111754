#pragma once
// The desktop the screenshot benchmarks show, on Linux and on Windows alike,
// so their figures compare: a gradient wallpaper, a few flat windows, lines
// of small glyph-like marks in them.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace vk::bench {

// Pixels in the screen layout: blue, green, red, unused; rows from the top.
inline std::vector<std::uint8_t> desktopPixels(int width, int height) {
  std::vector<std::uint8_t> bgrx(static_cast<std::size_t>(width) * height * 4);
  const auto at = [&](int x, int y) { return &bgrx[(static_cast<std::size_t>(y) * width + x) * 4]; };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* px = at(x, y);
      px[0] = static_cast<std::uint8_t>(120 + 100 * y / height);
      px[1] = static_cast<std::uint8_t>(60 + 80 * x / width);
      px[2] = static_cast<std::uint8_t>(40 + 40 * std::sin(x * 0.002));
    }
  }
  std::mt19937 random(11);
  for (int w = 0; w < 6; ++w) {
    const int left = static_cast<int>(random() % static_cast<unsigned>(width / 2));
    const int top = static_cast<int>(random() % static_cast<unsigned>(height / 2));
    const int right = std::min(width, left + width / 3);
    const int bottom = std::min(height, top + height / 3);
    for (int y = top; y < bottom; ++y) {
      for (int x = left; x < right; ++x) {
        // Rows of 7x12 marks every 18 pixels, like lines of text on white.
        const bool ink = (y - top) % 18 < 12 && (x - left) % 8 < 6 && ((x / 8 * 31 + y / 18 * 17) % 5) != 0 &&
                         ((x - left) % 8 + (y - top) % 18) % 3 == 0;
        std::uint8_t* px = at(x, y);
        px[0] = px[1] = px[2] = ink ? 30 : 245;
      }
    }
  }
  return bgrx;
}

}  // namespace vk::bench
