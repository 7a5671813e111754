#include "relay/connection.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <charconv>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>

#include "platform/platform.h"
#include "relay/proxy_sign_in.h"
#include "relay/relay_url.h"
#include "relay/tls_stream.h"
#include "tools/base64.h"

namespace vk {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;

using PlainLink = websocket::stream<beast::tcp_stream>;
using TlsLink = websocket::stream<TlsStream>;

Error failure(const std::string& what, const error_code& ec) {
  return fail(what + ": " + errorText(ec));
}

bool isIpAddress(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// A proxy's answer to CONNECT is a few short header lines.
constexpr std::size_t proxyReplyLimit = 16 * 1024;
// A sign-in page past this is no proxy's ordinary refusal.
constexpr std::size_t proxyBodyLimit = 1024 * 1024;
// Room for the usual messages kept between reads.
constexpr std::size_t keptReadBuffer = 256 * 1024;
// A client masks what it sends in a buffer of this size and writes each
// fill: a screenshot then leaves in a few writes rather than fifty.
constexpr std::size_t maskedWriteBytes = 64 * 1024;

// What a name lookup and the link hand over: the link drops `deliver` when it
// stops waiting, so a lookup that comes back later finds no one to tell.
struct LookupHandoff {
  std::mutex mu;
  std::function<void(Result<std::vector<std::string>>)> deliver;
};

// Each link runs its own io_context on a thread of its own; every touch of
// the stream happens there, so the stream needs no lock. Other tasks post
// their work and wait for its answer, which a drop of the link gives at once.
// The thread keeps the link alive until the system has handed back every
// operation on the socket: Windows completes a cancelled one after the drop,
// into buffers that must still be there.
template <class Stream>
class BeastConnection final : public RelayConnection {
  static constexpr bool tls = std::is_same_v<Stream, TlsLink>;

 public:
  // The caller's handle. Letting go of it drops the link and waits for the
  // link's thread at most as long as a close may take; a completion that
  // never comes leaves the rest to that thread.
  static std::shared_ptr<BeastConnection> open(const DialOptions& options) {
    auto link = std::make_shared<BeastConnection>(options);
    auto stopped = std::make_shared<std::promise<void>>();
    std::shared_future<void> gone = stopped->get_future().share();
    std::thread([link, stopped]() mutable {
      link->ioc_.run();
      link.reset();
      stopped->set_value();
    }).detach();
    return std::shared_ptr<BeastConnection>(link.get(), [link, gone](BeastConnection*) {
      link->retire();
      gone.wait_for(link->options_.closeTimeout);
    });
  }

  explicit BeastConnection(const DialOptions& options)
      : RelayConnection(options.messageWriteLimit),
        options_(options),
        dialTimer_(ioc_),
        closeTimer_(ioc_) {
    ws_.emplace(ioc_);
    ws().set_option(websocket::stream_base::decorator(
        [agent = options_.userAgent](websocket::request_type& req) {
          req.set(beast::http::field::user_agent, agent);
        }));
    ws().read_message_max(options_.readLimit);
    // Each message leaves as one frame, however long.
    ws().auto_fragment(false);
    ws().write_buffer_bytes(maskedWriteBytes);
  }

  void retire() {
    asio::post(ioc_, [this] { dropLink(); });
    work_.reset();
  }

  // route: the proxies to try in turn, none standing for a direct connection.
  Status dial(const RelayURL& url, std::vector<std::optional<ProxyURL>> route, std::stop_token cancel) {
    std::promise<Status> done;
    asio::post(ioc_, [this, &url, &route, &done] {
      dialDone_ = &done;
      dialDeadline_ = std::chrono::steady_clock::now() + options_.dialTimeout;
      dialTimer_.expires_at(dialDeadline_);
      dialTimer_.async_wait([this](error_code ec) {
        // A time-out that fires as the dial completes finds nothing to stop.
        if (ec || dialDone_ == nullptr) return;
        dialTimedOut_ = true;
        dropLink();
      });
      hostHeader_ =
          (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) + ":" + url.port;
      host_ = url.host;
      target_ = url.target;
      relayPort_ = url.port;
      route_ = std::move(route);
      if (route_.empty()) route_.emplace_back();
      startRoute();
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
      readDone_ = &done;
      ws().async_read(readBuffer_, [this](error_code ec, std::size_t) {
        std::promise<Result<Frame>>* reader = std::exchange(readDone_, nullptr);
        // The drop has answered the reader already.
        if (reader == nullptr) return;
        if (ec) return reader->set_value(failure("read", ec));
        Frame frame{ws().got_text(), beast::buffers_to_string(readBuffer_.data())};
        readBuffer_.clear();
        // A message near the read limit would leave its megabytes behind here.
        if (readBuffer_.capacity() > keptReadBuffer) readBuffer_.shrink_to_fit();
        reader->set_value(std::move(frame));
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
      closeDone_ = &done;
      closeTimer_.expires_after(options_.closeTimeout);
      closeTimer_.async_wait([this](error_code ec) {
        if (!ec) dropLink();
      });
      ws().async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                       [this](error_code) { dropLink(); });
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

  void startRoute() {
    proxy_ = route_[routeAt_];
    signInState_ = {};
    signIn_.reset();
    proxyAuthorization_.clear();
    // The address's credentials go out with the first request, unasked.
    if (proxy_ && !proxy_->credentials.empty()) {
      proxyAuthorization_ = "Basic " + encodeBase64(proxy_->credentials);
      signInState_.basicSent = true;
    }
    if (proxy_)
      lookUp(proxy_->host, proxy_->port, "proxy resolve");
    else
      lookUp(host_, relayPort_, "resolve");
  }

  // A proxy that cannot be reached gives way to the next the settings name,
  // as Windows' own HTTP stack does; one that answers decides.
  bool nextRoute() {
    if (!proxy_ || dropped_ || routeAt_ + 1 >= route_.size()) return false;
    ++routeAt_;
    error_code ignored;
    beast::get_lowest_layer(ws()).socket().close(ignored);
    startRoute();
    return true;
  }

  // getaddrinfo cannot be cancelled, and Asio's own resolver thread is joined
  // when the io_context goes: a stalled lookup runs on a thread of its own.
  void lookUp(const std::string& name, const std::string& port, const char* step) {
    lookupStep_ = step;
    const char* end = port.data() + port.size();
    if (const auto parsed = std::from_chars(port.data(), end, port_);
        parsed.ec != std::errc() || parsed.ptr != end)
      return nextRoute() ? void() : finishDial(fail(std::string(step) + ": port " + port + " out of range"));
    if (isIpAddress(name)) return connectTo(std::vector<std::string>{name});

    auto handoff = std::make_shared<LookupHandoff>();
    handoff->deliver = [this](Result<std::vector<std::string>> found) {
      asio::post(ioc_, [this, found = std::move(found)]() mutable { onLookedUp(std::move(found)); });
    };
    lookup_ = handoff;
    try {
      std::thread([handoff, lookup = options_.lookup ? options_.lookup : systemNameLookup, name] {
        Result<std::vector<std::string>> found = lookup(name);
        std::lock_guard lock(handoff->mu);
        if (handoff->deliver) handoff->deliver(std::move(found));
      }).detach();
    } catch (const std::system_error& e) {
      lookup_.reset();
      finishDial(fail(std::string(step) + ": " + e.what()));
    }
  }

  void onLookedUp(Result<std::vector<std::string>> found) {
    // Abandoned with the dial: the link has already answered it.
    if (!lookup_) return;
    lookup_.reset();
    connectTo(std::move(found));
  }

  void abandonLookup() {
    if (!lookup_) return;
    {
      std::lock_guard lock(lookup_->mu);
      lookup_->deliver = nullptr;
    }
    lookup_.reset();
  }

  void connectTo(Result<std::vector<std::string>> found) {
    if (dropped_) return finishDial({});
    if (!found && nextRoute()) return;
    if (!found) return finishDial(fail(std::string(lookupStep_) + ": " + found.error().message));
    endpoints_.clear();
    for (const std::string& text : *found) {
      error_code ec;
      const asio::ip::address address = asio::ip::make_address(text, ec);
      if (!ec) endpoints_.emplace_back(address, port_);
    }
    if (endpoints_.empty() && nextRoute()) return;
    if (endpoints_.empty()) return finishDial(fail(std::string(lookupStep_) + ": no address"));
    beast::get_lowest_layer(ws()).async_connect(
        endpoints_, [this](error_code e, const tcp::endpoint&) { onConnected(e); });
  }

  void onConnected(error_code ec) {
    if (ec && nextRoute()) return;
    if (ec || dropped_) return finishDial(ec, proxy_ ? "proxy connect" : "connect");
    keepFromChildren(beast::get_lowest_layer(ws()).socket().native_handle());
    // A message leaves in a few large writes, each ending in a part segment
    // that Nagle would hold for the peer's delayed acknowledgement: 40 ms on
    // Linux, up to 200 ms on Windows, on every long message.
    error_code ignored;
    beast::get_lowest_layer(ws()).socket().set_option(tcp::no_delay(true), ignored);
    if (proxy_) return askProxy();
    startTls();
  }

  void askProxy() {
    proxyExchange_ = "CONNECT " + hostHeader_ + " HTTP/1.1\r\nHost: " + hostHeader_ + "\r\n";
    if (!proxyAuthorization_.empty()) proxyExchange_ += "Proxy-Authorization: " + proxyAuthorization_ + "\r\n";
    proxyExchange_ += "\r\n";
    asio::async_write(beast::get_lowest_layer(ws()), asio::buffer(proxyExchange_),
                      [this](error_code ec, std::size_t) {
                        if (ec || dropped_) return finishDial(ec, "proxy");
                        proxyExchange_.clear();
                        asio::async_read_until(
                            beast::get_lowest_layer(ws()),
                            asio::dynamic_buffer(proxyExchange_, proxyReplyLimit), "\r\n\r\n",
                            [this](error_code e, std::size_t headerEnd) { onProxyReply(e, headerEnd); });
                      });
  }

  void onProxyReply(error_code ec, std::size_t headerEnd) {
    if (dropped_) return finishDial({});
    if (ec == asio::error::not_found) return finishDial(fail("proxy: trả lời quá dài"));
    if (ec) return finishDial(failure("proxy", ec));
    const std::string statusLine = proxyExchange_.substr(0, proxyExchange_.find("\r\n"));
    const std::optional<ProxyReply> reply = parseProxyReply(std::string_view(proxyExchange_).substr(0, headerEnd - 4));
    const ProxyStep step = reply ? nextProxyStep(signInState_, *reply, !proxy_->credentials.empty(),
                                                 static_cast<bool>(options_.proxySignIn))
                                 : ProxyStep{};
    if (step.kind == ProxyStep::Kind::refused) {
      const std::string said = "proxy không mở đường tới relay: " + statusLine.substr(0, 200);
      return finishDial(fail(step.why.empty() ? said : said + " (" + step.why + ")"));
    }
    if (step.kind == ProxyStep::Kind::answer) return answerProxy(step, *reply, headerEnd);
    // The relay speaks only after our own first bytes; anything beyond the
    // proxy's headers did not come from it.
    if (proxyExchange_.size() > headerEnd)
      return finishDial(fail("proxy: dữ liệu lạ sau trả lời CONNECT"));
    proxyExchange_.clear();
    startTls();
  }

  // Runs the account's sign-in on this thread: NTLM answers at once; a
  // Kerberos ticket may ask the domain first.
  void answerProxy(const ProxyStep& step, const ProxyReply& reply, std::size_t headerEnd) {
    std::string token;
    if (step.scheme == ProxyScheme::basic) {
      token = proxy_->credentials;
    } else {
      if (!signIn_ && step.challenge.empty())
        signIn_ = options_.proxySignIn(proxySchemeName(step.scheme), proxy_->host);
      if (!signIn_)
        return finishDial(fail(std::string("proxy đòi đăng nhập ") + proxySchemeName(step.scheme) +
                               " mà máy không đăng nhập được"));
      Result<std::string> next = signIn_->next(step.challenge);
      if (!next)
        return finishDial(fail(std::string("proxy: đăng nhập ") + proxySchemeName(step.scheme) + " không được: " +
                               next.error().message));
      token = std::move(next).value();
    }
    proxyAuthorization_ = std::string(proxySchemeName(step.scheme)) + " " + encodeBase64(token);
    const std::size_t bodyHere = proxyExchange_.size() - headerEnd;
    // NTLM's answer must come on the connection that carried the challenge,
    // so even a long sign-in page is read to its end rather than left.
    if (step.reconnect || reply.bodyLength > proxyBodyLimit) {
      error_code ignored;
      beast::get_lowest_layer(ws()).socket().close(ignored);
      beast::get_lowest_layer(ws()).async_connect(
          endpoints_, [this](error_code e, const tcp::endpoint&) { onConnected(e); });
      return;
    }
    if (bodyHere > reply.bodyLength) return finishDial(fail("proxy: dữ liệu lạ sau trả lời CONNECT"));
    bodyLeft_ = reply.bodyLength - bodyHere;
    skipProxyBody();
  }

  // The answer's body goes before the next request on the same connection.
  void skipProxyBody() {
    if (bodyLeft_ == 0) return askProxy();
    proxyExchange_.resize(std::min(bodyLeft_, proxyReplyLimit));
    asio::async_read(beast::get_lowest_layer(ws()), asio::buffer(proxyExchange_),
                     [this](error_code ec, std::size_t n) {
                       if (ec || dropped_) return finishDial(ec, "proxy");
                       bodyLeft_ -= n;
                       skipProxyBody();
                     });
  }

  void startTls() {
    if constexpr (tls) {
      // Where the system judges the relay, its verdict alone decides, after
      // the handshake and before a byte of ours goes out.
      Result<std::unique_ptr<TlsClient>> client = startTlsClient(host_, !options_.systemTrust);
      if (!client) return finishDial(fail("tls handshake: " + client.error().message));
      ws().next_layer().async_handshake(std::move(client).value(), [this](error_code e) { onTlsDone(e); });
    } else {
      onTlsReady();
    }
  }

  void onTlsDone(error_code ec) {
    if constexpr (tls) {
      if (dropped_) return finishDial({});
      TlsStream& tlsStream = ws().next_layer();
      if (ec && !tlsStream.failure().empty()) return finishDial(fail("tls handshake: " + tlsStream.failure()));
      if (ec) return finishDial(ec, "tls handshake");
      if (options_.systemTrust) {
        const std::vector<std::string> chain = tlsStream.peerChain();
        const Status verdict = chain.empty() ? Status(fail("relay sent no certificate"))
                                             : options_.systemTrust(chain, host_, dialDeadline_);
        if (!verdict) return finishDial(fail("tls handshake: " + verdict.error().message));
      }
      onTlsReady();
    }
  }

  void onTlsReady() {
    ws().async_handshake(hostHeader_, target_,
                         [this](error_code e) { finishDial(e, "handshake"); });
  }

  void finishDial(error_code ec, const char* step) {
    finishDial(ec ? Status(failure(step, ec)) : Status());
  }

  // The first outcome answers the dial; later ones, from operations that the
  // end of the dial cut short, find it answered.
  void finishDial(Status outcome) {
    std::promise<Status>* done = std::exchange(dialDone_, nullptr);
    if (done == nullptr) return;
    dialTimer_.cancel();
    if (dialTimedOut_)
      outcome = fail("dial time-out");
    else if (dropped_)
      outcome = fail("dial abandoned");
    if (!outcome) dropLink();
    done->set_value(std::move(outcome));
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
    abandonLookup();
    dialTimer_.cancel();
    closeTimer_.cancel();
    error_code ignored;
    // Wine's closesocket leaves an overlapped send that waits for room, and
    // the receive beside it, pending for good; Windows cancels both. A cancel
    // first completes them on either.
    beast::get_lowest_layer(ws()).socket().cancel(ignored);
    beast::get_lowest_layer(ws()).socket().close(ignored);
    for (const auto& write : queue_) finishWrite(*write, fail("relay link closed"));
    queue_.clear();
    if (auto* reader = std::exchange(readDone_, nullptr)) reader->set_value(fail("relay link closed"));
    if (auto* closer = std::exchange(closeDone_, nullptr)) closer->set_value();
    // A dial waiting for its name lookup has no operation of ours to end.
    finishDial({});
  }

  const DialOptions options_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::optional<Stream> ws_;
  asio::steady_timer dialTimer_;
  asio::steady_timer closeTimer_;
  beast::flat_buffer readBuffer_;

  std::string host_;
  std::string hostHeader_;
  std::string target_;
  std::string relayPort_;
  std::vector<std::optional<ProxyURL>> route_;
  std::size_t routeAt_ = 0;
  std::optional<ProxyURL> proxy_;
  std::shared_ptr<LookupHandoff> lookup_;
  const char* lookupStep_ = "resolve";
  std::uint16_t port_ = 0;
  std::vector<tcp::endpoint> endpoints_;
  std::string proxyExchange_;
  std::string proxyAuthorization_;
  std::size_t bodyLeft_ = 0;
  ProxySignInState signInState_;
  std::unique_ptr<Platform::AccountSignIn> signIn_;
  std::promise<Status>* dialDone_ = nullptr;
  std::chrono::steady_clock::time_point dialDeadline_{};
  bool dialTimedOut_ = false;

  std::deque<std::shared_ptr<PendingWrite>> queue_;
  bool writing_ = false;
  std::promise<Result<Frame>>* readDone_ = nullptr;
  std::promise<void>* closeDone_ = nullptr;
  bool closing_ = false;
  bool dropped_ = false;
};

template <class Stream>
Result<std::shared_ptr<RelayConnection>> dialWith(const RelayURL& url,
                                                  std::vector<std::optional<ProxyURL>> route,
                                                  const DialOptions& options,
                                                  std::stop_token cancel) {
  auto conn = BeastConnection<Stream>::open(options);
  if (Status s = conn->dial(url, std::move(route), std::move(cancel)); !s) return s.error();
  return std::shared_ptr<RelayConnection>(std::move(conn));
}

}  // namespace

Result<std::vector<std::string>> systemNameLookup(const std::string& host) {
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  error_code ec;
  const tcp::resolver::results_type found = resolver.resolve(host, "", ec);
  if (ec) return fail(errorText(ec));
  std::vector<std::string> addresses;
  for (const auto& entry : found) addresses.push_back(entry.endpoint().address().to_string());
  return addresses;
}

Result<std::shared_ptr<RelayConnection>> dialRelay(const std::string& address,
                                                   const DialOptions& options,
                                                   std::stop_token cancel) {
  Result<RelayURL> url = parseRelayURL(address);
  if (!url) return url.error();
  const bool tls = url->scheme == "wss";
  if (!tls && url->scheme != "ws") return fail("relay scheme " + url->scheme + " cannot be dialled");
  if (url->port.empty()) url->port = tls ? "443" : "80";

  std::vector<std::optional<ProxyURL>> route;
  if (options.proxyFor) {
    for (const std::string& given : options.proxyFor(url->host, url->port)) {
      if (given.empty()) {
        route.emplace_back();
        break;
      }
      Result<ProxyURL> parsed = parseProxyURL(given);
      if (!parsed) {
        if (options.proxyUnusable) options.proxyUnusable(parsed.error().message);
        return parsed.error();
      }
      route.emplace_back(std::move(parsed).value());
    }
  }
  if (tls) return dialWith<TlsLink>(*url, std::move(route), options, std::move(cancel));
  return dialWith<PlainLink>(*url, std::move(route), options, std::move(cancel));
}

}  // namespace vk
