// The dial of the relay link: through an http:// proxy with CONNECT, and with
// a name lookup that may stall without holding up the dial or the end.
#include "relay/connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/console.h"
#include "core/context.h"
#include "devrelay/dev_relay.h"
#include "relay/relay_loop.h"
#include "relay/relay_url.h"
#include "support/connect_proxy.h"
#include "support/fake_platform.h"
#include "support/relay_fixtures.h"
#include "support/scripted_relay.h"
#include "tools/base64.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using test::ConnectProxy;

const std::string password = "s3cret";

DialOptions shortDial(Duration dialTimeout = 3s) {
  DialOptions options{dialTimeout, 3s, 1s, 1024 * 1024, "test"};
  // Tests never ask the network for a name.
  options.lookup = [](const std::string& host) -> Result<std::vector<std::string>> {
    return fail("no lookup expected for " + host);
  };
  return options;
}

// "ws://relay.invalid:PORT/agent/connect" for the scripted relay's port: the
// name exists for no one, so only a proxy or a test lookup can reach it.
std::string invalidNameFor(const test::ScriptedRelay& relay) {
  const std::string url = relay.url();
  return "ws://relay.invalid" + url.substr(url.rfind(':'));
}

std::string portOf(const std::string& url) {
  const std::size_t colon = url.rfind(':');
  return url.substr(colon + 1, url.find('/', colon) - colon - 1);
}

// proxyFor that names the one proxy `name` gives.
template <class Name>
auto oneProxy(Name name) {
  return [name](const std::string& host, const std::string& port) {
    return std::vector<std::string>{std::string(name(host, port))};
  };
}

// Dials on a task of its own while the test's thread plays the relay.
struct Dialer {
  Dialer(std::string address, DialOptions options, std::stop_token stop = {})
      : thread([this, address = std::move(address), options = std::move(options), stop] {
          outcome.emplace(dialRelay(address, options, stop));
        }) {}
  Result<std::shared_ptr<RelayConnection>> result() {
    thread.join();
    return std::move(*outcome);
  }
  std::optional<Result<std::shared_ptr<RelayConnection>>> outcome;
  std::thread thread;
};

TEST(ProxyAddress, Parsed) {
  const struct {
    std::string address;
    std::string host, port, credentials;
  } cases[] = {
      {"http://127.0.0.1:3128", "127.0.0.1", "3128", ""},
      {"HTTP://proxy.corp/", "proxy.corp", "80", ""},
      {"proxy.corp:8080", "proxy.corp", "8080", ""},
      {"http://user:p%40ss%3Aword@proxy.corp:3128", "proxy.corp", "3128", "user:p@ss:word"},
      {"http://user@proxy.corp:3128", "proxy.corp", "3128", "user:"},
      {"agent:pw@[::1]:3128", "::1", "3128", "agent:pw"},
  };
  for (const auto& c : cases) {
    const Result<ProxyURL> proxy = parseProxyURL(c.address);
    ASSERT_TRUE(proxy.ok()) << c.address << ": " << proxy.error().message;
    EXPECT_EQ(proxy->host, c.host) << c.address;
    EXPECT_EQ(proxy->port, c.port) << c.address;
    EXPECT_EQ(proxy->credentials, c.credentials) << c.address;
  }
}

TEST(ProxyAddress, RefusedWithoutShowingThePassword) {
  const struct {
    std::string address;
    std::string error;
  } cases[] = {
      {"https://user:s3cret@proxy:443",
       "proxy phải bắt đầu bằng http:// (đang là \"https://***@proxy:443\")"},
      {"socks5://proxy:1080", "proxy phải bắt đầu bằng http:// (đang là \"socks5://proxy:1080\")"},
      {"http://user:s3cret@proxy:port", "địa chỉ proxy không hợp lệ: \"http://***@proxy:port\""},
      {"http://user:s3%zzcret@proxy:1", "địa chỉ proxy không hợp lệ: \"http://***@proxy:1\""},
      // The slash ends the authority early; the password still stays out.
      {"http://user:s3/cret@proxy:1", "địa chỉ proxy không hợp lệ: \"http://***@proxy:1\""},
      {"http://", "địa chỉ proxy không hợp lệ: \"http://\""},
  };
  for (const auto& c : cases) {
    const Result<ProxyURL> proxy = parseProxyURL(c.address);
    EXPECT_EQ(proxy.ok() ? "" : proxy.error().message, c.error) << c.address;
  }
  // The dial reports it as it is.
  DialOptions options = shortDial();
  options.proxyFor = oneProxy([](const std::string&, const std::string&) {
    return std::string("https://agent:s3cret@proxy.corp");
  });
  const auto dialed = dialRelay("wss://relay.velkaro.vn/agent/connect", options, {});
  ASSERT_FALSE(dialed.ok());
  EXPECT_EQ(dialed.error().message,
            "proxy phải bắt đầu bằng http:// (đang là \"https://***@proxy.corp\")");
}

TEST(DialThroughProxy, TunnelsToTheRelayItNamesAndSignsIn) {
  const struct {
    std::string userInfo;
    std::string authorization;
  } cases[] = {
      {"", ""},
      {"agent:s3%40cret", "Basic YWdlbnQ6czNAY3JldA=="},  // agent:s3@cret
      {"agent", "Basic YWdlbnQ6"},                         // agent:
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userInfo);
    test::ScriptedRelay relay;
    ConnectProxy proxy;
    const std::string relayPort = portOf(relay.url());
    std::string asked;
    DialOptions options = shortDial();
    options.proxyFor = oneProxy([&](const std::string& host, const std::string& port) {
      asked = host + " " + port;
      return proxy.url(c.userInfo);
    });
    // The relay's name is the proxy's to look up, never the agent's.
    Dialer dialer(invalidNameFor(relay), options);
    std::unique_ptr<test::ScriptedRelay::Peer> peer = relay.accept();
    Result<std::shared_ptr<RelayConnection>> conn = dialer.result();
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    ASSERT_TRUE(peer);

    EXPECT_EQ(asked, "relay.invalid " + relayPort);
    const std::vector<ConnectProxy::Request> requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].line, "CONNECT relay.invalid:" + relayPort + " HTTP/1.1");
    EXPECT_EQ(requests[0].host, "relay.invalid:" + relayPort);
    EXPECT_EQ(requests[0].authorization, c.authorization);
    EXPECT_EQ(peer->header("User-Agent"), "test");

    ASSERT_TRUE((*conn)->writeText("hello", 3s).ok());
    const auto frame = peer->read();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, "hello");
    ASSERT_TRUE(peer->send("welcome"));
    const Result<Frame> back = (*conn)->read();
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->payload, "welcome");
    EXPECT_GT(proxy.tunnelledBytes(), 0u);
  }
}

// Stands in for the system's NTLM: a type 1 message, then a type 3 for the
// proxy's type 2, each as SSPI would hand it over.
class ScriptedSignIn final : public Platform::AccountSignIn {
 public:
  explicit ScriptedSignIn(std::vector<std::string>& challenges) : challenges_(challenges) {}
  Result<std::string> next(const std::string& challenge) override {
    challenges_.push_back(challenge);
    if (challenge.empty()) return std::string("NTLMSSP\0\1\0\0\0negotiate", 21);
    if (!challenge.starts_with(std::string("NTLMSSP\0\2", 9))) return fail("no type 2");
    return std::string("NTLMSSP\0\3\0\0\0authenticate", 24);
  }

 private:
  std::vector<std::string>& challenges_;
};

TEST(DialThroughProxy, SignsInWithTheAccountWhereTheProxyAsksForIt) {
  using B = ConnectProxy::Behaviour;
  const std::string typeOne = "NTLM " + encodeBase64(std::string("NTLMSSP\0\1\0\0\0negotiate", 21));
  const std::string typeThree = "NTLM " + encodeBase64(std::string("NTLMSSP\0\3\0\0\0authenticate", 24));
  const struct {
    const char* name;
    B behaviour;
    std::string userInfo;
    std::vector<std::string> authorizations;  // as the proxy saw them, one request each
  } cases[] = {
      {"one connection", B::ntlm, "", {"", typeOne, typeThree}},
      {"a new connection after the first refusal", B::ntlmClosingFirst, "", {"", typeOne, typeThree}},
      // The address's user goes first, unasked; the proxy wants the account.
      {"after Basic", B::ntlm, "agent:s3cret", {"Basic YWdlbnQ6czNjcmV0", typeOne, typeThree}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedRelay relay;
    ConnectProxy proxy(c.behaviour);
    std::vector<std::string> asked;
    std::vector<std::string> challenges;
    DialOptions options = shortDial();
    options.proxyFor = oneProxy([&](const std::string&, const std::string&) { return proxy.url(c.userInfo); });
    options.proxySignIn = [&](const std::string& scheme, const std::string& host) {
      asked.push_back(scheme + " " + host);
      return std::make_unique<ScriptedSignIn>(challenges);
    };
    Dialer dialer(invalidNameFor(relay), options);
    std::unique_ptr<test::ScriptedRelay::Peer> peer = relay.accept();
    Result<std::shared_ptr<RelayConnection>> conn = dialer.result();
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    ASSERT_TRUE(peer);

    std::vector<std::string> seen;
    for (const ConnectProxy::Request& r : proxy.requests()) seen.push_back(r.authorization);
    EXPECT_EQ(seen, c.authorizations);
    EXPECT_EQ(asked, std::vector<std::string>{"NTLM 127.0.0.1"});
    ASSERT_EQ(challenges.size(), 2u);
    EXPECT_EQ(challenges[0], "");
    EXPECT_TRUE(challenges[1].starts_with(std::string("NTLMSSP\0\2", 9)));

    ASSERT_TRUE((*conn)->writeText("hello", 3s).ok());
    const auto frame = peer->read();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, "hello");
  }
}

TEST(DialThroughProxy, AnAccountSignInThatCannotBeMadeFailsTheDial) {
  const struct {
    const char* name;
    bool systemSignsIn;
    std::string error;
  } cases[] = {
      {"no sign-in on this system", false,
       "proxy không mở đường tới relay: HTTP/1.1 407 Proxy Authentication Required"},
      {"the system has none for the scheme", true, "proxy đòi đăng nhập NTLM mà máy không đăng nhập được"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectProxy proxy(ConnectProxy::Behaviour::ntlm);
    DialOptions options = shortDial();
    options.proxyFor = oneProxy([&](const std::string&, const std::string&) { return proxy.url(); });
    if (c.systemSignsIn)
      options.proxySignIn = [](const std::string&, const std::string&) -> std::unique_ptr<Platform::AccountSignIn> {
        return nullptr;
      };
    const auto dialed = dialRelay("ws://relay.invalid:9/agent/connect", options, {});
    ASSERT_FALSE(dialed.ok());
    EXPECT_EQ(dialed.error().message, c.error);
  }
}

TEST(DialThroughProxy, AProxyThatCannotBeReachedGivesWayToTheNext) {
  using B = ConnectProxy::Behaviour;
  int deadPort = 0;
  {
    ConnectProxy gone;
    deadPort = gone.port();
  }
  const std::string dead = "http://127.0.0.1:" + std::to_string(deadPort);
  const std::string unknown = "http://proxy.invalid:3128";
  const struct {
    const char* name;
    std::vector<std::string> before;  // ahead of the live proxy
    bool afterIt;                     // the live one is named at all
    B behaviour;
    bool direct;                      // the list ends in a direct connection
    bool connects;
    bool liveProxyAsked;
  } cases[] = {
      {"a proxy nobody listens on", {dead}, true, B::tunnel, false, true, true},
      {"a proxy whose name is unknown, then one nobody listens on", {unknown, dead}, true, B::tunnel, false, true,
       true},
      {"none listening, then direct", {dead}, false, B::tunnel, true, true, false},
      {"none listening and nothing after", {dead}, false, B::tunnel, false, false, false},
      // A proxy that answers has decided: its no is not gone around.
      {"the first answers no", {}, true, B::refuse, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedRelay relay;
    ConnectProxy live(c.behaviour);
    ConnectProxy after;
    std::vector<std::string> proxies = c.before;
    if (c.afterIt) proxies.push_back(live.url());
    // Named after a refusal, never asked.
    if (c.behaviour == B::refuse) proxies.push_back(after.url());
    if (c.direct) proxies.push_back("");
    DialOptions options = shortDial();
    options.lookup = [](const std::string& host) -> Result<std::vector<std::string>> {
      if (host == "relay.invalid") return std::vector<std::string>{"127.0.0.1"};
      return fail("no such name: " + host);
    };
    options.proxyFor = [&](const std::string&, const std::string&) { return proxies; };
    Dialer dialer(invalidNameFor(relay), options);
    std::unique_ptr<test::ScriptedRelay::Peer> peer = c.connects ? relay.accept() : nullptr;
    Result<std::shared_ptr<RelayConnection>> conn = dialer.result();
    EXPECT_EQ(conn.ok(), c.connects) << (conn.ok() ? "" : conn.error().message);
    EXPECT_EQ(live.requests().size(), c.liveProxyAsked ? 1u : 0u);
    EXPECT_EQ(after.requests().size(), 0u);
    if (c.connects) {
      ASSERT_TRUE(peer);
    }
  }
}

TEST(DialThroughProxy, AProxyThatOpensNoTunnelFailsTheDial) {
  using B = ConnectProxy::Behaviour;
  const struct {
    const char* name;
    B behaviour;
    std::string error;
  } cases[] = {
      {"refused", B::refuse, "proxy không mở đường tới relay: HTTP/1.1 407 Proxy Authentication Required"},
      {"silent", B::silent, "dial time-out"},
      {"headers without end", B::endlessHeaders, "proxy: trả lời quá dài"},
      {"hung up", B::hangUp, "proxy: End of file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectProxy proxy(c.behaviour);
    DialOptions options = shortDial(500ms);
    options.proxyFor = oneProxy([&](const std::string&, const std::string&) {
      return proxy.url("agent:" + password);
    });
    const auto started = std::chrono::steady_clock::now();
    const auto dialed = dialRelay("ws://relay.invalid:9/agent/connect", options, {});
    ASSERT_FALSE(dialed.ok());
    EXPECT_EQ(dialed.error().message, c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(proxy.requests().size(), 1u);
  }

  // Nobody listening where the proxy should be.
  int closedPort = 0;
  {
    ConnectProxy gone;
    closedPort = gone.port();
  }
  DialOptions options = shortDial();
  options.proxyFor = oneProxy([&](const std::string&, const std::string&) {
    return "http://agent:" + password + "@127.0.0.1:" + std::to_string(closedPort);
  });
  const auto dialed = dialRelay("ws://relay.invalid:9/agent/connect", options, {});
  ASSERT_FALSE(dialed.ok());
  EXPECT_EQ(dialed.error().message, "proxy connect: Connection refused");
}

// Lookups that block until the test lets them go, as a resolver with a
// dead name server does; after 5 s they give up, so a dial that waits for
// them fails the test instead of hanging it.
struct StalledLookups {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  int running = 0;
  std::vector<std::string> asked;

  NameLookup lookup(const std::shared_ptr<StalledLookups>& self) {
    return [self](const std::string& host) -> Result<std::vector<std::string>> {
      std::unique_lock lock(self->m);
      self->asked.push_back(host);
      ++self->running;
      self->cv.wait_for(lock, 5s, [&] { return self->released; });
      --self->running;
      self->cv.notify_all();
      return std::vector<std::string>{"127.0.0.1"};
    };
  }
  // Lets every lookup return and waits until they have.
  void release() {
    std::unique_lock lock(m);
    released = true;
    cv.notify_all();
    cv.wait_for(lock, 5s, [&] { return running == 0; });
  }
};

TEST(NameLookup, FindsTheRelayOrFailsTheDial) {
  test::ScriptedRelay relay;
  std::vector<std::string> asked;
  DialOptions options = shortDial();
  options.lookup = [&](const std::string& host) -> Result<std::vector<std::string>> {
    asked.push_back(host);
    if (host == "relay.invalid") return std::vector<std::string>{"127.0.0.1"};
    return fail("Host not found (authoritative)");
  };
  Dialer dialer(invalidNameFor(relay), options);
  std::unique_ptr<test::ScriptedRelay::Peer> peer = relay.accept();
  const auto conn = dialer.result();
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  EXPECT_TRUE(peer);

  const auto unknown = dialRelay("wss://nowhere.invalid/agent/connect", options, {});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "resolve: Host not found (authoritative)");

  // With a proxy, its own name is the one looked up.
  options.proxyFor = oneProxy([](const std::string&, const std::string&) {
    return std::string("http://proxy.invalid:3128");
  });
  const auto viaProxy = dialRelay("wss://relay.velkaro.vn/agent/connect", options, {});
  ASSERT_FALSE(viaProxy.ok());
  EXPECT_EQ(viaProxy.error().message, "proxy resolve: Host not found (authoritative)");
  EXPECT_EQ(asked, (std::vector<std::string>{"relay.invalid", "nowhere.invalid", "proxy.invalid"}));
}

TEST(NameLookup, AStalledLookupHoldsNeitherTheDialNorItsStop) {
  const struct {
    const char* name;
    Duration dialTimeout;
    Duration stopAfter;  // zero: never stopped
    std::string error;
  } cases[] = {
      {"dial time-out", 300ms, 0ms, "dial time-out"},
      {"stop", 30s, 100ms, "dial abandoned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stalled = std::make_shared<StalledLookups>();
    DialOptions options = shortDial(c.dialTimeout);
    options.lookup = stalled->lookup(stalled);
    std::stop_source stop;
    std::jthread stopper([&stop, after = c.stopAfter](std::stop_token quit) {
      if (after > 0ms && sleepFor(quit, after)) stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    // The failed link is destroyed inside dialRelay: its end does not wait
    // for the lookup either.
    const auto dialed = dialRelay("wss://relay.velkaro.vn/agent/connect", options, stop.get_token());
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(dialed.ok());
    EXPECT_EQ(dialed.error().message, c.error);
    EXPECT_LT(took, 10s) << "the dial waited for the stalled lookup";
    EXPECT_TRUE(test::eventually([&] {
      std::lock_guard lock(stalled->m);
      return stalled->asked == std::vector<std::string>{"relay.velkaro.vn"} &&
             stalled->running == 1;
    })) << "the lookup was not under way";
    stopper.request_stop();
    stopper.join();
    // A lookup that comes back after its dial has gone finds no one to tell.
    stalled->release();
  }
}

TEST(NameLookup, TheSystemsLookupFindsLocalhost) {
  const Result<std::vector<std::string>> found = systemNameLookup("localhost");
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_TRUE(std::find(found->begin(), found->end(), "127.0.0.1") != found->end() ||
              std::find(found->begin(), found->end(), "::1") != found->end());
}

// The relay loop takes the proxy from the platform's settings.
TEST(AgentBehindProxy, TheRelayLoopUsesTheSessionsProxySettings) {
  const struct {
    const char* name;
    std::string noProxy;
    bool throughProxy;
  } cases[] = {
      {"through the proxy", "", true},
      {"bypassed by no_proxy", "localhost,127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devrelay::DevRelay relay(devrelay::Options{});
    ConnectProxy proxy;
    test::FakePlatform platform;
    platform.env = {{"https_proxy", proxy.url("agent:" + password)},
                    {"HTTPS_PROXY", ""},
                    {"no_proxy", c.noProxy},
                    {"NO_PROXY", ""}};
    CapturedConsole console;
    const std::string relayURL =
        "ws://127.0.0.1:" + std::to_string(relay.port()) + "/agent/connect";
    std::unique_ptr<App> app = newApp(relayURL, platform, console, test::shortRelayTimings());
    std::thread loop([&] { runRelay(*app); });
    EXPECT_TRUE(test::eventually([&] {
      std::lock_guard lock(app->mu);
      return !app->code.empty();
    }));
    app->shutdown(reason::customerDisconnected);
    loop.join();

    const std::vector<ConnectProxy::Request> requests = proxy.requests();
    if (c.throughProxy) {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].line, "CONNECT 127.0.0.1:" + std::to_string(relay.port()) + " HTTP/1.1");
      EXPECT_EQ(requests[0].authorization, "Basic YWdlbnQ6czNjcmV0");  // agent:s3cret
    } else {
      EXPECT_TRUE(requests.empty());
    }
  }
}

}  // namespace
}  // namespace vk
