// The reading of the places a session may change on this machine, at the
// pairing and at the end: its time, its size, and the comparison of two.
#include <benchmark/benchmark.h>

#include <chrono>

#include "platform/platform.h"
#include "policy/change_words.h"
#include "policy/places_difference.h"

namespace {

using namespace std::chrono_literals;

std::size_t bytesOf(const vk::PlacesSnapshot& s) {
  std::size_t bytes = 0;
  for (const vk::PlaceItem& item : s.items) bytes += sizeof item + item.name.size() + item.facts.size() + item.file.size();
  return bytes;
}

void BM_ReadPlaces(benchmark::State& state) {
  std::unique_ptr<vk::Platform> platform = vk::makePlatform();
  vk::PlacesSnapshot last;
  for (auto _ : state) {
    last = platform->readPlaces({}, std::chrono::steady_clock::now() + 60s);
    benchmark::DoNotOptimize(last.items.data());
  }
  state.counters["items"] = static_cast<double>(last.items.size());
  state.counters["bytes"] = static_cast<double>(bytesOf(last));
  state.counters["unreadable"] = static_cast<double>(last.unreadable.size());
  state.counters["cut"] = last.cut ? 1 : 0;
  for (int k = 0; k <= static_cast<int>(vk::PlaceKind::firewall); ++k) {
    std::size_t n = 0;
    for (const vk::PlaceItem& item : last.items) n += static_cast<int>(item.kind) == k;
    if (n > 0) state.counters["kind" + std::to_string(k)] = static_cast<double>(n);
  }
}
BENCHMARK(BM_ReadPlaces)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two readings of this machine, one with a few items added, changed and removed.
void BM_PlacesDifference(benchmark::State& state) {
  std::unique_ptr<vk::Platform> platform = vk::makePlatform();
  const vk::PlacesSnapshot before = platform->readPlaces({}, std::chrono::steady_clock::now() + 60s);
  vk::PlacesSnapshot after = before;
  for (std::size_t i = 0; i < after.items.size(); i += 97) after.items[i].digest ^= 1;
  after.items.resize(after.items.size() - std::min<std::size_t>(after.items.size(), 3));
  for (int i = 0; i < 5; ++i) after.items.push_back({vk::PlaceKind::service, "new" + std::to_string(i), "x", 1, {}, ""});
  const std::vector<vk::CallRun> calls(50, vk::CallRun{"Chạy lệnh", std::chrono::system_clock::now(),
                                                        std::chrono::system_clock::now() + 1s, ""});
  std::size_t changes = 0;
  for (auto _ : state) {
    std::vector<vk::PlaceChange> found = vk::placesDifference(before, after);
    vk::markCalls(found, after, calls, 20ms);
    for (const vk::PlaceChange& c : found) benchmark::DoNotOptimize(vk::changeWords(c));
    changes = found.size();
  }
  state.counters["items"] = static_cast<double>(before.items.size());
  state.counters["changes"] = static_cast<double>(changes);
}
BENCHMARK(BM_PlacesDifference)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
