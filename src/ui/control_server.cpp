#include "ui/control_server.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/app.h"
#include "platform/platform.h"
#include "ui/routes.h"

namespace vk {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = ui::http;
using tcp = asio::ip::tcp;

// Requests are short; two threads keep one busy core from stalling the page.
constexpr int ioThreads = 2;
// Places among the page connections that new connections always have.
constexpr std::size_t strangerPlaces = 8;

// Serves the routes on a loopback listener until it is destroyed. Every
// connection is a coroutine on a strand of its own, so a slow or stalled client
// holds only its own connection.
class ControlServer {
 public:
  explicit ControlServer(const Timings& timings) : timings_(timings), acceptor_(io_) {}
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  ~ControlServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Opens 127.0.0.1 on a port the system picks; returns that port.
  Result<std::uint16_t> listen() {
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    beast::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) keepFromChildren(acceptor_.native_handle());
    if (!ec) keepPortToItself(acceptor_.native_handle());
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      const tcp::endpoint local = acceptor_.local_endpoint(ec);
      if (!ec) return local.port();
    }
    return fail("listen tcp 127.0.0.1:0: " + errorText(ec));
  }

  void serve(ui::ControlRoutes routes) {
    routes_.emplace(std::move(routes));
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    for (int i = 0; i < ioThreads; ++i) threads_.emplace_back([this] { io_.run(); });
  }

 private:
  // One page connection. Its stream is touched only on its strand; its place
  // in the lists only under connectionsMu_.
  struct Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {
      beast::error_code ec;
      peerPort = stream.socket().remote_endpoint(ec).port();
      if (!ec) ownPort = stream.socket().local_endpoint(ec).port();
      if (ec) peerPort = 0;
    }
    beast::tcp_stream stream;
    // Read at once: a client that closes early must not leave them unknown.
    std::uint16_t peerPort = 0;
    std::uint16_t ownPort = 0;
    std::list<std::shared_ptr<Connection>>::iterator place;
    bool listed = false;
    bool pageOwn = false;  // which list `place` is in
  };
  using ConnectionPtr = std::shared_ptr<Connection>;

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      beast::error_code ec;
      const asio::any_io_executor connectionStrand = asio::make_strand(io_);
      tcp::socket socket = co_await acceptor_.async_accept(
          connectionStrand, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        asio::steady_timer pause(io_, timings_.acceptRetryPause);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      keepFromChildren(socket.native_handle());
      auto conn = std::make_shared<Connection>(std::move(socket));
      if (ConnectionPtr quietest = admit(conn)) {
        // Whatever it waits for, reading or writing, ends with the close.
        asio::post(quietest->stream.get_executor(), [quietest] { quietest->stream.close(); });
      }
      asio::co_spawn(connectionStrand, serveConnection(std::move(conn)), asio::detached);
    }
  }

  // Lists the new connection as the most recent stranger; returns the one it
  // displaces when the lists were full. Strangers make way first, so however
  // many connections a local program opens, the page's own keep theirs and a
  // poll in flight on one of them is not cut off; but strangers keep a few
  // places, so a fresh connection of the page's is not pushed out at once
  // when the page's own (or a program that learnt the address) fill the rest.
  ConnectionPtr admit(const ConnectionPtr& conn) {
    std::lock_guard lock(connectionsMu_);
    ConnectionPtr displaced;
    if (strangers_.size() + pageConnections_.size() >= pageConnectionLimit) {
      std::list<ConnectionPtr>& from =
          strangers_.size() > strangerPlaces || pageConnections_.empty() ? strangers_ : pageConnections_;
      displaced = std::move(from.front());
      displaced->listed = false;
      from.pop_front();
    }
    conn->place = strangers_.insert(strangers_.end(), conn);
    conn->listed = true;
    return displaced;
  }

  // After a request of the page's own: the connection is the page's, and the
  // most recently active of them.
  void markActive(const ConnectionPtr& conn) {
    std::lock_guard lock(connectionsMu_);
    if (!conn->listed) return;
    std::list<ConnectionPtr>& from = conn->pageOwn ? pageConnections_ : strangers_;
    pageConnections_.splice(pageConnections_.end(), from, conn->place);
    conn->pageOwn = true;
  }

  void forget(const ConnectionPtr& conn) {
    std::lock_guard lock(connectionsMu_);
    if (conn->listed) (conn->pageOwn ? pageConnections_ : strangers_).erase(conn->place);
    conn->listed = false;
  }

  asio::awaitable<void> serveConnection(ConnectionPtr conn) {
    beast::tcp_stream& stream = conn->stream;
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(ui::headerLimit);
      parser.body_limit(ui::actionBodyLimit);
      beast::error_code ec;
      // The time-out covers the wait for a request as well as its header and
      // the few bytes of body the server reads.
      stream.expires_after(timings_.readHeaderTimeout);
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      const bool bodyWithinLimit = ec != http::error::body_limit;
      if (ec && bodyWithinLimit) break;  // timed out, closed, malformed or too large: dropped

      const bool head = parser.get().method() == http::verb::head;
      ui::Request req{parser.release(), bodyWithinLimit, true, conn->peerPort, conn->ownPort};
      ui::Reply reply = routes_->handle(req);
      // Only the page's own requests keep a connection: a client that does not
      // know the address gets one answer, not one per pipelined request, and
      // cannot keep itself ahead of the page's connection by being busy.
      const bool pageRequest =
          reply.result() != http::status::not_found && reply.result() != http::status::forbidden;
      // A browser's page asks one request at a time; requests already queued
      // behind this one are a client running ahead of its answers, whose
      // busyness must not keep it ahead of the page's own connections.
      if (pageRequest && buffer.size() == 0) markActive(conn);
      // The unread rest of an oversized body would pass for the next request.
      reply.keep_alive(req.message.keep_alive() && bodyWithinLimit && pageRequest);
      reply.prepare_payload();
      if (head) reply.body().clear();  // the length stays what a GET would get

      stream.expires_after(timings_.pageWriteTimeout);
      co_await http::async_write(stream, reply, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !reply.keep_alive()) break;
    }
    forget(conn);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  const Timings timings_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::mutex connectionsMu_;
  // Least recently active first: connections that have made no request of
  // the page's own yet, and those that have.
  std::list<ConnectionPtr> strangers_;
  std::list<ConnectionPtr> pageConnections_;
  std::optional<ui::ControlRoutes> routes_;
  std::vector<std::thread> threads_;
};

}  // namespace

Result<std::string> startUI(App& app) {
  auto server = std::make_shared<ControlServer>(app.timings);
  Result<std::uint16_t> port = server->listen();
  if (!port) return port.error();
  const std::string prefix = "/" + randHex(app.platform, 16) + "/";
  ui::ControlRoutes routes(app, prefix, *port);
  std::string url = fmt::format("http://127.0.0.1:{}{}", *port, prefix);
  app.pageLink = [guard = routes.guard(), url](Duration lifetime) {
    return url + std::string(ui::pageLinkPath) + guard->issue(ui::PageGuard::Clock::now(), lifetime);
  };
  server->serve(std::move(routes));
  app.uiServer = std::move(server);
  std::lock_guard lock(app.mu);
  app.uiURL = url;
  return url;
}

}  // namespace vk
