#include "platform/linux/x11_screen.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <unistd.h>

#include "support/xvfb_screen.h"

namespace vk {
namespace {

using test::Picture;
using test::XvfbScreen;

Picture flat(int width, int height, std::uint8_t blue, std::uint8_t green, std::uint8_t red) {
  Picture p{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  for (std::size_t i = 0; i < p.bgrx.size(); i += 4) {
    p.bgrx[i] = blue;
    p.bgrx[i + 1] = green;
    p.bgrx[i + 2] = red;
  }
  return p;
}

// Blue, green and red of the pixel in the middle.
std::array<int, 3> middle(const ScreenImage& shot) {
  const std::uint8_t* px = shot.pixels + shot.height / 2 * shot.stride + shot.width / 2 * 4;
  return {px[0], px[1], px[2]};
}

// The window in front, as a window manager marks it: the reader names its
// process and title, and nothing while no window is marked.
TEST(X11ScreenReader, ActiveWindowIsTheOneTheWindowManagerMarks) {
  XvfbScreen screen(64, 48);
  X11ScreenReader reader;
  const auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(30); };
  Result<X11ScreenReader::ActiveWindow> none = reader.activeWindow(screen.display(), {}, deadline());
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(none.value().pid, 0u);
  EXPECT_EQ(none.value().title, "");

  Display* d = XOpenDisplay(screen.display().c_str());
  ASSERT_NE(d, nullptr);
  const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
  const auto atom = [&](const char* name) { return XInternAtom(d, name, False); };
  const long pid = getpid();
  XChangeProperty(d, window, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  const std::string title = "Mật khẩu.kdbx - KeePassXC";
  XChangeProperty(d, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  const long active = static_cast<long>(window);
  XChangeProperty(d, DefaultRootWindow(d), atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&active), 1);
  XSync(d, False);

  Result<X11ScreenReader::ActiveWindow> front = reader.activeWindow(screen.display(), {}, deadline());
  ASSERT_TRUE(front) << front.error().message;
  EXPECT_EQ(front.value().pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(front.value().title, title);
  XCloseDisplay(d);
}

TEST(X11ScreenReader, PicturesHeldAtOnceStaySeparateAndLaterOnesAreFresh) {
  XvfbScreen screen(64, 48);
  X11ScreenReader reader;
  screen.paint(flat(64, 48, 200, 10, 10));
  Result<ScreenImage> first = reader.capture(screen.display());
  ASSERT_TRUE(first.ok()) << first.error().message;
  screen.paint(flat(64, 48, 10, 200, 10));
  Result<ScreenImage> second = reader.capture(screen.display());
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(middle(*first), (std::array<int, 3>{200, 10, 10})) << "overwritten by a later capture";
  EXPECT_EQ(middle(*second), (std::array<int, 3>{10, 200, 10}));

  // Once both are let go, the next capture reuses one of their buffers.
  const std::set<const std::uint8_t*> earlier = {first->pixels, second->pixels};
  first = fail("released");
  second = fail("released");
  screen.paint(flat(64, 48, 10, 10, 200));
  Result<ScreenImage> third = reader.capture(screen.display());
  ASSERT_TRUE(third.ok()) << third.error().message;
  EXPECT_EQ(middle(*third), (std::array<int, 3>{10, 10, 200}));
  EXPECT_TRUE(earlier.contains(third->pixels));
}

// System V shared memory that this process has mapped.
std::size_t sharedSegmentsMapped() {
  std::ifstream maps("/proc/self/maps");
  std::size_t n = 0;
  for (std::string line; std::getline(maps, line);) n += line.find("/SYSV") != std::string::npos;
  return n;
}

// A capture's memory is kept for the next only up to a 4K screen's size: one
// capture of a larger desktop must not hold its frame for the rest of the session.
TEST(X11ScreenReader, OnlyAFrameUpToA4KScreensSizeIsKeptBetweenCaptures) {
  const struct {
    int width, height;
    std::size_t keptAfter;
  } cases[] = {{3840, 2160, 1}, {3848, 2160, 0}, {2160, 3848, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    XvfbScreen screen(c.width, c.height);
    X11ScreenReader reader;
    ASSERT_EQ(sharedSegmentsMapped(), 0u);
    Result<ScreenImage> shot = reader.capture(screen.display());
    ASSERT_TRUE(shot.ok()) << shot.error().message;
    ASSERT_EQ(shot->width, c.width);
    ASSERT_EQ(sharedSegmentsMapped(), 1u) << "captured through shared memory";
    shot = fail("released");
    EXPECT_EQ(sharedSegmentsMapped(), c.keptAfter);
    // The connection is kept either way and serves the next capture.
    shot = reader.capture(screen.display());
    ASSERT_TRUE(shot.ok()) << shot.error().message;
  }
}

// Captures started together on a healthy display each get their picture:
// one connecting while another does is no sign of a server that hangs.
TEST(X11ScreenReader, OverlappingCapturesEachSucceed) {
  using namespace std::chrono_literals;
  constexpr int captures = 8;
  XvfbScreen screen(64, 48);
  screen.paint(flat(64, 48, 5, 6, 7));
  for (const bool keptBefore : {false, true}) {
    SCOPED_TRACE(keptBefore ? "after a capture that kept its connection" : "on a fresh reader");
    X11ScreenReader reader;
    if (keptBefore) {
      ASSERT_TRUE(reader.capture(screen.display()).ok());
    }
    std::vector<Result<ScreenImage>> shots(captures, fail("not run"));
    std::atomic<int> ready{0};
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < captures; ++i)
        threads.emplace_back([&, i] {
          // All start at once, so their connects overlap.
          ++ready;
          while (ready.load() < captures) std::this_thread::yield();
          shots[i] = reader.capture(screen.display(), {}, std::chrono::steady_clock::now() + 30s);
        });
    }
    for (Result<ScreenImage>& shot : shots) {
      ASSERT_TRUE(shot.ok()) << shot.error().message;
      EXPECT_EQ(middle(*shot), (std::array<int, 3>{5, 6, 7}));
    }
  }
}

TEST(X11ScreenReader, ServerThatEndedGivesWayToTheNextOnTheSameDisplay) {
  X11ScreenReader reader;
  auto screen = std::make_unique<XvfbScreen>(64, 48);
  const std::string display = screen->display();
  ASSERT_TRUE(reader.capture(display).ok());
  screen->vanish();
  EXPECT_FALSE(reader.capture(display).ok());

  screen.reset();  // frees the display's number for the next server
  screen = std::make_unique<XvfbScreen>(80, 60);
  screen->paint(flat(80, 60, 1, 2, 3));
  Result<ScreenImage> shot = reader.capture(screen->display());
  ASSERT_TRUE(shot.ok()) << shot.error().message;
  EXPECT_EQ(shot->width, 80);
  EXPECT_EQ(shot->height, 60);
  EXPECT_EQ(middle(*shot), (std::array<int, 3>{1, 2, 3}));
  if (screen->display() != display) std::printf("note: the new server took %s, not %s\n", screen->display().c_str(), display.c_str());
}

// A display that vanished stays gone while its test runs: the next server
// started, by this test or by another beside it, gets a number of its own,
// and the vanished display's capture fails rather than show that screen.
TEST(X11ScreenReader, DisplayThatVanishedIsNotTakenOverByTheNextServer) {
  X11ScreenReader reader;
  XvfbScreen gone(64, 48);
  ASSERT_TRUE(reader.capture(gone.display()).ok());
  gone.vanish();
  const XvfbScreen next(2, 3000);
  EXPECT_NE(next.display(), gone.display());
  const Result<ScreenImage> shot = reader.capture(gone.display());
  EXPECT_FALSE(shot.ok()) << "captured a screen " << shot->width << " wide";
}

TEST(X11ScreenReader, ServerThatHangsHoldsNoCapturePastItsDeadlineOrStop) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  XvfbScreen screen(64, 48);
  const auto timed = [&](X11ScreenReader& reader, std::stop_token stop, Clock::duration limit) {
    const auto start = Clock::now();
    Result<ScreenImage> shot = reader.capture(screen.display(), stop, start + limit);
    return std::pair{std::move(shot), Clock::now() - start};
  };

  X11ScreenReader kept;  // holds a connection from a capture before the hang
  ASSERT_TRUE(kept.capture(screen.display()).ok());
  X11ScreenReader fresh;  // has to connect to the hung server
  screen.freeze();
  for (X11ScreenReader* reader : {&kept, &fresh}) {
    auto [shot, took] = timed(*reader, {}, 300ms);
    ASSERT_FALSE(shot.ok());
    EXPECT_TRUE(shot.error().message.ends_with("máy chủ hiển thị không trả lời")) << shot.error().message;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 10s) << "a hung server held the capture";

    std::stop_source session;
    std::jthread ender([&] {
      std::this_thread::sleep_for(200ms);
      session.request_stop();
    });
    auto [stopped, stopTook] = timed(*reader, session.get_token(), 1h);
    ASSERT_FALSE(stopped.ok());
    EXPECT_LT(stopTook, 1500ms);
  }
  // The hung connect is not started a second time.
  auto [again, againTook] = timed(fresh, {}, 10s);
  EXPECT_FALSE(again.ok());
  EXPECT_LT(againTook, 500ms);

  screen.thaw();
  // Once the abandoned connects have finished, both readers work again.
  for (X11ScreenReader* reader : {&kept, &fresh}) {
    const auto deadline = Clock::now() + 10s;
    Result<ScreenImage> shot = fail("not yet");
    while (!(shot = reader->capture(screen.display(), {}, Clock::now() + 2s)).ok() && Clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(shot.ok()) << shot.error().message;
  }
}

}  // namespace
}  // namespace vk
