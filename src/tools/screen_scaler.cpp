#include "tools/screen_scaler.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <memory>

namespace vk {

Result<Yuv420Image> scaleToYuv420(const ScreenImage& source, int width, int height) {
  // Bicubic with B = 0 and C = 1/2 is Catmull-Rom. Colour taken at full
  // width before scaling, and exact rounding: without them colours smear on
  // large reductions.
  const std::unique_ptr<SwsContext, void (*)(SwsContext*)> scaler(sws_alloc_context(), sws_freeContext);
  if (!scaler) return fail("không thu nhỏ được ảnh chụp");
  SwsContext* c = scaler.get();
  av_opt_set_int(c, "srcw", source.width, 0);
  av_opt_set_int(c, "srch", source.height, 0);
  av_opt_set_int(c, "src_format", AV_PIX_FMT_BGR0, 0);
  av_opt_set_int(c, "dstw", width, 0);
  av_opt_set_int(c, "dsth", height, 0);
  av_opt_set_int(c, "dst_format", AV_PIX_FMT_YUV420P, 0);
  av_opt_set_int(c, "sws_flags", SWS_BICUBIC | SWS_FULL_CHR_H_INP | SWS_ACCURATE_RND, 0);
  av_opt_set_double(c, "param0", 0.0, 0);
  av_opt_set_double(c, "param1", 0.5, 0);
  // Slices of the picture scaled side by side, one per processor.
  av_opt_set_int(c, "threads", 0, 0);
  if (sws_init_context(c, nullptr, nullptr) < 0) return fail("không thu nhỏ được ảnh chụp");
  // JPEG's YCbCr: BT.601 over the full 0-255 range.
  const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
  sws_setColorspaceDetails(c, bt601, 1, bt601, 1, 0, 1 << 16, 1 << 16);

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
  if (!in || !target) return fail("không thu nhỏ được ảnh chụp");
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
      sws_scale_frame(c, target.get(), in.get()) < 0)
    return fail("không thu nhỏ được ảnh chụp");
  std::uint8_t* luma = out.planes[0].data();
  if (lumaWidth != width)
    for (int y = 0; y < height; ++y) luma[y * lumaWidth + width] = luma[y * lumaWidth + width - 1];
  if (lumaHeight != height)
    std::copy_n(luma + (height - 1) * lumaWidth, lumaWidth, luma + height * lumaWidth);
  return out;
}

}  // namespace vk
