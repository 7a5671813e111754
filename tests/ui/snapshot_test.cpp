// The state object the page polls, read through the state route.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "control_page_fixture.h"
#include "policy/journal.h"
#include "ui/snapshot.h"

namespace vk::test {
namespace {


class SnapshotTest : public ControlPageTest {
 protected:
  // The state as the page receives it, keys kept in the order sent.
  nlohmann::ordered_json state() {
    const RawReply r = request("GET", "state");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_TRUE(r.body.ends_with("}\n")) << "one line end after the object";
    return nlohmann::ordered_json::parse(r.body);
  }
};

TEST_F(SnapshotTest, FreshSessionHasEveryKeyInByteOrder) {
  platform.elevated = false;
  const std::int64_t before = unixMillisNow();
  const auto s = state();
  const std::int64_t after = unixMillisNow();

  std::vector<std::string> keys;
  for (const auto& [key, value] : s.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"activity", "askEvery", "changes", "code", "elevated", "endReason", "hostname",
                                            "now", "operator", "os", "pairedAt", "prompts", "status", "version",
                                            "record"}));
  EXPECT_EQ(s["activity"], nlohmann::ordered_json::array());
  EXPECT_EQ(s["askEvery"], false);
  // Nothing read yet, nothing awaited: the end screen shows no changes part.
  EXPECT_EQ(s["changes"], nlohmann::ordered_json::parse(R"({"lines":[],"pending":false,"read":false,"unreadable":[]})"));
  EXPECT_EQ(s["code"], "");
  EXPECT_EQ(s["elevated"], false);
  EXPECT_EQ(s["endReason"], "");
  EXPECT_EQ(s["hostname"], platform.hostName());
  EXPECT_GE(s["now"].get<std::int64_t>(), before);
  EXPECT_LE(s["now"].get<std::int64_t>(), after);
  EXPECT_EQ(s["operator"], "Velkaro");
  EXPECT_EQ(s["os"], platform.osName());
  EXPECT_EQ(s["pairedAt"], 0) << "0 before pairing";
  EXPECT_EQ(s["prompts"], nlohmann::ordered_json::array());
  EXPECT_EQ(s["status"], "connecting");
  EXPECT_EQ(s["version"], "0.1.0");
  EXPECT_EQ(s["record"], "") << "empty while there is no record";

  platform.elevated = true;
  EXPECT_EQ(state()["elevated"], true) << "asked anew at every snapshot";
}

// What the calls left is sent once the end has looked, in byte order after
// "hostname"; its texts go as the agent has them.
TEST_F(SnapshotTest, WhatTheCallsLeftIsSentOnceTheEndHasLooked) {
  EXPECT_FALSE(state().contains("left")) << "not before the end has looked";
  {
    std::lock_guard lock(app->mu);
    app->left.looked = true;
    app->left.programs.push_back({"sleep", "sleep 444", "sleep 444 &\n<b>x</b>", true});
  }
  const auto s = state();
  std::vector<std::string> keys;
  for (const auto& [key, value] : s.items()) keys.push_back(key);
  const auto at = std::find(keys.begin(), keys.end(), "left");
  ASSERT_NE(at, keys.end());
  EXPECT_EQ(*(at - 1), "hostname");
  EXPECT_EQ(*(at + 1), "now");
  EXPECT_EQ(s["left"], nlohmann::ordered_json::parse(
                           R"({"choice":"","known":true,"programs":[{"call":"sleep 444 &\n<b>x</b>",)"
                           R"("commandLine":"sleep 444","ended":true,"name":"sleep"}],"settled":false})"));
}

TEST(DisplayCode, EightBytesAreSplitInTheMiddle) {
  const struct {
    std::string code, shown;
  } cases[] = {
      {"ABCD1234", "ABCD-1234"},
      {"", ""},
      {"ABC1234", "ABC1234"},
      {"ABCD12345", "ABCD12345"},
      {"ABCD-1234", "ABCD-1234"},
      {"ÀÂĐÊ", "ÀÂ-ĐÊ"},  // 8 bytes: split by bytes, here on a character edge
  };
  for (const auto& c : cases) EXPECT_EQ(ui::displayCode(c.code), c.shown) << c.code;
}

TEST_F(SnapshotTest, PairedSessionShowsCodeOperatorAndPairingTime) {
  const TimePoint pairedAt = TimePoint::now();
  {
    std::lock_guard lock(app->mu);
    app->status = status::paired;
    app->code = "K7QX2M9P";
    app->operatorName = "Anh Tuấn";
    app->paired = true;
    app->pairedAt = pairedAt;
    app->askEvery = true;
  }
  const auto s = state();
  EXPECT_EQ(s["status"], "paired");
  EXPECT_EQ(s["code"], "K7QX-2M9P");
  EXPECT_EQ(s["operator"], "Anh Tuấn");
  EXPECT_EQ(s["pairedAt"], pairedAt.unixMillis());
  EXPECT_EQ(s["askEvery"], true);
}

TEST_F(SnapshotTest, JournalShowsTheNewestHundredNewestFirst) {
  for (int i = 0; i < 250; ++i)
    addActivity(*app, "run_command", "lệnh " + std::to_string(i), activityStatus::ok, i % 2 ? "Xóa dữ liệu" : "");
  const auto activity = state()["activity"];
  ASSERT_EQ(activity.size(), 100u);
  for (std::size_t i = 0; i < activity.size(); ++i)
    EXPECT_EQ(activity[i]["detail"], "lệnh " + std::to_string(249 - i)) << i;

  std::vector<std::string> keys;
  for (const auto& [key, value] : activity[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "tool", "detail", "status", "danger"})) << "record order";
  EXPECT_FALSE(activity[1].contains("danger")) << "left out when empty";
}

TEST_F(SnapshotTest, StatusChangesOfAnEntryShowAtTheNextPoll) {
  const auto entry = addActivity(*app, "read_file", "C:\\boot.ini", activityStatus::running, "");
  EXPECT_EQ(state()["activity"][0]["status"], "running");
  setActivity(*app, entry, activityStatus::ok);
  EXPECT_EQ(state()["activity"][0]["status"], "ok");
}

TEST_F(SnapshotTest, PendingPromptsOldestFirstWithoutTheirAnswerQueue) {
  Pending older = askInBackground("Cho phép kỹ thuật viên kết nối?");
  Pending newer = askInBackground("Chạy lệnh?");
  const auto prompts = state()["prompts"];
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0]["id"], older.id);
  EXPECT_EQ(prompts[1]["id"], newer.id);
  std::vector<std::string> keys;
  for (const auto& [key, value] : prompts[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "title", "detail", "deadline"}))
      << "no reason key when empty, no answer queue";
  EXPECT_GT(prompts[0]["deadline"].get<std::int64_t>(), unixMillisNow());
  app->shutdown(reason::customerDisconnected);
  EXPECT_FALSE(older.outcome.get().answered);
  EXPECT_FALSE(newer.outcome.get().answered);
  EXPECT_EQ(state()["prompts"].size(), 0u);
}

TEST_F(SnapshotTest, APromptsDetailIsCutAsOnTheConsole) {
  // Code points, not bytes: "ệ" is three bytes.
  const std::string atLimit(600, 'a');
  std::string over;
  for (int i = 0; i < 1000; ++i) over += "ệ";
  std::vector<std::future<AskOutcome>> asks;
  for (const std::string& detail : {atLimit, over})
    asks.push_back(std::async(std::launch::async, [this, detail] {
      return ask(*app, promptKind::command, "Chạy lệnh?", detail, "", std::chrono::seconds(60));
    }));
  nlohmann::ordered_json prompts;
  for (int i = 0; i < 2000 && prompts.size() < 2; ++i) {
    prompts = state()["prompts"];
    if (prompts.size() < 2) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(prompts.size(), 2u);
  std::string cut;
  for (int i = 0; i < 600; ++i) cut += "ệ";
  std::set<std::string> details = {prompts[0]["detail"], prompts[1]["detail"]};
  EXPECT_EQ(details, (std::set<std::string>{atLimit, cut + "…"}));
  {
    std::lock_guard lock(app->mu);
    // Kept only as far as it is shown.
    for (const auto& p : app->prompts) EXPECT_TRUE(p->Detail == atLimit || p->Detail == cut + "…");
  }
  app->shutdown(reason::customerDisconnected);
  for (auto& a : asks) a.get();
}

TEST_F(SnapshotTest, AgentTextsTravelEscapedForHtml) {
  addActivity(*app, "run_command", "<script>alert('x')</script> & more", activityStatus::running, "");
  const RawReply r = request("GET", "state");
  EXPECT_EQ(r.body.find('<'), std::string::npos);
  EXPECT_NE(r.body.find(R"(\u003cscript\u003e)"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(r.body)["activity"][0]["detail"], "<script>alert('x')</script> & more");
}

}  // namespace
}  // namespace vk::test
