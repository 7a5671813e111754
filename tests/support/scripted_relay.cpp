#include "support/scripted_relay.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>

namespace vk::test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Millis = std::chrono::milliseconds;

}  // namespace

// Everything runs on the test's thread: an operation is started, then the
// io_context is run until it completes or the limit passes. An operation that
// did not complete stays under way and is waited for by the next call.
struct ScriptedRelay::Shared {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  bool accepting = false;
  std::optional<tcp::socket> accepted;

  bool runUntil(const std::function<bool()>& done, Millis limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      ioc.restart();
      if (ioc.run_one_until(deadline) == 0) return done();
    }
    return true;
  }
};

struct ScriptedRelay::Peer::State {
  State(Shared& sh, tcp::socket socket) : shared(sh), ws(std::move(socket)) {}

  Shared& shared;
  websocket::stream<beast::tcp_stream> ws;
  http::request<http::string_body> request;
  beast::flat_buffer buffer;
  bool reading = false;
  bool frameReady = false;
  beast::error_code readError;
  bool ended = false;

  bool write(const std::string& bytes, bool text) {
    bool done = false;
    beast::error_code ec;
    ws.text(text);
    ws.async_write(asio::buffer(bytes), [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    if (!shared.runUntil([&] { return done; }, std::chrono::seconds(30))) {
      // The handler refers to this frame's locals: end the write before leaving.
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
      shared.runUntil([&] { return done; }, std::chrono::seconds(30));
    }
    return !ec;
  }
};

ScriptedRelay::ScriptedRelay() : shared_(std::make_unique<Shared>()) {}

ScriptedRelay::~ScriptedRelay() {
  beast::error_code ignored;
  shared_->acceptor.close(ignored);
  shared_->runUntil([this] { return !shared_->accepting; }, std::chrono::seconds(1));
}

std::string ScriptedRelay::url() const {
  return "ws://127.0.0.1:" + std::to_string(shared_->acceptor.local_endpoint().port()) +
         "/agent/connect";
}

std::unique_ptr<ScriptedRelay::Peer> ScriptedRelay::accept(Millis limit) {
  Shared& sh = *shared_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto left = [&] {
    return std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
  };
  if (!sh.accepting && !sh.accepted) {
    sh.accepting = true;
    sh.acceptor.async_accept([&sh](beast::error_code ec, tcp::socket socket) {
      sh.accepting = false;
      if (!ec) sh.accepted.emplace(std::move(socket));
    });
  }
  if (!sh.runUntil([&] { return sh.accepted.has_value(); }, left())) return nullptr;

  auto state = std::make_unique<Peer::State>(sh, std::move(*sh.accepted));
  sh.accepted.reset();
  bool done = false;
  beast::error_code ec;
  http::async_read(beast::get_lowest_layer(state->ws), state->buffer, state->request,
                   [&](beast::error_code e, std::size_t) {
                     ec = e;
                     done = true;
                   });
  if (!sh.runUntil([&] { return done; }, left()) || ec) return nullptr;
  done = false;
  state->ws.read_message_max(64 * 1024 * 1024);
  state->ws.async_accept(state->request, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  if (!sh.runUntil([&] { return done; }, left()) || ec) return nullptr;
  state->buffer.clear();
  return std::unique_ptr<Peer>(new Peer(std::move(state)));
}

ScriptedRelay::Peer::Peer(std::unique_ptr<State> state) : s_(std::move(state)) {}

ScriptedRelay::Peer::~Peer() {
  drop();
  s_->shared.runUntil([this] { return !s_->reading; }, std::chrono::seconds(1));
}

std::string ScriptedRelay::Peer::header(const std::string& name) const {
  const auto it = s_->request.find(name);
  return it == s_->request.end() ? "" : std::string(it->value());
}

bool ScriptedRelay::Peer::hasHeader(const std::string& name) const {
  return s_->request.find(name) != s_->request.end();
}

bool ScriptedRelay::Peer::send(const std::string& text) { return s_->write(text, true); }

bool ScriptedRelay::Peer::sendBinary(const std::string& bytes) { return s_->write(bytes, false); }

std::optional<RelayFrame> ScriptedRelay::Peer::read(Millis limit) {
  State& s = *s_;
  if (s.ended) return std::nullopt;
  if (!s.reading) {
    s.reading = true;
    s.ws.async_read(s.buffer, [&s](beast::error_code ec, std::size_t) {
      s.reading = false;
      s.frameReady = true;
      s.readError = ec;
    });
  }
  if (!s.shared.runUntil([&s] { return s.frameReady; }, limit)) return std::nullopt;
  s.frameReady = false;
  if (s.readError) {
    s.ended = true;
    return std::nullopt;
  }
  RelayFrame frame{s.ws.got_text(), beast::buffers_to_string(s.buffer.data())};
  s.buffer.clear();
  return frame;
}

bool ScriptedRelay::Peer::ended() const { return s_->ended; }

std::optional<CloseStatus> ScriptedRelay::Peer::closeStatus() const {
  if (s_->readError != websocket::error::closed) return std::nullopt;
  const websocket::close_reason& r = s_->ws.reason();
  return CloseStatus{static_cast<int>(r.code), std::string(r.reason.c_str())};
}

bool ScriptedRelay::Peer::waitEnd(Millis limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!s_->ended) {
    const auto left =
        std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    read(left);
  }
  return true;
}

void ScriptedRelay::Peer::drop() {
  beast::error_code ignored;
  beast::get_lowest_layer(s_->ws).socket().close(ignored);
}

}  // namespace vk::test
