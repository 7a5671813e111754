// The scaled picture's JPEG as the agent writes it, band by band behind the
// scaler, against TurboJPEG's own encode of the finished planes.
#include "tools/jpeg_encoder.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "tools/screen_scaler.h"

namespace vk {
namespace {

// A capture with edges, gradients and noise, so that every block differs.
struct Capture {
  Capture(int width, int height) : bytes(static_cast<std::size_t>(width) * height * 4) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        std::uint8_t* px = &bytes[(static_cast<std::size_t>(y) * width + x) * 4];
        px[0] = static_cast<std::uint8_t>(x * 7 + y * 3);
        px[1] = static_cast<std::uint8_t>((x / 9 + y / 5) % 2 ? 230 : 20);
        px[2] = static_cast<std::uint8_t>(128 + 100 * std::sin(x * 0.05 + y * 0.02) + (x * 7919 + y * 104729) % 17);
      }
    image.width = width;
    image.height = height;
    image.stride = static_cast<std::size_t>(width) * 4;
    image.pixels = bytes.data();
  }
  std::vector<std::uint8_t> bytes;
  ScreenImage image;
};

std::vector<std::uint8_t> turboEncode(const Yuv420Image& planes, int quality) {
  tjhandle encoder = tjInitCompress();
  const unsigned char* p[] = {planes.planes[0].data(), planes.planes[1].data(), planes.planes[2].data()};
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompressFromYUVPlanes(encoder, p, planes.width, planes.strides, planes.height, TJSAMP_420, &out,
                                         &size, quality, 0);
  std::vector<std::uint8_t> bytes;
  if (rc == 0) bytes.assign(out, out + size);
  tjFree(out);
  tjDestroy(encoder);
  return bytes;
}

std::vector<std::uint8_t> bytesOf(const Result<Jpeg>& jpeg) {
  if (!jpeg) return {};
  return {jpeg->bytes().begin(), jpeg->bytes().end()};
}

struct Sizes {
  int sourceWidth, sourceHeight, width, height;
};
// Sides that are and are not whole JPEG blocks, odd ones, one pixel; heights
// of one band and of several.
const Sizes kSizes[] = {{1920, 1080, 1600, 900}, {1203, 677, 1001, 563}, {640, 480, 17, 9},
                        {900, 1600, 450, 800},  {300, 300, 1, 1},       {333, 2000, 33, 200}};

TEST(JpegEncoder, FollowingTheScalerGivesTurboJpegsOwnBytes) {
  for (const Sizes& s : kSizes) {
    SCOPED_TRACE(testing::Message() << s.width << "x" << s.height);
    const Capture capture(s.sourceWidth, s.sourceHeight);
    Result<std::unique_ptr<ScreenScaler>> scaler = ScreenScaler::make({s.sourceWidth, s.sourceHeight, s.width, s.height});
    ASSERT_TRUE(scaler);
    Result<Yuv420Image> whole = (*scaler)->scale(capture.image);
    ASSERT_TRUE(whole);

    Yuv420Image banded = Yuv420Image::sized(s.width, s.height);
    RowsReady ready;
    Status scaled;
    JpegEncoder encoder;
    std::thread scaling([&] { scaled = (*scaler)->scale(capture.image, banded, ready); });
    const Result<Jpeg> followed = encoder.encode(banded, 80, ready);
    scaling.join();
    ASSERT_TRUE(scaled);
    ASSERT_TRUE(followed) << followed.error().message;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(banded.planes[i], whole->planes[i]) << "plane " << i;

    const std::vector<std::uint8_t> reference = turboEncode(*whole, 80);
    ASSERT_FALSE(reference.empty());
    EXPECT_EQ(bytesOf(followed), reference);
    // The ladder's other rungs, and the exact DCT TurboJPEG takes from 96 up.
    for (int quality : {35, 96}) EXPECT_EQ(bytesOf(encoder.encode(banded, quality)), turboEncode(*whole, quality)) << quality;
  }
}

TEST(JpegEncoder, ScalerThatFailsHalfWayStopsTheEncoderWaitingForItsRows) {
  // Busy rows, so that the JPEG has outgrown its first buffer by the failure.
  Yuv420Image planes = Yuv420Image::sized(512, 512);
  std::mt19937 random(3);
  for (auto& plane : planes.planes)
    for (std::uint8_t& sample : plane) sample = static_cast<std::uint8_t>(random());
  RowsReady ready;
  ready.publish(480);
  JpegEncoder encoder;
  std::thread failing([&] { ready.fail(); });
  const Result<Jpeg> jpeg = encoder.encode(planes, 80, ready);
  failing.join();
  ASSERT_FALSE(jpeg);
  EXPECT_EQ(jpeg.error().message, "không thu nhỏ được ảnh chụp");
}

}  // namespace
}  // namespace vk
