// Tool calls of a paired technician through the development relay and the
// agent's own executable.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/dev_relay_harness.h"
#include "support/process_watch.h"
#include "tool_fixture.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    harness.startAgent({}, {"TMPDIR=" + temp.path().string()});
    tech = harness.pairTechnician();
    ASSERT_NE(tech, nullptr);
  }

  Json call(const std::string& tool, const Json& args, std::chrono::milliseconds limit = 30s) {
    std::optional<Json> result = tech->call(tool, args, limit);
    if (!result) {
      ADD_FAILURE() << "no result for " << tool << " " << args;
      return Json::object();
    }
    return *result;
  }
  Json data(const std::string& tool, const Json& args) {
    const Json result = call(tool, args);
    EXPECT_EQ(result.value("ok", false), true) << result;
    return result.value("data", Json::object());
  }

  bool scriptsLeft() const {
    for (const auto& entry : std::filesystem::directory_iterator(temp.path()))
      if (entry.path().filename().string().starts_with("vkagent-")) return true;
    return false;
  }

  test::ScratchFolder temp;
  test::DevRelayHarness harness;
  std::unique_ptr<devrelay::TechLink> tech;
};

TEST_F(EndToEnd, RunCommand) {
  const Json r = data("run_command", {{"command", "echo xin chào; exit 3"}});
  EXPECT_EQ(r["stdout"], "xin chào\n");
  EXPECT_EQ(r["exit_code"], 3);
  EXPECT_EQ(r["timed_out"], false);

  const Json whole = data("run_command", {{"command", "head -c 98304 /dev/zero | tr '\\0' a"}});
  EXPECT_EQ(whole["stdout"], std::string(98304, 'a'));
  EXPECT_EQ(whole["truncated"], false);

  const Json cut = data("run_command", {{"command", "head -c 100000 /dev/zero | tr '\\0' a"}});
  EXPECT_EQ(cut["stdout"],
            std::string(49152, 'a') + "\n\n… [đã lược bỏ 1696 byte ở giữa] …\n\n" + std::string(49152, 'a'));
  EXPECT_EQ(cut["truncated"], true);

  const Json blank = call("run_command", {{"command", "  \n "}});
  EXPECT_EQ(blank["error"], "thiếu lệnh");
  EXPECT_EQ(blank["error_code"], "tool_error");
  EXPECT_FALSE(scriptsLeft());
}

TEST_F(EndToEnd, TimedOutCommandLeavesNothingBehind) {
  const auto start = std::chrono::steady_clock::now();
  const Json r =
      data("run_command", {{"command", "echo $$; sleep 100 & echo $!; sleep 100"}, {"timeout_sec", 1}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r["timed_out"], true);
  EXPECT_LT(took, 20s) << "the time-out waited for the sleeps";
  std::istringstream printed(r["stdout"].get<std::string>());
  std::vector<pid_t> pids;
  for (pid_t p; printed >> p;) pids.push_back(p);
  ASSERT_EQ(pids.size(), 2u) << r;
  for (pid_t p : pids) EXPECT_TRUE(test::waitUntil([p] { return !test::isRunning(p); }, 2s)) << p;
  EXPECT_FALSE(scriptsLeft());
  // The agent keeps serving.
  EXPECT_EQ(data("run_command", {{"command", "echo again"}})["stdout"], "again\n");
}

TEST_F(EndToEnd, FileTools) {
  const std::string path = temp / "note.txt";
  EXPECT_EQ(data("write_file", {{"path", path}, {"content", "Việt <b>"}})["bytes_written"], 10);
  const Json read = data("read_file", {{"path", path}});
  EXPECT_EQ(read["content"], "Việt <b>");
  EXPECT_EQ(read["eof"], true);
  const Json listed = data("list_dir", {{"path", temp.path().string()}});
  ASSERT_EQ(listed["entries"].size(), 1u);
  EXPECT_EQ(listed["entries"][0]["name"], "note.txt");
  const Json folder = call("read_file", {{"path", temp.path().string()}});
  EXPECT_EQ(folder["error"], "đây là thư mục, hãy dùng list_dir");
  const Json unknown = call("Run_Command", {{"command", "true"}});
  EXPECT_EQ(unknown["error"], "agent không hỗ trợ thao tác \"Run_Command\"");
}

}  // namespace
}  // namespace vk
