#pragma once
// JPEG encoding with TurboJPEG, 4:2:0 colour, from either a capture as it
// lies or a scaled YCbCr image (through the library's own row interface, so
// that it can follow a scaler band by band); and decoding, for pictures made
// smaller again.
#include <cstdint>
#include <memory>
#include <span>

#include "core/result.h"
#include "platform/screen_image.h"
#include "tools/screen_scaler.h"

namespace vk {

class Jpeg {
 public:
  Jpeg(unsigned char* data, unsigned long size) : data_(data), size_(size) {}
  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(unsigned char* p) const;
  };
  std::unique_ptr<unsigned char, Free> data_;
  std::size_t size_;
};

class JpegEncoder {
 public:
  JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;
  ~JpegEncoder();

  // quality on the usual 1 to 100 scale; errors are the encoder's own text.
  Result<Jpeg> encode(const ScreenImage& image, int quality);
  Result<Jpeg> encode(const Yuv420Image& image, int quality);
  // The same JPEG while the picture is being made: each band of rows is
  // read once `ready` has it. Fails when the picture's maker does.
  Result<Jpeg> encode(const Yuv420Image& image, int quality, const RowsReady& ready);

 private:
  Result<Jpeg> finish(int rc, unsigned char* data, unsigned long size);
  Result<Jpeg> encodeRaw(const Yuv420Image& image, int quality, const RowsReady* ready);

  void* handle_;
};

// The picture at the smallest of the decoder's own scales (1/8 to 1/1) that
// is still at least minWidth wide, or at full size; pixels as a capture has them.
Result<ScreenImage> decodeJpeg(std::span<const std::uint8_t> jpeg, int minWidth);

}  // namespace vk
