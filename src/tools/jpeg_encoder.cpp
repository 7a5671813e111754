#include "tools/jpeg_encoder.h"

#include <turbojpeg.h>

#include <vector>

namespace vk {

void Jpeg::Free::operator()(unsigned char* p) const { tjFree(p); }

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
  if (handle_ != nullptr) tjDestroy(handle_);
}

Result<Jpeg> JpegEncoder::encode(const ScreenImage& image, int quality) {
  if (handle_ == nullptr) return fail(tjGetErrorStr2(nullptr));
  unsigned char* data = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(handle_, image.pixels, image.width, static_cast<int>(image.stride), image.height,
                             TJPF_BGRX, &data, &size, TJSAMP_420, quality, 0);
  return finish(rc, data, size);
}

Result<Jpeg> JpegEncoder::encode(const Yuv420Image& image, int quality) {
  if (handle_ == nullptr) return fail(tjGetErrorStr2(nullptr));
  unsigned char* data = nullptr;
  unsigned long size = 0;
  const unsigned char* planes[] = {image.planes[0].data(), image.planes[1].data(), image.planes[2].data()};
  const int rc = tjCompressFromYUVPlanes(handle_, planes, image.width, image.strides, image.height, TJSAMP_420,
                                         &data, &size, quality, 0);
  return finish(rc, data, size);
}

Result<Jpeg> JpegEncoder::finish(int rc, unsigned char* data, unsigned long size) {
  Jpeg jpeg(data, size);  // frees the buffer on both ways out
  if (rc != 0) return fail(tjGetErrorStr2(handle_));
  return jpeg;
}

Result<ScreenImage> decodeJpeg(std::span<const std::uint8_t> jpeg, int minWidth) {
  const std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitDecompress(), tjDestroy);
  if (!handle) return fail(tjGetErrorStr2(nullptr));
  int width = 0, height = 0, subsampling = 0, colours = 0;
  if (tjDecompressHeader3(handle.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()), &width, &height,
                          &subsampling, &colours) != 0)
    return fail(tjGetErrorStr2(handle.get()));
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  int bestWidth = width, bestHeight = height;
  for (int i = 0; factors != nullptr && i < count; ++i) {
    const int w = TJSCALED(width, factors[i]);
    if (w >= minWidth && w < bestWidth) bestWidth = w, bestHeight = TJSCALED(height, factors[i]);
  }
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(bestWidth) * 4 * bestHeight);
  if (tjDecompress2(handle.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()), pixels->data(), bestWidth,
                    bestWidth * 4, bestHeight, TJPF_BGRX, 0) != 0)
    return fail(tjGetErrorStr2(handle.get()));
  ScreenImage image;
  image.width = bestWidth;
  image.height = bestHeight;
  image.stride = static_cast<std::size_t>(bestWidth) * 4;
  image.pixels = pixels->data();
  image.storage = std::move(pixels);
  return image;
}

}  // namespace vk
