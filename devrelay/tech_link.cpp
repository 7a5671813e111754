#include "tech_link.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <cctype>
#include <deque>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>

namespace devrelay {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string urlEncoded(const std::string& s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The agent takes an id it has seen on its link as the relay repeating a
// call, and does not answer it again: every console joining a session, one
// after another, needs ids of its own.
std::string linkTag() {
  static constexpr char hex[] = "0123456789abcdef";
  std::random_device random;
  std::uniform_int_distribution<int> pick(0, 15);
  std::string tag;
  for (int i = 0; i < 8; ++i) tag += hex[pick(random)];
  return tag;
}

std::string textOf(const TechLink::Json& msg, const char* key) {
  if (!msg.is_object()) return "";
  const auto it = msg.find(key);
  return it != msg.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

struct TechLink::Impl {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  bool reading = false;
  bool frameReady = false;
  beast::error_code readError;
  bool closed = false;
  std::deque<Json> backlog;
  Json joined;
  const std::string tag = linkTag();
  int nextId = 0;
  std::string newId(const char* kind) { return kind + tag + "-" + std::to_string(++nextId); }
  bool endWaitsOnDisconnect = false;

  ~Impl() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    // A read still under way must finish before the stream goes.
    runUntil([this] { return !reading; }, std::chrono::seconds(1));
  }

  // Runs the io_context until done() holds or the limit passes.
  bool runUntil(const std::function<bool()>& done, Millis limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      ioc.restart();
      if (ioc.run_one_until(deadline) == 0) return done();
    }
    return true;
  }

  void connect(const std::string& relay, const std::string& target, Millis limit) {
    std::string hostPort =
        relay.substr(relay.find("://") == std::string::npos ? 0 : relay.find("://") + 3);
    hostPort = hostPort.substr(0, hostPort.find('/'));
    const std::size_t colon = hostPort.rfind(':');
    const std::string host = hostPort.substr(0, colon);
    const std::string port = colon == std::string::npos ? "80" : hostPort.substr(colon + 1);

    tcp::resolver resolver(ioc);
    bool done = false;
    beast::error_code ec;
    beast::get_lowest_layer(ws).async_connect(resolver.resolve(host, port),
                                              [&](beast::error_code e, const tcp::endpoint&) {
                                                ec = e;
                                                done = true;
                                              });
    if (!runUntil([&] { return done; }, limit) || ec)
      throw std::runtime_error("cannot reach the relay at " + hostPort);

    done = false;
    websocket::response_type response;
    ws.async_handshake(response, hostPort, target, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    if (!runUntil([&] { return done; }, limit))
      throw std::runtime_error("the relay did not answer");
    if (ec) throw std::runtime_error("the relay refused: " + response.body());
  }

  std::optional<Json> readOne(Millis limit) {
    if (closed) return std::nullopt;
    if (!reading) {
      reading = true;
      ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
        reading = false;
        frameReady = true;
        readError = ec;
      });
    }
    if (!runUntil([this] { return frameReady; }, limit)) return std::nullopt;
    frameReady = false;
    if (readError) {
      closed = true;
      return std::nullopt;
    }
    const std::string text = beast::buffers_to_string(buffer.data());
    buffer.clear();
    return Json::parse(text, nullptr, false);
  }

  // `whenQuiet`, when given, is called once if nothing wanted came for `quietFor`.
  std::optional<Json> waitFor(const std::function<bool(const Json&)>& wanted, Millis limit,
                              Millis quietFor = Millis::zero(), const std::function<void()>* whenQuiet = nullptr) {
    for (auto it = backlog.begin(); it != backlog.end(); ++it) {
      if (wanted(*it)) {
        Json found = std::move(*it);
        backlog.erase(it);
        return found;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto quietAt = std::chrono::steady_clock::now() + quietFor;
    for (;;) {
      // Rounded up: a short wait cut to 0 ms would never read at all.
      const auto now = std::chrono::steady_clock::now();
      auto left = std::chrono::ceil<Millis>(deadline - now);
      if (left.count() <= 0) return std::nullopt;
      const bool untilQuiet = whenQuiet != nullptr && std::chrono::ceil<Millis>(quietAt - now) < left;
      if (untilQuiet) left = std::max(Millis(1), std::chrono::ceil<Millis>(quietAt - now));
      std::optional<Json> msg = readOne(left);
      if (!msg && untilQuiet && !closed) {
        (*std::exchange(whenQuiet, nullptr))();
        continue;
      }
      if (!msg) return std::nullopt;
      if (wanted(*msg)) return msg;
      // Only news from during the wait: an older one in the backlog came
      // before the request was sent.
      const std::string type = textOf(*msg, "type");
      backlog.push_back(std::move(*msg));
      if (endWaitsOnDisconnect && (type == "bye" || type == "agent_offline"))
        return std::nullopt;
    }
  }

  void write(const std::string& text) {
    bool done = false;
    ws.async_write(asio::buffer(text), [&](beast::error_code, std::size_t) { done = true; });
    runUntil([&] { return done; }, std::chrono::seconds(10));
  }
};

TechLink::TechLink(const std::string& relay, const std::string& code, const std::string& name,
                   Millis limit)
    : impl_(std::make_unique<Impl>()) {
  std::string target = "/tech?code=" + urlEncoded(code);
  if (!name.empty()) target += "&name=" + urlEncoded(name);
  impl_->connect(relay, target, limit);
  std::optional<Json> greeting = impl_->readOne(limit);
  if (!greeting) throw std::runtime_error("the relay sent no greeting");
  impl_->joined = std::move(*greeting);
}

TechLink::~TechLink() = default;

const TechLink::Json& TechLink::joined() const { return impl_->joined; }

void TechLink::endWaitsOnDisconnect(bool on) { impl_->endWaitsOnDisconnect = on; }

void TechLink::send(const Json& message) { impl_->write(message.dump()); }

std::optional<TechLink::Json> TechLink::receive(Millis limit) {
  return impl_->waitFor([](const Json&) { return true; }, limit);
}

std::optional<bool> TechLink::pair(Millis limit) {
  const std::string id = impl_->newId("p");
  send({{"type", "pair_request"}, {"id", id}});
  const std::optional<Json> answer = impl_->waitFor(
      [&](const Json& m) { return textOf(m, "type") == "pair_response" && textOf(m, "id") == id; },
      limit);
  if (!answer) return std::nullopt;
  const auto approved = answer->find("approved");
  return approved != answer->end() && approved->is_boolean() && approved->get<bool>();
}

std::optional<TechLink::Json> TechLink::call(const std::string& tool, const Json& args,
                                             Millis limit) {
  const std::string id = impl_->newId("c");
  send({{"type", "call"}, {"id", id}, {"tool", tool}, {"args", args}});
  return impl_->waitFor(
      [&](const Json& m) { return textOf(m, "type") == "result" && textOf(m, "id") == id; }, limit);
}

std::optional<TechLink::Json> TechLink::call(const std::string& tool, const Json& args, Millis limit,
                                             Millis quietFor, const std::function<void()>& whenQuiet) {
  const std::string id = impl_->newId("c");
  send({{"type", "call"}, {"id", id}, {"tool", tool}, {"args", args}});
  return impl_->waitFor(
      [&](const Json& m) { return textOf(m, "type") == "result" && textOf(m, "id") == id; }, limit, quietFor,
      &whenQuiet);
}

void TechLink::end(const std::string& reason) { send({{"type", "end"}, {"reason", reason}}); }

std::vector<std::string> TechLink::burst(Json message, int count) {
  const std::string prefix = impl_->newId("f") + "-";
  std::vector<std::string> ids;
  ids.reserve(static_cast<std::size_t>(count));
  for (int i = 1; i <= count; ++i) {
    ids.push_back(prefix + std::to_string(i));
    message["id"] = ids.back();
    send(message);
  }
  return ids;
}

std::map<std::string, std::vector<TechLink::Json>> TechLink::answers(
    const std::vector<std::string>& ids, std::size_t enough, Millis limit) {
  const std::set<std::string> wanted(ids.begin(), ids.end());
  std::map<std::string, std::vector<Json>> got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.size() < enough) {
    const auto left =
        std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    std::optional<Json> answer = impl_->waitFor(
        [&](const Json& m) {
          const std::string type = textOf(m, "type");
          return (type == "pair_response" || type == "result") && wanted.contains(textOf(m, "id"));
        },
        left);
    if (!answer) break;
    got[textOf(*answer, "id")].push_back(std::move(*answer));
  }
  return got;
}

}  // namespace devrelay
