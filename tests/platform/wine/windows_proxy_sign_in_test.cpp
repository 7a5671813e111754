// VelkaroAgent.exe under Wine behind a company proxy that lets only signed-in
// Windows accounts through (NTLM): the agent answers with the account through
// SSPI and reaches the relay. Wine's NTLM runs Samba's ntlm_auth
// (scripts/setup-windows.sh installs it) and, with no domain behind it, takes
// the account's password from the Credential Manager, where a test program
// puts it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "support/child_process.h"
#include "support/connect_proxy.h"
#include "support/dev_relay_harness.h"
#include "support/own_wine_prefix.h"
#include "support/test_authority.h"
#include "tools/base64.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string wine64 = "/usr/lib/wine/wine64";
const std::string wineQuiet = "WINEDEBUG=-all";

std::string windowsPath(const fs::path& p) {
  std::string out = "Z:" + p.string();
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

// The account's fixed proxy, as the Internet Options dialog stores it.
std::string fixedProxySettings(const std::string& proxy) {
  std::string blob;
  const auto word = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) blob += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  const auto text = [&](const std::string& s) {
    word(static_cast<std::uint32_t>(s.size()));
    blob += s;
  };
  word(0x46);
  word(1);
  word(2 | 1);  // a fixed proxy, and direct for what it bypasses
  text(proxy);
  text("");
  text("");
  blob.append(32, '\0');
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : blob) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// The NTLMSSP type of a Proxy-Authorization header, 0 when it is none.
int ntlmType(const std::string& authorization) {
  if (!authorization.starts_with("NTLM ")) return 0;
  Result<std::string> token = decodeBase64(authorization.substr(5));
  if (!token || token->size() < 12 || !token->starts_with(std::string("NTLMSSP\0", 8))) return 0;
  return static_cast<unsigned char>((*token)[8]);
}

TEST(WindowsProxySignIn, TheAccountSignsInToAnNtlmProxyAndTheRelayIsReached) {
  ASSERT_TRUE(fs::exists("/usr/bin/ntlm_auth")) << "Wine's NTLM needs Samba's ntlm_auth: run scripts/setup-windows.sh";
  test::TestAuthority authority;
  ASSERT_TRUE(authority.ready());
  const test::OwnWinePrefix prefix;
  const test::RunResult stored = test::runProgram(
      wine64, {VK_WINDOWS_TEST_PROGRAMS "/trust_store.exe", windowsPath(authority.file("ca.der")), "ROOT"},
      {wineQuiet, prefix.variable()});
  ASSERT_EQ(stored.status, 0) << stored.err;

  const test::RunResult password = test::runProgram(
      wine64, {VK_WINDOWS_TEST_PROGRAMS "/stored_credential.exe", "127.0.0.1", "TEST\\minh", "s3cret"},
      {wineQuiet, prefix.variable()});
  ASSERT_EQ(password.status, 0) << password.err;

  test::ConnectProxy proxy(test::ConnectProxy::Behaviour::ntlm);
  const test::RunResult set = test::runProgram(
      wine64,
      {"reg", "add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections", "/v",
       "DefaultConnectionSettings", "/t", "REG_BINARY", "/d",
       fixedProxySettings("127.0.0.1:" + std::to_string(proxy.port())), "/f"},
      {wineQuiet, prefix.variable()});
  ASSERT_EQ(set.status, 0) << set.err;

  test::DevRelayHarness relay{{"--cert", authority.file("server.pem"), "--key", authority.file("server.key")}};
  relay.agentCommand = {wine64, VK_WINDOWS_AGENT_EXE};
  test::ChildProcess& agent = relay.startAgent({}, {wineQuiet, prefix.variable()}, relay.agentURL("wss", "localhost"));
  EXPECT_NE(relay.waitForCode(60s), "") << agent.out();
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait(20s), 0);

  const std::vector<test::ConnectProxy::Request> requests = proxy.requests();
  ASSERT_GE(requests.size(), 3u) << agent.out();
  EXPECT_EQ(requests[0].authorization, "");
  EXPECT_EQ(ntlmType(requests[1].authorization), 1) << requests[1].authorization;
  EXPECT_EQ(ntlmType(requests[2].authorization), 3) << requests[2].authorization;
  EXPECT_GT(proxy.tunnelledBytes(), 0u);
}

}  // namespace
}  // namespace vk
