// The page's three actions through the real server: what reaches the session
// record, and what is turned away before it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "control_page_fixture.h"

namespace vk::test {
namespace {

using Actions = ControlPageTest;

const std::string okBody = R"({"ok":true})";

bool askEvery(App& app) {
  std::lock_guard lock(app.mu);
  return app.askEvery;
}

TEST_F(Actions, SettingsTakeOnlyABooleanFromAUsableBody) {
  const std::string padding(5000, ' ');
  const struct {
    std::string contentType;
    std::string body;
    bool changes;
  } cases[] = {
      {"application/json", R"({"askEvery":true})", true},
      {"application/json; charset=utf-8", R"({"askEvery":true})", true},
      {"application/json", "{\"askEvery\":true}\n", true},
      {"application/json", R"({"askEvery":"true"})", false},
      {"application/json", R"({"askEvery":1})", false},
      {"application/json", R"({"askEvery":null})", false},
      {"application/json", R"({"AskEvery":true})", false},
      {"application/json", R"([{"askEvery":true}])", false},
      {"application/json", R"({"askEvery":true)", false},
      {"application/json", R"({"askEvery":true} {"x":1})", false},
      {"application/json", "", false},
      {"application/json", R"({"askEvery":true,"pad":")" + std::string(5000, 'x') + "\"}", false},
      {"application/json", R"({"askEvery":true})" + padding, false},
      {"text/plain", R"({"askEvery":true})", false},
      {"application/x-www-form-urlencoded", "askEvery=true", false},
      {"", R"({"askEvery":true})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType + " " + c.body.substr(0, 40));
    {
      std::lock_guard lock(app->mu);
      app->askEvery = false;
    }
    std::vector<std::string> headers;
    if (!c.contentType.empty()) headers.push_back("Content-Type: " + c.contentType);
    const RawReply r = request("POST", "settings", headers, c.body);
    const bool accepted = c.contentType.starts_with("application/json");
    EXPECT_EQ(r.status, accepted ? 200 : 400);
    EXPECT_EQ(r.body, accepted ? okBody : "bad request\n");
    if (accepted) {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
    EXPECT_EQ(askEvery(*app), c.changes);
  }

  // And back off again.
  postJson("settings", R"({"askEvery":true})");
  EXPECT_EQ(postJson("settings", R"({"askEvery":false})").body, okBody);
  EXPECT_FALSE(askEvery(*app));
}

TEST_F(Actions, MethodIsCaseSensitiveAndOnlyPostRuns) {
  for (const char* method : {"GET", "PUT", "post", "PATCH"}) {
    const RawReply r = request(method, "settings", {"Content-Type: application/json"}, R"({"askEvery":true})");
    EXPECT_EQ(r.status, 400) << method;
    EXPECT_EQ(r.body, "bad request\n") << method;
  }
  EXPECT_FALSE(askEvery(*app));
}

TEST_F(Actions, OversizedBodyClosesTheConnectionAfterTheReply) {
  RawConnection c(port);
  const std::string body = R"({"askEvery":true,"pad":")" + std::string(8000, 'x') + "\"}";
  ASSERT_TRUE(c.send(requestText("POST", prefix + "settings", host, {"Content-Type: application/json", pageCookie}, body)));
  const std::optional<RawReply> r = c.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, okBody);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.closedWithin(5s)) << "the unread rest of the body is not taken for a request";
  EXPECT_FALSE(askEvery(*app));
}

TEST_F(Actions, AnswerReachesTheAskerOnlyWithAMatchingId) {
  Pending first = askInBackground("Chạy lệnh thứ nhất");
  Pending second = askInBackground("Chạy lệnh thứ hai");

  // None of these may answer either prompt.
  const std::string misses[] = {
      R"({"id":"0000000000000000","allow":true})",
      R"({"allow":true})",
      R"({"id":123,"allow":true})",
      "{\"id\":\"" + first.id.substr(0, 15) + "\",\"allow\":true}",
      "{\"id\":\"" + first.id + "X\",\"allow\":true}",
      "{\"id\":\"" + first.id + "\",\"allow\":true",
  };
  for (const std::string& body : misses) EXPECT_EQ(postJson("answer", body).body, okBody) << body;
  EXPECT_EQ(request("GET", "answer").status, 400);
  EXPECT_EQ(request("POST", "answer", {"Content-Type: text/plain"}, "{\"id\":\"" + first.id + "\",\"allow\":true}")
                .status,
            400);
  EXPECT_EQ(first.outcome.wait_for(100ms), std::future_status::timeout) << "still pending";
  EXPECT_EQ(second.outcome.wait_for(0ms), std::future_status::timeout);

  // "allow" that is not a boolean counts as a refusal.
  EXPECT_EQ(postJson("answer", "{\"id\":\"" + second.id + "\",\"allow\":\"true\"}").body, okBody);
  const AskOutcome refused = second.outcome.get();
  EXPECT_TRUE(refused.answered);
  EXPECT_FALSE(refused.allowed);

  EXPECT_EQ(postJson("answer", "{\"id\":\"" + first.id + "\",\"allow\":true}").body, okBody);
  const AskOutcome allowed = first.outcome.get();
  EXPECT_TRUE(allowed.answered);
  EXPECT_TRUE(allowed.allowed);

  // A stale id is harmless.
  EXPECT_EQ(postJson("answer", "{\"id\":\"" + first.id + "\",\"allow\":false}").body, okBody);
}

TEST_F(Actions, EndRepliesAtOnceAndEndsTheSessionOnce) {
  // A relay goodbye that hangs must not hold the page's request.
  std::mutex m;
  std::condition_variable cv;
  bool releaseBye = false;
  std::atomic<int> byes = 0;
  {
    std::lock_guard lock(app->mu);
    app->sendBye = [&] {
      ++byes;
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return releaseBye; });
    };
  }
  EXPECT_EQ(postJson("end", "{}").body, okBody);
  EXPECT_FALSE(app->done().closed()) << "the reply came before the goodbye finished";
  EXPECT_EQ(postJson("end", "{}").body, okBody) << "a second end while the first runs";
  {
    std::lock_guard lock(m);
    releaseBye = true;
  }
  cv.notify_all();
  ASSERT_TRUE(app->done().waitFor(10s));
  EXPECT_EQ(postJson("end", R"({"reason":"other"})").body, okBody) << "and one after it";
  EXPECT_EQ(byes.load(), 1);

  // The final state is still served.
  const RawReply state = request("GET", "state");
  EXPECT_EQ(state.status, 200);
  EXPECT_NE(state.body.find(R"("status":"ended")"), std::string::npos) << state.body;
  EXPECT_NE(state.body.find(R"("endReason":"Bạn đã ngắt kết nối.")"), std::string::npos) << state.body;
}

TEST_F(Actions, EndWithTheWrongTypeDoesNothing) {
  EXPECT_EQ(request("POST", "end", {"Content-Type: text/plain"}, "{}").status, 400);
  EXPECT_EQ(request("GET", "end").status, 400);
  EXPECT_FALSE(app->done().waitFor(200ms));
}

}  // namespace
}  // namespace vk::test
