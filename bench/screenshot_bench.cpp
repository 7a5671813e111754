// The screenshot pipeline, from the capture of an X11 screen (Xvfb) to the
// base64 payload, beside two baselines measured in the same run:
//   - memcpy: one copy of the captured frame, the floor of any pipeline;
//   - naive: what a straightforward build does with the same screen: decode
//     the capture from PNG, scale with a general-purpose Catmull-Rom scaler
//     (stb_image_resize), encode with a plain JPEG writer (stb_image_write).
// system_info is timed too. After the table, each pipeline is given as a
// ratio to its baselines, so the figures compare across machines.
//
//   screenshot_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

#include "../tests/support/xvfb_screen.h"
#include "desktop_picture.h"
#include "core/app.h"
#include "core/console.h"
#include "platform/platform.h"
#include "tools/base64.h"
#include "tools/screenshot.h"
#include "tools/system_info.h"

namespace {

using vk::test::Picture;
using vk::test::XvfbScreen;

Picture desktopPicture(int width, int height) { return Picture{width, height, vk::bench::desktopPixels(width, height)}; }

std::string pngOf(const Picture& p) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(p.width);
  image.height = static_cast<png_uint_32>(p.height);
  image.format = PNG_FORMAT_BGRA;
  std::vector<std::uint8_t> opaque = p.bgrx;
  for (std::size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, opaque.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&image, out.data(), &size, 0, opaque.data(), 0, nullptr);
  return out;
}

struct ScreenCase {
  int width, height;
  int scaledWidth, scaledHeight;
  std::int64_t maxSize;
};
const ScreenCase kScreens[] = {{1920, 1080, 1600, 900, 0}, {3840, 2160, 2560, 1440, 2560}};

// One X server per size, painted once, kept for the whole run.
struct Desktop {
  std::unique_ptr<XvfbScreen> server;
  Picture picture;
  std::string png;
};
std::map<int, Desktop>& desktops() {
  static std::map<int, Desktop> all;
  return all;
}
Desktop& desktop(const ScreenCase& s) {
  Desktop& d = desktops()[s.width];
  if (!d.server) {
    d.server = std::make_unique<XvfbScreen>(s.width, s.height);
    d.picture = desktopPicture(s.width, s.height);
    d.server->paint(d.picture);
    d.png = pngOf(d.picture);
  }
  return d;
}

void BM_Memcpy(benchmark::State& state, const ScreenCase& s) {
  const std::vector<std::uint8_t> frame(static_cast<std::size_t>(s.width) * s.height * 4, 7);
  std::vector<std::uint8_t> copy(frame.size(), 1);
  for (auto _ : state) {
    std::memcpy(copy.data(), frame.data(), frame.size());
    benchmark::ClobberMemory();
  }
}

void BM_Screenshot(benchmark::State& state, const ScreenCase& s) {
  Desktop& d = desktop(s);
  setenv("DISPLAY", d.server->display().c_str(), 1);
  const std::unique_ptr<vk::Platform> platform = vk::makePlatform();
  vk::CapturedConsole console;
  auto app = vk::newApp("wss://relay.example/agent/connect", *platform, console);
  for (auto _ : state) {
    vk::Result<vk::Payload> shot = vk::toolScreenshot(*app, s.maxSize);
    if (!shot.ok() || (**shot)["width"] != s.scaledWidth) {
      state.SkipWithError(shot.ok() ? "wrong size" : shot.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(shot);
  }
}

void BM_Naive(benchmark::State& state, const ScreenCase& s) {
  Desktop& d = desktop(s);
  std::vector<std::uint8_t> decoded(static_cast<std::size_t>(s.width) * s.height * 4);
  std::vector<std::uint8_t> scaled(static_cast<std::size_t>(s.scaledWidth) * s.scaledHeight * 4);
  for (auto _ : state) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    png_image_begin_read_from_memory(&image, d.png.data(), d.png.size());
    image.format = PNG_FORMAT_RGBA;
    png_image_finish_read(&image, nullptr, decoded.data(), 0, nullptr);
    stbir_resize_uint8_generic(decoded.data(), s.width, s.height, 0, scaled.data(), s.scaledWidth, s.scaledHeight, 0,
                               4, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM,
                               STBIR_COLORSPACE_LINEAR, nullptr);
    std::string jpeg;
    stbi_write_jpg_to_func(
        [](void* out, void* data, int size) { static_cast<std::string*>(out)->append(static_cast<char*>(data), size); },
        &jpeg, s.scaledWidth, s.scaledHeight, 4, scaled.data(), 80);
    std::string encoded = vk::encodeBase64(jpeg);
    benchmark::DoNotOptimize(encoded);
  }
}

// One start of the interpreter that prints nothing: what a shell round trip
// for the inventory would cost at the least.
void BM_ShellStart(benchmark::State& state) {
  const std::unique_ptr<vk::Platform> platform = vk::makePlatform();
  for (auto _ : state) {
    auto child = platform->startProcess({"/bin/sh", {"-c", "true"}, ""});
    if (!child.ok()) {
      state.SkipWithError(child.error().message.c_str());
      break;
    }
    (*child)->copyOutput([](vk::Platform::ChildProcess::Stream, std::string_view) {});
    benchmark::DoNotOptimize((*child)->waitExit());
  }
}

void BM_SystemInfo(benchmark::State& state) {
  const std::unique_ptr<vk::Platform> platform = vk::makePlatform();
  vk::CapturedConsole console;
  auto app = vk::newApp("wss://relay.example/agent/connect", *platform, console);
  for (auto _ : state) {
    vk::Result<vk::Payload> info = vk::toolSystemInfo(*app);
    benchmark::DoNotOptimize(info);
  }
}

std::string screenName(const ScreenCase& s) { return s.height == 1080 ? "1080p" : "2160p"; }

void registerAll() {
  const auto timed = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
  };
  for (const ScreenCase& s : kScreens) {
    const std::string suffix = "/" + screenName(s);
    timed(benchmark::RegisterBenchmark(("memcpy" + suffix).c_str(), BM_Memcpy, s));
    timed(benchmark::RegisterBenchmark(("screenshot" + suffix).c_str(), BM_Screenshot, s));
    timed(benchmark::RegisterBenchmark(("naive" + suffix).c_str(), BM_Naive, s));
  }
  timed(benchmark::RegisterBenchmark("shell_start", BM_ShellStart));
  timed(benchmark::RegisterBenchmark("system_info", BM_SystemInfo));
}

// Keeps the medians so the ratios can be printed after the table.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> medians;  // milliseconds

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.aggregate_name == "median") medians[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  registerAll();
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto median = [&](const std::string& name) {
    const auto it = reporter.medians.find(name);
    return it == reporter.medians.end() ? std::nan("") : it->second;
  };
  std::printf("\nMedians as ratios, measured in this run:\n");
  for (const ScreenCase& s : kScreens) {
    const std::string suffix = "/" + screenName(s);
    const double shot = median("screenshot" + suffix);
    std::printf("  %s to %dx%d: screenshot %.1f ms = %.2f x naive (%.1f ms) = %.1f x memcpy of the frame (%.2f ms)\n",
                screenName(s).c_str(), s.scaledWidth, s.scaledHeight, shot, shot / median("naive" + suffix),
                median("naive" + suffix), shot / median("memcpy" + suffix), median("memcpy" + suffix));
  }
  const double info = median("system_info");
  std::printf("  system_info %.1f ms = %.1f x one shell start (%.2f ms)\n", info,
              info / median("shell_start"), median("shell_start"));
  desktops().clear();
  benchmark::Shutdown();
}
