// The reading of the places a session may change on this machine, at the
// pairing and at the end: its time, its size, and the comparison of two.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/linux/linux_places.h"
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

// A desktop's worth of places as a folder tree: 2,500 packages with their
// usual paragraphs, 400 system units and 40 turned on, this machine's
// certificates, 50 accounts, 10 autostart entries: what a customer's PC holds.
class DesktopTree {
 public:
  DesktopTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vk-places-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    std::string status;
    for (int i = 0; i < 2500; ++i) {
      status += "Package: package-" + std::to_string(i) + "\nStatus: install ok installed\nPriority: optional\n"
                "Section: libs\nInstalled-Size: 1234\nMaintainer: Debian Maintainers <debian@example.org>\n"
                "Architecture: amd64\nMulti-Arch: same\nSource: source-" + std::to_string(i) + "\nVersion: 1." +
                std::to_string(i) + "-2\nDepends: libc6 (>= 2.34), libgcc-s1 (>= 3.0), zlib1g (>= 1:1.2.0)\n"
                "Description: a package of the desktop\n This package is one of a desktop's many; its long\n"
                " description goes on for a few lines, as most do.\n .\n It ends here.\n\n";
    }
    write("/var/lib/dpkg/status", status);
    for (int i = 0; i < 400; ++i)
      write("/usr/lib/systemd/system/unit-" + std::to_string(i) + ".service",
            "[Unit]\nDescription=Unit " + std::to_string(i) + "\n[Service]\nExecStart=/usr/bin/unit-" + std::to_string(i) +
                " --daemon\n[Install]\nWantedBy=multi-user.target\n");
    std::filesystem::create_directories(root_ + "/etc/systemd/system/multi-user.target.wants");
    for (int i = 0; i < 40; ++i)
      std::filesystem::create_symlink("/usr/lib/systemd/system/unit-" + std::to_string(i) + ".service",
                                      root_ + "/etc/systemd/system/multi-user.target.wants/unit-" + std::to_string(i) + ".service");
    std::filesystem::create_directories(root_ + "/etc/ssl/certs");
    std::error_code none;
    std::filesystem::copy_file("/etc/ssl/certs/ca-certificates.crt", root_ + "/etc/ssl/certs/ca-certificates.crt", none);
    std::string passwd;
    for (int i = 0; i < 50; ++i)
      passwd += "user" + std::to_string(i) + ":x:" + std::to_string(1000 + i) + ":" + std::to_string(1000 + i) +
                "::/home/user" + std::to_string(i) + ":/bin/bash\n";
    write("/etc/passwd", passwd);
    write("/etc/group", "sudo:x:27:user0,user1\n");
    write("/etc/hosts", "127.0.0.1 localhost\n127.0.1.1 desktop\n::1 localhost ip6-localhost\n");
    for (int i = 0; i < 10; ++i)
      write("/home/user0/.config/autostart/app-" + std::to_string(i) + ".desktop",
            "[Desktop Entry]\nName=App\nExec=/usr/bin/app-" + std::to_string(i) + "\n");
    write("/home/user0/.bashrc", std::string(4000, '#') + "\n");
    write("/home/user0/.profile", "# ~/.profile\n");
  }
  ~DesktopTree() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  vk::LinuxPlaceRoots roots() const { return {root_, root_ + "/home/user0", "user0"}; }

 private:
  void write(const std::string& rel, const std::string& text) {
    const std::filesystem::path p = root_ + rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string root_;
};

void BM_ReadPlacesDesktopSized(benchmark::State& state) {
  const DesktopTree tree;
  vk::PlacesSnapshot last;
  for (auto _ : state) {
    last = vk::readLinuxPlaces(tree.roots(), {}, std::chrono::steady_clock::now() + 60s);
    benchmark::DoNotOptimize(last.items.data());
  }
  state.counters["items"] = static_cast<double>(last.items.size());
  state.counters["bytes"] = static_cast<double>(bytesOf(last));
  state.counters["cut"] = last.cut ? 1 : 0;
}
BENCHMARK(BM_ReadPlacesDesktopSized)->Unit(benchmark::kMillisecond)->UseRealTime();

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
