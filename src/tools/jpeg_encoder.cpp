#include "tools/jpeg_encoder.h"

#include <turbojpeg.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>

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

namespace {

// TurboJPEG's own settings for planes it is given, so that the bytes are
// the ones it would write: 4:2:0, its fast DCT below quality 96.
struct RawCompress {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  jpeg_destination_mgr destination{};
  std::jmp_buf escape{};
  char message[JMSG_LENGTH_MAX] = {};
  // The JPEG grows here rather than in the library's memory destination,
  // which says where its buffer went only at the end: one that failed half
  // way would leave a freed buffer behind.
  unsigned char* data = nullptr;
  std::size_t capacity = 0;
  std::size_t size = 0;
  bool created = false;
};

RawCompress& compressOf(j_common_ptr info) { return *static_cast<RawCompress*>(info->client_data); }

[[noreturn]] void escapeWith(j_common_ptr info) {
  RawCompress& c = compressOf(info);
  (*info->err->format_message)(info, c.message);
  std::longjmp(c.escape, 1);
}

void startOutput(j_compress_ptr info) {
  RawCompress& c = compressOf(reinterpret_cast<j_common_ptr>(info));
  c.destination.next_output_byte = c.data;
  c.destination.free_in_buffer = c.capacity;
}

// Called with the buffer full.
boolean growOutput(j_compress_ptr info) {
  RawCompress& c = compressOf(reinterpret_cast<j_common_ptr>(info));
  unsigned char* bigger = tjAlloc(static_cast<int>(c.capacity * 2));
  if (bigger == nullptr) {
    info->err->msg_code = JERR_OUT_OF_MEMORY;
    (*info->err->error_exit)(reinterpret_cast<j_common_ptr>(info));
  }
  std::memcpy(bigger, c.data, c.capacity);
  tjFree(c.data);
  c.data = bigger;
  c.destination.next_output_byte = bigger + c.capacity;
  c.destination.free_in_buffer = c.capacity;
  c.capacity *= 2;
  return TRUE;
}

void endOutput(j_compress_ptr info) {
  RawCompress& c = compressOf(reinterpret_cast<j_common_ptr>(info));
  c.size = c.capacity - c.destination.free_in_buffer;
}

// Nothing with a destructor lives here: the library's errors jump back into it.
bool compressRaw(RawCompress& c, const Yuv420Image& image, int quality, const RowsReady* ready) {
  c.info.err = jpeg_std_error(&c.errors);
  c.errors.error_exit = escapeWith;
  c.info.client_data = &c;
  if (setjmp(c.escape) != 0) return false;
  jpeg_create_compress(&c.info);
  c.created = true;
  // Room for a quarter of a byte a pixel, which a calm screen stays within;
  // freed as TurboJPEG's buffers are.
  c.capacity = std::max<std::size_t>(65536, static_cast<std::size_t>(image.width) * image.height / 4);
  c.data = tjAlloc(static_cast<int>(c.capacity));
  if (c.data == nullptr) {
    c.info.err->msg_code = JERR_OUT_OF_MEMORY;
    (*c.info.err->error_exit)(reinterpret_cast<j_common_ptr>(&c.info));
  }
  c.destination.init_destination = startOutput;
  c.destination.empty_output_buffer = growOutput;
  c.destination.term_destination = endOutput;
  c.info.dest = &c.destination;
  c.info.image_width = static_cast<JDIMENSION>(image.width);
  c.info.image_height = static_cast<JDIMENSION>(image.height);
  c.info.input_components = 3;
  c.info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c.info);
  jpeg_set_quality(&c.info, quality, TRUE);
  c.info.dct_method = quality >= 96 ? JDCT_ISLOW : JDCT_FASTEST;
  jpeg_set_colorspace(&c.info, JCS_YCbCr);
  c.info.comp_info[0].h_samp_factor = c.info.comp_info[0].v_samp_factor = 2;
  for (int i : {1, 2}) c.info.comp_info[i].h_samp_factor = c.info.comp_info[i].v_samp_factor = 1;
  c.info.raw_data_in = TRUE;
  jpeg_start_compress(&c.info, TRUE);

  // Rows past a plane's last repeat it, as the encoder's padding does.
  const int planeRows[] = {(image.height + 1) / 2 * 2, (image.height + 1) / 2, (image.height + 1) / 2};
  JSAMPROW lumaRows[16], cbRows[8], crRows[8];
  JSAMPROW* rows[] = {lumaRows, cbRows, crRows};
  for (int y = 0; y < image.height; y += 16) {
    if (ready != nullptr && !ready->waitFor(std::min(y + 16, planeRows[0]))) {
      std::snprintf(c.message, sizeof c.message, "%s", "không thu nhỏ được ảnh chụp");
      return false;
    }
    for (int i = 0; i < 3; ++i) {
      const int first = i == 0 ? y : y / 2, count = i == 0 ? 16 : 8;
      for (int r = 0; r < count; ++r) {
        const std::size_t row = static_cast<std::size_t>(std::min(first + r, planeRows[i] - 1));
        rows[i][r] = const_cast<JSAMPROW>(image.planes[i].data() + row * static_cast<std::size_t>(image.strides[i]));
      }
    }
    JSAMPARRAY planes[] = {lumaRows, cbRows, crRows};
    jpeg_write_raw_data(&c.info, planes, 16);
  }
  jpeg_finish_compress(&c.info);
  return true;
}

}  // namespace

Result<Jpeg> JpegEncoder::encode(const Yuv420Image& image, int quality) { return encodeRaw(image, quality, nullptr); }

Result<Jpeg> JpegEncoder::encode(const Yuv420Image& image, int quality, const RowsReady& ready) {
  return encodeRaw(image, quality, &ready);
}

Result<Jpeg> JpegEncoder::encodeRaw(const Yuv420Image& image, int quality, const RowsReady* ready) {
  RawCompress c;
  const bool fine = compressRaw(c, image, quality, ready);
  if (c.created) jpeg_destroy_compress(&c.info);
  Jpeg jpeg(c.data, c.size);  // frees the buffer on both ways out
  if (!fine) return fail(c.message);
  return jpeg;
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
