// The screenshot tool on a real X server (Xvfb) and through stand-in capture
// programs of a Wayland desktop.
#include "tools/screenshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <png.h>
#include <sys/syscall.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <mutex>
#include <climits>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "core/text.h"
#include "devrelay/tech_link.h"
#include "support/dev_relay_harness.h"
#include "support/relay_fixtures.h"
#include "support/xvfb_screen.h"
#include "tool_fixture.h"
#include "tools/screen_scaler.h"

namespace vk::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::size_t kTargetBytes = 614400;

// Gentle gradients and a slow wave: a picture JPEG keeps almost exactly.
Picture smoothPicture(int width, int height) {
  Picture p{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* px = p.at(x, y);
      px[0] = static_cast<std::uint8_t>(x * 255 / std::max(1, width - 1));
      px[1] = static_cast<std::uint8_t>(y * 255 / std::max(1, height - 1));
      px[2] = static_cast<std::uint8_t>(128 + 100 * std::sin((x + y) * 0.01));
    }
  }
  return p;
}

// Grey with every channel off by up to `amplitude`: a busy screen.
Picture noisePicture(int width, int height, int amplitude) {
  Picture p{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  std::mt19937 random(7);
  std::uniform_int_distribution<int> offset(-amplitude, amplitude);
  for (std::size_t i = 0; i < p.bgrx.size(); ++i) p.bgrx[i] = static_cast<std::uint8_t>(128 + offset(random));
  return p;
}

// The test's reference: a plain separable Catmull-Rom resampler, its kernel
// widened by the reduction factor, edge pixels repeated.
std::vector<double> resampleAxis(const std::vector<double>& in, int width, int height, int target, bool horizontal) {
  const auto kernel = [](double x) {
    x = std::fabs(x);
    if (x < 1) return 1.5 * x * x * x - 2.5 * x * x + 1;
    if (x < 2) return -0.5 * x * x * x + 2.5 * x * x - 4 * x + 2;
    return 0.0;
  };
  const int length = horizontal ? width : height;
  const int outWidth = horizontal ? target : width;
  const int outHeight = horizontal ? height : target;
  const double scale = static_cast<double>(length) / target;
  const double support = std::max(1.0, scale);
  std::vector<double> out(static_cast<std::size_t>(outWidth) * outHeight * 3);
  for (int t = 0; t < target; ++t) {
    const double centre = (t + 0.5) * scale - 0.5;
    std::vector<std::pair<int, double>> taps;
    double sum = 0;
    for (int i = static_cast<int>(std::floor(centre - 2 * support)); i <= static_cast<int>(std::ceil(centre + 2 * support)); ++i) {
      const double w = kernel((i - centre) / support);
      if (w == 0) continue;
      taps.emplace_back(std::clamp(i, 0, length - 1), w);
      sum += w;
    }
    for (int o = 0; o < (horizontal ? height : width); ++o) {
      for (int c = 0; c < 3; ++c) {
        double acc = 0;
        for (const auto& [i, w] : taps) {
          const std::size_t pixel = horizontal ? static_cast<std::size_t>(o) * width + i : static_cast<std::size_t>(i) * width + o;
          acc += in[pixel * 3 + c] * w;
        }
        const std::size_t pixel = horizontal ? static_cast<std::size_t>(o) * outWidth + t : static_cast<std::size_t>(t) * outWidth + o;
        out[pixel * 3 + c] = acc / sum;
      }
    }
  }
  return out;
}

Picture referenceScale(const Picture& p, int width, int height) {
  std::vector<double> channels(static_cast<std::size_t>(p.width) * p.height * 3);
  for (std::size_t i = 0; i < channels.size() / 3; ++i)
    for (int c = 0; c < 3; ++c) channels[i * 3 + c] = p.bgrx[i * 4 + c];
  const std::vector<double> wide = resampleAxis(channels, p.width, p.height, width, true);
  const std::vector<double> done = resampleAxis(wide, width, p.height, height, false);
  Picture out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  for (std::size_t i = 0; i < done.size() / 3; ++i)
    for (int c = 0; c < 3; ++c) out.bgrx[i * 4 + c] = static_cast<std::uint8_t>(std::clamp(std::lround(done[i * 3 + c]), 0L, 255L));
  return out;
}

double psnr(const Picture& a, const Picture& b) {
  double squares = 0;
  for (std::size_t i = 0; i < a.bgrx.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d = static_cast<double>(a.bgrx[i]) - b.bgrx[i];
    squares += d * d;
  }
  const double mean = squares / (static_cast<double>(a.bgrx.size()) / 4 * 3);
  return mean == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mean);
}

std::vector<std::uint8_t> decodeBase64(const std::string& text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n) - std::count(text.end() - std::min<std::size_t>(2, text.size()), text.end(), '='));
  return out;
}

// The quality of the ladder whose luminance table the JPEG carries; libjpeg
// scales the table's first entry, 16, to these values.
int ladderQuality(const std::vector<std::uint8_t>& jpeg) {
  static const std::map<int, int> byFirstEntry = {{6, 80}, {11, 65}, {16, 50}, {23, 35}};
  for (std::size_t i = 0; i + 5 < jpeg.size(); ++i) {
    if (jpeg[i] != 0xFF || jpeg[i + 1] != 0xDB || (jpeg[i + 4] & 0x0F) != 0) continue;
    const auto it = byFirstEntry.find(jpeg[i + 5]);
    return it == byFirstEntry.end() ? -1 : it->second;
  }
  return -1;
}

struct Shot {
  int width = 0, height = 0, origWidth = 0, origHeight = 0;
  std::string mime;
  std::vector<std::uint8_t> jpeg;
  Picture picture;
};

Shot readShot(const Json& payload) {
  Shot s;
  s.mime = payload.at("mime").get<std::string>();
  s.width = payload.at("width").get<int>();
  s.height = payload.at("height").get<int>();
  s.origWidth = payload.at("orig_width").get<int>();
  s.origHeight = payload.at("orig_height").get<int>();
  s.jpeg = decodeBase64(payload.at("data").get<std::string>());
  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colours = 0;
  if (tjDecompressHeader3(decoder, s.jpeg.data(), s.jpeg.size(), &width, &height, &subsampling, &colours) == 0) {
    s.picture = {width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    tjDecompress2(decoder, s.jpeg.data(), s.jpeg.size(), s.picture.bgrx.data(), width, width * 4, height, TJPF_BGRX, 0);
  }
  tjDestroy(decoder);
  return s;
}

void writePng(const Picture& p, const std::string& path) {
  std::vector<std::uint8_t> rgb;
  for (std::size_t i = 0; i < p.bgrx.size(); i += 4) rgb.insert(rgb.end(), {p.bgrx[i + 2], p.bgrx[i + 1], p.bgrx[i]});
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(p.width);
  image.height = static_cast<png_uint_32>(p.height);
  image.format = PNG_FORMAT_RGB;
  ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr)) << image.message;
}

class ScreenshotTest : public ::testing::Test {
 protected:
  ScreenshotTest() {
    platform.temp = captures.path().string();
    platform.env["DISPLAY"] = std::nullopt;
    platform.env["PATH"] = programs.path().string();
    timings.captureTimeout = 5s;
  }

  // Made at first use, so a test can shorten the timings before.
  App& agent() {
    if (!app) app = newApp("wss://relay.example/agent/connect", platform, console, timings);
    return *app;
  }

  Result<Payload> shoot(std::int64_t maxSize = 0) { return toolScreenshot(agent(), maxSize); }

  Shot shotOf(std::int64_t maxSize = 0) {
    Result<Payload> r = shoot(maxSize);
    if (!r.ok()) {
      ADD_FAILURE() << "screenshot failed: " << r.error().message;
      return {};
    }
    return readShot(**r);
  }

  std::string errorOf(std::int64_t maxSize = 0) {
    Result<Payload> r = shoot(maxSize);
    if (r.ok()) {
      ADD_FAILURE() << "screenshot succeeded";
      return "";
    }
    return r.error().message;
  }

  void show(const XvfbScreen& screen) { platform.env["DISPLAY"] = screen.display(); }

  // A stand-in capture program: a shell script placed on the agent's PATH.
  void program(const std::string& name, const std::string& body) {
    const std::string path = programs / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(captures.path())) names.push_back(e.path().filename().string());
    return names;
  }

  ToolPlatform platform;
  CapturedConsole console;
  ScratchFolder captures, programs;
  Timings timings = quickTimings();
  std::unique_ptr<App> app;
};

TEST_F(ScreenshotTest, LongerSideIsBroughtToTheBoundAndShorterFollows) {
  struct Case {
    int screenWidth, screenHeight;
    std::int64_t maxSize;
    int width, height;
  };
  const Case cases[] = {
      {1920, 1080, 0, 1600, 900},          {1920, 1080, -5, 1600, 900},
      {1920, 1080, LLONG_MIN, 1600, 900},  {1920, 1080, 100, 400, 225},
      {1920, 1080, 1000, 1000, 562},       {1920, 1080, 5000, 1920, 1080},
      {1920, 1080, LLONG_MAX, 1920, 1080}, {3840, 1080, 0, 1600, 450},
      {1600, 900, 0, 1600, 900},           {3000, 2, 0, 1600, 1},
      {2, 3000, 0, 1, 1600},
  };
  std::map<std::pair<int, int>, std::unique_ptr<XvfbScreen>> screens;
  for (const Case& c : cases) {
    auto& screen = screens[{c.screenWidth, c.screenHeight}];
    if (!screen) screen = std::make_unique<XvfbScreen>(c.screenWidth, c.screenHeight);
    show(*screen);
    const Shot s = shotOf(c.maxSize);
    SCOPED_TRACE(testing::Message() << c.screenWidth << "x" << c.screenHeight << " max_size " << c.maxSize);
    EXPECT_EQ(s.mime, "image/jpeg");
    EXPECT_EQ(std::make_pair(s.origWidth, s.origHeight), std::make_pair(c.screenWidth, c.screenHeight));
    EXPECT_EQ(std::make_pair(s.width, s.height), std::make_pair(c.width, c.height));
    EXPECT_EQ(std::make_pair(s.picture.width, s.picture.height), std::make_pair(c.width, c.height));
  }
}

TEST_F(ScreenshotTest, ReturnedPictureMatchesTheScreen) {
  struct Case {
    int screenWidth, screenHeight;
    std::int64_t maxSize;
  };
  for (const Case c : {Case{1920, 1080, 0}, Case{3840, 1080, 0}, Case{1920, 1080, 5000}}) {
    SCOPED_TRACE(testing::Message() << c.screenWidth << "x" << c.screenHeight << " max_size " << c.maxSize);
    XvfbScreen screen(c.screenWidth, c.screenHeight);
    const Picture picture = smoothPicture(c.screenWidth, c.screenHeight);
    screen.paint(picture);
    show(screen);
    const Shot s = shotOf(c.maxSize);
    ASSERT_EQ(s.picture.width, s.width);
    const Picture expected = s.width == picture.width ? picture : referenceScale(picture, s.width, s.height);
    EXPECT_GE(psnr(s.picture, expected), 40.0);
  }
}

// The encoder follows the scaler band by band; what leaves is still the
// JPEG TurboJPEG makes of the finished planes in one call.
TEST_F(ScreenshotTest, ScaledShotIsTurboJpegsEncodeOfTheWholeScaledPicture) {
  struct Case {
    int screenWidth, screenHeight;
    std::int64_t maxSize;
  };
  for (const Case c : {Case{1920, 1080, 0}, Case{3840, 2160, 2560}, Case{1366, 768, 1001}}) {
    SCOPED_TRACE(testing::Message() << c.screenWidth << "x" << c.screenHeight << " max_size " << c.maxSize);
    XvfbScreen screen(c.screenWidth, c.screenHeight);
    const Picture picture = noisePicture(c.screenWidth, c.screenHeight, 24);
    screen.paint(picture);
    show(screen);
    const Shot s = shotOf(c.maxSize);
    ASSERT_NE(s.width, c.screenWidth);

    const ScreenImage captured{picture.width, picture.height, static_cast<std::size_t>(picture.width) * 4,
                               picture.bgrx.data(), nullptr};
    Result<Yuv420Image> planes = scaleToYuv420(captured, s.width, s.height);
    ASSERT_TRUE(planes);
    tjhandle encoder = tjInitCompress();
    const unsigned char* p[] = {planes->planes[0].data(), planes->planes[1].data(), planes->planes[2].data()};
    unsigned char* out = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(tjCompressFromYUVPlanes(encoder, p, s.width, planes->strides, s.height, TJSAMP_420, &out, &size,
                                      ladderQuality(s.jpeg), 0), 0);
    const std::vector<std::uint8_t> expected(out, out + size);
    tjFree(out);
    tjDestroy(encoder);
    EXPECT_EQ(s.jpeg, expected);
  }
}

TEST_F(ScreenshotTest, QualityStepsDownUntilTheJpegFits) {
  struct Case {
    const char* screen;
    Picture picture;
    int quality;
    bool fits;
  };
  const Case cases[] = {
      {"calm", smoothPicture(1920, 1080), 80, true},
      {"busy", noisePicture(1920, 1080, 48), 65, true},
      {"busier", noisePicture(1920, 1080, 64), 50, true},
      {"too busy even at the lowest quality", noisePicture(2560, 1440, 127), 35, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.screen);
    // The sizes each quality gives for this screen, as TurboJPEG encodes it.
    std::map<int, unsigned long> sizes;
    tjhandle encoder = tjInitCompress();
    for (int q : {80, 65, 50, 35}) {
      unsigned char* out = nullptr;
      tjCompress2(encoder, c.picture.bgrx.data(), c.picture.width, c.picture.width * 4, c.picture.height, TJPF_BGRX,
                  &out, &sizes[q], TJSAMP_420, q, 0);
      tjFree(out);
    }
    tjDestroy(encoder);

    XvfbScreen screen(c.picture.width, c.picture.height);
    screen.paint(c.picture);
    show(screen);
    const Shot s = shotOf(2560);
    ASSERT_EQ(s.width, c.picture.width) << "this case needs an unscaled capture";
    EXPECT_EQ(ladderQuality(s.jpeg), c.quality);
    EXPECT_EQ(s.jpeg.size(), sizes[c.quality]);
    for (int higher : {80, 65, 50}) {
      if (higher > c.quality) {
        EXPECT_GT(sizes[higher], kTargetBytes) << "quality " << higher << " would have fitted";
      }
    }
    EXPECT_EQ(s.jpeg.size() <= kTargetBytes, c.fits);
  }
}

TEST_F(ScreenshotTest, WithoutAnyDisplayTheCaptureFails) {
  EXPECT_EQ(errorOf(), "không chụp được màn hình: không có màn hình X11 (DISPLAY trống); "
                       "không tìm thấy grim hay gnome-screenshot");
  platform.env["DISPLAY"] = ":4242";
  EXPECT_EQ(errorOf(), "không chụp được màn hình: X11 \":4242\": không mở được màn hình; "
                       "không tìm thấy grim hay gnome-screenshot");
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST_F(ScreenshotTest, LongComplaintsAreCutTo400CodePoints) {
  program("grim", "i=0; while [ $i -lt 500 ]; do printf 'ễ' >&2; i=$((i+1)); done; exit 1");
  const std::string error = errorOf();
  const std::string prefix = "không chụp được màn hình: ";
  ASSERT_THAT(error, StartsWith(prefix + "không có màn hình X11 (DISPLAY trống); grim thoát với mã 1: ễễ"));
  const std::string reason = error.substr(prefix.size());
  EXPECT_EQ(countCodePoints(reason), 401u);
  EXPECT_TRUE(reason.ends_with("ễ…"));
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST_F(ScreenshotTest, CaptureProgramsStandInForX11) {
  const Picture picture = smoothPicture(1280, 800);
  writePng(picture, programs / "screen.png");
  const std::string copy = "cp '" + programs / "screen.png" + "' ";
  struct Case {
    const char* setup;
    std::string grim;              // empty: not installed
    std::string gnomeScreenshot;   // empty: not installed
    std::string error;             // empty: the picture comes back
  };
  const Case cases[] = {
      {"grim writes the file", copy + "\"$1\"", "", ""},
      {"only gnome-screenshot, which wants -f", "", "[ \"$1\" = -f ] || exit 9\n" + copy + "\"$2\"", ""},
      {"grim refuses, gnome-screenshot works", "echo 'compositor lacks screencopy' >&2; exit 3",
       "[ \"$1\" = -f ] || exit 9\n" + copy + "\"$2\"", ""},
      {"both refuse", "echo 'no screencopy' >&2; exit 3", "exit 4",
       "không chụp được màn hình: không có màn hình X11 (DISPLAY trống); grim thoát với mã 3: no screencopy; "
       "gnome-screenshot thoát với mã 4"},
      {"corrupt file", "echo 'not a picture' > \"$1\"", "", "không đọc được ảnh chụp: "},
      {"empty file", "true", "", "không đọc được ảnh chụp: "},
      {"file taken away", "rm \"$1\"", "", "open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    std::filesystem::remove(programs / "grim");
    std::filesystem::remove(programs / "gnome-screenshot");
    if (!c.grim.empty()) program("grim", c.grim);
    if (!c.gnomeScreenshot.empty()) program("gnome-screenshot", c.gnomeScreenshot);
    if (c.error.empty()) {
      const Shot s = shotOf(5000);
      EXPECT_EQ(std::make_pair(s.origWidth, s.origHeight), std::make_pair(1280, 800));
      EXPECT_GE(psnr(s.picture, picture), 40.0);
    } else {
      EXPECT_THAT(errorOf(), StartsWith(c.error));
    }
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());
  }
  // Such a capture is scaled like an X11 one.
  program("grim", copy + "\"$1\"");
  const Shot scaled = shotOf(640);
  ASSERT_EQ(std::make_pair(scaled.width, scaled.height), std::make_pair(640, 400));
  EXPECT_GE(psnr(scaled.picture, referenceScale(picture, 640, 400)), 40.0);
}

TEST_F(ScreenshotTest, HangingCaptureProgramIsKilled) {
  // The program and what it started are gone afterwards.
  const std::string pids = programs / "pids";
  program("grim", "sleep 30 & echo $! > '" + pids + "'; echo $$ >> '" + pids + "'; echo 'waiting' >&2; exec sleep 30");
  const auto goneNow = [&] {
    std::ifstream in(pids);
    for (pid_t pid; in >> pid;) {
      // A killed orphan may linger as a zombie until its new parent collects it.
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string pidField, name, state;
      if (stat >> pidField >> name >> state && state != "Z") return false;
    }
    return true;
  };
  // The kill reaches the program's children asynchronously.
  const auto gone = [&] { return test::eventually(goneNow); };

  // Long enough for a loaded machine to start the program and let it say
  // "waiting", which the error quotes.
  timings.captureTimeout = 2s;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(errorOf(), "không chụp được màn hình: không có màn hình X11 (DISPLAY trống); grim chạy quá thời hạn: waiting");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(gone());
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());

  // The end of the session stops it long before its time-out.
  app.reset();
  timings.captureTimeout = 60s;
  std::filesystem::remove(pids);
  app = newApp("wss://relay.example/agent/connect", platform, console, timings);
  std::jthread ender([&] {
    // Once the program runs, so that the end stops it rather than its start.
    EXPECT_TRUE(test::eventually([&] {
      std::ifstream in(pids);
      std::string first, second;
      return bool(in >> first >> second);
    }));
    app->shutdown(reason::customerDisconnected);
  });
  started = std::chrono::steady_clock::now();
  EXPECT_THAT(errorOf(), HasSubstr("grim dừng vì phiên hỗ trợ đã kết thúc"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "the capture waited for its time-out";
  ender.join();
  EXPECT_TRUE(gone());
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST_F(ScreenshotTest, CaptureWithoutPixelsIsEmpty) {
  class BlankScreen : public ToolPlatform {
   public:
    using Size = std::pair<int, int>;
    Size size;
    Result<ScreenImage> captureScreen(std::stop_token, std::chrono::milliseconds) override {
      ScreenImage blank;
      blank.width = size.first;
      blank.height = size.second;
      blank.stride = static_cast<std::size_t>(size.first) * 4;
      return blank;
    }
  };
  for (const BlankScreen::Size& size : {std::make_pair(0, 0), std::make_pair(0, 768), std::make_pair(1024, 0)}) {
    BlankScreen blank;
    blank.size = size;
    auto blankApp = newApp("wss://relay.example/agent/connect", blank, console, timings);
    const Result<Payload> r = toolScreenshot(*blankApp, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "ảnh chụp rỗng");
  }
}

TEST_F(ScreenshotTest, DisplayThatVanishesOnlyFailsTheCapture) {
  auto screen = std::make_unique<XvfbScreen>(1920, 1080);
  show(*screen);
  App& shared = agent();
  std::vector<std::string> unexpected;
  std::mutex m;
  {
    std::vector<std::jthread> shooters;
    for (int t = 0; t < 3; ++t) {
      shooters.emplace_back([&] {
        for (int i = 0; i < 15; ++i) {
          Result<Payload> r = toolScreenshot(shared, 0);
          const bool fine = r.ok() ? (**r).at("width") == 1600 : r.error().message.starts_with("không chụp được màn hình: ");
          if (!fine) {
            std::lock_guard lock(m);
            unexpected.push_back(r.ok() ? encodeJson((**r).at("width")) : r.error().message);
          }
        }
      });
    }
    std::this_thread::sleep_for(80ms);
    screen->vanish();
  }
  EXPECT_THAT(unexpected, ::testing::IsEmpty());

  // The agent keeps serving once a display is back.
  screen = std::make_unique<XvfbScreen>(1920, 1080);
  show(*screen);
  EXPECT_EQ(shotOf().width, 1600);
}

// The threads of this process, slice threads of a scaler among them.
std::size_t threadCount() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator()));
}

// The count to come back to. ThreadSanitizer's runtime starts a thread of
// its own with the process's first thread, and keeps it: one thread is made
// and joined first, so that one is counted before.
std::size_t threadsAtRest() {
  pid_t tid = 0;
  std::thread([&tid] { tid = static_cast<pid_t>(syscall(SYS_gettid)); }).join();
  test::eventually([&] { return !std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); });
  return threadCount();
}

// A joined thread has ended, but the kernel lists it in /proc a moment
// longer: the join wakes before the thread is taken off the list.
bool threadsBackTo(std::size_t count) {
  return test::eventually([&] { return threadCount() <= count; });
}

// The names of this process's threads, for a failure's message.
std::string threadNames() {
  std::string names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    names += (names.empty() ? "" : ", ") + task.path().filename().string() + " " + name;
  }
  return names;
}

TEST_F(ScreenshotTest, ScalerKeptBetweenShotsGoesWithTheSession) {
  XvfbScreen screen(1920, 1080);
  screen.paint(smoothPicture(1920, 1080));
  show(screen);
  const std::size_t before = threadsAtRest();
  const Shot fresh = shotOf();
  const Shot kept = shotOf();
  EXPECT_EQ(kept.jpeg, fresh.jpeg) << "a kept scaler scales as a new one does";

  agent().shutdown("test");
  EXPECT_TRUE(threadsBackTo(before)) << threadNames() << ": the kept scaler's threads outlived the session";
}

TEST(KeptScalerTest, OnlyTheLastSizesAreKeptAndOverlappingShotsTakeTheirOwn) {
  const std::size_t threadsBefore = threadsAtRest();
  KeptScaler kept;
  const ScaleSizes hd{1920, 1080, 1600, 900}, uhd{3840, 2160, 2560, 1440};
  Result<std::unique_ptr<ScreenScaler>> first = kept.take(hd);
  ASSERT_TRUE(first);
  ScreenScaler* const made = first->get();
  Result<std::unique_ptr<ScreenScaler>> overlapping = kept.take(hd);
  ASSERT_TRUE(overlapping);
  EXPECT_NE(overlapping->get(), made);
  EXPECT_EQ((*overlapping)->sizes(), hd);
  kept.giveBack(std::move(*overlapping));
  kept.giveBack(std::move(*first));

  Result<std::unique_ptr<ScreenScaler>> again = kept.take(hd);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), made) << "the last one given back is kept";
  kept.giveBack(std::move(*again));
  Result<std::unique_ptr<ScreenScaler>> resized = kept.take(uhd);
  ASSERT_TRUE(resized);
  EXPECT_EQ((*resized)->sizes(), uhd);
  kept.giveBack(std::move(*resized));
  Result<std::unique_ptr<ScreenScaler>> back = kept.take(hd);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->sizes(), hd);

  // One given back after the session's end, by a screenshot that ran on, goes at once.
  kept.close();
  kept.giveBack(std::move(*back));
  EXPECT_TRUE(threadsBackTo(threadsBefore)) << threadNames();
}

TEST(ScreenshotThroughTheRelay, TechnicianSeesTheScreen) {
  XvfbScreen screen(1920, 1080);
  const Picture picture = smoothPicture(1920, 1080);
  screen.paint(picture);
  DevRelayHarness harness;
  harness.startAgent({}, {"DISPLAY=" + screen.display()});
  const std::unique_ptr<devrelay::TechLink> tech = harness.pairTechnician();
  ASSERT_TRUE(tech);
  for (const std::int64_t maxSize : {0, 5000}) {
    const std::optional<Json> result = tech->call("screenshot", {{"max_size", maxSize}}, 30s);
    ASSERT_TRUE(result);
    ASSERT_EQ((*result)["ok"], true) << *result;
    const Shot s = readShot((*result)["data"]);
    EXPECT_EQ(std::make_pair(s.origWidth, s.origHeight), std::make_pair(1920, 1080));
    const Picture expected = maxSize == 0 ? referenceScale(picture, 1600, 900) : picture;
    ASSERT_EQ(std::make_pair(s.picture.width, s.picture.height), std::make_pair(expected.width, expected.height));
    EXPECT_GE(psnr(s.picture, expected), 40.0);
  }
}

}  // namespace
}  // namespace vk::test
