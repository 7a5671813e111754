#include "relay/connection.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>

#include "relay/relay_url.h"

namespace vk {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using beast::error_code;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

Error failure(const std::string& what, const error_code& ec) {
  return fail(what + ": " + ec.message());
}

bool isIpAddress(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Each link runs its own io_context on a thread of its own; every touch of
// the stream happens there, so the stream needs no lock. Other tasks post
// their work and wait for its completion.
template <class Stream>
class BeastConnection final : public RelayConnection {
  static constexpr bool tls = std::is_same_v<Stream, TlsStream>;

 public:
  explicit BeastConnection(const DialOptions& options)
      : RelayConnection(options.messageWriteLimit),
        options_(options),
        resolver_(ioc_),
        dialTimer_(ioc_),
        closeTimer_(ioc_) {
    if constexpr (tls) {
      tlsContext_.emplace(ssl::context::tls_client);
      error_code ignored;
      // Without the roots every certificate fails to verify, which is the safe outcome.
      tlsContext_->set_default_verify_paths(ignored);
      tlsContext_->set_verify_mode(ssl::verify_peer);
      ws_.emplace(ioc_, *tlsContext_);
    } else {
      ws_.emplace(ioc_);
    }
    ws().set_option(websocket::stream_base::decorator(
        [agent = options_.userAgent](websocket::request_type& req) {
          req.set(beast::http::field::user_agent, agent);
        }));
    ws().read_message_max(options_.readLimit);
    // Each message leaves as one frame, however long.
    ws().auto_fragment(false);
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~BeastConnection() override {
    asio::post(ioc_, [this] { dropLink(); });
    work_.reset();
    thread_.join();
  }

  Status dial(const RelayURL& url, std::stop_token cancel) {
    std::promise<Status> done;
    asio::post(ioc_, [this, &url, &done] {
      dialDone_ = &done;
      dialTimer_.expires_after(options_.dialTimeout);
      dialTimer_.async_wait([this](error_code ec) {
        // A time-out that fires as the dial completes finds nothing to stop.
        if (ec || dialDone_ == nullptr) return;
        dialTimedOut_ = true;
        dropLink();
      });
      const std::string port = url.port.empty() ? (tls ? "443" : "80") : url.port;
      hostHeader_ =
          (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) + ":" + port;
      host_ = url.host;
      target_ = url.target;
      resolver_.async_resolve(url.host, port,
                              [this](error_code ec, tcp::resolver::results_type found) {
                                onResolved(ec, std::move(found));
                              });
    });
    std::stop_callback abandon(cancel, [this] { closeNow(); });
    return done.get_future().get();
  }

  Status writeText(std::string payload, Duration limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto write = std::make_shared<PendingWrite>(ioc_, std::move(payload));
    std::future<Status> result = write->done.get_future();
    asio::post(ioc_, [this, write, deadline] {
      if (dropped_) return finishWrite(*write, fail("relay link closed"));
      write->deadline.expires_at(deadline);
      write->deadline.async_wait([this, write](error_code ec) {
        if (!ec) onWriteDeadline(write);
      });
      queue_.push_back(write);
      startNextWrite();
    });
    return result.get();
  }

  Result<Frame> read() override {
    std::promise<Result<Frame>> done;
    asio::post(ioc_, [this, &done] {
      if (dropped_) return done.set_value(fail("relay link closed"));
      ws().async_read(readBuffer_, [this, &done](error_code ec, std::size_t) {
        if (ec) return done.set_value(failure("read", ec));
        Frame frame{ws().got_text(), beast::buffers_to_string(readBuffer_.data())};
        readBuffer_.clear();
        done.set_value(std::move(frame));
      });
    });
    return done.get_future().get();
  }

  void closeNow() override {
    asio::post(ioc_, [this] { dropLink(); });
  }

  void close(std::uint16_t code, const std::string& reason) override {
    std::promise<void> done;
    asio::post(ioc_, [this, code, &reason, &done] {
      if (dropped_ || closing_) return done.set_value();
      closing_ = true;
      closeTimer_.expires_after(options_.closeTimeout);
      closeTimer_.async_wait([this](error_code ec) {
        if (!ec) dropLink();
      });
      ws().async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                       [this, &done](error_code) {
                         dropLink();
                         done.set_value();
                       });
    });
    done.get_future().wait();
  }

 private:
  struct PendingWrite {
    PendingWrite(asio::io_context& ioc, std::string text)
        : payload(std::move(text)), deadline(ioc) {}
    std::string payload;
    asio::steady_timer deadline;
    std::promise<Status> done;
    bool onWire = false;
    bool finished = false;
  };

  Stream& ws() { return *ws_; }

  // --- everything below runs on the link's thread ---

  void onResolved(error_code ec, tcp::resolver::results_type found) {
    if (ec || dropped_) return finishDial(ec, "resolve");
    beast::get_lowest_layer(ws()).async_connect(
        found, [this](error_code e, const tcp::endpoint&) { onConnected(e); });
  }

  void onConnected(error_code ec) {
    if (ec || dropped_) return finishDial(ec, "connect");
    if constexpr (tls) {
      auto& tlsStream = ws().next_layer();
      // Name indication is for host names only, never for address literals.
      if (!isIpAddress(host_)) SSL_set_tlsext_host_name(tlsStream.native_handle(), host_.c_str());
      tlsStream.set_verify_callback(ssl::host_name_verification(host_));
      tlsStream.async_handshake(ssl::stream_base::client, [this](error_code e) { onTlsReady(e); });
    } else {
      onTlsReady({});
    }
  }

  void onTlsReady(error_code ec) {
    if (ec || dropped_) return finishDial(ec, "tls handshake");
    ws().async_handshake(hostHeader_, target_,
                         [this](error_code e) { finishDial(e, "handshake"); });
  }

  void finishDial(error_code ec, const char* step) {
    dialTimer_.cancel();
    Status outcome;
    if (dialTimedOut_)
      outcome = fail("dial time-out");
    else if (dropped_)
      outcome = fail("dial abandoned");
    else if (ec)
      outcome = failure(step, ec);
    if (!outcome) dropLink();
    std::exchange(dialDone_, nullptr)->set_value(std::move(outcome));
  }

  void startNextWrite() {
    if (writing_ || dropped_ || queue_.empty()) return;
    std::shared_ptr<PendingWrite> write = std::move(queue_.front());
    queue_.pop_front();
    write->onWire = true;
    writing_ = true;
    ws().text(true);
    ws().async_write(asio::buffer(write->payload), [this, write](error_code ec, std::size_t) {
      writing_ = false;
      if (ec) {
        finishWrite(*write, failure("write", ec));
        dropLink();
        return;
      }
      finishWrite(*write, {});
      startNextWrite();
    });
  }

  void onWriteDeadline(const std::shared_ptr<PendingWrite>& write) {
    if (write->finished) return;
    finishWrite(*write, fail("write time-out"));
    if (write->onWire) {
      // Half a frame cannot be taken back: the link is lost.
      dropLink();
    } else {
      std::erase(queue_, write);
    }
  }

  void finishWrite(PendingWrite& write, Status outcome) {
    if (write.finished) return;
    write.finished = true;
    write.deadline.cancel();
    write.done.set_value(std::move(outcome));
  }

  void dropLink() {
    if (dropped_) return;
    dropped_ = true;
    resolver_.cancel();
    dialTimer_.cancel();
    closeTimer_.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws()).socket().close(ignored);
    for (const auto& write : queue_) finishWrite(*write, fail("relay link closed"));
    queue_.clear();
  }

  const DialOptions options_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::optional<ssl::context> tlsContext_;
  std::optional<Stream> ws_;
  tcp::resolver resolver_;
  asio::steady_timer dialTimer_;
  asio::steady_timer closeTimer_;
  beast::flat_buffer readBuffer_;

  std::string host_;
  std::string hostHeader_;
  std::string target_;
  std::promise<Status>* dialDone_ = nullptr;
  bool dialTimedOut_ = false;

  std::deque<std::shared_ptr<PendingWrite>> queue_;
  bool writing_ = false;
  bool closing_ = false;
  bool dropped_ = false;

  std::thread thread_;
};

template <class Stream>
Result<std::shared_ptr<RelayConnection>> dialWith(const RelayURL& url, const DialOptions& options,
                                                  std::stop_token cancel) {
  auto conn = std::make_shared<BeastConnection<Stream>>(options);
  if (Status s = conn->dial(url, std::move(cancel)); !s) return s.error();
  return std::shared_ptr<RelayConnection>(std::move(conn));
}

}  // namespace

Result<std::shared_ptr<RelayConnection>> dialRelay(const std::string& address,
                                                   const DialOptions& options,
                                                   std::stop_token cancel) {
  Result<RelayURL> url = parseRelayURL(address);
  if (!url) return url.error();
  if (url->scheme == "wss") return dialWith<TlsStream>(*url, options, std::move(cancel));
  if (url->scheme == "ws") return dialWith<PlainStream>(*url, options, std::move(cancel));
  return fail("relay scheme " + url->scheme + " cannot be dialled");
}

}  // namespace vk
