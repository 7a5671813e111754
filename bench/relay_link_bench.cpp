// What TLS costs the relay link: echoes of one message through a loopback
// WebSocket server, over wss:// and over ws:// in alternating rounds, the
// plain link being the baseline that moves with the machine as the TLS one
// does. Prints the median time of an echo for each and their ratio.
//   relay_link_bench [ROUNDS]   (15 by default)
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "relay/connection.h"
#include "support/test_authority.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Sends back every message as it came, on a thread per connection.
class EchoServer {
 public:
  EchoServer(const vk::test::TestAuthority& authority, bool tls) : tls_(tls), tlsContext_(asio::ssl::context::tls_server) {
    if (tls) {
      tlsContext_.use_certificate_chain_file(authority.file("server.pem"));
      tlsContext_.use_private_key_file(authority.file("server.key"), asio::ssl::context::pem);
    }
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    std::thread([this] { acceptLoop(); }).detach();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  template <class Stream>
  static void echo(Stream& ws) {
    ws.read_message_max(64 * 1024 * 1024);
    ws.accept();
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      ws.read(buffer, ec);
      if (ec) return;
      ws.text(ws.got_text());
      ws.write(buffer.data(), ec);
      if (ec) return;
      buffer.clear();
    }
  }

  void acceptLoop() {
    for (;;) {
      tcp::socket socket(ioc_);
      beast::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      socket.set_option(tcp::no_delay(true));
      std::thread([this, socket = std::move(socket)]() mutable {
        try {
          if (tls_) {
            websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(socket), tlsContext_);
            ws.next_layer().handshake(asio::ssl::stream_base::server);
            echo(ws);
          } else {
            websocket::stream<tcp::socket> ws(std::move(socket));
            echo(ws);
          }
        } catch (const std::exception&) {
        }
      }).detach();
    }
  }

  bool tls_;
  asio::io_context ioc_;
  asio::ssl::context tlsContext_;
  tcp::acceptor acceptor_{ioc_};
};

std::shared_ptr<vk::RelayConnection> dial(const std::string& scheme, unsigned short port) {
  vk::DialOptions options{10s, 10s, 1s, 64 * 1024 * 1024, "bench"};
  options.lookup = [](const std::string&) -> vk::Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1"};
  };
  // The certificate's judge is not what is measured.
  options.systemTrust = [](const std::vector<std::string>&, const std::string&, Clock::time_point) -> vk::Status {
    return {};
  };
  auto link = vk::dialRelay(scheme + "://localhost:" + std::to_string(port) + "/agent/connect", options, {});
  if (!link) {
    std::fprintf(stderr, "%s dial: %s\n", scheme.c_str(), link.error().message.c_str());
    std::exit(1);
  }
  return link.value();
}

// Microseconds of one echo, over `count` of them.
double echoes(vk::RelayConnection& link, const std::string& message, int count) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (!link.writeText(message, 10s)) std::exit(1);
    vk::Result<vk::Frame> back = link.read();
    if (!back || back->payload.size() != message.size()) std::exit(1);
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  vk::test::TestAuthority authority;
  if (!authority.ready()) return 1;
  EchoServer plainServer(authority, false), tlsServer(authority, true);
  const auto plain = dial("ws", plainServer.port());
  const auto tls = dial("wss", tlsServer.port());
  std::printf("%10s %14s %14s %10s\n", "message", "ws:// µs", "wss:// µs", "wss/ws");
  for (const std::size_t size : {std::size_t{4} << 10, std::size_t{256} << 10, std::size_t{2} << 20}) {
    // Letters a screenshot's base64 would have: nothing a compressor or a
    // cache of equal bytes could shortcut.
    std::string message(size, 'A');
    std::uint32_t seed = 12345;
    for (char& c : message) c = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(seed = seed * 1664525 + 1013904223) >> 26];
    const int count = size < (64 << 10) ? 200 : size < (1 << 20) ? 20 : 4;
    echoes(*plain, message, count);
    echoes(*tls, message, count);
    std::vector<double> plainTimes, tlsTimes;
    for (int r = 0; r < rounds; ++r) {
      plainTimes.push_back(echoes(*plain, message, count));
      tlsTimes.push_back(echoes(*tls, message, count));
    }
    const double p = median(plainTimes), t = median(tlsTimes);
    std::printf("%9zuK %14.1f %14.1f %9.2fx\n", size >> 10, p, t, t / p);
  }
  // The servers' threads still hold their streams: the process ends without
  // tearing down what they use.
  std::fflush(stdout);
  std::_Exit(0);
}
