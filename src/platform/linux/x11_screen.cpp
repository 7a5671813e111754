#include "platform/linux/x11_screen.h"

// XCB rather than Xlib: Xlib ends the whole process when a display goes away
// inside some of its calls (XOpenDisplay included), with no handler able to
// stop it. XCB only marks the connection as failed.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>  // xcb_poll_for_reply

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/text.h"

namespace vk {

// The largest shared memory kept for the next capture: a 3840x2160 screen.
constexpr std::size_t keptSegmentLimit = std::size_t{3840} * 2160 * 4;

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

// The deadline and the stop of one capture, with a descriptor that poll sees
// as soon as the stop fires.
class X11Wait {
 public:
  using Clock = X11ScreenReader::Clock;

  X11Wait(std::stop_token stop, Clock::time_point deadline)
      : stop_(std::move(stop)),
        deadline_(deadline),
        wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        onStop_(std::in_place, stop_, [this] {
          if (wake_ >= 0) eventfd_write(wake_, 1);
        }) {}
  X11Wait(const X11Wait&) = delete;
  X11Wait& operator=(const X11Wait&) = delete;
  ~X11Wait() {
    // The stop may fire on another thread at any time: its callback is gone
    // (and done, if running) before the descriptor it writes to is closed,
    // which the next open could otherwise have taken.
    onStop_.reset();
    if (wake_ >= 0) ::close(wake_);
  }

  const std::stop_token& stop() const { return stop_; }
  Clock::time_point deadline() const { return deadline_; }
  bool over() const { return stop_.stop_requested() || Clock::now() >= deadline_; }
  std::string whyOver() const {
    return stop_.stop_requested() ? "dừng vì phiên hỗ trợ đã kết thúc" : "máy chủ hiển thị không trả lời";
  }

  // Until fd is readable (true), or the time is up or the stop fired.
  bool readable(int fd) {
    for (;;) {
      if (over()) return false;
      // Without the wake descriptor the stop is seen within a slice.
      int timeout = wake_ >= 0 ? -1 : 100;
      if (deadline_ != Clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        const int capped = static_cast<int>(std::clamp<decltype(left)>(left, 0, 1 << 30));
        timeout = timeout < 0 ? capped : std::min(timeout, capped);
      }
      pollfd fds[] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, wake_ >= 0 ? 2 : 1, timeout) > 0 && fds[0].revents != 0) return true;
    }
  }

 private:
  std::stop_token stop_;
  Clock::time_point deadline_;
  int wake_;
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

struct X11ScreenReader::Kept {
  std::mutex m;
  std::unique_ptr<X11Frame> frame;
  // The last connect, which may still hang on a server that does not answer.
  std::shared_ptr<PendingConnect> connecting;
};

struct X11ScreenReader::PendingConnect {
  std::mutex m;
  std::condition_variable_any done;
  bool finished = false;
  bool abandoned = false;  // nobody waits: the connection goes with the thread
  std::unique_ptr<X11Frame> frame;
};

namespace {

// The reply to the request with that sequence number; null when the request
// failed, the connection broke or the wait ran out. XCB's own reply calls
// block without limit.
void* awaitReply(xcb_connection_t* c, unsigned int sequence, X11Wait& wait) {
  xcb_flush(c);
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(c, sequence, &reply, &error) != 0) {
      std::free(error);
      return reply;
    }
    if (xcb_connection_has_error(c) || !wait.readable(xcb_get_file_descriptor(c))) return nullptr;
  }
}

template <typename Reply, typename Cookie>
std::unique_ptr<Reply, decltype(&std::free)> awaitReply(xcb_connection_t* c, Cookie cookie, X11Wait& wait) {
  return {static_cast<Reply*>(awaitReply(c, cookie.sequence, wait)), &std::free};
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
bool attachSegment(X11Frame& f, std::size_t bytes, X11Wait& wait) {
  if (f.segment != 0 && f.shmBytes >= bytes) return true;
  f.dropSegment();
  auto version = awaitReply<xcb_shm_query_version_reply_t>(f.connection, xcb_shm_query_version(f.connection), wait);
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
  // Unchecked: a segment the server refuses shows as a failed read.
  xcb_shm_attach(f.connection, f.segment, static_cast<std::uint32_t>(id), 0);
  f.shmBytes = bytes;
  return true;
}

bool readShared(X11Frame& f, xcb_window_t root, int width, int height, std::size_t bytes, X11Wait& wait) {
  if (!attachSegment(f, bytes, wait)) return false;
  auto reply = awaitReply<xcb_shm_get_image_reply_t>(
      f.connection,
      xcb_shm_get_image(f.connection, root, 0, 0, static_cast<std::uint16_t>(width),
                        static_cast<std::uint16_t>(height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, f.segment, 0),
      wait);
  if (reply != nullptr && reply->size >= bytes) return true;
  f.dropSegment();
  // The refusal of an unchecked attach waits among the events.
  while (xcb_generic_event_t* event = xcb_poll_for_event(f.connection)) std::free(event);
  return false;
}

bool readPlain(X11Frame& f, xcb_window_t root, int width, int height, std::size_t bytes, X11Wait& wait) {
  std::free(std::exchange(f.plainReply, nullptr));
  f.plainReply = awaitReply<xcb_get_image_reply_t>(
                     f.connection,
                     xcb_get_image(f.connection, XCB_IMAGE_FORMAT_Z_PIXMAP, root, 0, 0,
                                   static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), ~0u),
                     wait)
                     .release();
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

Result<std::unique_ptr<X11Frame>> X11ScreenReader::connect(const std::string& displayName, X11Wait& wait) {
  const std::string name = "X11 " + quotedText(displayName);
  auto pending = std::make_shared<PendingConnect>();
  // Connects go one at a time: every connect that hangs would hold a thread
  // for good. A capture that finds another connecting waits its turn; one
  // that a capture gave up on shows a server that does not answer.
  for (;;) {
    std::shared_ptr<PendingConnect> last;
    {
      std::lock_guard lock(kept_->m);
      last = kept_->connecting;
      bool free = !last;
      if (last) {
        std::lock_guard lastLock(last->m);
        if (last->abandoned && !last->finished) return fail(name + ": máy chủ hiển thị không trả lời");
        free = last->finished;
      }
      if (free) {
        kept_->connecting = pending;
        break;
      }
    }
    std::unique_lock lastLock(last->m);
    const auto turn = [&] { return last->finished || last->abandoned; };
    if (wait.deadline() == Clock::time_point::max())
      last->done.wait(lastLock, wait.stop(), turn);
    else
      last->done.wait_until(lastLock, wait.stop(), wait.deadline(), turn);
    if (!turn()) return fail(name + ": " + wait.whyOver());
  }
  // xcb_connect reads the server's greeting without any limit, so it runs
  // where a capture can stop waiting for it.
  try {
    std::thread([pending, displayName] {
      auto frame = std::make_unique<X11Frame>();
      frame->displayName = displayName;
      {
        // libXau, which reads the display's credentials, keeps its file name
        // in a static buffer: two connects at once would race on it.
        static std::mutex connecting;
        std::lock_guard lock(connecting);
        frame->connection = xcb_connect(displayName.c_str(), &frame->screenNumber);
      }
      std::lock_guard lock(pending->m);
      pending->finished = true;
      if (!pending->abandoned) pending->frame = std::move(frame);
      pending->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(pending->m);
    pending->finished = true;
    return fail(name + ": không mở được màn hình");
  }

  std::unique_lock lock(pending->m);
  const auto finished = [&] { return pending->finished; };
  if (wait.deadline() == Clock::time_point::max())
    pending->done.wait(lock, wait.stop(), finished);
  else
    pending->done.wait_until(lock, wait.stop(), wait.deadline(), finished);
  if (!pending->finished) {
    pending->abandoned = true;
    pending->done.notify_all();  // captures waiting their turn learn the server does not answer
    return fail(name + ": " + wait.whyOver());
  }
  return std::move(pending->frame);
}

Result<ScreenImage> X11ScreenReader::capture(const std::string& displayName, std::stop_token stop,
                                             Clock::time_point deadline) {
  X11Wait wait(std::move(stop), deadline);
  if (std::unique_ptr<X11Frame> kept = keptFrame(displayName)) {
    Result<ScreenImage> shot = read(std::move(kept), wait);
    // The server may have ended, or another taken the display's name, since.
    if (shot || wait.over()) return shot;
  }
  Result<std::unique_ptr<X11Frame>> fresh = connect(displayName, wait);
  if (!fresh) return fresh.error();
  return read(std::move(fresh).value(), wait);
}

void X11ScreenReader::giveBack(std::unique_ptr<X11Frame> frame) {
  std::lock_guard lock(kept_->m);
  if (!kept_->frame) kept_->frame = std::move(frame);
}

namespace {

xcb_atom_t atomNamed(xcb_connection_t* c, std::string_view name, X11Wait& wait) {
  auto reply = awaitReply<xcb_intern_atom_reply_t>(
      c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data()), wait);
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> property(xcb_connection_t* c, xcb_window_t window,
                                                                         xcb_atom_t name, xcb_atom_t type,
                                                                         std::uint32_t longs, X11Wait& wait) {
  if (name == XCB_ATOM_NONE) return {nullptr, &std::free};
  return awaitReply<xcb_get_property_reply_t>(c, xcb_get_property(c, 0, window, name, type, 0, longs), wait);
}

}  // namespace

Result<X11ScreenReader::ActiveWindow> X11ScreenReader::activeWindow(const std::string& displayName,
                                                                    std::stop_token stop, Clock::time_point deadline) {
  X11Wait wait(std::move(stop), deadline);
  std::unique_ptr<X11Frame> frame = keptFrame(displayName);
  if (!frame) {
    Result<std::unique_ptr<X11Frame>> fresh = connect(displayName, wait);
    if (!fresh) return fresh.error();
    frame = std::move(fresh).value();
  }
  xcb_connection_t* c = frame->connection;
  const xcb_screen_t* screen = xcb_connection_has_error(c) ? nullptr : screenAt(xcb_get_setup(c), frame->screenNumber);
  if (screen == nullptr) return fail("X11 " + quotedText(displayName) + ": không đọc được cửa sổ gốc");
  ActiveWindow found;
  const auto active = property(c, screen->root, atomNamed(c, "_NET_ACTIVE_WINDOW", wait), XCB_ATOM_WINDOW, 1, wait);
  if (active && xcb_get_property_value_length(active.get()) >= 4) {
    const xcb_window_t window = *static_cast<const xcb_window_t*>(xcb_get_property_value(active.get()));
    if (const auto pid = property(c, window, atomNamed(c, "_NET_WM_PID", wait), XCB_ATOM_CARDINAL, 1, wait);
        pid && xcb_get_property_value_length(pid.get()) >= 4)
      found.pid = *static_cast<const std::uint32_t*>(xcb_get_property_value(pid.get()));
    // A title is a few hundred bytes at most worth reading.
    auto title = property(c, window, atomNamed(c, "_NET_WM_NAME", wait), atomNamed(c, "UTF8_STRING", wait), 256, wait);
    if (!title || xcb_get_property_value_length(title.get()) == 0)
      title = property(c, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 256, wait);
    if (title)
      found.title.assign(static_cast<const char*>(xcb_get_property_value(title.get())),
                         static_cast<std::size_t>(xcb_get_property_value_length(title.get())));
  }
  const bool over = wait.over();
  if (!xcb_connection_has_error(c)) giveBack(std::move(frame));
  if (over) return fail("X11 " + quotedText(displayName) + ": " + wait.whyOver());
  return found;
}

Result<ScreenImage> X11ScreenReader::read(std::unique_ptr<X11Frame> frame, X11Wait& wait) {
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
  auto geometry = awaitReply<xcb_get_geometry_reply_t>(frame->connection,
                                                       xcb_get_geometry(frame->connection, screen->root), wait);
  if (wait.over()) return fail(name + ": " + wait.whyOver());
  if (!geometry) return fail(name + ": không đọc được cửa sổ gốc");
  const int width = geometry->width, height = geometry->height;
  // 32-bit pixels: every row is already padded, whatever the server's pad.
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  const std::size_t bytes = stride * static_cast<std::size_t>(height);
  const std::uint8_t* pixels = nullptr;
  if (readShared(*frame, screen->root, width, height, bytes, wait)) {
    pixels = frame->shmAddress;
  } else if (!wait.over() && readPlain(*frame, screen->root, width, height, bytes, wait)) {
    pixels = xcb_get_image_data(frame->plainReply);
  } else if (wait.over()) {
    return fail(name + ": " + wait.whyOver());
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
    // A segment larger than a 4K screen's is not worth its memory between
    // calls: one 8K capture would otherwise keep 130 MB for good.
    if (done->shmBytes > keptSegmentLimit) done->dropSegment();
    if (const std::shared_ptr<Kept> kept = weak.lock()) {
      std::lock_guard lock(kept->m);
      if (!kept->frame) kept->frame = std::move(done);
    }
  });
  return shot;
}

}  // namespace vk
