#pragma once
// Shrinks a captured screen with the Catmull-Rom kernel. The result is
// already in the JPEG's own colour form, full-range YCbCr with the colour
// planes at half size both ways, so the encoder has nothing left to convert.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "core/result.h"
#include "platform/screen_image.h"

struct SwsContext;

namespace vk {

// Leaves the bytes it makes room for unset: the scaler writes every one, and
// clearing megabytes first would be spent before the scaler's threads start.
template <class T>
struct UnsetAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

struct Yuv420Image {
  // Planes for a picture of that size, their rows as wide as the encoder
  // reads them (whole 8-sample blocks), for the scaler to fill.
  static Yuv420Image sized(int width, int height);

  int width = 0;
  int height = 0;
  // Luma at full size rounded up to even sides, then the two colour planes
  // at (width+1)/2 x (height+1)/2. Each row is followed by copies of its last
  // sample up to the stride.
  std::vector<std::uint8_t, UnsetAllocator<std::uint8_t>> planes[3];
  int strides[3] = {};
};

// How many luma rows of a picture being scaled are ready (their colour rows
// with them), for an encoder that reads the picture while it is made.
class RowsReady {
 public:
  void publish(int rows) {
    rows_.store(rows, std::memory_order_release);
    rows_.notify_all();
  }
  void fail() { publish(kFailed); }
  // Until that many rows are ready; false when the picture will not be.
  bool waitFor(int rows) const {
    for (;;) {
      const int ready = rows_.load(std::memory_order_acquire);
      if (ready == kFailed) return false;
      if (ready >= rows) return true;
      rows_.wait(ready, std::memory_order_acquire);
    }
  }

 private:
  static constexpr int kFailed = -1;
  std::atomic<int> rows_{0};
};

struct ScaleSizes {
  int sourceWidth = 0, sourceHeight = 0;
  int width = 0, height = 0;
  bool operator==(const ScaleSizes&) const = default;
};

// A scaler set up for one pair of sizes, with its slice threads.
// Setting it up costs several times what one scale does, so a session keeps
// one between screenshots (KeptScaler). One caller at a time.
class ScreenScaler {
 public:
  // threads: 0 for one per processor but one.
  static Result<std::unique_ptr<ScreenScaler>> make(const ScaleSizes& sizes, int threads = 0);
  ScreenScaler(const ScreenScaler&) = delete;
  ScreenScaler& operator=(const ScreenScaler&) = delete;
  ~ScreenScaler();

  const ScaleSizes& sizes() const { return sizes_; }
  // source must have the source size this scaler was made for.
  Result<Yuv420Image> scale(const ScreenImage& source);
  // Into out (Yuv420Image::sized for the target size) band after band,
  // each band's rows published to ready as it is done, or its failure.
  Status scale(const ScreenImage& source, Yuv420Image& out, RowsReady& ready);

 private:
  ScreenScaler(const ScaleSizes& sizes, SwsContext* context) : sizes_(sizes), context_(context) {}
  // followed: by an encoder, which then gets the picture in bands.
  Status scaleInBands(const ScreenImage& source, Yuv420Image& out, RowsReady& ready, bool followed);

  ScaleSizes sizes_;
  SwsContext* context_;
  bool sliceThreads_ = false;
};

// The scaler the session's last screenshot left for the next one of the same
// sizes. A screenshot takes it out while it scales, so one that overlaps
// finds none and makes its own; the last to give one back is kept.
class KeptScaler {
 public:
  // threads: of a scaler made here (ScreenScaler::make).
  explicit KeptScaler(int threads = 0) : threads_(threads) {}

  // The kept scaler when it fits the sizes, else a new one; a kept scaler of
  // other sizes is dropped.
  Result<std::unique_ptr<ScreenScaler>> take(const ScaleSizes& sizes);
  // Kept for the next screenshot, unless the session has ended.
  void giveBack(std::unique_ptr<ScreenScaler> scaler);
  // The session's end: the kept scaler and its threads go, none is kept after.
  void close();

 private:
  const int threads_;
  std::mutex m_;
  std::unique_ptr<ScreenScaler> kept_;
  bool closed_ = false;
};

// A one-off scale, for pictures whose sizes do not repeat.
Result<Yuv420Image> scaleToYuv420(const ScreenImage& source, int width, int height);

}  // namespace vk
