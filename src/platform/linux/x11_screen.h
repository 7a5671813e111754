#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "core/result.h"
#include "platform/screen_image.h"

namespace vk {

struct X11Frame;
class X11Wait;

// The root window of the X display, which spans every monitor, read straight
// into memory, through shared memory when the server offers it. Errors say
// why, without the capture's own prefix.
//
// The connection and the shared memory are kept from one capture to the next
// of the same display: a fresh segment costs the server a page fault for every
// 4 KiB of the screen. The memory is kept only up to a 4K screen's size. A
// capture while another is under way gets its own connection, made once the
// connect under way, if any, has finished.
//
// A server that stops answering holds no capture past its deadline or the
// stop: replies are awaited with poll, and a connect that hangs is left to
// finish on its own thread, the only one such per reader.
class X11ScreenReader {
 public:
  using Clock = std::chrono::steady_clock;

  X11ScreenReader();
  ~X11ScreenReader();
  X11ScreenReader(const X11ScreenReader&) = delete;
  X11ScreenReader& operator=(const X11ScreenReader&) = delete;

  Result<ScreenImage> capture(const std::string& displayName, std::stop_token stop = {},
                              Clock::time_point deadline = Clock::time_point::max());

  // The window in front as the window manager names it (_NET_ACTIVE_WINDOW):
  // its process and title. No window manager, no answer.
  struct ActiveWindow {
    std::uint32_t pid = 0;
    std::string title;
  };
  Result<ActiveWindow> activeWindow(const std::string& displayName, std::stop_token stop, Clock::time_point deadline);

 private:
  struct Kept;
  struct PendingConnect;
  std::unique_ptr<X11Frame> keptFrame(const std::string& displayName);
  Result<std::unique_ptr<X11Frame>> connect(const std::string& displayName, X11Wait& wait);
  Result<ScreenImage> read(std::unique_ptr<X11Frame> frame, X11Wait& wait);
  void giveBack(std::unique_ptr<X11Frame> frame);

  // Shared with the pictures handed out, which give their frame back.
  std::shared_ptr<Kept> kept_;
};

}  // namespace vk
