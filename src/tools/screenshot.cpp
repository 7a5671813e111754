#include "tools/screenshot.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "core/app.h"
#include "platform/platform.h"
#include "tools/base64.h"
#include "tools/jpeg_encoder.h"
#include "tools/screen_scaler.h"
#include "tools/tools_context.h"

namespace vk {

namespace {

constexpr int kQualities[] = {80, 65, 50, 35};
constexpr std::size_t kTargetBytes = 614400;

struct Size {
  int width;
  int height;
  bool operator==(const Size&) const = default;
};

int boundSize(std::int64_t maxSize) {
  if (maxSize <= 0) return 1600;
  return static_cast<int>(std::clamp<std::int64_t>(maxSize, 400, 2560));
}

// The longer side brought down to the bound, each side multiplied before it
// is divided and never below one pixel.
Size fittedSize(Size original, int bound) {
  const std::int64_t longer = std::max(original.width, original.height);
  if (longer <= bound) return original;
  const auto side = [&](int length) {
    return static_cast<int>(std::max<std::int64_t>(1, std::int64_t{length} * bound / longer));
  };
  return {side(original.width), side(original.height)};
}

// The first quality whose JPEG fits the target, or the lowest one anyway,
// the first already tried.
template <class Image>
Result<Jpeg> encodeWithinTarget(JpegEncoder& encoder, const Image& image, Result<Jpeg> first) {
  for (std::size_t i = 0;; ++i) {
    Result<Jpeg> jpeg = i == 0 ? std::move(first) : encoder.encode(image, kQualities[i]);
    if (!jpeg || jpeg->size() <= kTargetBytes || i + 1 == std::size(kQualities)) return jpeg;
  }
}

Result<Jpeg> encodeUnscaled(const ScreenImage& shot) {
  JpegEncoder encoder;
  return encodeWithinTarget(encoder, shot, encoder.encode(shot, kQualities[0]));
}

// The first encode reads each band of rows as the scaler finishes it, so the
// two take little more than the longer of them.
Result<Jpeg> encodeScaled(KeptScaler& kept, ScreenImage shot, Size size) {
  Result<std::unique_ptr<ScreenScaler>> scaler = kept.take({shot.width, shot.height, size.width, size.height});
  if (!scaler) return scaler.error();
  Yuv420Image planes = Yuv420Image::sized(size.width, size.height);
  RowsReady ready;
  Status scaled;
  const auto scale = [&] { scaled = (*scaler)->scale(shot, planes, ready); };
  std::thread scaling;
  try {
    scaling = std::thread(scale);
  } catch (const std::system_error&) {
    // No thread to be had: one after the other.
  }
  JpegEncoder encoder;
  Result<Jpeg> first = fail("");
  if (scaling.joinable()) {
    first = encoder.encode(planes, kQualities[0], ready);
    scaling.join();
  } else {
    scale();
    if (scaled) first = encoder.encode(planes, kQualities[0]);
  }
  kept.giveBack(std::move(*scaler));
  // The capture is let go before the quality ladder, which may take a while.
  shot = {};
  if (!scaled) return scaled.error();
  return encodeWithinTarget(encoder, planes, std::move(first));
}

}  // namespace

Result<Payload> toolScreenshot(App& app, std::int64_t maxSize) {
  Result<ScreenImage> shot = app.platform.captureScreen(app.ctx(), app.timings.captureTimeout);
  if (!shot) return shot.error();
  return screenshotPayload(app, std::move(*shot), maxSize);
}

Result<Payload> screenshotPayload(App& app, ScreenImage shot, std::int64_t maxSize) {
  const Size original{shot.width, shot.height};
  if (original.width == 0 || original.height == 0) return fail("ảnh chụp rỗng");

  // Unscaled, the capture is encoded where it lies.
  const Size size = fittedSize(original, boundSize(maxSize));
  Result<Jpeg> jpeg = size == original ? encodeUnscaled(shot) : encodeScaled(app.tools->screenScaler, std::move(shot), size);
  if (!jpeg) return jpeg.error();

  Map payload;
  payload["mime"] = "image/jpeg";
  payload["data"] = encodeBase64(jpeg->bytes());
  payload["width"] = size.width;
  payload["height"] = size.height;
  payload["orig_width"] = original.width;
  payload["orig_height"] = original.height;
  return Payload(Json(std::move(payload)));
}

}  // namespace vk
