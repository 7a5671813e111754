// wss:// end to end: the agent's executable dials the development relay over
// TLS with a certificate from a test authority made for this run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "relay/connection.h"
#include "support/child_process.h"
#include "support/dev_relay_harness.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string lostLine = "Mất kết nối tới máy chủ";

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new fs::path(fs::temp_directory_path() / ("vk-tls-" + std::to_string(::getpid())));
    fs::create_directories(*dir);
    std::ofstream(*dir / "server.ext") << "subjectAltName=DNS:localhost\n"
                                          "basicConstraints=CA:FALSE\n"
                                          "extendedKeyUsage=serverAuth\n";
    const std::string d = dir->string();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string authority =
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign";
    for (const std::string& step : {
             "openssl req -x509" + ec + " -days 2 -subj /CN=Velkaro-Test-CA" + authority +
                 " -keyout " + d + "/ca.key -out " + d + "/ca.pem",
             "openssl req -x509" + ec + " -days 2 -subj /CN=Other-CA" + authority + " -keyout " +
                 d + "/other.key -out " + d + "/other.pem",
             "openssl req" + ec + " -subj /CN=localhost -keyout " + d + "/server.key -out " + d +
                 "/server.csr",
             "openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                 "/ca.key -CAcreateserial -extfile " + d + "/server.ext -out " + d + "/server.pem",
             "openssl x509 -in " + d + "/ca.pem -outform der -out " + d + "/ca.der",
             "openssl x509 -in " + d + "/other.pem -outform der -out " + d + "/other.der",
         }) {
      ASSERT_EQ(std::system((step + " >/dev/null 2>&1").c_str()), 0) << step;
    }
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir);
    delete dir;
  }
  static std::string file(const char* name) { return (*dir / name).string(); }

  static fs::path* dir;
  test::DevRelayHarness relay{{"--cert", file("server.pem"), "--key", file("server.key")}};
};

fs::path* TlsTest::dir = nullptr;

TEST_F(TlsTest, TheAgentPairsOverWssWhenItTrustsTheAuthority) {
  relay.startAgent({}, {"SSL_CERT_FILE=" + file("ca.pem")}, relay.agentURL("wss", "localhost"));
  std::unique_ptr<devrelay::TechLink> tech = relay.pairTechnician("Minh");
  ASSERT_TRUE(tech);
  const std::optional<nlohmann::json> result =
      tech->call("no_such_tool", nlohmann::json::object(), 10s);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["error_code"], "tool_error");
  EXPECT_EQ(relay.agent().out().find(lostLine), std::string::npos);
}

TEST_F(TlsTest, AnUntrustedOrMismatchedCertificateIsADialFailure) {
  struct Case {
    const char* name;
    std::string trusted;
    std::string host;
  };
  const Case cases[] = {
      {"signed by an authority the agent does not trust", file("other.pem"), "localhost"},
      {"issued for another name than the one dialled", file("ca.pem"), "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ChildProcess& agent =
        relay.startAgent({}, {"SSL_CERT_FILE=" + c.trusted}, relay.agentURL("wss", c.host));
    ASSERT_TRUE(agent.waitForStdout(lostLine + ", kiểm tra mạng của bạn. Tự thử lại sau 1s", 20s))
        << agent.out();
    EXPECT_EQ(agent.out().find("MÃ KẾT NỐI"), std::string::npos);
  }
}

// The system's own store, as the Windows build reads it, is trusted beside
// OpenSSL's default locations; a certificate that cannot be read is skipped.
TEST_F(TlsTest, CertificatesHandedToTheDialAreTrusted) {
  const auto der = [](const char* name) {
    std::ifstream in(file(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const struct {
    const char* name;
    std::vector<std::string> certificates;
    bool connects;
  } cases[] = {
      {"the relay's authority", {der("ca.der")}, true},
      {"an unreadable one before it", {"not a certificate", der("other.der"), der("ca.der")}, true},
      {"another authority", {der("other.der")}, false},
      {"none", {}, false},
  };
  // The default locations must not hold the test authority either.
  const char* inherited = std::getenv("SSL_CERT_FILE");
  const std::optional<std::string> before = inherited ? std::optional<std::string>(inherited) : std::nullopt;
  ::setenv("SSL_CERT_FILE", file("other.pem").c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialOptions options{5s, 3s, 1s, 1024 * 1024, "test"};
    options.lookup = [](const std::string&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"127.0.0.1"};
    };
    options.trustedCertificates = c.certificates;
    const auto dialed = dialRelay(relay.agentURL("wss", "localhost"), options, {});
    EXPECT_EQ(dialed.ok(), c.connects) << (dialed.ok() ? "" : dialed.error().message);
    if (dialed.ok()) dialed.value()->closeNow();
  }
  if (before) ::setenv("SSL_CERT_FILE", before->c_str(), 1);
  else ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace vk
