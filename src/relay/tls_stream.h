#pragma once
// TLS over a TCP stream, as Beast's WebSocket wants its next layer, with the
// system's TlsClient doing the cryptography on bytes in memory. One read and
// one write may be under way at once, all on the link's own thread.
#include <boost/asio/compose.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/tls_client.h"

namespace vk {

class TlsStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using next_layer_type = boost::beast::tcp_stream;
  using error_code = boost::system::error_code;

  explicit TlsStream(boost::asio::io_context& ioc) : next_(ioc), chunk_(chunkBytes) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() { return next_; }

  // Why the last operation failed, in the TLS client's words; empty when
  // the failure was the connection's.
  const std::string& failure() const { return failure_; }
  std::vector<std::string> peerChain() { return client_->peerChain(); }

  template <class Handler>
  auto async_handshake(std::unique_ptr<TlsClient> client, Handler&& handler) {
    client_ = std::move(client);
    return boost::asio::async_compose<Handler, void(error_code)>(HandshakeOp{*this}, handler, next_);
  }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return boost::asio::async_compose<Handler, void(error_code, std::size_t)>(ReadOp<MutableBuffers>{*this, buffers},
                                                                              handler, next_);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return boost::asio::async_compose<Handler, void(error_code, std::size_t)>(WriteOp<ConstBuffers>{*this, buffers},
                                                                              handler, next_);
  }

  // The closing record, then TCP's own teardown.
  template <class Handler>
  void asyncTeardown(boost::beast::role_type role, Handler&& handler) {
    boost::asio::async_compose<Handler, void(error_code)>(TeardownOp{*this, role}, handler, next_);
  }

 private:
  // One read from the socket; a record is at most 16 KiB and some.
  static constexpr std::size_t chunkBytes = 64 * 1024;
  // The most plain bytes one write seals.
  static constexpr std::size_t writeBytes = 256 * 1024;

  static error_code tlsFault() { return boost::system::errc::make_error_code(boost::system::errc::protocol_error); }

  // What came in so far, opened as far as whole records allow. Asked also
  // with nothing new: a TLS library may hold records of its own, such as
  // data that came with the handshake's last flight.
  bool openReceived() {
    if (plainAt_ == plain_.size()) {
      plain_.clear();
      plainAt_ = 0;
    }
    Result<bool> open = client_->open(received_, plain_, owed_);
    if (!open) {
      failure_ = open.error().message;
      return false;
    }
    if (!*open) peerClosed_ = true;
    return true;
  }

  struct HandshakeOp {
    TlsStream& s;
    enum class At { starting, writing, reading, finishing } at = At::starting;
    bool ready = false;
    error_code result{};

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      if (at == At::finishing) return self.complete(result);
      if (ec) return self.complete(ec);
      if (at == At::writing && ready) return self.complete({});
      if (at == At::reading) s.received_.append(s.chunk_.data(), n);
      s.outgoing_.clear();
      Result<bool> step = s.client_->handshake(s.received_, s.outgoing_);
      if (!step) {
        s.failure_ = step.error().message;
        return finish(self, tlsFault());
      }
      ready = *step;
      if (!s.outgoing_.empty()) {
        at = At::writing;
        return boost::asio::async_write(s.next_, boost::asio::buffer(s.outgoing_), std::move(self));
      }
      if (ready) return finish(self, {});
      at = At::reading;
      s.next_.async_read_some(boost::asio::buffer(s.chunk_), std::move(self));
    }

    // Never from inside the call that started the operation.
    template <class Self>
    void finish(Self& self, error_code ec) {
      if (at != At::starting) return self.complete(ec);
      at = At::finishing;
      result = ec;
      boost::asio::post(s.next_.get_executor(), std::move(self));
    }
  };

  template <class MutableBuffers>
  struct ReadOp {
    TlsStream& s;
    MutableBuffers buffers;
    enum class At { starting, reading, finishing } at = At::starting;
    error_code result{};

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      if (at == At::finishing) return deliver(self);
      if (at == At::reading) {
        if (ec) return finish(self, ec);
        s.received_.append(s.chunk_.data(), n);
      }
      if (s.plainAt_ == s.plain_.size() && !s.openReceived()) return finish(self, tlsFault());
      if (s.plainAt_ < s.plain_.size() || s.peerClosed_ || boost::asio::buffer_size(buffers) == 0)
        return finish(self, {});
      at = At::reading;
      s.next_.async_read_some(boost::asio::buffer(s.chunk_), std::move(self));
    }

    template <class Self>
    void finish(Self& self, error_code ec) {
      result = ec;
      if (at != At::starting) return deliver(self);
      at = At::finishing;
      boost::asio::post(s.next_.get_executor(), std::move(self));
    }

    template <class Self>
    void deliver(Self& self) {
      if (result) return self.complete(result, 0);
      if (s.plainAt_ == s.plain_.size() && s.peerClosed_) return self.complete(boost::asio::error::eof, 0);
      const std::size_t n = boost::asio::buffer_copy(
          buffers, boost::asio::buffer(s.plain_.data() + s.plainAt_, s.plain_.size() - s.plainAt_));
      s.plainAt_ += n;
      self.complete({}, n);
    }
  };

  template <class ConstBuffers>
  struct WriteOp {
    TlsStream& s;
    ConstBuffers buffers;
    std::size_t taken = 0;
    bool started = false;
    error_code result{};

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
      if (started) return self.complete(result ? result : ec, result || ec ? 0 : taken);
      started = true;
      s.plainOut_.resize(std::min(boost::asio::buffer_size(buffers), writeBytes));
      taken = boost::asio::buffer_copy(boost::asio::buffer(s.plainOut_), buffers);
      // What the peer is owed was sealed before these bytes, so goes first.
      s.outgoing_ = std::exchange(s.owed_, {});
      if (Status sealed = s.client_->seal(std::string_view(s.plainOut_.data(), taken), s.outgoing_); !sealed) {
        s.failure_ = sealed.error().message;
        result = tlsFault();
        return boost::asio::post(s.next_.get_executor(), std::move(self));
      }
      boost::asio::async_write(s.next_, boost::asio::buffer(s.outgoing_), std::move(self));
    }
  };

  struct TeardownOp {
    TlsStream& s;
    boost::beast::role_type role;
    enum class At { starting, writing, tearingDown } at = At::starting;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
      switch (at) {
        case At::starting:
          at = At::writing;
          s.outgoing_ = std::exchange(s.owed_, {}) + s.client_->closing();
          return boost::asio::async_write(s.next_, boost::asio::buffer(s.outgoing_), std::move(self));
        case At::writing:
          // A peer gone already is no reason to skip the socket's own end.
          at = At::tearingDown;
          return boost::beast::websocket::async_teardown(role, s.next_.socket(), std::move(self));
        case At::tearingDown:
          return self.complete(ec);
      }
    }
  };

  boost::beast::tcp_stream next_;
  std::unique_ptr<TlsClient> client_;
  std::vector<char> chunk_;
  std::string received_;
  std::string plain_;
  std::size_t plainAt_ = 0;
  std::string plainOut_;
  std::string outgoing_;
  std::string owed_;
  std::string failure_;
  bool peerClosed_ = false;
};

// Found by Beast's WebSocket through the stream's namespace.
template <class Handler>
void async_teardown(boost::beast::role_type role, TlsStream& stream, Handler&& handler) {
  stream.asyncTeardown(role, std::forward<Handler>(handler));
}

}  // namespace vk
