// The agent's executable with its session record on, through the development
// relay, under the floods that once filled the record or its queue: every
// call keeps its place in the record, and the agent's peak resident memory
// stays within what a desktop can spare.
#include <gtest/gtest.h>

#include <csignal>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "resident/temp_folder.h"
#include "support/process_status.h"
#include "support/dev_relay_harness.h"
#include "support/sanitized_build.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr long budgetKiB = 256 * 1024;

using test::statusKiB;

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class RecordMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::sanitizedBuild) GTEST_SKIP() << "sanitizers multiply the memory of every allocation";
  }
  void startAgent(std::vector<std::string> env = {}) {
    harness.agentOptions = {};
    env.push_back("HOME=" + temp.path());
    env.push_back("XDG_CONFIG_HOME=" + temp.path() + "/.config");
    harness.startAgent({}, env);
    tech = harness.pairTechnician();
    ASSERT_NE(tech, nullptr);
  }
  // Keeps `inFlight` copies of the call going until `span` has passed, or
  // `rounds` times; every one gets its result. The calls made.
  std::size_t flood(const Json& args, const std::string& tool, int inFlight, std::chrono::seconds span,
                    int rounds = 1 << 30) {
    std::size_t calls = 0;
    const auto end = std::chrono::steady_clock::now() + span;
    for (int round = 0; round < rounds && std::chrono::steady_clock::now() < end; ++round) {
      const std::vector<std::string> ids = tech->burst({{"type", "call"}, {"tool", tool}, {"args", args}}, inFlight);
      const auto answers = tech->answers(ids, ids.size(), 120s);
      EXPECT_EQ(answers.size(), ids.size());
      if (answers.size() != ids.size()) break;
      calls += ids.size();
    }
    return calls;
  }
  // The record as it is now; empty before there is one.
  std::string record() const {
    const std::string folder = temp.path() + "/Documents/Velkaro";
    std::vector<std::string> records;
    if (std::filesystem::exists(folder))
      for (const auto& e : std::filesystem::directory_iterator(folder)) records.push_back(e.path().string());
    if (records.size() != 1) return "";
    std::ifstream in(records[0], std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Ends the session and gives the record.
  std::string finish() {
    tech->end();
    EXPECT_EQ(harness.agent().wait(60s), 0);
    return record();
  }
  void report(const char* flood, std::size_t calls, long before, long peak, const std::string& doc) {
    std::printf("%s: %zu calls; agent peak resident %ld KiB before, %ld KiB after; record %zu bytes\n", flood, calls,
                before, peak, doc.size());
    EXPECT_LT(peak, budgetKiB);
  }
  // Every call started and ended in the record, in full or as its short line.
  void expectEveryCall(const std::string& doc, const std::string& tool, std::size_t calls) {
    const std::string attribute = "data-tool=\"" + tool + "\"";
    EXPECT_EQ(countOf(doc, "<li class=\"start\" " + attribute) + countOf(doc, "<li class=\"brief\" " + attribute +
                                                                            " data-outcome=\"started\""),
              calls);
    EXPECT_EQ(countOf(doc, "<li class=\"entry\" " + attribute) + countOf(doc, "<li class=\"brief\" " + attribute) -
                  countOf(doc, "<li class=\"brief\" " + attribute + " data-outcome=\"started\""),
              calls);
    EXPECT_TRUE(doc.ends_with("</html>\n"));
  }

  test::TempFolder temp{"vk-record-memory-"};
  test::DevRelayHarness harness{{"--quiet"}};
  std::unique_ptr<devrelay::TechLink> tech;
};

TEST_F(RecordMemory, ListingsOfAPathOfSevenMegabytesOfAmpersands) {
  startAgent();
  const pid_t pid = harness.agent().pid();
  const long before = statusKiB(pid, "VmHWM");
  // Their results, the path in the error text, pass what the technician's
  // link reads, so each call is followed in the record instead, one at a time.
  constexpr std::size_t calls = 4;
  const Json args = {{"path", std::string(7 * 1000 * 1000, '&')}};
  std::string doc;
  for (std::size_t i = 0; i < calls; ++i) {
    tech->send({{"type", "call"}, {"id", "big" + std::to_string(i)}, {"tool", "list_dir"}, {"args", args}});
    for (const auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      doc = record();
      if (countOf(doc, "<li class=\"entry\" data-tool=\"list_dir\"") == i + 1) break;
    }
    ASSERT_EQ(countOf(doc, "<li class=\"entry\" data-tool=\"list_dir\""), i + 1);
  }
  const long peak = statusKiB(pid, "VmHWM");
  harness.agent().signal(SIGTERM);
  EXPECT_EQ(harness.agent().wait(60s), 0);
  doc = record();
  report("list_dir of a 7 MB path of '&', one at a time", calls, before, peak, doc);
  expectEveryCall(doc, "list_dir", calls);
  EXPECT_LT(doc.size(), 1024u * 1024);
}

TEST_F(RecordMemory, CommandsPrintingAmpersandsForFifteenSeconds) {
  startAgent();
  const pid_t pid = harness.agent().pid();
  const long before = statusKiB(pid, "VmHWM");
  const std::size_t calls =
      flood({{"command", "head -c 1000000 /dev/zero | tr '\\0' '&'"}}, "run_command", 8, 15s);
  const long peak = statusKiB(pid, "VmHWM");
  const std::string doc = finish();
  report("run_command printing 1 MB of '&', 8 in flight for 15 s", calls, before, peak, doc);
  expectEveryCall(doc, "run_command", calls);
  EXPECT_LE(doc.size(), 16u * 1024 * 1024);
}

TEST_F(RecordMemory, ReadsInFlightOnADiskThatSyncsSlowly) {
  startAgent({"LD_PRELOAD=" VK_SLOW_SYNC_PRELOAD});
  const std::string file = temp.path() + "/nhật ký.txt";
  {
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; out.tellp() < 400000; ++i) out << "dòng " << i << ": dịch vụ đã khởi động lại & chạy tiếp\n";
  }
  const pid_t pid = harness.agent().pid();
  const long before = statusKiB(pid, "VmHWM");
  const std::size_t calls = flood({{"path", file}, {"max_bytes", 400000}}, "read_file", 32, 15s);
  const long peak = statusKiB(pid, "VmHWM");
  const std::string doc = finish();
  report("read_file of 400 kB, 32 in flight for 15 s, each sync 20 ms slower", calls, before, peak, doc);
  expectEveryCall(doc, "read_file", calls);
}

}  // namespace
}  // namespace vk
