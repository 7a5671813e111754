#pragma once
#include <memory>
#include <mutex>
#include <string>

#include "core/result.h"
#include "platform/screen_image.h"

namespace vk {

struct X11Frame;

// The root window of the X display, which spans every monitor, read straight
// into memory, through shared memory when the server offers it. Errors say
// why, without the capture's own prefix.
//
// The connection and the shared memory are kept from one capture to the next
// of the same display: a fresh segment costs the server a page fault for every
// 4 KiB of the screen. A capture while another is under way gets its own.
class X11ScreenReader {
 public:
  X11ScreenReader();
  ~X11ScreenReader();
  X11ScreenReader(const X11ScreenReader&) = delete;
  X11ScreenReader& operator=(const X11ScreenReader&) = delete;

  Result<ScreenImage> capture(const std::string& displayName);

 private:
  struct Kept {
    std::mutex m;
    std::unique_ptr<X11Frame> frame;
  };
  std::unique_ptr<X11Frame> keptFrame(const std::string& displayName);
  static std::unique_ptr<X11Frame> connect(const std::string& displayName);
  Result<ScreenImage> read(std::unique_ptr<X11Frame> frame);

  // Shared with the pictures handed out, which give their frame back.
  std::shared_ptr<Kept> kept_;
};

}  // namespace vk
