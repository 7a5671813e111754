// The relay link's JSON against plain nlohmann/json on the same messages: the
// reading rules (document order, folded keys, raw args) and the wire escapes
// should cost little over the library's own parse and dump.
#include <benchmark/benchmark.h>

#include "relay/messages.h"

namespace {

std::string callMessage() {
  std::string command;
  for (int i = 0; i < 40; ++i) command += "Get-ChildItem C:\\\\Users\\\\an\\\\Documents | Select-Object Name; ";
  return R"({"type":"call","id":"c42","tool":"run_command","args":{"command":")" + command +
         R"(","cwd":"%TEMP%","timeout_sec":120}})";
}

vk::OutResult bigResult() {
  std::string out;
  for (int i = 0; i < 2000; ++i) out += "Thư mục <Documents> & ảnh " + std::to_string(i) + "\r\n";
  vk::OutResult r;
  r.ID = "c42";
  r.OK = true;
  r.Data = vk::Json{{"exit_code", 0}, {"stdout", out}, {"stderr", ""}, {"timed_out", false}};
  return r;
}

void BM_ParseBaseline(benchmark::State& state) {
  const std::string payload = callMessage();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(payload));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_ParseBaseline);

void BM_DecodeInMsg(benchmark::State& state) {
  const std::string payload = callMessage();
  for (auto _ : state) benchmark::DoNotOptimize(vk::decodeInMsg(payload));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_DecodeInMsg);

void BM_DumpBaseline(benchmark::State& state) {
  const vk::Json message = vk::resultJson(bigResult());
  for (auto _ : state) benchmark::DoNotOptimize(message.dump());
}
BENCHMARK(BM_DumpBaseline);

void BM_EncodeResult(benchmark::State& state) {
  const vk::Json message = vk::resultJson(bigResult());
  for (auto _ : state) benchmark::DoNotOptimize(vk::encodeJson(message));
}
BENCHMARK(BM_EncodeResult);

}  // namespace

BENCHMARK_MAIN();
