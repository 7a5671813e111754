// read_file of a full 400000-byte window, text and binary, including the JSON
// encoding of the payload, against the floor of each, measured in the same
// run with the same vector routines: for text, a positioned read, one UTF-8
// check and the escaping into the message; for binary, a positioned read and
// its base64 written into the message. A bare positioned read is a side figure.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/app.h"
#include "core/json.h"
#include "platform/platform.h"
#include "core/utf8_scan.h"
#include "tools/base64.h"
#include "tools/file_tools.h"

namespace {

constexpr std::size_t window = 400000;

struct Fixture {
  std::unique_ptr<vk::Platform> platform = vk::makePlatform();
  vk::CapturedConsole console;
  std::unique_ptr<vk::App> app = vk::newApp("wss://relay.example/agent/connect", *platform, console);
  std::string text = "/tmp/vk-bench-text.txt";
  std::string binary = "/tmp/vk-bench-binary.bin";

  Fixture() {
    std::string t;
    while (t.size() < window) t += "Nhật ký hệ thống: dịch vụ đã khởi động lại lúc 14:05, mã 0x1F.\n";
    t.resize(window - 2);  // ends on a whole character
    std::ofstream(text, std::ios::binary) << t;
    std::string b(window, '\0');
    std::uint32_t x = 12345;
    for (char& c : b) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    std::ofstream(binary, std::ios::binary) << b;
  }
  ~Fixture() {
    std::remove(text.c_str());
    std::remove(binary.c_str());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void readFile(benchmark::State& state, const std::string& path, const char* encoding) {
  Fixture& f = fixture();
  for (auto _ : state) {
    vk::Result<vk::Payload> r = vk::toolReadFile(*f.app, path, 0, static_cast<std::int64_t>(window));
    if (!r.ok() || (*r.value())["encoding"] != encoding) state.SkipWithError("unexpected result");
    std::string wire = vk::encodeJson(*r.value());
    benchmark::DoNotOptimize(wire.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * window));
}

void BM_ReadFileText(benchmark::State& state) { readFile(state, fixture().text, "utf-8"); }
void BM_ReadFileBinary(benchmark::State& state) { readFile(state, fixture().binary, "base64"); }

// The baseline: open, read the window into a fresh buffer, close.
void BM_BarePread(benchmark::State& state) {
  const std::string& path = fixture().text;
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string buffer(window, '\0');
    benchmark::DoNotOptimize(pread(fd, buffer.data(), buffer.size(), 0));
    close(fd);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * window));
}

std::string preadWindow(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string buffer(window, '\0');
  buffer.resize(static_cast<std::size_t>(std::max<ssize_t>(0, pread(fd, buffer.data(), buffer.size(), 0))));
  close(fd);
  return buffer;
}

void BM_TextFloor(benchmark::State& state) {
  const std::string& path = fixture().text;
  for (auto _ : state) {
    const std::string buffer = preadWindow(path);
    if (!vk::isValidUtf8(buffer, vk::ZeroBytes::invalid)) state.SkipWithError("not text");
    std::string message = "{\"content\":";
    vk::appendValidJsonString(message, buffer);
    message += '}';
    benchmark::DoNotOptimize(message.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * window));
}

void BM_BinaryFloor(benchmark::State& state) {
  const std::string& path = fixture().binary;
  for (auto _ : state) {
    const std::string buffer = preadWindow(path);
    std::string message = "{\"content\":\"";
    vk::appendBase64(message, buffer);
    message += "\"}";
    benchmark::DoNotOptimize(message.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * window));
}

BENCHMARK(BM_BarePread);
BENCHMARK(BM_TextFloor);
BENCHMARK(BM_BinaryFloor);
BENCHMARK(BM_ReadFileText);
BENCHMARK(BM_ReadFileBinary);

}  // namespace

BENCHMARK_MAIN();
