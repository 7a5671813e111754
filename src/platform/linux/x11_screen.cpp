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
#include <utility>

#include "core/text.h"

namespace vk {

// The connection and whatever holds the pixels, released together once the
// pipeline is done with them, or kept for the next capture of the display.
struct X11Frame {
  std::string displayName;
  int screenNumber = 0;
  xcb_connection_t* connection = nullptr;
  std::uint8_t* shmAddress = nullptr;
  std::size_t shmBytes = 0;
  xcb_shm_seg_t segment = 0;
  xcb_get_image_reply_t* plainReply = nullptr;  // malloc'ed by XCB

  X11Frame() = default;
  X11Frame(const X11Frame&) = delete;
  X11Frame& operator=(const X11Frame&) = delete;
  ~X11Frame() {
    dropSegment();
    std::free(plainReply);
    if (connection != nullptr) xcb_disconnect(connection);  // also frees a failed connection
  }

  void dropSegment() {
    if (segment != 0 && !xcb_connection_has_error(connection)) xcb_shm_detach(connection, segment);
    if (shmAddress != nullptr) shmdt(shmAddress);
    segment = 0;
    shmAddress = nullptr;
    shmBytes = 0;
  }
};

namespace {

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
bool attachSegment(X11Frame& f, std::size_t bytes) {
  if (f.segment != 0 && f.shmBytes >= bytes) return true;
  f.dropSegment();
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
  f.shmBytes = bytes;
  return true;
}

bool readShared(X11Frame& f, xcb_window_t root, int width, int height, std::size_t bytes) {
  if (!attachSegment(f, bytes)) return false;
  auto reply = own(xcb_shm_get_image_reply(
      f.connection,
      xcb_shm_get_image(f.connection, root, 0, 0, static_cast<std::uint16_t>(width),
                        static_cast<std::uint16_t>(height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, f.segment, 0),
      nullptr));
  return reply != nullptr && reply->size >= bytes;
}

bool readPlain(X11Frame& f, xcb_window_t root, int width, int height, std::size_t bytes) {
  std::free(std::exchange(f.plainReply, nullptr));
  f.plainReply = xcb_get_image_reply(
      f.connection,
      xcb_get_image(f.connection, XCB_IMAGE_FORMAT_Z_PIXMAP, root, 0, 0, static_cast<std::uint16_t>(width),
                    static_cast<std::uint16_t>(height), ~0u),
      nullptr);
  return f.plainReply != nullptr && static_cast<std::size_t>(xcb_get_image_data_length(f.plainReply)) >= bytes;
}

}  // namespace

X11ScreenReader::X11ScreenReader() : kept_(std::make_shared<Kept>()) {}
X11ScreenReader::~X11ScreenReader() = default;

std::unique_ptr<X11Frame> X11ScreenReader::keptFrame(const std::string& displayName) {
  std::unique_ptr<X11Frame> frame;
  {
    std::lock_guard lock(kept_->m);
    frame = std::move(kept_->frame);
  }
  if (frame && frame->displayName == displayName && !xcb_connection_has_error(frame->connection)) return frame;
  return nullptr;
}

std::unique_ptr<X11Frame> X11ScreenReader::connect(const std::string& displayName) {
  auto frame = std::make_unique<X11Frame>();
  frame->displayName = displayName;
  // libXau, which reads the display's credentials, keeps its file name in a
  // static buffer: two connects at once would race on it.
  static std::mutex connecting;
  std::lock_guard lock(connecting);
  frame->connection = xcb_connect(displayName.c_str(), &frame->screenNumber);
  return frame;
}

Result<ScreenImage> X11ScreenReader::capture(const std::string& displayName) {
  if (std::unique_ptr<X11Frame> kept = keptFrame(displayName)) {
    Result<ScreenImage> shot = read(std::move(kept));
    // The server may have ended, or another taken the display's name, since.
    if (shot) return shot;
  }
  return read(connect(displayName));
}

Result<ScreenImage> X11ScreenReader::read(std::unique_ptr<X11Frame> frame) {
  const std::string& displayName = frame->displayName;
  const std::string name = "X11 " + quotedText(displayName);
  if (xcb_connection_has_error(frame->connection)) return fail(name + ": không mở được màn hình");

  const xcb_setup_t* setup = xcb_get_setup(frame->connection);
  const xcb_screen_t* screen = screenAt(setup, frame->screenNumber);
  if (screen == nullptr) return fail(name + ": không đọc được cửa sổ gốc");
  const int bits = bitsPerPixel(setup, screen->root_depth);
  const xcb_visualtype_t* visual = visualOf(screen);
  const bool bgrx = bits == 32 && setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST && visual != nullptr &&
                    visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 && visual->blue_mask == 0xff;
  if (!bgrx) return fail(name + ": không hỗ trợ điểm ảnh " + std::to_string(bits) + " bit");

  // The size in the setup is that of the connect, and a kept connection may
  // be older than the screen's last resize.
  auto geometry = own(xcb_get_geometry_reply(frame->connection, xcb_get_geometry(frame->connection, screen->root),
                                             nullptr));
  if (!geometry) return fail(name + ": không đọc được cửa sổ gốc");
  const int width = geometry->width, height = geometry->height;
  // 32-bit pixels: every row is already padded, whatever the server's pad.
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  const std::size_t bytes = stride * static_cast<std::size_t>(height);
  const std::uint8_t* pixels = nullptr;
  if (readShared(*frame, screen->root, width, height, bytes)) {
    pixels = frame->shmAddress;
  } else if (readPlain(*frame, screen->root, width, height, bytes)) {
    pixels = xcb_get_image_data(frame->plainReply);
  } else {
    return fail(name + ": không đọc được ảnh màn hình");
  }

  ScreenImage shot;
  shot.width = width;
  shot.height = height;
  shot.stride = stride;
  shot.pixels = pixels;
  // Handed back once the pipeline is done; one frame is kept, and none once
  // the reader is gone.
  shot.storage = std::shared_ptr<X11Frame>(frame.release(), [weak = std::weak_ptr<Kept>(kept_)](X11Frame* f) {
    std::unique_ptr<X11Frame> done(f);
    std::free(std::exchange(done->plainReply, nullptr));
    if (const std::shared_ptr<Kept> kept = weak.lock()) {
      std::lock_guard lock(kept->m);
      if (!kept->frame) kept->frame = std::move(done);
    }
  });
  return shot;
}

}  // namespace vk
