#include "tools/jpeg_encoder.h"

#include <turbojpeg.h>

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

}  // namespace vk
