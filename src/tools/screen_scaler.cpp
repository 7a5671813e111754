#include "tools/screen_scaler.h"

extern "C" {
#include <libavutil/cpu.h>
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

Result<std::unique_ptr<ScreenScaler>> ScreenScaler::make(const ScaleSizes& sizes, int threads) {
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
  // Slices of the picture scaled side by side, on every processor but one,
  // which is left to the encoder that follows the scaler.
  if (threads == 0) threads = std::max(1, av_cpu_count() - 1);
  av_opt_set_int(c, "threads", threads, 0);
  scaler->sliceThreads_ = threads > 1;
  if (sws_init_context(c, nullptr, nullptr) < 0) return scaleFailed();
  // JPEG's YCbCr: BT.601 over the full 0-255 range.
  const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
  sws_setColorspaceDetails(c, bt601, 1, bt601, 1, 0, 1 << 16, 1 << 16);
  return scaler;
}

ScreenScaler::~ScreenScaler() { sws_freeContext(context_); }

Yuv420Image Yuv420Image::sized(int width, int height) {
  Yuv420Image out;
  out.width = width;
  out.height = height;
  const int chromaHeight = (height + 1) / 2;
  // The encoder reads whole 8x8 blocks of each plane, luma in 16x16 groups;
  // the padding repeats the last sample, as the encoder's own would.
  out.strides[0] = (width + 7) / 8 * 8;
  out.strides[1] = out.strides[2] = (width + 15) / 16 * 8;
  out.planes[0].resize(static_cast<std::size_t>(out.strides[0]) * static_cast<std::size_t>(chromaHeight * 2));
  for (int i : {1, 2}) out.planes[i].resize(static_cast<std::size_t>(out.strides[i]) * static_cast<std::size_t>(chromaHeight));
  return out;
}

namespace {

// The columns past a plane's width copy its last sample, from row `from` to `to`.
void padColumns(std::vector<std::uint8_t, UnsetAllocator<std::uint8_t>>& plane, int stride, int width, int from, int to) {
  if (width == stride) return;
  for (int y = from; y < to; ++y) {
    std::uint8_t* row = plane.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
    std::fill(row + width, row + stride, row[width - 1]);
  }
}

}  // namespace

Result<Yuv420Image> ScreenScaler::scale(const ScreenImage& source) {
  Yuv420Image out = Yuv420Image::sized(sizes_.width, sizes_.height);
  RowsReady ready;
  if (Status scaled = scaleInBands(source, out, ready, false); !scaled) return scaled.error();
  return out;
}

Status ScreenScaler::scale(const ScreenImage& source, Yuv420Image& out, RowsReady& ready) {
  return scaleInBands(source, out, ready, true);
}

Status ScreenScaler::scaleInBands(const ScreenImage& source, Yuv420Image& out, RowsReady& ready, bool followed) {
  // An encoder waiting for the rows learns it too.
  const auto failed = [&ready] {
    ready.fail();
    return Status(scaleFailed());
  };
  const int width = sizes_.width, height = sizes_.height;
  const int chromaWidth = (width + 1) / 2;

  // The frames only point at the buffers, which outlive the call.
  const auto borrowed = [](const std::uint8_t* data, std::size_t size, int flags) {
    return av_buffer_create(const_cast<std::uint8_t*>(data), size, [](void*, std::uint8_t*) {}, nullptr, flags);
  };
  using FramePtr = std::unique_ptr<AVFrame, void (*)(AVFrame*)>;
  const auto frame = [] { return FramePtr(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); }); };
  FramePtr in = frame(), target = frame();
  if (!in || !target) return failed();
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
      sws_frame_start(context_, target.get(), in.get()) < 0)
    return failed();
  bool fine = sws_send_slice(context_, 0, static_cast<unsigned>(source.height)) >= 0;
  // A quarter of the picture at a time: the encoder starts early, and each
  // slice thread's share of a band stays large against the source rows its
  // filter reaches past it, which every share scales again. Whole block
  // rows; bands must start and end on even rows but the picture's last, so
  // an odd height is scaled whole.
  // The library's single-threaded path scales bands other than whole
  // pictures differently (seen with one thread on two processors), so
  // without slice threads the encoder waits for the whole.
  const int band = followed && sliceThreads_ && height % 2 == 0 ? std::max(64, (height / 4 + 15) / 16 * 16) : height;
  for (int y = 0; fine && y < height; y += band) {
    const int rows = std::min(band, height - y);
    fine = sws_receive_slice(context_, static_cast<unsigned>(y), static_cast<unsigned>(rows)) >= 0;
    if (!fine) break;
    std::uint8_t* luma = out.planes[0].data();
    const std::size_t lumaStride = static_cast<std::size_t>(out.strides[0]);
    // An odd height's extra luma row, for the encoder's 2x2 groups.
    if (y + rows == height && height % 2 != 0)
      std::copy_n(luma + (height - 1) * lumaStride, lumaStride, luma + height * lumaStride);
    const int lumaEnd = y + rows == height ? (height + 1) / 2 * 2 : y + rows;
    padColumns(out.planes[0], out.strides[0], width, y, lumaEnd);
    for (int i : {1, 2}) padColumns(out.planes[i], out.strides[i], chromaWidth, y / 2, lumaEnd / 2);
    ready.publish(lumaEnd);
  }
  sws_frame_end(context_);
  if (!fine) return failed();
  return {};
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
  return ScreenScaler::make(sizes, threads_);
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
