#include "platform/linux/x11_screen.h"

// XCB rather than Xlib: Xlib ends the whole process when a display goes away
// inside some of its calls (XOpenDisplay included), with no handler able to
// stop it. XCB only marks the connection as failed.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/text.h"

namespace vk {

namespace {

// The connection and whatever holds the pixels, released together once the
// pipeline is done with them.
struct X11Frame {
  xcb_connection_t* connection = nullptr;
  std::uint8_t* shmAddress = nullptr;
  xcb_shm_seg_t segment = 0;
  xcb_get_image_reply_t* plainReply = nullptr;  // malloc'ed by XCB

  X11Frame() = default;
  X11Frame(const X11Frame&) = delete;
  X11Frame& operator=(const X11Frame&) = delete;
  ~X11Frame() {
    if (segment != 0 && !xcb_connection_has_error(connection)) xcb_shm_detach(connection, segment);
    if (shmAddress != nullptr) shmdt(shmAddress);
    std::free(plainReply);
    if (connection != nullptr) xcb_disconnect(connection);  // also frees a failed connection
  }
};

template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply>
ReplyPtr<Reply> own(Reply* reply) {
  return ReplyPtr<Reply>(reply, &std::free);
}

const xcb_screen_t* screenAt(const xcb_setup_t* setup, int number) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; it.rem > 0; xcb_screen_next(&it), ++i)
    if (i == number) return it.data;
  return nullptr;
}

const xcb_visualtype_t* visualOf(const xcb_screen_t* screen) {
  for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0; xcb_depth_next(&d))
    for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v))
      if (v.data->visual_id == screen->root_visual) return v.data;
  return nullptr;
}

int bitsPerPixel(const xcb_setup_t* setup, std::uint8_t depth) {
  for (xcb_format_iterator_t f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f))
    if (f.data->depth == depth) return f.data->bits_per_pixel;
  return 0;
}

// Shared memory spares a copy of the frame through the socket. Any failure
// here leaves the plain request to try.
bool readShared(X11Frame& f, const xcb_screen_t* screen, std::size_t bytes) {
  auto version = own(xcb_shm_query_version_reply(f.connection, xcb_shm_query_version(f.connection), nullptr));
  if (!version) return false;
  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* address = shmat(id, nullptr, 0);
  // Marked for removal at once: Linux still lets the server attach, and the
  // segment goes with the last detach, whatever way the capture ends.
  shmctl(id, IPC_RMID, nullptr);
  if (address == reinterpret_cast<void*>(-1)) return false;
  f.shmAddress = static_cast<std::uint8_t*>(address);
  f.segment = xcb_generate_id(f.connection);
  if (auto error = own(xcb_request_check(f.connection, xcb_shm_attach_checked(f.connection, f.segment,
                                                                               static_cast<std::uint32_t>(id), 0)));
      error != nullptr) {
    f.segment = 0;
    return false;
  }
  auto reply = own(xcb_shm_get_image_reply(
      f.connection,
      xcb_shm_get_image(f.connection, screen->root, 0, 0, screen->width_in_pixels, screen->height_in_pixels,
                        ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, f.segment, 0),
      nullptr));
  return reply != nullptr && reply->size >= bytes;
}

bool readPlain(X11Frame& f, const xcb_screen_t* screen, std::size_t bytes) {
  f.plainReply = xcb_get_image_reply(
      f.connection,
      xcb_get_image(f.connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, screen->width_in_pixels,
                    screen->height_in_pixels, ~0u),
      nullptr);
  return f.plainReply != nullptr && static_cast<std::size_t>(xcb_get_image_data_length(f.plainReply)) >= bytes;
}

}  // namespace

Result<ScreenImage> captureX11Screen(const std::string& displayName) {
  auto frame = std::make_shared<X11Frame>();
  const std::string name = "X11 " + quotedText(displayName);
  int screenNumber = 0;
  {
    // libXau, which reads the display's credentials, keeps its file name in
    // a static buffer: two connects at once would race on it.
    static std::mutex connecting;
    std::lock_guard lock(connecting);
    frame->connection = xcb_connect(displayName.c_str(), &screenNumber);
  }
  if (xcb_connection_has_error(frame->connection)) return fail(name + ": không mở được màn hình");

  const xcb_setup_t* setup = xcb_get_setup(frame->connection);
  const xcb_screen_t* screen = screenAt(setup, screenNumber);
  if (screen == nullptr) return fail(name + ": không đọc được cửa sổ gốc");
  const int bits = bitsPerPixel(setup, screen->root_depth);
  const xcb_visualtype_t* visual = visualOf(screen);
  const bool bgrx = bits == 32 && setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST && visual != nullptr &&
                    visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 && visual->blue_mask == 0xff;
  if (!bgrx) return fail(name + ": không hỗ trợ điểm ảnh " + std::to_string(bits) + " bit");

  // 32-bit pixels: every row is already padded, whatever the server's pad.
  const std::size_t stride = static_cast<std::size_t>(screen->width_in_pixels) * 4;
  const std::size_t bytes = stride * screen->height_in_pixels;
  const std::uint8_t* pixels = nullptr;
  if (readShared(*frame, screen, bytes)) {
    pixels = frame->shmAddress;
  } else if (readPlain(*frame, screen, bytes)) {
    pixels = xcb_get_image_data(frame->plainReply);
  } else {
    return fail(name + ": không đọc được ảnh màn hình");
  }

  ScreenImage shot;
  shot.width = screen->width_in_pixels;
  shot.height = screen->height_in_pixels;
  shot.stride = stride;
  shot.pixels = pixels;
  shot.storage = std::move(frame);
  return shot;
}

}  // namespace vk
