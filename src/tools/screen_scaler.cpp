#include "tools/screen_scaler.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <memory>

namespace vk {

Result<Yuv420Image> scaleToYuv420(const ScreenImage& source, int width, int height) {
  // Bicubic with B = 0 and C = 1/2 is Catmull-Rom. Colour taken at full
  // width before scaling, and exact rounding: without them colours smear on
  // large reductions.
  const double catmullRom[2] = {0.0, 0.5};
  const std::unique_ptr<SwsContext, void (*)(SwsContext*)> scaler(
      sws_getContext(source.width, source.height, AV_PIX_FMT_BGR0, width, height, AV_PIX_FMT_YUV420P,
                     SWS_BICUBIC | SWS_FULL_CHR_H_INP | SWS_ACCURATE_RND, nullptr, nullptr, catmullRom),
      sws_freeContext);
  if (!scaler) return fail("không thu nhỏ được ảnh chụp");
  // JPEG's YCbCr: BT.601 over the full 0-255 range.
  const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
  sws_setColorspaceDetails(scaler.get(), bt601, 1, bt601, 1, 0, 1 << 16, 1 << 16);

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

  const std::uint8_t* const sourcePlanes[] = {source.pixels};
  const int sourceStrides[] = {static_cast<int>(source.stride)};
  std::uint8_t* const targetPlanes[] = {out.planes[0].data(), out.planes[1].data(), out.planes[2].data()};
  if (sws_scale(scaler.get(), sourcePlanes, sourceStrides, 0, source.height, targetPlanes, out.strides) != height)
    return fail("không thu nhỏ được ảnh chụp");
  std::uint8_t* luma = out.planes[0].data();
  if (lumaWidth != width)
    for (int y = 0; y < height; ++y) luma[y * lumaWidth + width] = luma[y * lumaWidth + width - 1];
  if (lumaHeight != height)
    std::copy_n(luma + (height - 1) * lumaWidth, lumaWidth, luma + height * lumaWidth);
  return out;
}

}  // namespace vk
