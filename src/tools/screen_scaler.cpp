#include "tools/screen_scaler.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <utility>

namespace vk {

namespace {

Error scaleFailed() { return fail("không thu nhỏ được ảnh chụp"); }

}  // namespace

Result<std::unique_ptr<ScreenScaler>> ScreenScaler::make(const ScaleSizes& sizes) {
  // Bicubic with B = 0 and C = 1/2 is Catmull-Rom. Colour taken at full
  // width before scaling, and exact rounding: without them colours smear on
  // large reductions.
  SwsContext* c = sws_alloc_context();
  if (c == nullptr) return scaleFailed();
  std::unique_ptr<ScreenScaler> scaler(new ScreenScaler(sizes, c));
  av_opt_set_int(c, "srcw", sizes.sourceWidth, 0);
  av_opt_set_int(c, "srch", sizes.sourceHeight, 0);
  av_opt_set_int(c, "src_format", AV_PIX_FMT_BGR0, 0);
  av_opt_set_int(c, "dstw", sizes.width, 0);
  av_opt_set_int(c, "dsth", sizes.height, 0);
  av_opt_set_int(c, "dst_format", AV_PIX_FMT_YUV420P, 0);
  av_opt_set_int(c, "sws_flags", SWS_BICUBIC | SWS_FULL_CHR_H_INP | SWS_ACCURATE_RND, 0);
  av_opt_set_double(c, "param0", 0.0, 0);
  av_opt_set_double(c, "param1", 0.5, 0);
  // Slices of the picture scaled side by side, one per processor.
  av_opt_set_int(c, "threads", 0, 0);
  if (sws_init_context(c, nullptr, nullptr) < 0) return scaleFailed();
  // JPEG's YCbCr: BT.601 over the full 0-255 range.
  const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
  sws_setColorspaceDetails(c, bt601, 1, bt601, 1, 0, 1 << 16, 1 << 16);
  return scaler;
}

ScreenScaler::~ScreenScaler() { sws_freeContext(context_); }

Result<Yuv420Image> ScreenScaler::scale(const ScreenImage& source) {
  const int width = sizes_.width, height = sizes_.height;
  Yuv420Image out;
  out.width = width;
  out.height = height;
  const int chromaWidth = (width + 1) / 2;
  const int chromaHeight = (height + 1) / 2;
  // The encoder reads luma in whole 2x2 groups: an odd side gets one more
  // column or row, a copy of the edge, or it would read past the plane.
  const int lumaWidth = chromaWidth * 2;
  const int lumaHeight = chromaHeight * 2;
  out.strides[0] = lumaWidth;
  out.strides[1] = out.strides[2] = chromaWidth;
  out.planes[0].resize(static_cast<std::size_t>(lumaWidth) * static_cast<std::size_t>(lumaHeight));
  for (int i : {1, 2}) out.planes[i].resize(static_cast<std::size_t>(chromaWidth) * static_cast<std::size_t>(chromaHeight));

  // The frames only point at the buffers, which outlive the call.
  const auto borrowed = [](const std::uint8_t* data, std::size_t size, int flags) {
    return av_buffer_create(const_cast<std::uint8_t*>(data), size, [](void*, std::uint8_t*) {}, nullptr, flags);
  };
  using FramePtr = std::unique_ptr<AVFrame, void (*)(AVFrame*)>;
  const auto frame = [] { return FramePtr(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); }); };
  FramePtr in = frame(), target = frame();
  if (!in || !target) return scaleFailed();
  in->format = AV_PIX_FMT_BGR0;
  in->width = source.width;
  in->height = source.height;
  in->data[0] = const_cast<std::uint8_t*>(source.pixels);
  in->linesize[0] = static_cast<int>(source.stride);
  in->buf[0] = borrowed(source.pixels, source.stride * static_cast<std::size_t>(source.height),
                        AV_BUFFER_FLAG_READONLY);
  target->format = AV_PIX_FMT_YUV420P;
  target->width = width;
  target->height = height;
  for (int i = 0; i < 3; ++i) {
    target->data[i] = out.planes[i].data();
    target->linesize[i] = out.strides[i];
    target->buf[i] = borrowed(out.planes[i].data(), out.planes[i].size(), 0);
  }
  if (!in->buf[0] || !target->buf[0] || !target->buf[1] || !target->buf[2] ||
      sws_scale_frame(context_, target.get(), in.get()) < 0)
    return scaleFailed();
  std::uint8_t* luma = out.planes[0].data();
  if (lumaWidth != width)
    for (int y = 0; y < height; ++y) luma[y * lumaWidth + width] = luma[y * lumaWidth + width - 1];
  if (lumaHeight != height)
    std::copy_n(luma + (height - 1) * lumaWidth, lumaWidth, luma + height * lumaWidth);
  return out;
}

Result<std::unique_ptr<ScreenScaler>> KeptScaler::take(const ScaleSizes& sizes) {
  std::unique_ptr<ScreenScaler> kept;
  {
    std::lock_guard lock(m_);
    kept = std::move(kept_);
  }
  if (kept && kept->sizes() == sizes) return kept;
  // One of other sizes is freed here, outside the lock.
  kept.reset();
  return ScreenScaler::make(sizes);
}

void KeptScaler::giveBack(std::unique_ptr<ScreenScaler> scaler) {
  {
    std::lock_guard lock(m_);
    if (!closed_) std::swap(kept_, scaler);
  }
  // The one replaced, if any, goes here with its threads, outside the lock.
}

void KeptScaler::close() {
  std::unique_ptr<ScreenScaler> kept;
  {
    std::lock_guard lock(m_);
    closed_ = true;
    kept = std::move(kept_);
  }
}

Result<Yuv420Image> scaleToYuv420(const ScreenImage& source, int width, int height) {
  Result<std::unique_ptr<ScreenScaler>> scaler = ScreenScaler::make({source.width, source.height, width, height});
  if (!scaler) return scaler.error();
  return (*scaler)->scale(source);
}

}  // namespace vk
