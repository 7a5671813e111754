#include "support/stalled_relay.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <regex>

#include "tools/tool_fixture.h"
#include "ui/raw_http.h"

namespace vk::test {

using namespace std::chrono_literals;
using Json = nlohmann::json;

void expectTheAgentLeavesAStalledRelay(DevRelayHarness& harness,
                                       const std::function<std::string(const std::filesystem::path&)>& agentPath,
                                       std::chrono::milliseconds redialLimit) {
  ChildProcess& agent = harness.agent();
  const std::unique_ptr<devrelay::TechLink> tech = harness.pairTechnician("Minh", 60s);
  ASSERT_NE(tech, nullptr);
  ASSERT_TRUE(harness.relayProcess().waitForStdout("no longer reading the agent", 10s))
      << harness.relayProcess().out();

  // 30 results of 400,000 random bytes in base64, about 16 MB.
  ScratchFolder folder;
  std::string bytes(400000, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  const std::filesystem::path file = folder.path() / "random.bin";
  std::ofstream(file, std::ios::binary) << bytes;
  tech->burst({{"type", "call"}, {"tool", "read_file"}, {"args", {{"path", agentPath(file)}, {"max_bytes", 400000}}}},
              30);

  const auto stalledAt = std::chrono::steady_clock::now();
  EXPECT_TRUE(agent.waitForStdout("Mất kết nối tới máy chủ, kiểm tra mạng của bạn. Tự thử lại sau 1s…\n", redialLimit))
      << agent.out();
  EXPECT_TRUE(harness.relayProcess().waitForStdout("agent back, session resumed", 20s)) << harness.relayProcess().out();
  EXPECT_GE(std::chrono::steady_clock::now() - stalledAt, 25s) << "dropped before the write limit";
  EXPECT_TRUE(agent.waitForStdout("Đã nối lại với máy chủ, phiên hỗ trợ tiếp tục.", 20s)) << agent.out();
  const std::optional<Json> listed = tech->call("list_dir", {{"path", agentPath(folder.path())}}, 30s);
  ASSERT_TRUE(listed) << "no result over the new link";
  EXPECT_EQ(listed->value("ok", false), true) << *listed;

  std::smatch page;
  const std::string out = agent.out();
  ASSERT_TRUE(std::regex_search(out, page, std::regex(R"(http://127\.0\.0\.1:(\d+)(/[0-9a-f]{32}/)open/[0-9a-f]{32})")))
      << out;
  const std::string host = "127.0.0.1:" + page[1].str();
  const std::string cookie = openPageLink(page[0].str());
  ASSERT_FALSE(cookie.empty());
  RawConnection end(static_cast<std::uint16_t>(std::stoi(page[1])));
  ASSERT_TRUE(
      end.send(requestText("POST", page[2].str() + "end", host, {"Content-Type: application/json", cookie}, "{}")));
  const std::optional<RawReply> reply = end.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(agent.wait(20s), 0) << agent.out();
}

}  // namespace vk::test
