// A write asked about in ask-every mode, on this system's links.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "policy/journal.h"
#include "policy/prompts.h"
#include "relay/call_handling.h"
#include "relay/messages.h"
#include "support/fake_platform.h"
#include "support/relay_fixtures.h"

namespace vk {
namespace {

InMsg callOf(const std::string& id, const std::string& tool, const std::string& args) {
  InMsg m;
  m.Type = "call";
  m.ID = id;
  m.Tool = tool;
  m.Args = args;
  return m;
}

class AskedWrite : public ::testing::Test {
 protected:
  test::FakePlatform platform;
  CapturedConsole console;
  std::unique_ptr<App> app =
      newApp("ws://127.0.0.1:1/agent/connect", platform, console, test::shortRelayTimings());

  void pairAskingEvery() {
    std::lock_guard lock(app->mu);
    app->paired = true;
    app->pairedAt = TimePoint::now();
    app->askEvery = true;
  }
  std::vector<Activity> journal() {
    std::lock_guard lock(app->mu);
    std::vector<Activity> out;
    for (const auto& a : app->activity) out.push_back(*a);
    return out;
  }
};

// The file a write lands on is looked up once: the question and the journal
// name it with its danger, and a link turned elsewhere while the customer
// decides stops the write instead of carrying it there.
TEST_F(AskedWrite, AnAskedWriteLandsWhereTheQuestionSaidOrNowhere) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vk-asked-write-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string folder = pattern;
  const std::string notes = folder + "/notes.txt", keys = folder + "/.ssh/authorized_keys";
  const std::string link = folder + "/link", keyLink = folder + "/key-link";
  std::filesystem::create_directory(folder + "/.ssh");
  const auto put = [](const std::string& path, const std::string& text) { std::ofstream(path) << text; };
  const auto contentOf = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto pointLink = [](const std::string& name, const std::string& target) {
    std::filesystem::remove(name);
    std::filesystem::create_symlink(target, name);
  };
  const std::string asked = "Bạn đang bật chế độ hỏi trước mọi thao tác";
  const std::string sshKeys = "Ghi vào thư mục khóa SSH";
  const struct {
    const char* name;
    std::string path;
    std::function<void()> whileAsked;
    std::string landing, reason, danger, wire;
    std::string notesAfter, keysAfter;
  } cases[] = {
      {"a link left alone", link, [] {}, notes, asked, "",
       R"({"type":"result","id":"c1","ok":true,"data":{"bytes_written":3,"path":")" + link + R"("}})", "new",
       "keys"},
      {"a link turned to the keys while asked", link, [&] { pointLink(link, keys); }, notes, asked, "",
       R"({"type":"result","id":"c1","ok":false,"error":"open )" + link +
           R"(: đường dẫn đã dẫn tới chỗ khác từ lúc được xem, không ghi gì","error_code":"tool_error"})",
       "notes", "keys"},
      {"a link to the keys is labelled by where it leads", keyLink, [] {}, keys, sshKeys, sshKeys,
       R"({"type":"result","id":"c1","ok":true,"data":{"bytes_written":3,"path":")" + keyLink + R"("}})", "notes",
       "new"},
  };
  pairAskingEvery();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(notes, "notes");
    put(keys, "keys");
    pointLink(link, notes);
    pointLink(keyLink, keys);
    auto results = std::make_shared<test::RecordingConnection>();
    std::thread call([&] {
      handleCall(*app, results, callOf("c1", "write_file", encodeJson(Json{{"path", c.path}, {"content", "new"}})));
    });
    const auto question = test::waitForQuestion(*app);
    ASSERT_TRUE(question);
    const std::string detail = c.path + " (ghi đè, 3 ký tự)\n(thực ra ghi vào " + c.landing + ")";
    EXPECT_EQ(question->detail, detail);
    EXPECT_EQ(question->reason, c.reason);
    c.whileAsked();
    answerOldest(*app, true);
    call.join();
    EXPECT_EQ(results->frames(), std::vector<std::string>{c.wire});
    EXPECT_EQ(contentOf(notes), c.notesAfter);
    EXPECT_EQ(contentOf(keys), c.keysAfter);
    const std::vector<Activity> entries = journal();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().Detail, detail);
    EXPECT_EQ(entries.back().Danger, c.danger);
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vk
