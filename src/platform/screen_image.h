#pragma once
// A picture of the whole desktop, as the platform captured it.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vk {

// Four bytes per pixel in the order blue, green, red, unused: the layout that
// X11 and Windows screens hand out, so a capture is used where it lies.
struct ScreenImage {
  int width = 0;
  int height = 0;
  std::size_t stride = 0;  // bytes from one row to the next
  const std::uint8_t* pixels = nullptr;
  std::shared_ptr<const void> storage;  // keeps `pixels` alive
};

}  // namespace vk
