// wss:// end to end: the agent's executable dials the development relay over
// TLS with a certificate from a test authority made for this run.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "relay/connection.h"
#include "support/child_process.h"
#include "support/dev_relay_harness.h"
#include "support/test_authority.h"
#include "tools/tool_fixture.h"

namespace vk {
namespace {

using namespace std::chrono_literals;

const std::string lostLine = "Mất kết nối tới máy chủ";

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    authority = new test::TestAuthority;
    ASSERT_TRUE(authority->ready());
  }
  static void TearDownTestSuite() { delete authority; }
  static std::string file(const char* name) { return authority->file(name); }

  static test::TestAuthority* authority;
  test::DevRelayHarness relay{{"--cert", file("server.pem"), "--key", file("server.key")}};
};

test::TestAuthority* TlsTest::authority = nullptr;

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

// Messages of many records each way: a write the technician sends in, a
// read that goes back out, both cut into records and reads of every size.
TEST_F(TlsTest, LongMessagesCrossWholeBothWays) {
  test::ScratchFolder temp;
  relay.startAgent({}, {"SSL_CERT_FILE=" + file("ca.pem")}, relay.agentURL("wss", "localhost"));
  std::unique_ptr<devrelay::TechLink> tech = relay.pairTechnician("Minh");
  ASSERT_TRUE(tech);
  std::string content;
  for (int i = 0; content.size() < 390000; ++i) content += "dòng " + std::to_string(i * 7919) + " Việt\n";
  const std::string path = temp / "dài.txt";
  const std::optional<nlohmann::json> written = tech->call("write_file", {{"path", path}, {"content", content}}, 30s);
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["data"]["bytes_written"], content.size()) << *written;
  const std::optional<nlohmann::json> read =
      tech->call("read_file", {{"path", path}, {"max_bytes", content.size()}}, 30s);
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["data"]["content"], content);
  EXPECT_EQ((*read)["data"]["eof"], true);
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

// Where the system judges the relay (the Windows build), its verdict alone
// decides: OpenSSL's default locations and SSL_CERT_FILE are not read, and
// the judge sees the chain the relay sent, the name dialled and the dial's
// deadline.
TEST_F(TlsTest, TheSystemsVerdictAloneDecides) {
  const auto bytes = [](const char* name) {
    std::ifstream in(file(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const struct {
    const char* name;
    std::string opensslTrusts;  // SSL_CERT_FILE
    bool systemTrusts;
  } cases[] = {
      {"the system trusts what OpenSSL would not", file("other.pem"), true},
      {"the system refuses what OpenSSL would trust", file("ca.pem"), false},
  };
  const char* inherited = std::getenv("SSL_CERT_FILE");
  const std::optional<std::string> before = inherited ? std::optional<std::string>(inherited) : std::nullopt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("SSL_CERT_FILE", c.opensslTrusts.c_str(), 1);
    DialOptions options{5s, 3s, 1s, 1024 * 1024, "test"};
    options.lookup = [](const std::string&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"127.0.0.1"};
    };
    std::vector<std::string> seenChain;
    std::string seenHost;
    std::chrono::steady_clock::time_point seenDeadline{};
    options.systemTrust = [&](const std::vector<std::string>& chain, const std::string& host,
                              std::chrono::steady_clock::time_point deadline) -> Status {
      seenChain = chain;
      seenHost = host;
      seenDeadline = deadline;
      if (c.systemTrusts) return {};
      return fail("refused by the system");
    };
    const auto start = std::chrono::steady_clock::now();
    const auto dialed = dialRelay(relay.agentURL("wss", "localhost"), options, {});
    const auto end = std::chrono::steady_clock::now();
    EXPECT_EQ(dialed.ok(), c.systemTrusts) << (dialed.ok() ? "" : dialed.error().message);
    if (dialed.ok()) dialed.value()->closeNow();
    else EXPECT_EQ(dialed.error().message, "tls handshake: refused by the system");
    ASSERT_EQ(seenChain.size(), 1u);
    EXPECT_EQ(seenChain[0], bytes("server.der"));
    EXPECT_EQ(seenHost, "localhost");
    // The dial's own: its 5 s counted from the call.
    EXPECT_GE(seenDeadline, start + 5s);
    EXPECT_LE(seenDeadline, end + 5s);
  }
  if (before) ::setenv("SSL_CERT_FILE", before->c_str(), 1);
  else ::unsetenv("SSL_CERT_FILE");
}

// A server that answers before it is asked, in TLS 1.2, so that its answer
// comes in the same read as its last handshake flight: the answer must reach
// the link, which here refuses it, rather than wait in the TLS library until
// the dial times out.
TEST_F(TlsTest, DataThatCameWithTheHandshakesLastFlightIsRead) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  asio::io_context ioc;
  asio::ssl::context context(asio::ssl::context::tls_server);
  context.use_certificate_chain_file(file("server.pem"));
  context.use_private_key_file(file("server.key"), asio::ssl::context::pem);
  SSL_CTX_set_max_proto_version(context.native_handle(), TLS1_2_VERSION);
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread server([&] {
    asio::ssl::stream<tcp::socket> tls(ioc, context);
    boost::system::error_code ec;
    acceptor.accept(tls.next_layer(), ec);
    // Corked, the last flight waits for the answer and both leave together.
    int on = 1, off = 0;
    const int fd = tls.next_layer().native_handle();
    if (!ec) ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    if (!ec) tls.handshake(asio::ssl::stream_base::server, ec);
    const std::string refusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    if (!ec) asio::write(tls, asio::buffer(refusal), ec);
    if (!ec) ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    // Held open until the client has gone, so only the answer can end the dial.
    char byte;
    while (!ec) tls.next_layer().read_some(asio::buffer(&byte, 1), ec);
  });
  DialOptions options{20s, 3s, 1s, 1024 * 1024, "test"};
  options.lookup = [](const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1"};
  };
  options.systemTrust = [](const std::vector<std::string>&, const std::string&,
                           std::chrono::steady_clock::time_point) -> Status { return {}; };
  const auto dialed = dialRelay(
      "wss://localhost:" + std::to_string(acceptor.local_endpoint().port()) + "/agent/connect", options, {});
  ASSERT_FALSE(dialed.ok());
  EXPECT_TRUE(dialed.error().message.starts_with("handshake: ")) << dialed.error().message;
  server.join();
}

}  // namespace
}  // namespace vk
