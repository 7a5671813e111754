// The screenshot pipeline stage by stage, each measured apart in the same
// rounds so that the machine's load falls on all of them alike:
//   - capture: the X11 capture of an Xvfb screen;
//   - scale, set up each shot: a scaler made for the one picture, as a
//     session's first screenshot does;
//   - scale, kept: the session's kept scaler;
//   - encode: one JPEG encode at quality 80 of the scaled planes, in one
//     call of TurboJPEG's own (the reference), and as the agent does it
//     through the library's row interface;
//   - pipeline: everything after the capture (scale, encode, base64), the
//     figure whose ratio to TurboJPEG's one encode of the same planes is the
//     goal.
// Each gets its median wall time and the process's CPU time over all its
// threads (the scaler's slice threads among them). A memcpy of the frame and
// a plain build (stb_image_resize's Catmull-Rom, stb_image_write's JPEG) from
// the same frame are side figures. system_info is timed after.
//
//   screenshot_bench [--rounds N] [Google Benchmark flags for system_info]
#include <benchmark/benchmark.h>
#include <time.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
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
#include "tools/jpeg_encoder.h"
#include "tools/screen_scaler.h"
#include "tools/screenshot.h"
#include "tools/system_info.h"

namespace {

using vk::test::Picture;
using vk::test::XvfbScreen;

struct ScreenCase {
  const char* name;
  int width, height;
  int scaledWidth, scaledHeight;
  std::int64_t maxSize;
};
const ScreenCase kScreens[] = {{"1080p", 1920, 1080, 1600, 900, 0}, {"2160p", 3840, 2160, 2560, 1440, 2560}};

double processCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double median(std::vector<double> v) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Stage {
  Stage(const char* n, std::function<bool()> r) : name(n), run(std::move(r)) {}
  const char* name;
  std::function<bool()> run;  // false when it failed
  std::vector<double> wall, cpu;
};

// Each round runs every stage once, in turn; the first rounds warm up.
bool measure(std::vector<Stage>& stages, int rounds) {
  for (int round = 0; round < rounds + 3; ++round) {
    for (Stage& s : stages) {
      const double cpu0 = processCpuMs();
      const auto wall0 = std::chrono::steady_clock::now();
      if (!s.run()) {
        std::fprintf(stderr, "%s failed\n", s.name);
        return false;
      }
      const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
      const double cpu = processCpuMs() - cpu0;
      if (round >= 3) s.wall.push_back(wall), s.cpu.push_back(cpu);
    }
  }
  return true;
}

bool benchScreen(const ScreenCase& s, int rounds) {
  XvfbScreen server(s.width, s.height);
  const Picture picture{s.width, s.height, vk::bench::desktopPixels(s.width, s.height)};
  server.paint(picture);
  setenv("DISPLAY", server.display().c_str(), 1);
  const std::unique_ptr<vk::Platform> platform = vk::makePlatform();
  vk::CapturedConsole console;
  auto app = vk::newApp("wss://relay.example/agent/connect", *platform, console);

  vk::Result<vk::ScreenImage> frame = platform->captureScreen(app->ctx(), std::chrono::seconds(30));
  if (!frame) {
    std::fprintf(stderr, "capture: %s\n", frame.error().message.c_str());
    return false;
  }
  const vk::ScaleSizes sizes{s.width, s.height, s.scaledWidth, s.scaledHeight};
  vk::Result<std::unique_ptr<vk::ScreenScaler>> kept = vk::ScreenScaler::make(sizes);
  if (!kept) return false;
  vk::Result<vk::Yuv420Image> planes = (*kept)->scale(*frame);
  if (!planes) return false;
  vk::JpegEncoder encoder;
  vk::Result<vk::Jpeg> jpeg = encoder.encode(*planes, 80);
  if (!jpeg) return false;
  const std::unique_ptr<void, int (*)(tjhandle)> turbo(tjInitCompress(), tjDestroy);
  const auto turboEncode = [&] {
    const unsigned char* p[] = {planes->planes[0].data(), planes->planes[1].data(), planes->planes[2].data()};
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int rc = tjCompressFromYUVPlanes(turbo.get(), p, planes->width, planes->strides, planes->height,
                                           TJSAMP_420, &out, &size, 80, 0);
    tjFree(out);
    return rc == 0 && size == jpeg->size();
  };
  const std::size_t frameBytes = frame->stride * static_cast<std::size_t>(s.height);
  std::vector<std::uint8_t> copy(frameBytes);

  std::vector<Stage> stages = {
      {"capture", [&] { return platform->captureScreen(app->ctx(), std::chrono::seconds(30)).ok(); }},
      {"scale, set up each shot", [&] { return vk::scaleToYuv420(*frame, s.scaledWidth, s.scaledHeight).ok(); }},
      {"scale, kept", [&] { return (*kept)->scale(*frame).ok(); }},
      {"encode q80, TurboJPEG's one call", turboEncode},
      {"encode q80, the agent's", [&] { return encoder.encode(*planes, 80).ok(); }},
      {"base64 of the JPEG", [&] { return !vk::encodeBase64(jpeg->bytes()).empty(); }},
      {"pipeline, capture excluded", [&] {
         vk::Result<vk::Payload> shot = vk::screenshotPayload(*app, *frame, s.maxSize);
         return shot.ok() && (**shot)["width"] == s.scaledWidth;
       }},
      {"memcpy of the frame", [&] {
         std::memcpy(copy.data(), frame->pixels, frameBytes);
         benchmark::ClobberMemory();
         return true;
       }},
  };
  if (!measure(stages, rounds)) return false;

  // The plain build, from the same frame: slow, so a few rounds on its own.
  std::vector<std::uint8_t> scaled(static_cast<std::size_t>(s.scaledWidth) * s.scaledHeight * 4);
  std::vector<Stage> plain = {{"plain build (stb), side figure", [&] {
    stbir_resize_uint8_generic(frame->pixels, s.width, s.height, static_cast<int>(frame->stride), scaled.data(),
                               s.scaledWidth, s.scaledHeight, 0, 4, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                               STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr);
    std::string out;
    stbi_write_jpg_to_func(
        [](void* o, void* data, int size) { static_cast<std::string*>(o)->append(static_cast<char*>(data), size); },
        &out, s.scaledWidth, s.scaledHeight, 4, scaled.data(), 80);
    return !vk::encodeBase64(out).empty();
  }}};
  if (!measure(plain, 3)) return false;

  std::printf("%s to %dx%d, %d rounds, medians:\n", s.name, s.scaledWidth, s.scaledHeight, rounds);
  std::printf("  %-32s %9s %9s %13s\n", "stage", "wall ms", "cpu ms", "x one encode");
  const double encode = median(stages[3].wall);
  constexpr std::size_t pipeline = 6;
  for (const std::vector<Stage>* group : {&stages, &plain})
    for (const Stage& st : *group)
      std::printf("  %-32s %9.2f %9.2f %13.2f\n", st.name, median(st.wall), median(st.cpu), median(st.wall) / encode);
  std::vector<double> ratios;
  for (std::size_t i = 0; i < stages[pipeline].wall.size(); ++i)
    ratios.push_back(stages[pipeline].wall[i] / stages[3].wall[i]);
  std::sort(ratios.begin(), ratios.end());
  std::printf("  pipeline / one encode, round by round: median %.2f (quartiles %.2f-%.2f); JPEG %zu bytes\n\n",
              median(ratios), ratios[ratios.size() / 4], ratios[ratios.size() * 3 / 4], jpeg->size());
  return true;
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

}  // namespace

int main(int argc, char** argv) {
  int rounds = 40;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) {
      ++i;
      continue;
    }
    rest.push_back(argv[i]);
  }
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  bool fine = true;
  for (const ScreenCase& s : kScreens) fine = benchScreen(s, rounds) && fine;
  const auto timed = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
  };
  timed(benchmark::RegisterBenchmark("shell_start", BM_ShellStart));
  timed(benchmark::RegisterBenchmark("system_info", BM_SystemInfo));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return fine ? 0 : 1;
}
