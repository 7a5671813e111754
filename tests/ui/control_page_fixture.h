#pragma once
// A running control page server on a fresh session record, with a plain
// client pointed at it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "core/app.h"
#include "policy/prompts.h"
#include "support/fake_platform.h"
#include "ui/control_server.h"
#include "raw_http.h"

namespace vk::test {

class ControlPageTest : public ::testing::Test {
 protected:
  static constexpr auto headerTimeout = 300ms;
  static constexpr auto writeTimeout = 300ms;

  // Short page limits, so that dropped clients are seen dropped quickly.
  virtual Timings pageTimings() const {
    Timings timings;
    timings.readHeaderTimeout = headerTimeout;
    timings.pageWriteTimeout = writeTimeout;
    return timings;
  }

  void SetUp() override {
    app = newApp("wss://relay.example/agent/connect", platform, console, pageTimings());
    Result<std::string> started = startUI(*app);
    ASSERT_TRUE(started) << started.error().message;
    url = started.value();
    const std::size_t colon = url.rfind(':');
    const std::size_t slash = url.find('/', colon);
    port = static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, slash - colon - 1)));
    prefix = url.substr(slash);
    host = "127.0.0.1:" + std::to_string(port);
    pageCookie = "Cookie: " + cookieFromLink(app->pageLink(std::chrono::minutes(1)));
  }

  // Opens the page through the link as a browser does; the cookie it was
  // given, as the browser sends it back ("vk_page=…").
  std::string cookieFromLink(const std::string& link) {
    const RawReply opened = sendRaw(requestText("GET", link.substr(link.find('/', 7)), host));
    EXPECT_EQ(opened.status, 303) << opened.body;
    const std::string set = opened.header("Set-Cookie").value_or("");
    return set.substr(0, set.find(';'));
  }

  // One request of the page's on a connection of its own: it carries the
  // page's cookie.
  RawReply request(std::string_view method, const std::string& path,
                   std::vector<std::string> extraHeaders = {}, std::string_view body = "") {
    extraHeaders.push_back(pageCookie);
    return strangerRequest(method, path, std::move(extraHeaders), body);
  }
  // One request of another local program's, which knows the address only.
  RawReply strangerRequest(std::string_view method, const std::string& path,
                           std::vector<std::string> extraHeaders = {}, std::string_view body = "") {
    return sendRaw(requestText(method, prefix + path, host, std::move(extraHeaders), body),
                   method == "HEAD");
  }
  RawReply sendRaw(const std::string& bytes, bool toHead = false) {
    RawConnection c(port);
    EXPECT_TRUE(c.send(bytes));
    std::optional<RawReply> reply = c.readReply(toHead);
    EXPECT_TRUE(reply) << "no reply to: " << bytes.substr(0, 200);
    return reply.value_or(RawReply{});
  }
  RawReply postJson(const std::string& path, std::string_view body) {
    return request("POST", path, {"Content-Type: application/json"}, body);
  }

  // Asks a command prompt on a task of its own; returns once it is pending.
  struct Pending {
    std::string id;
    std::future<AskOutcome> outcome;
  };
  Pending askInBackground(const std::string& title) {
    Pending p;
    p.outcome = std::async(std::launch::async, [this, title] {
      return ask(*app, promptKind::command, title, "Get-Process", "", std::chrono::seconds(60));
    });
    for (int i = 0; i < 2000 && p.id.empty(); ++i) {
      {
        std::lock_guard lock(app->mu);
        for (const auto& prompt : app->prompts)
          if (prompt->Title == title) p.id = prompt->ID;
      }
      if (p.id.empty()) std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(p.id.empty()) << "the prompt never became pending";
    return p;
  }

  FakePlatform platform;
  CapturedConsole console;
  std::unique_ptr<App> app;
  std::string url, prefix, host;
  std::string pageCookie;  // the header line
  std::uint16_t port = 0;
};

}  // namespace vk::test
