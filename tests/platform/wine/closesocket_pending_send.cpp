// Wine's own defect, shown without the agent: closing a socket whose
// overlapped send waits for room (the peer stopped reading) completes neither
// that send nor the receive pending beside it, and the wineserver later
// corrupts its heap ("corrupted double-linked list", or an assertion in
// release_object). Windows documents that closesocket cancels both; a cancel
// (CancelIoEx) before the close completes them under Wine too, which is what
// the relay link does.
//
//   x86_64-w64-mingw32-g++-posix -std=c++20 -I<boost headers> closesocket_pending_send.cpp \
//     -o closesocket_pending_send.exe -lws2_32 -lmswsock -static
//   wine64 closesocket_pending_send.exe close          # Wine 8.0: both PENDING, exit 3
//   wine64 closesocket_pending_send.exe cancel+close   # both completed, exit 0
// Boost 1.74's awaitable.hpp needs <utility> before it.
#include <utility>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

int main(int argc, char** argv) {
  const std::string how = argc > 1 ? argv[1] : "close";
  asio::io_context ioc;
  // The peer: accepts and never reads.
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket peer(ioc), s(ioc);
  s.connect(acceptor.local_endpoint());
  acceptor.accept(peer);

  bool readDone = false, writeDone = false;
  char in[4096];
  s.async_read_some(asio::buffer(in), [&](error_code ec, std::size_t) {
    std::printf("receive completed: %s\n", ec.message().c_str());
    readDone = true;
  });
  const std::string block(1 << 20, 'x');
  std::size_t sent = 0;
  std::function<void()> sendMore = [&] {
    asio::async_write(s, asio::buffer(block), [&](error_code ec, std::size_t n) {
      sent += n;
      if (!ec) return sendMore();
      std::printf("send completed: %s\n", ec.message().c_str());
      writeDone = true;
    });
  };
  sendMore();

  asio::steady_timer stalled(ioc), verdict(ioc);
  stalled.expires_after(std::chrono::seconds(3));
  stalled.async_wait([&](error_code) {
    std::printf("send stalled after %zu bytes; %s\n", sent, how.c_str());
    error_code ignored;
    if (how == "cancel+close") s.cancel(ignored);
    s.close(ignored);
  });
  verdict.expires_after(std::chrono::seconds(13));
  verdict.async_wait([&](error_code) {
    std::printf("10 s after the close: receive %s, send %s\n", readDone ? "completed" : "PENDING",
                writeDone ? "completed" : "PENDING");
    std::fflush(stdout);
    std::_Exit(readDone && writeDone ? 0 : 3);
  });
  ioc.run();
}
