#include "dev_relay.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace devrelay {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using Request = http::request<http::string_body>;

constexpr std::size_t oversizeBytes = 9 * 1024 * 1024;

std::string textOf(const Json& msg, const char* key) {
  const auto it = msg.find(key);
  return it != msg.end() && it->is_string() ? it->get<std::string>() : "";
}

bool flagOf(const Json& msg, const char* key) {
  const auto it = msg.find(key);
  return it != msg.end() && it->is_boolean() && it->get<bool>();
}

std::string percentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string queryParam(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name)
      return eq == std::string_view::npos ? "" : percentDecoded(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

// Codes are read aloud, so the technician may type them with a dash, spaces
// or in lower case.
std::string normalisedCode(std::string_view typed) {
  std::string code;
  for (char c : typed)
    if (std::isalnum(static_cast<unsigned char>(c)))
      code += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return code;
}

// One accepted WebSocket. Lives on the relay's thread, like everything here.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual void send(std::string payload, bool binary = false) = 0;
  // Bytes straight onto the transport after what is queued: frames of our own
  // making, whole or cut short.
  virtual void sendRaw(std::string bytes) = 0;
  // Closes the TCP connection once what is queued has gone.
  virtual void dropWhenSent() = 0;
  // Closes the TCP connection at once, with no closing handshake.
  virtual void drop() = 0;
  // Reads nothing after the message being read now: what the peer sends
  // stays in the buffers until they are full.
  virtual void stopReading() = 0;

  std::function<void(bool text, std::string payload)> onFrame;
  std::function<void()> onClosed;
};

template <class Next>
class WsChannel final : public Channel, public std::enable_shared_from_this<WsChannel<Next>> {
 public:
  explicit WsChannel(Next&& next) : ws_(std::move(next)) {}

  void start(Request request) {
    request_ = std::move(request);
    // What an agent may send is the test's business, not a limit of ours.
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.auto_fragment(false);
    ws_.async_accept(request_, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return self->closed();
      self->open_ = true;
      if (!self->outbox_.empty()) self->writeNext();
      self->readNext();
    });
  }

  // Queued until the handshake is done, then written one after another.
  void send(std::string payload, bool binary) override {
    queue(binary ? Out::binary : Out::text, std::move(payload));
  }
  void sendRaw(std::string bytes) override { queue(Out::raw, std::move(bytes)); }
  void dropWhenSent() override { queue(Out::drop, {}); }

  void drop() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void stopReading() override { reading_ = false; }

 private:
  void readNext() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->closed();
      std::string payload = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.clear();
      if (self->onFrame) self->onFrame(self->ws_.got_text(), std::move(payload));
      if (self->reading_) self->readNext();
    });
  }

  struct Out {
    enum Kind { text, binary, raw, drop } kind;
    std::string data;
  };

  void queue(typename Out::Kind kind, std::string data) {
    if (closed_) return;
    outbox_.push_back({kind, std::move(data)});
    if (open_ && outbox_.size() == 1) writeNext();
  }

  void writeNext() {
    Out& next = outbox_.front();
    auto written = [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->outbox_.clear();
      self->outbox_.pop_front();
      if (!self->outbox_.empty()) self->writeNext();
    };
    switch (next.kind) {
      case Out::drop:
        outbox_.clear();
        return drop();
      case Out::raw:
        return asio::async_write(ws_.next_layer(), asio::buffer(next.data), std::move(written));
      case Out::text:
      case Out::binary:
        ws_.binary(next.kind == Out::binary);
        return ws_.async_write(asio::buffer(next.data), std::move(written));
    }
  }

  void closed() {
    if (closed_) return;
    closed_ = true;
    outbox_.clear();
    if (onClosed) onClosed();
    // The callbacks hold the objects that hold this channel.
    onFrame = nullptr;
    onClosed = nullptr;
  }

  websocket::stream<Next> ws_;
  Request request_;
  beast::flat_buffer buffer_;
  std::deque<Out> outbox_;
  bool open_ = false;
  bool closed_ = false;
  bool reading_ = true;
};

struct AgentLink;

struct Session {
  std::string code;
  std::string token;
  std::string operatorName;
  bool paired = false;
  Json hello;
  std::shared_ptr<Channel> agent;
  std::weak_ptr<AgentLink> agentLink;
  std::shared_ptr<Channel> tech;
};

struct AgentLink {
  std::shared_ptr<Channel> channel;
  Mischief mischief = Mischief::none;
  int number = 0;  // the relay's count of agent connections, from 0
  int dropAfter = 0;
  int frames = 0;
  std::shared_ptr<Session> session;
  // How often each call id went out on this link, and came back answered.
  std::map<std::string, int> sent;
  std::map<std::string, int> answered;
  // Calls whose answers end the link once all have come (calls, atLimit).
  bool dropWhenAnswered = false;
};

// A server's frame header (never masked) for a payload of `size` bytes.
std::string frameHeader(std::uint8_t first, std::size_t size) {
  std::string h(1, static_cast<char>(first));
  if (size < 126) {
    h += static_cast<char>(size);
  } else if (size < 65536) {
    h += static_cast<char>(126);
    h += static_cast<char>(size >> 8);
    h += static_cast<char>(size & 0xff);
  } else {
    h += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((size >> shift) & 0xff);
  }
  return h;
}

constexpr int tornCuts = 8;

// The opening bytes of a frame that never ends; `cut` picks where it stops.
std::string tornFrame(int cut) {
  const std::string call =
      R"({"type":"call","id":"torn","tool":"run_command","args":{"command":"true"}})";
  const std::string mid(1000, 'x');
  const std::string big(70000, 'x');
  switch (cut % tornCuts) {
    case 0:  // the first byte alone
      return "\x81";
    case 1:  // a whole header, no payload
      return frameHeader(0x81, call.size());
    case 2:  // inside the 16-bit length
      return frameHeader(0x81, mid.size()).substr(0, 3);
    case 3:  // inside the 64-bit length
      return frameHeader(0x81, big.size()).substr(0, 6);
    case 4:  // half a call
      return frameHeader(0x81, call.size()) + call.substr(0, call.size() / 2);
    case 5:  // all but the last byte of a long frame
      return frameHeader(0x81, big.size()) + big.substr(0, big.size() - 1);
    case 6:  // the first fragment of a message whose rest never comes
      return frameHeader(0x01, call.size()) + call;
    default:  // half of a close frame's status code
      return frameHeader(0x88, 2) + "\x03";
  }
}

// A call that the agent refuses cheaply, padded to exactly `size` bytes.
std::string paddedCall(const std::string& id, std::size_t size) {
  const std::string head = R"({"type":"call","id":")" + id + R"(","tool":"no_such_tool","args":{"pad":")";
  const std::string tail = R"("}})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

std::vector<std::string> garbageFrames() {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  return {
      "PONG",
      " pong",
      "{",
      "[1,2,3]",
      "\"end\"",
      "null",
      deep,
      "\xff\xfe\xfd",
      "{\"type\":\"END\"}",
      "{\"type\":5}",
      "{\"type\":\"welcome\",\"paired\":\"true\"}",
      "{\"type\":\"call\",\"id\":\"g1\",\"args\":",
      "{\"type\":\"end\"} {\"type\":\"end\"}",
      "{\"type\":\"no_such_type\",\"id\":\"g2\"}",
      "{\"type\":\"call\",\"id\":\"g3\",\"tool\":\"no_such_tool\",\"args\":null}",
  };
}

}  // namespace

struct DevRelay::Impl {
  explicit Impl(Options opts) : options(std::move(opts)) {
    plan = options.mischief;
    planDropAfter = options.dropAfter;
    if (options.burstCalls.empty())
      burstCalls.push_back(Json{{"tool", "run_command"}, {"args", {{"command", "true"}}}});
    for (const std::string& text : options.burstCalls) burstCalls.push_back(Json::parse(text));
    if (!options.certFile.empty()) {
      tls.emplace(ssl::context::tls_server);
      tls->use_certificate_chain_file(options.certFile);
      tls->use_private_key_file(options.keyFile, ssl::context::pem);
    }
    const tcp::endpoint at(asio::ip::make_address(options.host), options.port);
    acceptor.open(at.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    acceptNext();
    thread = std::thread([this] { ioc.run(); });
  }

  ~Impl() {
    ioc.stop();
    thread.join();
    // A channel's callbacks hold what holds the channel; open ones break the
    // circle here.
    for (const auto& weak : live) {
      if (auto channel = weak.lock()) {
        channel->onFrame = nullptr;
        channel->onClosed = nullptr;
      }
    }
  }

  void log(const std::string& line) {
    if (options.log) options.log(line);
  }

  void acceptNext() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) serve(beast::tcp_stream(std::move(socket)));
      acceptNext();
    });
  }

  void serve(beast::tcp_stream stream) {
    if (!tls) return readRequest(std::move(stream), {});
    struct Detecting {
      beast::tcp_stream stream;
      beast::flat_buffer buffer;
    };
    auto d = std::make_shared<Detecting>(Detecting{std::move(stream), {}});
    beast::async_detect_ssl(d->stream, d->buffer, [this, d](beast::error_code ec, bool isTls) {
      if (ec) return;
      if (!isTls) return readRequest(std::move(d->stream), std::move(d->buffer));
      auto secure =
          std::make_shared<beast::ssl_stream<beast::tcp_stream>>(std::move(d->stream), *tls);
      secure->async_handshake(ssl::stream_base::server, d->buffer.data(),
                              [this, d, secure](beast::error_code e, std::size_t used) {
                                // A client that refuses our certificate ends here.
                                if (e) return;
                                d->buffer.consume(used);
                                readRequest(std::move(*secure), std::move(d->buffer));
                              });
    });
  }

  template <class Next>
  void readRequest(Next stream, beast::flat_buffer buffer) {
    struct Pending {
      Next stream;
      beast::flat_buffer buffer;
      Request request;
    };
    auto p = std::make_shared<Pending>(Pending{std::move(stream), std::move(buffer), {}});
    http::async_read(
        p->stream, p->buffer, p->request, [this, p](beast::error_code ec, std::size_t) {
          if (ec) return;
          const beast::string_view raw = p->request.target();
          const std::string_view target(raw.data(), raw.size());
          const std::string_view path = target.substr(0, target.find('?'));
          const std::string_view query =
              path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view{};
          if (!websocket::is_upgrade(p->request)) return reject(p, "WebSocket only");

          if (path == "/agent/connect") {
            const auto [number, mischief, dropAfter] = nextAgent();
            if (mischief == Mischief::refuse) return refuse(p, number);
            return onAgent(upgrade(p), number, mischief, dropAfter);
          }
          if (path == "/tech") {
            const std::string code = normalisedCode(queryParam(query, "code"));
            const auto found = sessions.find(code);
            if (found == sessions.end()) return reject(p, "no session with code " + code);
            return onTech(upgrade(p), found->second, queryParam(query, "name"));
          }
          reject(p, "unknown path");
        });
  }

  template <class Pending>
  std::shared_ptr<Channel> upgrade(const std::shared_ptr<Pending>& p) {
    using Next = decltype(p->stream);
    auto channel = std::make_shared<WsChannel<Next>>(std::move(p->stream));
    // The caller sets the callbacks before any frame can arrive: nothing
    // completes until this handler returns.
    channel->start(std::move(p->request));
    std::erase_if(live, [](const std::weak_ptr<Channel>& c) { return c.expired(); });
    live.push_back(channel);
    return channel;
  }

  template <class Pending>
  void reject(const std::shared_ptr<Pending>& p, const std::string& why) {
    auto res = std::make_shared<http::response<http::string_body>>(http::status::not_found,
                                                                   p->request.version());
    res->set(http::field::content_type, "text/plain");
    res->body() = why + "\n";
    res->prepare_payload();
    http::async_write(p->stream, *res, [p, res](beast::error_code, std::size_t) {
      beast::error_code ignored;
      beast::get_lowest_layer(p->stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

  // Half of the opening handshake's answer every other time, none otherwise.
  template <class Pending>
  void refuse(const std::shared_ptr<Pending>& p, int number) {
    auto half = std::make_shared<std::string>(
        number % 2 == 0 ? "" : "HTTP/1.1 101 Switching Protocols\r\nUpgrade: webs");
    asio::async_write(p->stream, asio::buffer(*half), [p, half](beast::error_code, std::size_t) {
      beast::error_code ignored;
      beast::get_lowest_layer(p->stream).socket().close(ignored);
    });
  }

  // --- agents ---

  std::tuple<int, Mischief, int> nextAgent() {
    std::lock_guard lock(statsMu);
    const int n = stats.agentConnections++;
    const Mischief m = plan.empty() ? Mischief::none : plan[(n - planStart) % plan.size()];
    return {n, m, planDropAfter};
  }

  void onAgent(std::shared_ptr<Channel> channel, int number, Mischief mischief, int dropAfter) {
    auto link = std::make_shared<AgentLink>();
    std::erase_if(agentChannels, [](const std::weak_ptr<Channel>& c) { return c.expired(); });
    agentChannels.push_back(channel);
    link->channel = std::move(channel);
    link->number = number;
    link->mischief = mischief;
    link->dropAfter = dropAfter;
    link->channel->onFrame = [this, link](bool text, std::string payload) {
      onAgentFrame(link, text, payload);
      if (!link->dropWhenAnswered && link->dropAfter > 0 && ++link->frames >= link->dropAfter)
        link->channel->drop();
    };
    link->channel->onClosed = [this, link] {
      Session* s = link->session.get();
      if (s == nullptr || s->agent != link->channel) return;
      s->agent.reset();
      tellTech(*s, Json{{"type", "agent_offline"}});
      log("session " + s->code + ": the agent's link is down");
    };
  }

  void onAgentFrame(const std::shared_ptr<AgentLink>& shared, bool text, const std::string& payload) {
    AgentLink& link = *shared;
    const Json msg = text ? Json::parse(payload, nullptr, false) : Json();
    {
      std::lock_guard lock(statsMu);
      ++stats.agentFrames;
      if (!(text && payload == "ping") && !msg.is_object()) ++stats.malformedFrames;
    }
    if (text && payload == "ping") {
      if (link.mischief != Mischief::silent) link.channel->send("pong");
      return;
    }
    if (!msg.is_object()) return;
    const std::string type = textOf(msg, "type");
    if (type == "result") countResult(link, textOf(msg, "id"));
    if (!link.session) {
      if (type == "hello") attach(shared, msg);
      return;
    }
    Session& s = *link.session;
    if (type == "pair_response") {
      const bool approved = flagOf(msg, "approved");
      if (approved) s.paired = true;
      log("session " + s.code + (approved ? ": pairing approved" : ": pairing refused"));
      if (approved && link.mischief == Mischief::stall) {
        link.channel->stopReading();
        log("session " + s.code + ": no longer reading the agent");
      }
    }
    if (type == "pair_response" || type == "result" || type == "bye") {
      if (s.tech) s.tech->send(payload);
    }
    if (type == "bye") {
      log("session " + s.code + ": the agent said bye");
      sessions.erase(s.code);
    }
  }

  void countResult(AgentLink& link, const std::string& id) {
    const auto sent = link.sent.find(id);
    const int times = sent == link.sent.end() ? 0 : ++link.answered[id];
    {
      std::lock_guard lock(statsMu);
      ++stats.results;
      if (times == 0) ++stats.strayResults;
      if (times == 1) ++stats.answeredIds;
      if (times > 1) ++stats.duplicateResults;
      if (times > 0 && times > sent->second) ++stats.overAnswered;
    }
    if (link.dropWhenAnswered && link.answered.size() == link.sent.size()) link.channel->drop();
  }

  // Sends a call on the agent's link and keeps its id for the results.
  void call(AgentLink& link, const std::string& id, const Json& what, bool byRelay = true) {
    Json msg = what;
    msg["type"] = "call";
    msg["id"] = id;
    sendCall(link, id, msg.dump(), byRelay);
  }

  void sendCall(AgentLink& link, const std::string& id, std::string text, bool byRelay = true) {
    const bool fresh = ++link.sent[id] == 1;
    if (byRelay) {
      std::lock_guard lock(statsMu);
      ++stats.relayCalls;
      if (fresh) ++stats.relayCallIds;
    }
    link.channel->send(std::move(text));
  }

  void attach(const std::shared_ptr<AgentLink>& shared, Json hello) {
    AgentLink& link = *shared;
    std::shared_ptr<Session> session;
    if (const auto resume = hello.find("resume"); resume != hello.end() && resume->is_object()) {
      const auto found = sessions.find(textOf(*resume, "code"));
      if (found != sessions.end() && found->second->token == textOf(*resume, "token"))
        session = found->second;
    }
    const bool resumed = session != nullptr;
    if (!session) {
      session = std::make_shared<Session>();
      session->code = newCode();
      session->token = newToken();
      session->paired = options.paired;
      sessions[session->code] = session;
    }
    // The enrollment secret is not ours to show anyone.
    if (const auto enroll = hello.find("enroll"); enroll != hello.end() && enroll->is_object())
      enroll->erase("secret");
    session->hello = std::move(hello);
    if (session->agent && session->agent != link.channel) session->agent->drop();
    session->agent = link.channel;
    session->agentLink = shared;
    link.session = session;
    log("session " + session->code +
        (resumed ? ": agent back, session resumed"
                 : ": new agent " + textOf(session->hello, "username") + "@" +
                       textOf(session->hello, "hostname")));
    if (link.mischief == Mischief::silent) return;
    welcome(*session);
    tellTech(*session, Json{{"type", "agent_online"}});
    misbehave(link);
  }

  void welcome(Session& s) {
    Json w = {
        {"type", "welcome"}, {"code", s.code}, {"resume_token", s.token}, {"paired", s.paired}};
    if (!s.operatorName.empty()) w["operator"] = s.operatorName;
    s.agent->send(w.dump());
  }

  void misbehave(AgentLink& link) {
    Channel& agent = *link.channel;
    const std::string prefix = std::to_string(link.number) + "-";
    switch (link.mischief) {
      case Mischief::garbage:
        // Two of them still name a call, which the agent answers.
        link.sent = {{"g1", 1}, {"g3", 1}};
        for (std::string& frame : garbageFrames()) agent.send(std::move(frame));
        break;
      case Mischief::binary:
        agent.send("{\"type\":\"end\"}", true);
        agent.send(std::string("\x00\x01\x02\xff", 4), true);
        break;
      case Mischief::oversize:
        agent.send("{\"type\":\"welcome\",\"code\":\"" + std::string(oversizeBytes, 'x') + "\"}");
        break;
      case Mischief::atLimit:
        link.dropWhenAnswered = true;
        sendCall(link, "a" + prefix + "0", paddedCall("a" + prefix + "0", agentMessageLimit));
        break;
      case Mischief::overLimit:
        sendCall(link, "o" + prefix + "0", paddedCall("o" + prefix + "0", agentMessageLimit + 1));
        break;
      case Mischief::torn:
        agent.sendRaw(tornFrame(tornCount++));
        agent.dropWhenSent();
        break;
      case Mischief::calls:
        link.dropWhenAnswered = true;
        // Every tenth id repeats one sent five calls before.
        for (int i = 0; i < options.burstSize; ++i) {
          const int n = i % 10 == 9 ? i - 5 : i;
          call(link, "b" + prefix + std::to_string(n), burstCalls[i % burstCalls.size()]);
        }
        break;
      case Mischief::endCalls:
        // Its results must not drop the link before the end is read.
        link.dropAfter = 0;
        for (int i = 0; i < 40; ++i) {
          if (i == 20) agent.send(Json{{"type", "end"}}.dump());
          call(link, "e" + prefix + std::to_string(i), burstCalls[i % burstCalls.size()]);
        }
        break;
      case Mischief::none:
      case Mischief::silent:
      case Mischief::refuse:
      case Mischief::stall:
        break;
    }
  }

  // --- technicians ---

  void onTech(std::shared_ptr<Channel> channel, const std::shared_ptr<Session>& session,
              const std::string& name) {
    if (session->tech) session->tech->drop();
    session->tech = channel;
    Channel* self = channel.get();
    const std::weak_ptr<Session> weak = session;
    channel->onFrame = [this, weak, self](bool text, std::string payload) {
      if (auto s = weak.lock()) onTechFrame(*s, *self, text, payload);
    };
    channel->onClosed = [weak, self] {
      if (auto s = weak.lock(); s && s->tech.get() == self) s->tech.reset();
    };
    if (!name.empty()) {
      session->operatorName = name;
      // The agent names the technician in its question from the last welcome.
      if (session->agent && !session->paired) welcome(*session);
    }
    log("session " + session->code + ": technician " + (name.empty() ? "(no name)" : name) +
        " joined");
    channel->send(Json{{"type", "joined"},
                       {"code", session->code},
                       {"agent_online", session->agent != nullptr},
                       {"paired", session->paired},
                       {"hello", session->hello}}
                      .dump());
  }

  void onTechFrame(Session& s, Channel& tech, bool text, const std::string& payload) {
    Json msg = text ? Json::parse(payload, nullptr, false) : Json();
    const std::string type = msg.is_object() ? textOf(msg, "type") : "";
    if (type != "pair_request" && type != "call" && type != "end")
      return tech.send(Json{{"type", "error"}, {"error", "send pair_request, call or end"}}.dump());
    if (type != "end" && textOf(msg, "id").empty()) msg["id"] = "t" + std::to_string(++techIds);
    if (!s.agent)
      return tech.send(Json{{"type", "error"}, {"error", "the agent is offline"}}.dump());
    if (type == "end") log("session " + s.code + ": the technician ends it");
    if (type == "call") {
      if (auto link = s.agentLink.lock()) return sendCall(*link, textOf(msg, "id"), msg.dump(), false);
    }
    s.agent->send(msg.dump());
  }

  void tellTech(Session& s, const Json& msg) {
    if (s.tech) s.tech->send(msg.dump());
  }

  std::string newCode() {
    static constexpr char letters[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    for (;;) {
      std::string code;
      for (int i = 0; i < 8; ++i) code += letters[pick(random)];
      if (!sessions.contains(code)) return code;
    }
  }

  std::string newToken() {
    static constexpr char hex[] = "0123456789abcdef";
    std::uniform_int_distribution<int> pick(0, 15);
    std::string token;
    for (int i = 0; i < 32; ++i) token += hex[pick(random)];
    return token;
  }

  const Options options;
  asio::io_context ioc;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::map<std::string, std::shared_ptr<Session>> sessions;
  // Every agent link still open, said hello or not: a drop must reach a link
  // whose hello is still on its way too, or it keeps the mischief it had.
  std::vector<std::weak_ptr<Channel>> agentChannels;
  std::vector<std::weak_ptr<Channel>> live;
  std::mt19937_64 random{std::random_device{}()};
  int techIds = 0;
  int tornCount = 0;
  std::vector<Json> burstCalls;
  mutable std::mutex statsMu;
  // --- guarded by statsMu ---
  Stats stats;
  std::vector<Mischief> plan;
  int planStart = 0;
  int planDropAfter = 0;
  std::thread thread;
};

DevRelay::DevRelay(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

DevRelay::~DevRelay() = default;

std::uint16_t DevRelay::port() const { return impl_->port; }

Stats DevRelay::stats() const {
  std::lock_guard lock(impl_->statsMu);
  return impl_->stats;
}

void DevRelay::setMischief(std::vector<Mischief> mischief, int dropAfter) {
  std::lock_guard lock(impl_->statsMu);
  impl_->plan = std::move(mischief);
  impl_->planStart = impl_->stats.agentConnections;
  impl_->planDropAfter = dropAfter;
}

void DevRelay::dropAgents() {
  std::promise<void> done;
  asio::post(impl_->ioc, [this, &done] {
    for (const std::weak_ptr<Channel>& c : impl_->agentChannels)
      if (const std::shared_ptr<Channel> channel = c.lock()) channel->drop();
    done.set_value();
  });
  done.get_future().wait();
}

std::vector<Mischief> parseMischief(const std::string& names) {
  static const std::map<std::string, Mischief> known = {
      {"none", Mischief::none},          {"silent", Mischief::silent},
      {"garbage", Mischief::garbage},    {"binary", Mischief::binary},
      {"oversize", Mischief::oversize},  {"at-limit", Mischief::atLimit},
      {"over-limit", Mischief::overLimit}, {"torn", Mischief::torn},
      {"refuse", Mischief::refuse},      {"calls", Mischief::calls},
      {"end-in-calls", Mischief::endCalls}, {"stall", Mischief::stall},
  };
  std::vector<Mischief> out;
  std::size_t start = 0;
  while (start <= names.size()) {
    const std::size_t comma = std::min(names.find(',', start), names.size());
    const std::string name = names.substr(start, comma - start);
    const auto it = known.find(name);
    if (it == known.end()) throw std::invalid_argument("unknown mischief: " + name);
    out.push_back(it->second);
    start = comma + 1;
  }
  return out;
}

}  // namespace devrelay
