// VelkaroAgent.exe under Wine while a technician lists a crowded folder many
// times at once: Wine's reading of a folder holds the whole folder per
// search, and the agent's peak resident memory stays within what a desktop
// can spare all the same.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/crowded_folder.h"
#include "support/dev_relay_harness.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr long budgetKiB = 256 * 1024;

long peakKiB(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(file, line);) {
    if (!line.starts_with("VmHWM:")) continue;
    long kib = -1;
    std::istringstream(line.substr(6)) >> kib;
    return kib;
  }
  return -1;
}

std::string windowsPath(const std::string& linuxPath) {
  std::string out = "Z:" + linuxPath;
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

TEST(WindowsCallMemory, ListingsOfACrowdedFolderAtOnceKeepTheAgentUnder256MiB) {
  test::CrowdedFolder folder(200000);
  ASSERT_TRUE(folder.made()) << "could not fill " << folder.path();
  test::DevRelayHarness harness{{"--quiet"}};
  harness.agentCommand = {"/usr/lib/wine/wine64", VK_WINDOWS_AGENT_EXE};
  harness.startAgent({}, {"WINEDEBUG=-all"});
  const std::unique_ptr<devrelay::TechLink> tech = harness.pairTechnician("Minh", 60s);
  ASSERT_TRUE(tech);
  // wine64 becomes the Windows process itself: its status is the agent's.
  const pid_t pid = harness.agent().pid();
  const long before = peakKiB(pid);

  constexpr int calls = 32;
  const std::vector<std::string> ids =
      tech->burst({{"type", "call"}, {"tool", "list_dir"}, {"args", {{"path", windowsPath(folder.path())}}}}, calls);
  // One to two minutes beside its own suite; past five beside a second one on two cores.
  const std::map<std::string, std::vector<Json>> answers = tech->answers(ids, ids.size(), 840s);
  const long peak = peakKiB(pid);
  std::printf("%d list_dir of 200000 entries under Wine: %zu answered; agent peak resident %ld KiB before, %ld KiB after\n",
              calls, answers.size(), before, peak);
  EXPECT_EQ(answers.size(), ids.size()) << "every call gets its result";
  for (const auto& [id, list] : answers) {
    ASSERT_EQ(list.size(), 1u) << id;
    const Json& r = list.front();
    ASSERT_EQ(r.value("ok", false), true) << r.dump(0).substr(0, 300);
    EXPECT_EQ(r["data"]["entries"].size(), 1000u);
    EXPECT_EQ(r["data"]["entries"][0]["name"], "entry-with-a-name-of-some-length-0000001");
    EXPECT_EQ(r["data"]["truncated"], true);
  }
  EXPECT_LT(peak, budgetKiB);
}

}  // namespace
}  // namespace vk
