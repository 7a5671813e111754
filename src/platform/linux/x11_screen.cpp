#include "platform/linux/x11_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <memory>

#include "core/text.h"

namespace vk {

namespace {

int ignoreProtocolError(Display*, XErrorEvent*) { return 0; }
int ignoreConnectionError(Display*) { return 0; }

// Xlib's default handlers print and end the whole process; a display that
// goes away must only fail the capture. The handlers are Xlib-wide, and
// captures may run on several tasks at once.
void prepareXlib() {
  static const bool prepared = [] {
    XInitThreads();
    XSetErrorHandler(ignoreProtocolError);
    XSetIOErrorHandler(ignoreConnectionError);
    return true;
  }();
  static_cast<void>(prepared);
}

// The connection, the image and its shared segment, released together once
// the pipeline is done with the pixels.
struct X11Frame {
  Display* display = nullptr;
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool shmAttached = false;
  // Set by Xlib when the server went away: the display must see no further
  // calls, which would unlock its lock a second time.
  bool connectionLost = false;

  X11Frame() = default;
  X11Frame(const X11Frame&) = delete;
  X11Frame& operator=(const X11Frame&) = delete;
  ~X11Frame() {
    dropImage();
    if (display == nullptr) return;
    // A lost connection's record stays allocated; only its socket is closed.
    if (connectionLost) ::close(ConnectionNumber(display));
    else XCloseDisplay(display);
  }

  void dropImage() {
    if (shmAttached && !connectionLost) XShmDetach(display, &shm);
    shmAttached = false;
    if (image != nullptr) {
      // A shared image's pixels belong to the segment, not to Xlib.
      if (shm.shmaddr != nullptr) image->data = nullptr;
      XDestroyImage(image);
      image = nullptr;
    }
    if (shm.shmaddr != nullptr) shmdt(shm.shmaddr);
    shm.shmaddr = nullptr;
  }
};

// Returning keeps the process running; Xlib's default would end it.
void noteConnectionLost(Display*, void* frame) { static_cast<X11Frame*>(frame)->connectionLost = true; }

bool readShared(X11Frame& f, Window root, const XWindowAttributes& attr) {
  if (!XShmQueryExtension(f.display)) return false;
  f.image = XShmCreateImage(f.display, attr.visual, static_cast<unsigned>(attr.depth), ZPixmap, nullptr,
                            &f.shm, static_cast<unsigned>(attr.width), static_cast<unsigned>(attr.height));
  if (f.image == nullptr) return false;
  const std::size_t bytes = static_cast<std::size_t>(f.image->bytes_per_line) * static_cast<std::size_t>(f.image->height);
  f.shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (f.shm.shmid < 0) return false;
  void* addr = shmat(f.shm.shmid, nullptr, 0);
  // Marked for removal at once: Linux still lets the server attach, and the
  // segment goes with the last detach, whatever way the capture ends.
  shmctl(f.shm.shmid, IPC_RMID, nullptr);
  if (addr == reinterpret_cast<void*>(-1)) return false;
  f.shm.shmaddr = static_cast<char*>(addr);
  f.shm.readOnly = False;
  f.image->data = f.shm.shmaddr;
  if (!XShmAttach(f.display, &f.shm)) return false;
  f.shmAttached = true;
  return XShmGetImage(f.display, root, f.image, 0, 0, AllPlanes) != 0;
}

bool readPlain(X11Frame& f, Window root, const XWindowAttributes& attr) {
  f.image = XGetImage(f.display, root, 0, 0, static_cast<unsigned>(attr.width),
                      static_cast<unsigned>(attr.height), AllPlanes, ZPixmap);
  return f.image != nullptr;
}

bool isBgrx(const XImage& image) {
  return image.bits_per_pixel == 32 && image.byte_order == LSBFirst && image.red_mask == 0xff0000 &&
         image.green_mask == 0xff00 && image.blue_mask == 0xff;
}

}  // namespace

Result<ScreenImage> captureX11Screen(const std::string& displayName) {
  prepareXlib();
  auto frame = std::make_shared<X11Frame>();
  const std::string name = "X11 " + quotedText(displayName);
  frame->display = XOpenDisplay(displayName.c_str());
  if (frame->display == nullptr) return fail(name + ": không mở được màn hình");
  XSetIOErrorExitHandler(frame->display, noteConnectionLost, frame.get());

  const Window root = DefaultRootWindow(frame->display);
  XWindowAttributes attr{};
  if (XGetWindowAttributes(frame->display, root, &attr) == 0) return fail(name + ": không đọc được cửa sổ gốc");
  if (!readShared(*frame, root, attr)) {
    frame->dropImage();
    if (!readPlain(*frame, root, attr)) return fail(name + ": không đọc được ảnh màn hình");
  }
  if (!isBgrx(*frame->image))
    return fail(name + ": không hỗ trợ điểm ảnh " + std::to_string(frame->image->bits_per_pixel) + " bit");

  ScreenImage shot;
  shot.width = frame->image->width;
  shot.height = frame->image->height;
  shot.stride = static_cast<std::size_t>(frame->image->bytes_per_line);
  shot.pixels = reinterpret_cast<const std::uint8_t*>(frame->image->data);
  shot.storage = std::move(frame);
  return shot;
}

}  // namespace vk
