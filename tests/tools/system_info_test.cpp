// The system_info tool: the agent's own facts, the clock and zone, and the
// machine inventory that travels as JSON text.
#include "tools/system_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "core/build_settings.h"
#include "devrelay/tech_link.h"
#include "platform/linux/pci_names.h"
#include "support/child_process.h"
#include "support/dev_relay_harness.h"
#include "tool_fixture.h"

namespace vk::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

const std::vector<std::string> kPayloadKeys = {"agent_cwd", "agent_version", "arch",     "details",    "elevated",
                                               "home_dir",  "hostname",      "local_time", "os",       "shell",
                                               "temp_dir",  "timezone",      "username"};
const std::vector<std::string> kInventoryKeys = {
    "os",  "version", "build",        "os_arch",     "installed", "last_boot", "manufacturer",   "model", "serial",
    "bios", "cpu",    "cores",        "threads",     "ram_total_gb", "ram_free_gb", "gpus", "volumes", "physical_disks",
    "ipv4"};

std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The process's zone for one test; the C library reads TZ again at tzset.
class ZoneForTest {
 public:
  explicit ZoneForTest(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneForTest() {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

std::string localText(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  std::strftime(text, sizeof text, format, &local);
  return text;
}

class SystemInfoTest : public ToolTest {
 protected:
  Json info() { return info(*app); }
  static Json info(App& agent) {
    Result<Payload> r = toolSystemInfo(agent);
    if (!r.ok()) {
      ADD_FAILURE() << "system_info failed: " << r.error().message;
      return Json::object();
    }
    return **r;
  }
};

TEST_F(SystemInfoTest, PayloadCarriesTheAgentsOwnFacts) {
  for (const bool elevated : {false, true}) {
    platform.elevated = elevated;
    const Json p = info();
    ASSERT_THAT(keysOf(p), ElementsAreArray(kPayloadKeys));
    EXPECT_EQ(p["hostname"], platform.hostName());
    EXPECT_EQ(p["os"], "Linux");
    EXPECT_EQ(p["arch"], platform.archName());
    EXPECT_EQ(p["username"], platform.accountName());
    EXPECT_EQ(p["elevated"], elevated);
    EXPECT_EQ(p["home_dir"], "/home/kh");
    EXPECT_EQ(p["agent_cwd"], std::filesystem::current_path().string());
    EXPECT_EQ(p["temp_dir"], platform.temp);
    EXPECT_EQ(p["agent_version"], "0.1.0");
    EXPECT_TRUE(p["details"].is_string());
  }
#if defined(__x86_64__)
  EXPECT_EQ(info()["arch"], "amd64");
#endif
  // An unknown home folder leaves the key empty; the tool still answers.
  platform.home = "";
  EXPECT_EQ(info()["home_dir"], "");
}

TEST_F(SystemInfoTest, ShellNamesTheInterpreterThatRunsCommands) {
  const RunResult version = runProgram("/bin/bash", {"-c", "echo \"${BASH_VERSINFO[0]}.${BASH_VERSINFO[1]}\""});
  ASSERT_EQ(version.status, 0);
  EXPECT_EQ(info()["shell"], "GNU bash " + firstLine(version.out));
}

TEST_F(SystemInfoTest, LocalTimeAndZoneAsTheClockReportsThem) {
  struct Case {
    const char* zone;
    const char* timezone;
  };
  const Case cases[] = {
      {"Asia/Ho_Chi_Minh", "+07 (UTC+7)"},
      {"Asia/Kolkata", "IST (UTC+5)"},
      {"Asia/Kathmandu", "+0545 (UTC+5)"},
      {"UTC", "UTC (UTC+0)"},
      // Whole hours are cut toward zero: nine and a half hours behind is -9.
      {"Pacific/Marquesas", "-0930 (UTC-9)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    ZoneForTest zone(c.zone);
    const std::string before = localText("%Y-%m-%d %H:%M:%S");
    const Json p = info();
    const std::string after = localText("%Y-%m-%d %H:%M:%S");
    EXPECT_EQ(p["timezone"], c.timezone);
    EXPECT_TRUE(p["local_time"] == before || p["local_time"] == after) << p["local_time"];
  }
}

TEST_F(SystemInfoTest, DetailsIsTheMachineInventoryInItsOrder) {
  const Json p = info();
  const Json details = Json::parse(p["details"].get<std::string>());
  ASSERT_THAT(keysOf(details), ElementsAreArray(kInventoryKeys));
  for (const char* list : {"gpus", "volumes", "physical_disks", "ipv4"}) EXPECT_TRUE(details[list].is_array()) << list;
  for (const Json& volume : details["volumes"]) {
    EXPECT_THAT(keysOf(volume), ElementsAreArray({"drive", "label", "fs", "size_gb", "free_gb"}));
    EXPECT_TRUE(volume["size_gb"].is_number());
  }
  for (const Json& disk : details["physical_disks"]) {
    EXPECT_THAT(keysOf(disk), ElementsAreArray({"model", "size_gb", "status"}));
    EXPECT_TRUE(disk["size_gb"].is_number_integer());
  }
  for (const Json& address : details["ipv4"]) EXPECT_THAT(address.get<std::string>(), ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+"));

  // The facts agree with what the system's own programs say.
  EXPECT_EQ(details["os"], firstLine(runProgram("/bin/sh", {"-c", ". /etc/os-release; echo \"$PRETTY_NAME\""}).out));
  EXPECT_EQ(details["version"], firstLine(runProgram("/bin/uname", {"-r"}).out));
  EXPECT_EQ(details["os_arch"], firstLine(runProgram("/bin/uname", {"-m"}).out));
  EXPECT_THAT(details["last_boot"].get<std::string>(), ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}"));
  EXPECT_GT(details["ram_total_gb"].get<double>(), 0);
  EXPECT_GE(details["threads"].get<int>(), details["cores"].get<int>());
}

TEST_F(SystemInfoTest, InventoryStopsAtItsDeadlineOrTheSessionEnd) {
  Timings noTime = quickTimings();
  noTime.systemInfoTimeout = 0ms;
  auto hurried = newApp("wss://relay.example/agent/connect", platform, console, noTime);
  auto ended = newApp("wss://relay.example/agent/connect", platform, console, quickTimings());
  ended->shutdown(reason::customerDisconnected);
  for (App* agent : {hurried.get(), ended.get()}) {
    const Json p = info(*agent);
    EXPECT_EQ(p["os"], "Linux");
    const Json details = Json::parse(p["details"].get<std::string>());
    ASSERT_THAT(keysOf(details), ElementsAreArray(kInventoryKeys));
    for (const auto& [key, value] : details.items()) {
      const bool empty = value.is_null() || value == "" || value == Json::array();
      EXPECT_TRUE(empty) << key << " = " << value;
    }
  }
}

TEST_F(SystemInfoTest, InventoryValuesAreWrittenAsTechniciansReadThem) {
  class KnownMachine : public ToolPlatform {
   public:
    Result<Inventory> readInventory(std::stop_token, std::chrono::steady_clock::time_point) override {
      constexpr std::uint64_t GiB = 1ull << 30;
      Inventory inv;
      inv.os = "Debian GNU/Linux 12 (bookworm)";
      // 2024-03-09 14:05:09 and 2021-12-31 23:59:59 UTC
      inv.lastBoot = std::chrono::system_clock::from_time_t(1709993109);
      inv.installed = std::chrono::system_clock::from_time_t(1640995199);
      inv.cpu = "Intel(R) Core(TM) i5";
      inv.cores = 4;
      inv.threads = 8;
      inv.ramTotalBytes = 16 * GiB;
      inv.ramFreeBytes = GiB / 4;  // 0.25: halves go to the even tenth
      inv.gpus = {"Intel Corporation UHD Graphics 620"};
      inv.volumes = {{"/", "gốc", "ext4", 500 * GiB, 3 * GiB / 4}};
      inv.physicalDisks = {{"Samsung SSD", 5 * GiB / 2, "running"}, {"", 7 * GiB / 2, ""}};
      inv.ipv4 = {"192.168.1.20"};
      return inv;
    }
  };
  KnownMachine machine;
  auto agent = newApp("wss://relay.example/agent/connect", machine, console, quickTimings());
  ZoneForTest zone("UTC");
  const std::string expected =
      R"j({"os":"Debian GNU/Linux 12 (bookworm)","version":"","build":"","os_arch":"","installed":"2021-12-31",)j"
      R"j("last_boot":"2024-03-09 14:05","manufacturer":"","model":"","serial":"","bios":"",)j"
      R"j("cpu":"Intel(R) Core(TM) i5","cores":4,"threads":8,"ram_total_gb":16,"ram_free_gb":0.2,)j"
      R"j("gpus":["Intel Corporation UHD Graphics 620"],)j"
      R"j("volumes":[{"drive":"/","label":"gốc","fs":"ext4","size_gb":500,"free_gb":0.8}],)j"
      R"j("physical_disks":[{"model":"Samsung SSD","size_gb":2,"status":"running"},)j"
      R"j({"model":"","size_gb":4,"status":""}],"ipv4":["192.168.1.20"]})j";
  EXPECT_EQ(info(*agent)["details"], expected);
}

TEST_F(SystemInfoTest, AnInventoryThatCannotBeAskedLeavesANoteAndTheOtherFacts) {
  class NoInventory : public ToolPlatform {
   public:
    Result<Inventory> readInventory(std::stop_token, std::chrono::steady_clock::time_point) override {
      return fail("WMI: Access denied.");
    }
  };
  NoInventory machine;
  auto agent = newApp("wss://relay.example/agent/connect", machine, console, quickTimings());
  const Json p = info(*agent);
  EXPECT_EQ(p["details"], "(không lấy được chi tiết: WMI: Access denied.)");
  EXPECT_THAT(keysOf(p), ElementsAreArray(kPayloadKeys));
  EXPECT_NE(p["hostname"], "");
}

TEST(SystemInfoThroughTheRelay, TechnicianGetsEveryFactInTheAgentsZone) {
  struct Case {
    const char* zone;
    const char* ending;
  };
  for (const Case c : {Case{"Asia/Ho_Chi_Minh", "(UTC+7)"}, Case{"Asia/Kolkata", "(UTC+5)"}}) {
    SCOPED_TRACE(c.zone);
    DevRelayHarness harness;
    harness.startAgent({}, {std::string("TZ=") + c.zone});
    const std::unique_ptr<devrelay::TechLink> tech = harness.pairTechnician();
    ASSERT_TRUE(tech);
    const std::optional<Json> result = tech->call("system_info", Json::object(), 30s);
    ASSERT_TRUE(result);
    ASSERT_EQ((*result)["ok"], true) << *result;
    const Json& data = (*result)["data"];
    EXPECT_THAT(keysOf(data), ElementsAreArray(kPayloadKeys));
    EXPECT_TRUE(data["timezone"].get<std::string>().ends_with(c.ending)) << data["timezone"];
    EXPECT_THAT(keysOf(Json::parse(data["details"].get<std::string>())), ElementsAreArray(kInventoryKeys));
  }
}

TEST(PciNames, ComeFromTheIdDatabase) {
  ScratchFolder folder;
  const std::string ids = folder / "pci.ids";
  std::ofstream(ids) << "# comment\n"
                        "10de  NVIDIA Corporation\n"
                        "\t1c82  GP107 [GeForce GTX 1050 Ti]\n"
                        "8086  Intel Corporation\n"
                        "\t1111  Some bridge\n"
                        "\t\t1234 0001  Subsystem named like a device\n"
                        "# devices may follow a comment\n"
                        "\t5917  UHD Graphics 620\n"
                        "8087  Intel Corporation\n"
                        "\t0aaa  Bluetooth 9460/9560 Jefferson Peak (JfP)\n";
  struct Case {
    std::uint16_t vendor, device;
    const char* name;
  };
  const Case cases[] = {
      {0x10de, 0x1c82, "NVIDIA Corporation GP107 [GeForce GTX 1050 Ti]"},
      {0x8086, 0x5917, "Intel Corporation UHD Graphics 620"},
      {0x8086, 0x1234, ""},  // a subsystem id is not a device
      {0x8086, 0x0aaa, ""},  // another vendor's device
      {0x1af4, 0x1050, ""},  // unknown vendor
  };
  for (const Case& c : cases) EXPECT_EQ(pciDeviceName(ids, c.vendor, c.device), c.name) << std::hex << c.vendor << ":" << c.device;
  EXPECT_EQ(pciDeviceName(folder / "missing.ids", 0x8086, 0x5917), "");
}

}  // namespace
}  // namespace vk::test
