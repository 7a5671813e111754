// VelkaroAgent.exe under Wine, driven from Linux as a customer and a
// technician would: the console, the relay link, pairing, the file tools on
// Vietnamese names, the screenshot of an X screen, the control page and the
// end on Ctrl+C.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/dev_relay_harness.h"
#include "support/own_wine_prefix.h"
#include "support/stalled_relay.h"
#include "support/xvfb_screen.h"
#include "tools/base64.h"
#include "tools/tool_fixture.h"
#include "ui/raw_http.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

const std::vector<std::string> wine = {"/usr/lib/wine/wine64", VK_WINDOWS_AGENT_EXE};
const std::string wineQuiet = "WINEDEBUG=-all";
const std::string goodbye = "\n  Đã ngắt kết nối. Cảm ơn bạn đã dùng dịch vụ Velkaro.\n";

// Wine shows the Linux file system as drive Z:.
std::string windowsPath(const fs::path& p) {
  std::string out = "Z:" + p.string();
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

test::RunResult runExe(const std::vector<std::string>& args) {
  std::vector<std::string> all = {VK_WINDOWS_AGENT_EXE};
  all.insert(all.end(), args.begin(), args.end());
  return test::runProgram(wine[0], all, {wineQuiet});
}

TEST(WindowsAgent, UsageAndRefusedAddresses) {
  const test::RunResult help = runExe({"-h"});
  EXPECT_EQ(help.status, 0) << help.err;
  std::size_t at = 0;
  for (const char* name : {"-elevated-child", "-install", "-no-browser", "-no-elevate", "-no-record", "-relay",
                           "-unattended", "-uninstall"}) {
    const std::size_t found = help.out.find(std::string("  ") + name, at);
    ASSERT_NE(found, std::string::npos) << name << " in order:\n" << help.out;
    at = found;
  }
  const struct {
    std::string relay;
    std::string line;
  } refused[] = {
      {"relay.example", "Lỗi cấu hình: địa chỉ relay không hợp lệ: \"relay.example\""},
      {"wss://relay example/agent/connect",
       "Lỗi cấu hình: địa chỉ relay không hợp lệ: \"wss://relay example/agent/connect\""},
      {"ws://example.com/x", "Lỗi cấu hình: relay \"ws://example.com/x\" không mã hóa; chỉ chấp nhận wss://"},
  };
  for (const auto& c : refused) {
    const test::RunResult r = runExe({"--relay", c.relay});
    EXPECT_EQ(r.status, 2) << c.relay;
    EXPECT_EQ(r.err, c.line + "\n");
    EXPECT_EQ(r.out, "");
  }
}

class WindowsSession : public ::testing::Test {
 protected:
  void SetUp() override {
    harness.agentCommand = wine;
    harness.startAgent({}, agentEnvironment);
    tech = harness.pairTechnician("Minh", 60s);
    ASSERT_NE(tech, nullptr);
  }
  Json data(const std::string& tool, const Json& args) {
    const std::optional<Json> result = tech->call(tool, args, 30s);
    if (!result) {
      ADD_FAILURE() << "no result for " << tool;
      return Json::object();
    }
    EXPECT_EQ(result->value("ok", false), true) << *result;
    return result->value("data", Json::object());
  }

  std::vector<std::string> agentEnvironment{wineQuiet};
  test::ScratchFolder folder;
  test::DevRelayHarness harness;
  std::unique_ptr<devrelay::TechLink> tech;
};

class WindowsSessionWithoutDisplay : public WindowsSession {
 protected:
  WindowsSessionWithoutDisplay() { agentEnvironment.push_back("DISPLAY="); }
};

TEST_F(WindowsSession, PairsServesFilesAndThePageAndEndsOnCtrlC) {
  const std::string& out = harness.agent().out();
  std::string rule;
  for (int i = 0; i < 54; ++i) rule += "\u2500";
  EXPECT_NE(out.find("  VELKARO — Hỗ trợ sửa máy từ xa   (phiên bản 0.1.0)\n  " + rule + "\n"), std::string::npos)
      << out;

  // Files named with Vietnamese letters, seen the same from both systems.
  const std::string name = "Ghi chú sửa máy – Đà Nẵng.txt";
  const std::string path = windowsPath(folder.path() / name);
  EXPECT_EQ(data("write_file", {{"path", path}, {"content", "Việt <b>\r\n"}})["bytes_written"], 12);
  std::ifstream written(folder.path() / name, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "Việt <b>\r\n");
  EXPECT_EQ(data("read_file", {{"path", path}})["content"], "Việt <b>\r\n");
  fs::create_directory(folder.path() / "Thư mục");
  const Json listed = data("list_dir", {{"path", windowsPath(folder.path())}});
  std::set<std::string> names;
  for (const Json& e : listed["entries"]) names.insert(e["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{name, "Thư mục"})) << listed;

  // The control page, from Linux.
  std::string portText, prefix;
  ASSERT_TRUE(RE2::PartialMatch(out, R"(Trang điều khiển: http://127\.0\.0\.1:(\d+)(/[0-9a-f]{32}/)open/[0-9a-f]{32}\r?\n)", &portText,
                                &prefix))
      << out;
  test::RawConnection page(static_cast<std::uint16_t>(std::stoi(portText)));
  ASSERT_TRUE(page.send(test::requestText("GET", prefix + "state", "127.0.0.1:" + portText)));
  const std::optional<test::RawReply> state = page.readReply();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  const Json body = Json::parse(state->body, nullptr, false);
  EXPECT_EQ(body.value("os", ""), "Windows") << state->body;
  EXPECT_EQ(body.value("status", ""), "paired") << state->body;

  harness.agent().signal(SIGINT);
  EXPECT_EQ(harness.agent().wait(20s), 0);
  EXPECT_TRUE(harness.agent().out().ends_with(goodbye)) << harness.agent().out();
}

// Wine's close of a socket leaves a send that waits for room, and the
// receive beside it, pending for good: the agent must leave the link all the
// same, dial again, and still end at the disconnect.
TEST(WindowsAgentStalledRelay, IsLeftAtTheWriteLimitAndTheSessionGoesOnOverANewLink) {
  test::DevRelayHarness harness{{"--mischief", "stall,none"}};
  harness.agentCommand = wine;
  harness.startAgent({}, {wineQuiet});
  test::expectTheAgentLeavesAStalledRelay(harness, windowsPath, 75s);
}

struct Colour {
  std::uint8_t blue, green, red;
};

// Flat blocks in a 4 x 2 grid, no two alike and none symmetric to another,
// so a mirrored, flipped or channel-swapped copy shows.
const Colour kBlocks[2][4] = {{{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {255, 255, 255}},
                              {{0, 255, 255}, {255, 0, 255}, {255, 255, 0}, {40, 90, 160}}};

test::Picture blockPicture(int width, int height) {
  test::Picture p{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Colour& c = kBlocks[y * 2 / height][x * 4 / width];
      std::uint8_t* px = p.at(x, y);
      px[0] = c.blue;
      px[1] = c.green;
      px[2] = c.red;
    }
  }
  return p;
}

test::Picture decodedJpeg(const Json& payload) {
  const Result<std::string> jpeg = decodeBase64(payload.value("data", ""));
  test::Picture picture;
  if (!jpeg) return picture;
  tjhandle decoder = tjInitDecompress();
  const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg->data());
  int width = 0, height = 0, subsampling = 0, colours = 0;
  if (tjDecompressHeader3(decoder, bytes, jpeg->size(), &width, &height, &subsampling, &colours) == 0) {
    picture = {width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    tjDecompress2(decoder, bytes, jpeg->size(), picture.bgrx.data(), width, width * 4, height, TJPF_BGRX, 0);
  }
  tjDestroy(decoder);
  return picture;
}

TEST(WindowsScreenshot, TheTechnicianSeesTheXScreenWineShows) {
  test::XvfbScreen screen(1920, 1080);
  screen.paint(blockPicture(1920, 1080));
  const test::OwnWinePrefix prefix;
  test::DevRelayHarness harness;
  harness.agentCommand = wine;
  harness.startAgent({}, {wineQuiet, prefix.variable(), "DISPLAY=" + screen.display()});
  const std::unique_ptr<devrelay::TechLink> tech = harness.pairTechnician("Minh", 60s);
  ASSERT_NE(tech, nullptr);

  const std::optional<Json> result = tech->call("screenshot", Json::object(), 30s);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->value("ok", false), true) << *result;
  const Json& shot = (*result)["data"];
  EXPECT_EQ(std::make_pair(shot.value("orig_width", 0), shot.value("orig_height", 0)), std::make_pair(1920, 1080));
  const test::Picture picture = decodedJpeg(shot);
  ASSERT_EQ(std::make_pair(picture.width, picture.height), std::make_pair(1600, 900));
  // The middle of each block, where neither the scaling nor the JPEG blends
  // in a neighbour.
  for (int row = 0; row < 2; ++row) {
    for (int column = 0; column < 4; ++column) {
      const Colour& want = kBlocks[row][column];
      const std::uint8_t* got = picture.at(picture.width * (2 * column + 1) / 8, picture.height * (2 * row + 1) / 4);
      const int wanted[] = {want.blue, want.green, want.red};
      for (int channel = 0; channel < 3; ++channel)
        EXPECT_NEAR(got[channel], wanted[channel], 12) << "block " << row << "," << column << " channel " << channel;
    }
  }
  harness.agent().signal(SIGINT);
  EXPECT_EQ(harness.agent().wait(20s), 0);
}

// Windows ends the process the moment the handler of a logoff, a shutdown or
// a closed console window has answered: the answer waits until the session's
// record is closed, so a record ended that way is whole. In a prefix of its
// own, where this agent's window is the only one of its kind, with a display:
// without one Wine makes no windows.
TEST(WindowsAgentLogoff, TheProcessEndsOnlyAfterTheRecordIsClosed) {
  const test::XvfbScreen screen(640, 480);
  const test::OwnWinePrefix prefix;
  const std::vector<std::string> environment = {wineQuiet, prefix.variable(), "DISPLAY=" + screen.display()};
  test::DevRelayHarness harness;
  harness.agentCommand = wine;
  harness.agentOptions = {};
  harness.startAgent({}, environment);
  const std::unique_ptr<devrelay::TechLink> tech = harness.pairTechnician("Minh", 60s);
  ASSERT_NE(tech, nullptr);
  // A folder of the test's own names this session's record among others.
  const test::ScratchFolder folder;
  const std::string marker = windowsPath(folder.path());
  const std::optional<Json> listed = tech->call("list_dir", {{"path", marker}}, 30s);
  ASSERT_TRUE(listed);

  const test::RunResult ended =
      test::runProgram(wine[0], {VK_WINDOWS_TEST_PROGRAMS "/session_ender.exe"}, environment);
  ASSERT_EQ(ended.status, 0) << ended.err;
  harness.agent().wait(20s);

  // The account's Documents, which Wine links to the Linux home, where other
  // sessions' records lie too.
  std::string doc;
  for (const fs::directory_entry& user : fs::directory_iterator(prefix.driveC() / "users")) {
    const fs::path records = user.path() / "Documents" / "Velkaro";
    if (!fs::is_directory(records)) continue;
    for (const fs::directory_entry& e : fs::directory_iterator(records)) {
      if (e.path().extension() != ".html") continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      if (text.find(marker) == std::string::npos) continue;
      doc = std::move(text);
      fs::remove(e.path());
    }
  }
  ASSERT_FALSE(doc.empty()) << harness.agent().out();
  EXPECT_NE(doc.find("data-tool=\"list_dir\""), std::string::npos);
  EXPECT_NE(doc.find("<dd>Bạn đã ngắt kết nối.</dd>"), std::string::npos);
  EXPECT_TRUE(doc.ends_with("</html>\n")) << doc.substr(doc.size() > 300 ? doc.size() - 300 : 0);
}

// Without a display Wine's GDI copies nothing; the technician is told so and
// the session goes on. The session's own prefix is used: whatever desktop it
// holds, this agent has no display to draw from.
class WindowsSessionWithRecord : public WindowsSession {
 protected:
  void SetUp() override {
    harness.agentOptions = {};
    WindowsSession::SetUp();
  }
};

TEST_F(WindowsSessionWithRecord, TheRecordLandsInTheAccountsDocuments) {
  // Windows allows neither "<" nor ">" in a name; "&" and "'" must be escaped all the same.
  const std::string name = "Biên bản & 'thử'.txt";
  EXPECT_EQ(data("write_file", {{"path", windowsPath(folder.path() / name)}, {"content", "xin chào"}})["bytes_written"],
            9);
  harness.agent().signal(SIGINT);
  ASSERT_EQ(harness.agent().wait(20s), 0);
  const std::string& out = harness.agent().out();
  std::string windowsRecord;
  // Other sessions of the same prefix in the same minute take the names
  // before it: "… (2).html".
  ASSERT_TRUE(RE2::PartialMatch(out, R"(Biên bản phiên đã lưu tại: ([A-Z]:\\[^\r\n]+\\Velkaro\\Phiên hỗ trợ [0-9 -]+(?: \([0-9]+\))?\.html)\r?\n)",
                                &windowsRecord))
      << out;
  EXPECT_NE(windowsRecord.find("\\Documents\\Velkaro\\"), std::string::npos) << windowsRecord;
  // C: of the prefix is its drive_c folder.
  const char* prefix = std::getenv("WINEPREFIX");
  ASSERT_NE(prefix, nullptr);
  std::string linuxRecord = std::string(prefix) + "/drive_c" + windowsRecord.substr(2);
  std::replace(linuxRecord.begin(), linuxRecord.end(), '\\', '/');
  std::ifstream in(linuxRecord, std::ios::binary);
  const std::string doc((std::istreambuf_iterator<char>(in)), {});
  fs::remove(linuxRecord);
  EXPECT_TRUE(doc.starts_with("<!DOCTYPE html>\n<html lang=\"vi\">")) << linuxRecord;
  EXPECT_NE(doc.find("data-tool=\"write_file\""), std::string::npos);
  EXPECT_NE(doc.find("Biên bản &amp; &#39;thử&#39;.txt"), std::string::npos);
  // A write this short keeps its size alone: its hash could be guessed back.
  EXPECT_NE(doc.find("<dt>Số byte đã ghi</dt><dd>9</dd>"), std::string::npos);
  EXPECT_EQ(doc.find("SHA-256</dt>"), std::string::npos);
  EXPECT_NE(doc.find("<dd>Bạn đã ngắt kết nối.</dd>"), std::string::npos);
  EXPECT_TRUE(doc.ends_with("</html>\n"));
}

TEST_F(WindowsSessionWithoutDisplay, TheScreenshotFailsAndTheSessionGoesOn) {
  const std::optional<Json> result = tech->call("screenshot", Json::object(), 30s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->value("ok", true), false) << *result;
  const std::string prefix = "không chụp được màn hình: ";
  const std::string error = result->value("error", "");
  EXPECT_TRUE(error.starts_with(prefix) && error.size() > prefix.size()) << *result;
  const Json listed = data("list_dir", {{"path", windowsPath(folder.path())}});
  EXPECT_TRUE(listed.contains("entries")) << listed;
  harness.agent().signal(SIGINT);
  EXPECT_EQ(harness.agent().wait(20s), 0);
}

}  // namespace
}  // namespace vk
