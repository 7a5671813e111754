// VelkaroAgent.exe under Wine, driven from Linux as a customer and a
// technician would: the console, the relay link, pairing, the file tools on
// Vietnamese names, the control page and the end on Ctrl+C.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "support/dev_relay_harness.h"
#include "support/test_authority.h"
#include "tools/tool_fixture.h"
#include "ui/raw_http.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

const std::vector<std::string> wine = {"/usr/lib/wine/wine64", VK_WINDOWS_AGENT_EXE};
const std::string wineQuiet = "WINEDEBUG=-all";
const std::string goodbye = "\n  Đã ngắt kết nối. Cảm ơn bạn đã dùng dịch vụ Velkaro.\n";

// Wine shows the Linux file system as drive Z:.
std::string windowsPath(const fs::path& p) {
  std::string out = "Z:" + p.string();
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

test::RunResult runExe(const std::vector<std::string>& args) {
  std::vector<std::string> all = {VK_WINDOWS_AGENT_EXE};
  all.insert(all.end(), args.begin(), args.end());
  return test::runProgram(wine[0], all, {wineQuiet});
}

TEST(WindowsAgent, UsageAndRefusedAddresses) {
  const test::RunResult help = runExe({"-h"});
  EXPECT_EQ(help.status, 0) << help.err;
  std::size_t at = 0;
  for (const char* name : {"-elevated-child", "-install", "-no-browser", "-no-elevate", "-relay", "-unattended",
                           "-uninstall"}) {
    const std::size_t found = help.out.find(std::string("  ") + name, at);
    ASSERT_NE(found, std::string::npos) << name << " in order:\n" << help.out;
    at = found;
  }
  const struct {
    std::string relay;
    std::string line;
  } refused[] = {
      {"relay.example", "Lỗi cấu hình: địa chỉ relay không hợp lệ: \"relay.example\""},
      {"wss://relay example/agent/connect",
       "Lỗi cấu hình: địa chỉ relay không hợp lệ: \"wss://relay example/agent/connect\""},
      {"ws://example.com/x", "Lỗi cấu hình: relay \"ws://example.com/x\" không mã hóa; chỉ chấp nhận wss://"},
  };
  for (const auto& c : refused) {
    const test::RunResult r = runExe({"--relay", c.relay});
    EXPECT_EQ(r.status, 2) << c.relay;
    EXPECT_EQ(r.err, c.line + "\n");
    EXPECT_EQ(r.out, "");
  }
}

class WindowsSession : public ::testing::Test {
 protected:
  void SetUp() override {
    harness.agentCommand = wine;
    harness.startAgent({}, {wineQuiet});
    tech = harness.pairTechnician("Minh", 60s);
    ASSERT_NE(tech, nullptr);
  }
  Json data(const std::string& tool, const Json& args) {
    const std::optional<Json> result = tech->call(tool, args, 30s);
    if (!result) {
      ADD_FAILURE() << "no result for " << tool;
      return Json::object();
    }
    EXPECT_EQ(result->value("ok", false), true) << *result;
    return result->value("data", Json::object());
  }

  test::ScratchFolder folder;
  test::DevRelayHarness harness;
  std::unique_ptr<devrelay::TechLink> tech;
};

TEST_F(WindowsSession, PairsServesFilesAndThePageAndEndsOnCtrlC) {
  const std::string& out = harness.agent().out();
  std::string rule;
  for (int i = 0; i < 54; ++i) rule += "\u2500";
  EXPECT_NE(out.find("  VELKARO — Hỗ trợ sửa máy từ xa   (phiên bản 0.1.0)\n  " + rule + "\n"), std::string::npos)
      << out;

  // Files named with Vietnamese letters, seen the same from both systems.
  const std::string name = "Ghi chú sửa máy – Đà Nẵng.txt";
  const std::string path = windowsPath(folder.path() / name);
  EXPECT_EQ(data("write_file", {{"path", path}, {"content", "Việt <b>\r\n"}})["bytes_written"], 12);
  std::ifstream written(folder.path() / name, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "Việt <b>\r\n");
  EXPECT_EQ(data("read_file", {{"path", path}})["content"], "Việt <b>\r\n");
  fs::create_directory(folder.path() / "Thư mục");
  const Json listed = data("list_dir", {{"path", windowsPath(folder.path())}});
  std::set<std::string> names;
  for (const Json& e : listed["entries"]) names.insert(e["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{name, "Thư mục"})) << listed;

  // The control page, from Linux.
  std::string portText, prefix;
  ASSERT_TRUE(RE2::PartialMatch(out, R"(Trang điều khiển: http://127\.0\.0\.1:(\d+)(/[0-9a-f]{32}/)\r?\n)", &portText,
                                &prefix))
      << out;
  test::RawConnection page(static_cast<std::uint16_t>(std::stoi(portText)));
  ASSERT_TRUE(page.send(test::requestText("GET", prefix + "state", "127.0.0.1:" + portText)));
  const std::optional<test::RawReply> state = page.readReply();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  const Json body = Json::parse(state->body, nullptr, false);
  EXPECT_EQ(body.value("os", ""), "Windows") << state->body;
  EXPECT_EQ(body.value("status", ""), "paired") << state->body;

  harness.agent().signal(SIGINT);
  EXPECT_EQ(harness.agent().wait(20s), 0);
  EXPECT_TRUE(harness.agent().out().ends_with(goodbye)) << harness.agent().out();
}

// The system store stays trusted; SSL_CERT_FILE adds the test authority.
TEST(WindowsAgentTls, AMatchingCertificateConnectsAndAWrongNameIsRefused) {
  test::TestAuthority authority;
  ASSERT_TRUE(authority.ready());
  const struct {
    const char* host;
    bool connects;
  } cases[] = {{"localhost", true}, {"127.0.0.1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    test::DevRelayHarness relay{{"--cert", authority.file("server.pem"), "--key", authority.file("server.key")}};
    relay.agentCommand = wine;
    test::ChildProcess& agent = relay.startAgent(
        {}, {wineQuiet, "SSL_CERT_FILE=" + windowsPath(authority.file("ca.pem"))}, relay.agentURL("wss", c.host));
    if (c.connects) {
      EXPECT_NE(relay.waitForCode(60s), "") << agent.out();
    } else {
      EXPECT_TRUE(agent.waitForStdout("Mất kết nối tới máy chủ, kiểm tra mạng của bạn. Tự thử lại sau 1s", 60s))
          << agent.out();
      EXPECT_EQ(agent.out().find("MÃ KẾT NỐI"), std::string::npos);
    }
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(20s), 0);
  }
}

}  // namespace
}  // namespace vk
