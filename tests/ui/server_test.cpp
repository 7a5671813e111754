// The control page server as a browser or any other local program meets it:
// host check, routes, headers, and clients that misbehave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <filesystem>
#include <re2/re2.h>
#include <set>
#include <thread>

#include "control_page_fixture.h"
#include "support/child_process.h"
#include "ui/assets.h"

namespace vk::test {
namespace {

const std::vector<std::string> commonHeaders = {"cache-control", "content-length", "content-type",
                                                 "referrer-policy", "x-content-type-options",
                                                 "x-frame-options"};

std::vector<std::string> with(std::vector<std::string> names, const std::string& extra) {
  names.push_back(extra);
  std::sort(names.begin(), names.end());
  return names;
}

// The descriptors of this process that the server holds, the listener and
// its accepted sockets, told from the test's client ends by their local port.
std::vector<int> serverDescriptors(std::uint16_t port) {
  std::vector<int> fds;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    const int fd = std::stoi(it->path().filename().string());
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET &&
        ntohs(local.sin_port) == port)
      fds.push_back(fd);
  }
  return fds;
}

// How many of the server's connections have at least a mebibyte of reply
// sent but not read by the client.
std::size_t stuckWriting(std::uint16_t port) {
  std::size_t stuck = 0;
  for (int fd : serverDescriptors(port)) {
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent >= (1 << 20)) ++stuck;
  }
  return stuck;
}

template <class Done>
bool within(std::chrono::milliseconds limit, Done&& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Pipelined requests for more reply bytes than the two socket buffers hold.
std::string overfillingRequests(const std::string& prefix, const std::string& host) {
  return repeated(requestText("GET", prefix + "logo.png", host), 250);
}

using ControlServer = ControlPageTest;

TEST_F(ControlServer, UrlHasRandomPrefixAndIsStoredInTheRecord) {
  EXPECT_TRUE(RE2::FullMatch(url, R"(http://127\.0\.0\.1:\d+/[0-9a-f]{32}/)")) << url;
  {
    std::lock_guard lock(app->mu);
    EXPECT_EQ(app->uiURL, url);
  }
  auto other = newApp("wss://relay.example/agent/connect", platform, console);
  Result<std::string> second = startUI(*other);
  ASSERT_TRUE(second);
  EXPECT_NE(second.value().substr(second.value().find('/', 8)), prefix);
}

TEST_F(ControlServer, OnlyTheTwoLoopbackNamesWithThisPortAreServed) {
  const std::string p = std::to_string(port);
  const std::string otherPort = std::to_string(port == 65535 ? 1 : port + 1);
  const struct {
    std::optional<std::string> host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + p, 200},
      {"localhost:" + p, 200},
      {"LOCALHOST:" + p, 200},
      {"LocalHost:" + p, 200},
      {"localhost", 403},
      {"127.0.0.1", 403},
      {"127.0.0.1:" + otherPort, 403},
      {"[::1]:" + p, 403},
      {"evil.example:" + p, 403},
      {"localhost.:" + p, 403},
      {"", 403},
      {std::nullopt, 403},
  };
  for (const auto& c : cases) {
    const RawReply r = sendRaw(requestText("GET", prefix, c.host));
    EXPECT_EQ(r.status, c.status) << c.host.value_or("(no Host)");
    if (c.status == 403) {
      EXPECT_EQ(r.body, "forbidden\n");
      EXPECT_EQ(r.headerNames(), (std::vector<std::string>{"connection", "content-length", "content-type"}))
          << "no page headers on a refused host, and the connection ends";
    }
  }
  // The state is guarded the same way as the page.
  EXPECT_EQ(sendRaw(requestText("GET", prefix + "state", "[::1]:" + p)).status, 403);
}

TEST_F(ControlServer, RoutesMethodsAndReplies) {
  const std::string page(ui::pageHtml());
  const std::string logo(ui::logoPng());
  const struct {
    std::string method;
    std::string path;  // below the prefix; a leading "!" means the full path
    int status;
    std::string contentType;
    std::string body;  // empty: not checked
  } cases[] = {
      {"GET", "", 200, "text/html; charset=utf-8", page},
      {"GET", "?from=banner", 200, "text/html; charset=utf-8", page},
      {"HEAD", "", 404, "text/plain; charset=utf-8", ""},
      {"POST", "", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"get", "", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "x", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "state/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "!/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "!/state", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "!/0123456789abcdef0123456789abcdef/", 404, "text/plain; charset=utf-8",
       "404 page not found\n"},
      {"GET", "logo.png", 200, "image/png", logo},
      {"POST", "logo.png", 200, "image/png", logo},
      {"DELETE", "logo.png", 200, "image/png", logo},
      {"GET", "state", 200, "application/json", ""},
      {"POST", "state", 200, "application/json", ""},
      {"PUT", "state", 200, "application/json", ""},
      {"HEAD", "state", 200, "application/json", ""},
      {"GET", "answer", 400, "text/plain; charset=utf-8", "bad request\n"},
      {"GET", "settings", 400, "text/plain; charset=utf-8", "bad request\n"},
      {"GET", "end", 400, "text/plain; charset=utf-8", "bad request\n"},
  };
  // The prefix without its final slash is outside it too.
  const std::string bare = prefix.substr(0, prefix.size() - 1);
  EXPECT_EQ(sendRaw(requestText("GET", bare, host)).status, 404);

  for (const auto& c : cases) {
    const std::string target = c.path.starts_with("!") ? c.path.substr(1) : prefix + c.path;
    const RawReply r = sendRaw(requestText(c.method, target, host), c.method == "HEAD");
    const std::string label = c.method + " " + c.path;
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.header("Content-Type"), c.contentType) << label;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << label;
    }
  }
  const RawReply head = request("HEAD", "state");
  EXPECT_GT(std::stoul(head.header("Content-Length").value_or("0")), 0u) << "HEAD keeps the length";
}

TEST_F(ControlServer, EveryReplyPastTheHostCheckCarriesTheFourHeaders) {
  const RawReply page = request("GET", "");
  EXPECT_EQ(page.headerNames(), with(commonHeaders, "content-security-policy"));
  EXPECT_EQ(page.header("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
            "img-src 'self'; connect-src 'self'");

  const RawReply replies[] = {
      request("GET", "logo.png"),
      request("GET", "state"),
      postJson("settings", "{}"),
      request("GET", "answer"),
      request("POST", "end", {"Content-Type: text/plain"}, "{}"),
      request("GET", "nothing-here"),
      sendRaw(requestText("GET", "/elsewhere", host)),
  };
  for (const RawReply& r : replies) {
    SCOPED_TRACE(std::to_string(r.status) + " " + r.body.substr(0, 40));
    // A request outside the page ends its connection.
    EXPECT_EQ(r.headerNames(), r.status == 404 ? with(commonHeaders, "connection") : commonHeaders);
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
  }
}

// Any program of the customer's account may learn the page's address (the
// browser's history, the file or command line that sent the browser on);
// only the browser that opened the page through a link holds what acts.
TEST_F(ControlServer, ALinkOpensThePageOnceAndOnlyThatPagesCookieActs) {
  const auto pathOf = [](const std::string& link) { return link.substr(link.find('/', 7)); };
  const std::string link = pathOf(app->pageLink(1min));
  ASSERT_TRUE(link.starts_with(prefix + "open/")) << link;
  EXPECT_EQ(sendRaw(requestText("HEAD", link, host), true).status, 404);
  EXPECT_EQ(sendRaw(requestText("POST", link, host, {"Content-Type: application/json"}, "{}")).status, 404);

  const RawReply opened = sendRaw(requestText("GET", link, host));
  ASSERT_EQ(opened.status, 303) << "neither of the above spent the link";
  EXPECT_EQ(opened.header("Location"), prefix);
  std::string value;
  EXPECT_TRUE(RE2::FullMatch(opened.header("Set-Cookie").value_or(""),
                             "vk_page=([0-9a-f]{32}); Path=" + prefix + "; HttpOnly; SameSite=Strict", &value))
      << opened.header("Set-Cookie").value_or("");
  EXPECT_EQ(opened.header("Cache-Control"), "no-store");

  const std::string refusal =
      "Liên kết này chỉ mở trang điều khiển Velkaro được một lần, và đã được dùng hoặc đã hết hạn. "
      "Gõ “trang” rồi Enter trong cửa sổ Velkaro Agent để có liên kết mới.\n";
  for (const std::string& spent : {link, pathOf(app->pageLink(0ms)), prefix + "open/" + std::string(32, '0'),
                                   prefix + "open/"}) {
    const RawReply again = sendRaw(requestText("GET", spent, host));
    EXPECT_EQ(again.status, 403) << spent;
    EXPECT_EQ(again.body, refusal) << spent;
  }

  Pending question = askInBackground("Chạy lệnh");
  const std::string actions[][2] = {
      {"answer", R"({"id":")" + question.id + R"(","allow":true})"},
      {"settings", R"({"askEvery":true})"},
      {"end", "{}"},
      {"left", R"({"end":false})"},
  };
  const std::string strangers[] = {"X-None: 1", "Cookie: vk_page=" + std::string(32, 'a'),
                                   pageCookie /* the page opened before this one */};
  for (const auto& [action, body] : actions)
    for (const std::string& cookie : strangers) {
      const RawReply r = strangerRequest("POST", action, {"Content-Type: application/json", cookie}, body);
      EXPECT_EQ(r.status, 403) << action << " with " << cookie;
      EXPECT_EQ(r.body, "forbidden\n");
    }
  {
    std::lock_guard lock(app->mu);
    EXPECT_FALSE(app->askEvery);
    EXPECT_NE(app->status, status::ended);
    EXPECT_EQ(app->prompts.size(), 1u) << "the question is still the customer's";
  }
  EXPECT_EQ(strangerRequest("POST", "answer", {"Content-Type: application/json", "Cookie: vk_page=" + value},
                            R"({"id":")" + question.id + R"(","allow":false})").status, 200);
  EXPECT_FALSE(question.outcome.get().allowed);
}

TEST_F(ControlServer, ServedAssetsAreTheEmbeddedPageAndLogo) {
  const std::string logo(ui::logoPng());
  ASSERT_GT(logo.size(), 24u);
  EXPECT_EQ(logo.substr(0, 8), "\x89PNG\r\n\x1a\n");
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(logo[at])) << 24) | (std::uint32_t(std::uint8_t(logo[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(logo[at + 2])) << 8) | std::uint32_t(std::uint8_t(logo[at + 3]));
  };
  EXPECT_EQ(be32(16), 192u) << "width";
  EXPECT_EQ(be32(20), 192u) << "height";

  const std::string page(ui::pageHtml());
  EXPECT_NE(page.find("<html lang=\"vi\">"), std::string::npos);
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_EQ(page.find("http://"), std::string::npos) << "the page loads nothing from elsewhere";
  EXPECT_EQ(page.find("https://"), std::string::npos);
}

TEST_F(ControlServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  RawConnection c(port);
  for (const char* path : {"state", "logo.png", ""}) {
    ASSERT_TRUE(c.send(requestText("GET", prefix + path, host)));
    const std::optional<RawReply> r = c.readReply();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
  }
}

TEST_F(ControlServer, StalledClientsAreDroppedAfterTheHeaderTimeoutWithoutHoldingOthers) {
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 20; ++i) {
    auto c = std::make_unique<RawConnection>(port);
    ASSERT_TRUE(c->connected());
    // Half a request: the header block never ends.
    ASSERT_TRUE(c->send("GET " + prefix + "state HTTP/1.1\r\nHost: " + host + "\r\nX-Slow: "));
    stalled.push_back(std::move(c));
  }
  RawConnection idle(port);  // connected, never says anything

  // Served while all of them hang.
  EXPECT_EQ(request("GET", "state").status, 200);
  EXPECT_EQ(postJson("settings", R"({"askEvery":true})").body, R"({"ok":true})");

  for (auto& c : stalled) EXPECT_TRUE(c->closedWithin(20 * headerTimeout));
  EXPECT_TRUE(idle.closedWithin(20 * headerTimeout));
  {
    std::lock_guard lock(app->mu);
    EXPECT_TRUE(app->askEvery);
  }
}

TEST_F(ControlServer, IdleKeepAliveConnectionIsClosedAfterTheHeaderTimeout) {
  RawConnection c(port);
  ASSERT_TRUE(c.send(requestText("GET", prefix + "state", host)));
  ASSERT_TRUE(c.readReply());
  EXPECT_TRUE(c.closedWithin(20 * headerTimeout));
}

TEST_F(ControlServer, OnlyThePagesOwnRequestsKeepTheConnection) {
  // Three requests pipelined: the page's own get all three answers; a client
  // that does not know the address gets one, and the connection ends.
  const struct {
    std::string target, hostHeader;
    int status;
    bool kept;
  } cases[] = {
      {prefix + "state", host, 200, true},
      {"/x", host, 404, false},
      {prefix + "nothing", host, 404, false},
      {prefix + "state", "example.com", 403, false},
  };
  for (const auto& c : cases) {
    RawConnection conn(port);
    ASSERT_TRUE(conn.send(repeated(requestText("GET", c.target, c.hostHeader), 3)));
    const std::optional<RawReply> first = conn.readReply();
    ASSERT_TRUE(first) << c.target;
    EXPECT_EQ(first->status, c.status) << c.target;
    if (c.kept) {
      EXPECT_TRUE(conn.readReply()) << c.target;
      EXPECT_TRUE(conn.readReply()) << c.target;
    } else {
      EXPECT_FALSE(conn.readReply(false, 2s)) << c.target;
      EXPECT_TRUE(conn.closedWithin(2s)) << c.target;
    }
  }
}

TEST_F(ControlServer, AReplyNobodyReadsIsGivenUpAfterTheWriteTimeout) {
  RawConnection c(port);
  ASSERT_TRUE(c.send(overfillingRequests(prefix, host)));
  ASSERT_TRUE(within(30s, [&] { return serverDescriptors(port).size() == 2; })) << "accepted";
  EXPECT_TRUE(within(20 * writeTimeout, [&] { return serverDescriptors(port).size() == 1; }))
      << "only the listener is left";
}

TEST_F(ControlServer, HeadersAreCappedAtAFewKilobytes) {
  // Room for a browser's cookies, none for a header block far beyond them.
  const struct {
    std::size_t cookieBytes;
    bool served;
  } cases[] = {{4000, true}, {16000, true}, {16600, false}, {64 * 1024, false}};
  for (const auto& c : cases) {
    RawConnection conn(port);
    conn.send(requestText("GET", prefix + "state", host, {"Cookie: a=" + std::string(c.cookieBytes, 'c')}));
    const std::optional<RawReply> r = conn.readReply(false, 20 * headerTimeout);
    EXPECT_EQ(r.has_value(), c.served) << c.cookieBytes;
    if (r) {
      EXPECT_EQ(r->status, 200) << c.cookieBytes;
    }
  }
  EXPECT_EQ(request("GET", "state").status, 200);
}

TEST_F(ControlServer, TheListenerAndConnectionsAreKeptFromCommandsTheAgentStarts) {
  RawConnection c(port);
  ASSERT_TRUE(c.send(requestText("GET", prefix + "state", host)));
  ASSERT_TRUE(c.readReply());
  // The set-up's own connection, which opened the page's link, may still be
  // on its way out.
  std::vector<int> fds;
  EXPECT_TRUE(within(30s, [&] { return (fds = serverDescriptors(port)).size() == 2; }));
  ASSERT_EQ(fds.size(), 2u) << "the listener and one connection";
  for (int fd : fds) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
}

// Only the connection limit bounds what hostile clients hold: the time limits
// are far past every wait below, so that a connection seen closed was made
// to give way, and a loaded machine has all the time it needs.
class ControlServerUnderLoad : public ControlPageTest {
 protected:
  Timings pageTimings() const override {
    Timings timings;
    timings.readHeaderTimeout = std::chrono::minutes(10);
    timings.pageWriteTimeout = std::chrono::minutes(10);
    return timings;
  }
};

// Raises this process's descriptor limit, as far as the hard limit allows, for
// the test's own ends of many connections; restored afterwards.
class DescriptorRoom {
 public:
  explicit DescriptorRoom(rlim_t wanted) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit raised = saved_;
    if (raised.rlim_cur < wanted) raised.rlim_cur = std::min(wanted, raised.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &raised);
    ::getrlimit(RLIMIT_NOFILE, &now_);
  }
  ~DescriptorRoom() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorRoom(const DescriptorRoom&) = delete;
  DescriptorRoom& operator=(const DescriptorRoom&) = delete;
  int limit() const { return static_cast<int>(std::min<rlim_t>(now_.rlim_cur, 1 << 20)); }

 private:
  rlimit saved_{};
  rlimit now_{};
};

TEST_F(ControlServerUnderLoad, TheQuietestConnectionsMakeWayForNewOnes) {
  std::vector<std::unique_ptr<RawConnection>> quiet;
  for (std::size_t i = 0; i + 1 < pageConnectionLimit; ++i) quiet.push_back(std::make_unique<RawConnection>(port));
  RawConnection page(port);  // the browser's keep-alive connection, in use
  ASSERT_TRUE(page.send(requestText("GET", prefix + "state", host)));
  ASSERT_TRUE(page.readReply());
  ASSERT_TRUE(within(30s, [&] { return serverDescriptors(port).size() == pageConnectionLimit + 1; }));

  std::vector<std::unique_ptr<RawConnection>> newer;
  for (int i = 0; i < 10; ++i) newer.push_back(std::make_unique<RawConnection>(port));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(quiet[i]->closedWithin(30s)) << "quiet connection " << i;
  EXPECT_TRUE(within(30s, [&] { return serverDescriptors(port).size() == pageConnectionLimit + 1; }));

  ASSERT_TRUE(page.send(requestText("GET", prefix + "state", host)));
  const std::optional<RawReply> r = page.readReply();
  ASSERT_TRUE(r) << "the page's own connection was active more recently than the quiet ones";
  EXPECT_EQ(r->status, 200);
}

// A poll in flight on the page's keep-alive connection once made way for any
// newer connection: the page then took the agent for gone.
TEST_F(ControlServerUnderLoad, ThePagesConnectionsOutlastAFloodOfStrangers) {
  RawConnection page(port);
  ASSERT_TRUE(page.send(requestText("GET", prefix + "state", host)));
  ASSERT_TRUE(page.readReply());
  const std::string poll = requestText("GET", prefix + "state", host);
  ASSERT_TRUE(page.send(poll.substr(0, 10)));

  std::vector<std::unique_ptr<RawConnection>> strangers;
  for (std::size_t i = 0; i < 3 * pageConnectionLimit; ++i) strangers.push_back(std::make_unique<RawConnection>(port));
  EXPECT_TRUE(strangers.front()->closedWithin(30s)) << "the oldest stranger makes way";
  EXPECT_TRUE(within(30s, [&] { return serverDescriptors(port).size() <= pageConnectionLimit + 1; }));

  ASSERT_TRUE(page.send(poll.substr(10)));
  const std::optional<RawReply> r = page.readReply();
  ASSERT_TRUE(r) << "the page's poll was cut off";
  EXPECT_EQ(r->status, 200);
}

TEST_F(ControlServerUnderLoad, ThousandUnreadPipelinedConnectionsNeitherExhaustDescriptorsNorLockOutThePage) {
  DescriptorRoom room(4096);
  const int hostile = std::min(1000, room.limit() - 300);
  ASSERT_GT(hostile, 4 * static_cast<int>(pageConnectionLimit));
  Pending question = askInBackground("Xóa thư mục");

  // A few clients leave the server writing replies they never read...
  constexpr int writers = 8;
  std::vector<std::unique_ptr<RawConnection>> stuck, flood;
  for (int i = 0; i < writers; ++i) {
    stuck.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(stuck.back()->send(overfillingRequests(prefix, host)));
  }
  ASSERT_TRUE(within(30s, [&] { return stuckWriting(port) == writers; }));
  // ...and the rest pipeline requests on connections they never read either:
  // half of them know the page's address (a process of the customer's own
  // account could), half do not.
  const std::string strangers = repeated(requestText("GET", "/x", host), 3);
  const std::string knowing = repeated(requestText("GET", prefix + "state", host), 3);
  for (int i = writers; i < hostile; ++i) {
    flood.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(flood.back()->connected()) << i;
    flood.back()->send(i % 2 == 0 ? strangers : knowing);
  }

  EXPECT_TRUE(within(30s, [&] { return serverDescriptors(port).size() <= pageConnectionLimit + 1; }))
      << serverDescriptors(port).size() << " descriptors held";
  for (auto& c : stuck) EXPECT_TRUE(c->closedWithin(30s)) << "a connection stuck in a write makes way too";

  // The customer's page, on fresh connections as a browser opens them. A
  // locked-out page never answers; the bound leaves room for a loaded machine
  // running the sanitizers' build.
  const auto timed = [&](auto&& send) {
    const auto start = std::chrono::steady_clock::now();
    const RawReply r = send();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << r.body.substr(0, 60);
    return r;
  };
  const RawReply state = timed([&] { return request("GET", "state"); });
  EXPECT_EQ(state.status, 200);
  EXPECT_NE(state.body.find(question.id), std::string::npos);
  EXPECT_EQ(timed([&] { return postJson("answer", R"({"id":")" + question.id + R"(","allow":true})"); }).body,
            R"({"ok":true})");
  EXPECT_TRUE(question.outcome.get().allowed);
  EXPECT_EQ(timed([&] { return postJson("settings", R"({"askEvery":true})"); }).body, R"({"ok":true})");
  EXPECT_EQ(timed([&] { return postJson("end", "{}"); }).body, R"({"ok":true})");
  EXPECT_TRUE(within(30s, [&] {
    std::lock_guard lock(app->mu);
    return app->status == status::ended && app->askEvery;
  }));
  EXPECT_LE(serverDescriptors(port).size(), pageConnectionLimit + 1);
}

TEST_F(ControlServer, BrokenRequestsAreDroppedAndTheServerCarriesOn) {
  const std::string broken[] = {
      "NOT HTTP AT ALL\r\n\r\n",
      "GET " + prefix + " HTTP/1.1\r\nHost " + host + "\r\n\r\n",
      "POST " + prefix + "end HTTP/1.1\r\nHost: " + host +
          "\r\nContent-Type: application/json\r\n" + pageCookie + "\r\nContent-Length: zz\r\n\r\n{}",
      "GET " + prefix + " HTTP/1.1\r\nHost: " + host + "\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n",
  };
  for (const std::string& bytes : broken) {
    RawConnection c(port);
    c.send(bytes);
    EXPECT_FALSE(c.readReply(false, 20 * headerTimeout)) << bytes.substr(0, 60);
  }
  EXPECT_EQ(request("GET", "state").status, 200);
  std::lock_guard lock(app->mu);
  EXPECT_NE(app->status, status::ended) << "the malformed end request did nothing";
}

TEST_F(ControlServer, RecordGoesWhileClientsAreConnected) {
  std::vector<std::unique_ptr<RawConnection>> open;
  for (int i = 0; i < 5; ++i) {
    open.push_back(std::make_unique<RawConnection>(port));
    open.back()->send("GET " + prefix + "state HTTP/1.1\r\n");
  }
  RawConnection polling(port);
  polling.send(requestText("GET", prefix + "state", host));
  app.reset();  // stops the server; nothing may touch the freed record
  for (auto& c : open) EXPECT_TRUE(c->closedWithin(5s));
}

TEST(ControlServerStartup, AgentServesThePageAtTheBannerAddress) {
  ChildProcess agent(VK_AGENT_EXE, {"--no-elevate", "--no-browser", "--relay", "ws://127.0.0.1:9/agent/connect"});
  ASSERT_TRUE(agent.waitForStdout("Đang kết nối tới máy chủ Velkaro…", 20s)) << agent.out() << agent.err();
  std::string portText, prefix;
  ASSERT_TRUE(RE2::PartialMatch(agent.out(), R"(Trang điều khiển: http://127\.0\.0\.1:(\d+)(/[0-9a-f]{32}/)open/[0-9a-f]{32}\n)",
                                &portText, &prefix))
      << agent.out();
  const auto port = static_cast<std::uint16_t>(std::stoi(portText));
  RawConnection c(port);
  ASSERT_TRUE(c.send(requestText("GET", prefix + "state", "localhost:" + portText)));
  const std::optional<RawReply> r = c.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find(R"("version":"0.1.0")"), std::string::npos) << r->body;
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait(), 0);
}

}  // namespace
}  // namespace vk::test
