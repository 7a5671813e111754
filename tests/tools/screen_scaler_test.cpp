#include "tools/screen_scaler.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace vk {
namespace {

// A screen whose every pixel depends on its place and on `seed`, so that two
// seeds, or two scalings of different sizes, never give the same planes.
ScreenImage screen(int width, int height, int seed) {
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &(*pixels)[(static_cast<std::size_t>(y) * width + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 7 + seed * 31);
      p[1] = static_cast<std::uint8_t>(y * 5 + seed * 17);
      p[2] = static_cast<std::uint8_t>((x ^ y) + seed * 53);
    }
  ScreenImage image;
  image.width = width;
  image.height = height;
  image.stride = static_cast<std::size_t>(width) * 4;
  image.pixels = pixels->data();
  image.storage = std::move(pixels);
  return image;
}

using Planes = std::array<std::vector<std::uint8_t>, 3>;

Planes scaled(const ScreenImage& image, int width, int height) {
  Result<Yuv420Image> out = scaleToYuv420(image, width, height);
  if (!out) {
    ADD_FAILURE() << out.error().message;
    return {};
  }
  EXPECT_EQ(std::make_pair(out->width, out->height), std::make_pair(width, height));
  return {out->planes[0], out->planes[1], out->planes[2]};
}

// Mean of the absolute differences over all three planes. libswscale's
// slices leave a few colour samples at their seams differing from one run
// to the next, so pictures are compared by this rather than byte for byte.
double meanDifference(const Planes& a, const Planes& b) {
  double sum = 0;
  std::size_t count = 0;
  for (int p = 0; p < 3; ++p) {
    if (a[p].size() != b[p].size()) return 255;
    for (std::size_t i = 0; i < a[p].size(); ++i) sum += std::abs(int{a[p][i]} - int{b[p][i]});
    count += a[p].size();
  }
  return count == 0 ? 255 : sum / static_cast<double>(count);
}

// The scaler set up for one pair of sizes is kept for the next call: a call
// with other sizes, or another picture, must not get what it set up or saw.
TEST(ScreenScaler, EachCallScalesItsOwnPictureToItsOwnSize) {
  const ScreenImage first = screen(640, 360, 1), second = screen(640, 360, 2), wide = screen(800, 360, 1);
  const Planes reference = scaled(first, 320, 180);
  const Planes other = scaled(second, 320, 180);
  ASSERT_GT(meanDifference(other, reference), 10.0);
  const Planes smaller = scaled(first, 200, 112);
  EXPECT_EQ(smaller[0].size(), 200u * 112);
  EXPECT_EQ(scaled(wide, 320, 144)[0].size(), 320u * 144);
  EXPECT_LT(meanDifference(scaled(first, 320, 180), reference), 0.5);
  EXPECT_LT(meanDifference(scaled(second, 320, 180), other), 0.5);
  EXPECT_LT(meanDifference(scaled(first, 200, 112), smaller), 0.5);
}

// Screenshots taken at once each scale their own picture.
TEST(ScreenScaler, ScalingsAtOnceKeepToTheirOwnPictures) {
  const ScreenImage pictures[] = {screen(640, 360, 3), screen(640, 360, 4)};
  const Planes expected[] = {scaled(pictures[0], 320, 180), scaled(pictures[1], 320, 180)};
  ASSERT_GT(meanDifference(expected[0], expected[1]), 10.0);
  int wrong[2] = {0, 0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i)
        if (meanDifference(scaled(pictures[t], 320, 180), expected[t]) >= 0.5) ++wrong[t];
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong[0], 0);
  EXPECT_EQ(wrong[1], 0);
}

}  // namespace
}  // namespace vk
