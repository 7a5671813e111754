// VelkaroAgent.exe under Wine with its session record on, under the floods
// that once grew the record's queue without bound: 32 reads in flight on a
// disk whose every sync takes 20 ms longer, and listings of a 7 MB path. The
// peak resident memory of the Wine process stays within a desktop's means.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/process_status.h"
#include "support/dev_relay_harness.h"
#include "tools/tool_fixture.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr long budgetKiB = 256 * 1024;

using test::statusKiB;

std::string windowsPath(const fs::path& p) {
  std::string out = "Z:" + p.string();
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

fs::path winePrefix() {
  const char* prefix = std::getenv("WINEPREFIX");
  const char* home = std::getenv("HOME");
  return prefix != nullptr && *prefix != '\0' ? fs::path(prefix) : fs::path(home ? home : "/") / ".wine";
}

// The record's Linux path from the agent's last line, "C:\…" or "Z:\…".
std::string recordPathIn(const std::string& out) {
  const std::string said = "Biên bản phiên đã lưu tại: ";
  const std::size_t at = out.rfind(said);
  if (at == std::string::npos) return "";
  std::string path = out.substr(at + said.size(), out.find('\n', at) - at - said.size());
  if (!path.empty() && path.back() == '\r') path.pop_back();
  for (char& c : path)
    if (c == '\\') c = '/';
  if (path.starts_with("Z:")) return path.substr(2);
  return (winePrefix() / "drive_c" / path.substr(3)).string();
}

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class WindowsRecordMemory : public ::testing::Test {
 protected:
  void start(std::vector<std::string> env) {
    harness.agentCommand = {"/usr/lib/wine/wine64", VK_WINDOWS_AGENT_EXE};
    harness.agentOptions = {};
    env.push_back("WINEDEBUG=-all");
    harness.startAgent({}, env);
    tech = harness.pairTechnician(technician, 60s);
    ASSERT_NE(tech, nullptr);
  }
  // The record being written in the account's documents, found within a
  // generous deadline once the pairing made it; empty when none came.
  std::string recordNow() const {
    const fs::path users = winePrefix() / "drive_c" / "users";
    for (const auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      std::error_code ignored;
      for (const auto& user : fs::directory_iterator(users, ignored)) {
        const fs::path velkaro = fs::canonical(user.path() / "Documents", ignored) / "Velkaro";
        for (const auto& e : fs::directory_iterator(velkaro, ignored))
          if (e.path().extension() == ".html" && readAll(e.path()).find("<dd>" + technician + "</dd>") != std::string::npos)
            return e.path().string();
      }
    }
    return "";
  }
  // The record after the customer's disconnect.
  std::string finish() {
    harness.agent().signal(SIGINT);
    EXPECT_EQ(harness.agent().wait(60s), 0);
    const std::string path = recordPathIn(harness.agent().out());
    EXPECT_FALSE(path.empty()) << harness.agent().out();
    std::ifstream in(path, std::ios::binary);
    std::string doc((std::istreambuf_iterator<char>(in)), {});
    if (!path.empty()) fs::remove(path);
    return doc;
  }

  // Named apart, so that the record is this test's among those other tests write at once.
  const std::string technician = "Minh " + std::to_string(::getpid());
  test::ScratchFolder folder;
  test::DevRelayHarness harness{{"--quiet"}};
  std::unique_ptr<devrelay::TechLink> tech;
};

TEST_F(WindowsRecordMemory, ReadsInFlightOnADiskThatSyncsSlowly) {
  ASSERT_NO_FATAL_FAILURE(start({"LD_PRELOAD=" VK_SLOW_SYNC_PRELOAD}));
  const fs::path file = fs::path(folder.path()) / "nhật ký.txt";
  {
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; out.tellp() < 400000; ++i) out << "dòng " << i << ": dịch vụ đã khởi động lại & chạy tiếp\r\n";
  }
  const pid_t pid = harness.agent().pid();
  const long before = statusKiB(pid, "VmHWM");
  std::size_t calls = 0;
  for (const auto end = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < end;) {
    const std::vector<std::string> ids = tech->burst(
        {{"type", "call"}, {"tool", "read_file"}, {"args", {{"path", windowsPath(file)}, {"max_bytes", 400000}}}}, 32);
    const auto answers = tech->answers(ids, ids.size(), 120s);
    ASSERT_EQ(answers.size(), ids.size());
    calls += ids.size();
  }
  const long peak = statusKiB(pid, "VmHWM");
  const std::string doc = finish();
  std::printf("Wine, read_file of 400 kB, 32 in flight for 15 s, each sync 20 ms slower: %zu calls; peak resident "
              "%ld KiB before, %ld KiB after; record %zu bytes\n",
              calls, before, peak, doc.size());
  EXPECT_LT(peak, budgetKiB);
  EXPECT_TRUE(doc.ends_with("</html>\n"));
}

TEST_F(WindowsRecordMemory, ListingsOfAPathOfSevenMegabytesOfAmpersands) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  const pid_t pid = harness.agent().pid();
  const long before = statusKiB(pid, "VmHWM");
  // Their results, the path in the error text, pass what the technician's
  // link reads, so each call is followed in the record instead, one at a time.
  const std::string path = recordNow();
  ASSERT_FALSE(path.empty());
  const Json args = {{"path", std::string(7 * 1000 * 1000, '&')}};
  constexpr std::size_t calls = 2;
  for (std::size_t i = 0; i < calls; ++i) {
    tech->send({{"type", "call"}, {"id", "big" + std::to_string(i)}, {"tool", "list_dir"}, {"args", args}});
    std::size_t ends = 0;
    for (const auto end = std::chrono::steady_clock::now() + 60s; ends < i + 1 && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms))
      ends = countOf(readAll(path), "<li class=\"entry\" data-tool=\"list_dir\"");
    ASSERT_EQ(ends, i + 1);
  }
  const long peak = statusKiB(pid, "VmHWM");
  const std::string doc = finish();
  std::printf("Wine, list_dir of a 7 MB path of '&', one at a time: %zu calls; peak resident %ld KiB before, %ld KiB "
              "after; record %zu bytes\n",
              calls, before, peak, doc.size());
  EXPECT_LT(peak, budgetKiB);
  EXPECT_TRUE(doc.ends_with("</html>\n"));
  EXPECT_EQ(countOf(doc, "<li class=\"entry\" data-tool=\"list_dir\""), calls);
}

}  // namespace
}  // namespace vk
