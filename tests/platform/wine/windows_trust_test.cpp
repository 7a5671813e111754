// Whom VelkaroAgent.exe under Wine trusts as its relay: what Windows' own
// chain engine (Wine's crypt32 has one) says from the current user's
// certificate stores, never what OpenSSL would read from files or settings
// that any user can plant. And the exe carries no path of the machine that
// built it.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/child_process.h"
#include "support/dev_relay_harness.h"
#include "support/own_wine_prefix.h"
#include "support/test_authority.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string wine64 = "/usr/lib/wine/wine64";
const std::string wineQuiet = "WINEDEBUG=-all";
const std::string lostLine = "Mất kết nối tới máy chủ, kiểm tra mạng của bạn. Tự thử lại sau 1s";

std::string windowsPath(const fs::path& p) {
  std::string out = "Z:" + p.string();
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One prefix for the suite: its stores change from case to case.
class WindowsTrust : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    authority = new test::TestAuthority;
    prefix = new test::OwnWinePrefix;
  }
  static void TearDownTestSuite() {
    delete prefix;
    delete authority;
  }
  static std::string file(const char* name) { return authority->file(name); }

  // The test authority in the current user's stores named, out of the others.
  static void storeAuthorityIn(const std::vector<std::string>& stores, const test::OwnWinePrefix& in = *prefix) {
    std::vector<std::string> args = {VK_WINDOWS_TEST_PROGRAMS "/trust_store.exe", windowsPath(file("ca.der"))};
    args.insert(args.end(), stores.begin(), stores.end());
    const test::RunResult set = test::runProgram(wine64, args, {wineQuiet, in.variable()});
    ASSERT_EQ(set.status, 0) << set.err;
  }

  // Runs the agent against a relay that shows `certificate`, dialled as
  // `host`, and checks that it gets a connection code, or else the
  // lost-connection line and no code.
  static void expectLink(const char* certificate, const std::string& host, bool connects,
                         std::vector<std::string> environment = {}, const test::OwnWinePrefix& in = *prefix) {
    test::DevRelayHarness relay{{"--cert", file(certificate), "--key", file("server.key")}};
    relay.agentCommand = {wine64, VK_WINDOWS_AGENT_EXE};
    environment.insert(environment.begin(), {wineQuiet, in.variable()});
    test::ChildProcess& agent = relay.startAgent({}, environment, relay.agentURL("wss", host));
    if (connects) {
      EXPECT_NE(relay.waitForCode(60s), "") << agent.out();
      EXPECT_EQ(agent.out().find(lostLine), std::string::npos) << agent.out();
    } else {
      EXPECT_TRUE(agent.waitForStdout(lostLine, 60s)) << agent.out();
      EXPECT_EQ(agent.out().find("MÃ KẾT NỐI"), std::string::npos) << agent.out();
    }
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(20s), 0);
  }

  static test::TestAuthority* authority;
  static test::OwnWinePrefix* prefix;
};

test::TestAuthority* WindowsTrust::authority = nullptr;
test::OwnWinePrefix* WindowsTrust::prefix = nullptr;

TEST_F(WindowsTrust, TheSystemsStoresAndChecksDecide) {
  ASSERT_TRUE(authority->ready());
  const struct {
    const char* name;
    std::vector<std::string> stores;
    const char* certificate;
    const char* host;
    bool connects;
  } cases[] = {
      {"the authority among the user's roots", {"ROOT"}, "server.pem", "localhost", true},
      {"the authority in no store", {}, "server.pem", "localhost", false},
      // Windows builds chains through it but never ends one there.
      {"the authority only among the intermediate ones", {"CA"}, "server.pem", "localhost", false},
      {"a name the certificate was not issued for", {"ROOT"}, "server.pem", "127.0.0.1", false},
      {"a certificate that expired in 2020", {"ROOT"}, "expired.pem", "localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A prefix per case: Wine's chain engine still finds a root taken out
    // of the user's store.
    const test::OwnWinePrefix own;
    storeAuthorityIn(c.stores, own);
    expectLink(c.certificate, c.host, c.connects, {}, own);
  }
}

// A signed-in user can create C:\root\... (the folders a library built in
// /root/.cache once named) and set the variables of the elevated agent
// through the account's environment. The library's own folder is planted
// too, as an administrator could: nothing is read from either.
TEST_F(WindowsTrust, NothingPlantedForOpenSslIsReadOrLoaded) {
  ASSERT_TRUE(authority->ready());
  storeAuthorityIn({});
  const std::string planted = VK_WINDOWS_TEST_PROGRAMS "/planted_module.dll";

  // The planted library shows when it is loaded.
  const fs::path probe = prefix->driveC() / "probe";
  fs::create_directories(probe);
  fs::copy_file(planted, probe / "planted_module.dll");
  test::runProgram(wine64, {"rundll32.exe", "C:\\probe\\planted_module.dll,Nothing"}, {wineQuiet, prefix->variable()});
  ASSERT_TRUE(fs::exists(probe / "loaded")) << "the probe library did not mark its loading";

  const test::RunResult hash = test::runProgram("/usr/bin/openssl", {"x509", "-hash", "-noout", "-in", file("ca.pem")});
  ASSERT_EQ(hash.status, 0);
  const std::string hashName = hash.out.substr(0, hash.out.find('\n')) + ".0";
  const struct {
    fs::path folder;
    std::string windowsFolder;  // as openssl.cnf names it
  } folders[] = {
      {prefix->driveC() / "root/.cache/velkaro-win-sysroot/ssl", "C:/root/.cache/velkaro-win-sysroot/ssl"},
      {prefix->driveC() / "windows/system32/VelkaroAgent-ssl/ssl", "C:/Windows/System32/VelkaroAgent-ssl/ssl"},
  };
  for (const auto& f : folders) {
    fs::create_directories(f.folder / "certs");
    fs::copy_file(planted, f.folder / "planted_module.dll");
    fs::copy_file(file("ca.pem"), f.folder / "cert.pem");
    fs::copy_file(file("ca.pem"), f.folder / "certs" / hashName);
    std::ofstream(f.folder / "openssl.cnf") << "openssl_conf = planted\n"
                                               "[planted]\n"
                                               "providers = planted_providers\n"
                                               "engines = planted_engines\n"
                                               "[planted_providers]\n"
                                               "planted = planted_provider\n"
                                               "[planted_provider]\n"
                                               "module = " << f.windowsFolder << "/planted_module.dll\n"
                                               "activate = 1\n"
                                               "[planted_engines]\n"
                                               "planted = planted_engine\n"
                                               "[planted_engine]\n"
                                               "dynamic_path = " << f.windowsFolder << "/planted_module.dll\n"
                                               "init = 1\n";
  }
  const std::string userFolder = "C:\\root\\.cache\\velkaro-win-sysroot\\ssl";
  expectLink("server.pem", "localhost", false,
             {"OPENSSL_CONF=" + userFolder + "\\openssl.cnf", "SSL_CERT_FILE=" + userFolder + "\\cert.pem",
              "SSL_CERT_DIR=" + userFolder + "\\certs", "OPENSSL_MODULES=" + userFolder,
              "OPENSSL_ENGINES=" + userFolder});
  for (const auto& f : folders) EXPECT_FALSE(fs::exists(f.folder / "loaded")) << f.windowsFolder;
}

// The built-in folders of a library, __FILE__ in an assertion or a throw:
// each would name this machine's folders on the customer's PC.
TEST(WindowsAgentExe, HoldsNoPathOfTheBuildMachine) {
  const std::string exe = readAll(VK_WINDOWS_AGENT_EXE);
  ASSERT_GT(exe.size(), 1000000u);
  std::vector<std::string> paths = {VK_SOURCE_DIR, fs::path(VK_WINDOWS_AGENT_EXE).parent_path().string(),
                                    "velkaro-win-sysroot", "velkaro-win-build", "/root/"};
  if (const char* home = std::getenv("HOME"); home != nullptr && std::string(home).size() > 1)
    paths.push_back(std::string(home) + "/");
  for (const std::string& p : paths) {
    const std::size_t at = exe.find(p);
    EXPECT_EQ(at, std::string::npos) << p << " in \""
                                     << (at == std::string::npos ? "" : exe.substr(at, exe.find('\0', at) - at))
                                     << "\"";
  }
}

}  // namespace
}  // namespace vk
