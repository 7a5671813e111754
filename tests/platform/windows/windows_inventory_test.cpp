// The machine inventory as WMI answers it, and system_info built on it.
#include <windows.h>
#include <objbase.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "core/app.h"
#include "core/console.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/windows/windows_platform.h"
#include "support/fake_platform.h"
#include "tools/system_info.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;
using std::chrono::steady_clock;

std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

const std::vector<std::string> kPayloadKeys = {"agent_cwd", "agent_version", "arch",       "details", "elevated",
                                               "home_dir",  "hostname",      "local_time", "os",      "shell",
                                               "temp_dir",  "timezone",      "username"};
const std::vector<std::string> kInventoryKeys = {
    "os",          "version", "build",   "os_arch",        "installed", "last_boot", "manufacturer",
    "model",       "serial",  "bios",    "cpu",            "cores",     "threads",   "ram_total_gb",
    "ram_free_gb", "gpus",    "volumes", "physical_disks", "ipv4"};

Json systemInfo(App& app) {
  Result<Payload> r = toolSystemInfo(app);
  if (!r.ok() || !r.value()) {
    ADD_FAILURE() << "system_info failed: " << (r.ok() ? "no payload" : r.error().message);
    return Json::object();
  }
  return **r;
}

// Only what Wine 8 answers as a real system would: its serial is "0", the
// volume labels and the disks' status are empty, and the addresses depend on
// the machine's network.
TEST(WindowsInventory, AnswersOfTheEightClasses) {
  WindowsPlatform platform;
  const Result<Inventory> read = platform.readInventory({}, steady_clock::now() + 45s);
  ASSERT_TRUE(read.ok()) << read.error().message;
  const Inventory& inv = read.value();

  EXPECT_THAT(inv.os, ::testing::StartsWith("Microsoft Windows"));
  EXPECT_FALSE(inv.build.empty());
  EXPECT_TRUE(inv.version.ends_with("." + inv.build)) << inv.version << " / " << inv.build;
  EXPECT_EQ(inv.osArch, "64-bit");
  ASSERT_TRUE(inv.installed && inv.lastBoot);
  EXPECT_LE(*inv.installed, *inv.lastBoot);
  EXPECT_LE(*inv.lastBoot, std::chrono::system_clock::now() + 1min);
  EXPECT_FALSE(inv.manufacturer.empty());
  EXPECT_FALSE(inv.model.empty());
  EXPECT_FALSE(inv.bios.empty());

  EXPECT_FALSE(inv.cpu.empty());
  EXPECT_EQ(inv.cpu, std::string(trimSpace(inv.cpu)));
  SYSTEM_INFO system{};
  GetNativeSystemInfo(&system);
  ASSERT_TRUE(inv.cores && inv.threads);
  EXPECT_GE(*inv.cores, 1);
  EXPECT_EQ(*inv.threads, static_cast<std::int64_t>(system.dwNumberOfProcessors));
  EXPECT_LE(*inv.cores, *inv.threads);

  // Both counts come as text; the free memory in kilobytes.
  MEMORYSTATUSEX memory{};
  memory.dwLength = sizeof memory;
  ASSERT_TRUE(GlobalMemoryStatusEx(&memory));
  EXPECT_EQ(inv.ramTotalBytes, memory.ullTotalPhys);
  ASSERT_TRUE(inv.ramFreeBytes);
  EXPECT_GT(*inv.ramFreeBytes, memory.ullTotalPhys / 1000);
  EXPECT_LE(*inv.ramFreeBytes, memory.ullTotalPhys);
  EXPECT_EQ(*inv.ramFreeBytes % 1024, 0u);

  EXPECT_FALSE(inv.gpus.empty());
  ASSERT_FALSE(inv.volumes.empty());
  bool systemDrive = false;
  for (const Inventory::Volume& v : inv.volumes) {
    SCOPED_TRACE(v.drive);
    EXPECT_TRUE(v.drive.size() == 2 && v.drive[0] >= 'A' && v.drive[0] <= 'Z' && v.drive[1] == ':');
    EXPECT_FALSE(v.fs.empty());
    EXPECT_GT(v.sizeBytes, 0u);
    EXPECT_LE(v.freeBytes, v.sizeBytes);
    systemDrive = systemDrive || v.drive == "C:";
  }
  EXPECT_TRUE(systemDrive);
  ASSERT_FALSE(inv.physicalDisks.empty());
  for (const Inventory::Disk& d : inv.physicalDisks) {
    EXPECT_FALSE(d.model.empty());
    EXPECT_GT(d.sizeBytes, 0u);
  }
  for (const std::string& address : inv.ipv4) EXPECT_THAT(address, MatchesRegex("\\d+\\.\\d+\\.\\d+\\.\\d+"));
}

TEST(WindowsInventory, SystemInfoCarriesItAsJsonInItsOrder) {
  test::FakePlatform platform;
  CapturedConsole console;
  auto app = newApp("wss://relay.example/agent/connect", platform, console);
  const Json p = systemInfo(*app);
  ASSERT_THAT(keysOf(p), ElementsAreArray(kPayloadKeys));
  EXPECT_EQ(p["os"], "Windows");
  const Json details = Json::parse(p["details"].get<std::string>(), nullptr, false);
  ASSERT_FALSE(details.is_discarded()) << p["details"];
  ASSERT_THAT(keysOf(details), ElementsAreArray(kInventoryKeys));
  EXPECT_THAT(details["os"].get<std::string>(), ::testing::StartsWith("Microsoft Windows"));
  EXPECT_THAT(details["installed"].get<std::string>(), MatchesRegex("\\d\\d\\d\\d-\\d\\d-\\d\\d"));
  EXPECT_THAT(details["last_boot"].get<std::string>(), MatchesRegex("\\d\\d\\d\\d-\\d\\d-\\d\\d \\d\\d:\\d\\d"));
  EXPECT_TRUE(details["cores"].is_number_integer());
  EXPECT_GT(details["ram_total_gb"].get<double>(), 0);
  for (const char* list : {"gpus", "volumes", "physical_disks", "ipv4"}) EXPECT_TRUE(details[list].is_array()) << list;
  EXPECT_FALSE(details["volumes"].empty());
}

// The caller's thread keeps the COM it had: the inventory balances only its
// own initialisation and works inside a single-threaded apartment too.
TEST(WindowsInventory, LeavesTheThreadsComAsItFoundIt) {
  const struct {
    const char* name;
    std::optional<DWORD> before;  // unset: COM not initialised
  } cases[] = {
      {"none", std::nullopt},
      {"multi-threaded", COINIT_MULTITHREADED},
      {"single-threaded", COINIT_APARTMENTTHREADED},
  };
  for (const auto& c : cases) {
    std::thread([&] {
      SCOPED_TRACE(c.name);  // traces are per thread
      if (c.before) {
        ASSERT_EQ(CoInitializeEx(nullptr, *c.before), S_OK);
      }
      WindowsPlatform platform;
      const Result<Inventory> read = platform.readInventory({}, steady_clock::now() + 45s);
      ASSERT_TRUE(read.ok()) << read.error().message;
      EXPECT_FALSE(read.value().os.empty());
      // S_FALSE: still initialised in the same model; S_OK: it was undone.
      const HRESULT again = CoInitializeEx(nullptr, c.before.value_or(COINIT_MULTITHREADED));
      EXPECT_EQ(again, c.before ? S_FALSE : S_OK);
      CoUninitialize();
      if (c.before) CoUninitialize();
    }).join();
  }
}

// Nothing is asked once the session has ended or the time is up.
TEST(WindowsInventory, EndedSessionOrPassedDeadlineLeavesItEmpty) {
  test::FakePlatform platform;
  CapturedConsole console;
  Timings noTime;
  noTime.systemInfoTimeout = 0ms;
  auto hurried = newApp("wss://relay.example/agent/connect", platform, console, noTime);
  auto ended = newApp("wss://relay.example/agent/connect", platform, console);
  ended->shutdown(reason::customerDisconnected);
  for (App* app : {hurried.get(), ended.get()}) {
    const auto start = steady_clock::now();
    const Result<Inventory> read =
        platform.readInventory(app->ctx(), steady_clock::now() + app->timings.systemInfoTimeout);
    EXPECT_LT(steady_clock::now() - start, 100ms);
    EXPECT_TRUE(read.ok());

    const Json details = Json::parse(systemInfo(*app)["details"].get<std::string>());
    ASSERT_THAT(keysOf(details), ElementsAreArray(kInventoryKeys));
    for (const auto& [key, value] : details.items())
      EXPECT_TRUE(value.is_null() || value == "" || value == Json::array()) << key << " = " << value;
  }
}

}  // namespace
}  // namespace vk
