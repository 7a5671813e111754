// The file tools' side of the Windows platform: wide-character paths, folders
// recognised as such, long paths, names Windows forbids, and the replace.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/windows_platform.h"
#include "platform/windows/windows_text.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

class WindowsFiles : public ::testing::Test {
 protected:
  WindowsFiles() {
    std::uint8_t bytes[8];
    platform.secureRandom(bytes);
    std::string name = "vk-files-";
    for (std::uint8_t b : bytes) name += "0123456789abcdef"[b % 16];
    folder = platform.tempDir() + "\\" + name;
    EXPECT_TRUE(platform.createFolders(folder).ok());
  }
  ~WindowsFiles() override {
    std::error_code ignored;
    fs::remove_all(fs::path(toWide(folder)), ignored);
  }
  std::string at(const std::string& name) const { return folder + "\\" + name; }

  std::string readAll(const std::string& path, std::int64_t offset = 0) {
    auto file = platform.openForReading(path);
    if (!file.ok()) return "error: " + file.error().message;
    std::string out(64 * 1024, '\0');
    auto n = file.value()->readAt(out, offset);
    if (!n.ok()) return "error: " + n.error().message;
    out.resize(n.value());
    return out;
  }

  WindowsPlatform platform;
  std::string folder;
};

TEST_F(WindowsFiles, VietnameseNamesRoundTrip) {
  const std::string name = "Báo cáo tháng Mười – Đà Nẵng.txt";
  const std::string body = "Xin chào, thế giới\r\n";
  ASSERT_TRUE(platform.writeFile(at(name), body, false).ok());
  EXPECT_EQ(readAll(at(name)), body);
  EXPECT_EQ(readAll(at(name), 5), body.substr(5));
  ASSERT_TRUE(platform.writeFile(at(name), "thêm", true).ok());
  EXPECT_EQ(readAll(at(name)), body + "thêm");
  // A replacement is whole and leaves nothing beside the file.
  ASSERT_TRUE(platform.writeFile(at(name), "mới", false).ok());
  EXPECT_EQ(readAll(at(name)), "mới");

  ASSERT_TRUE(platform.createFolders(at("Thư mục con\\sâu hơn")).ok());
  auto entries = platform.listFolder(folder);
  ASSERT_TRUE(entries.ok()) << entries.error().message;
  std::vector<std::string> names;
  for (const auto& e : entries.value()) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{name, "Thư mục con"}));

  auto status = platform.entryStatus(at("Thư mục con"));
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status.value().isFolder);
  auto file = platform.entryStatus(at(name));
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE(file.value().isFolder);
  EXPECT_EQ(file.value().size, static_cast<std::int64_t>(std::string("mới").size()));
}

TEST_F(WindowsFiles, AFolderOpensAsAFolderAndIsNotReadAsAFile) {
  auto opened = platform.openForReading(folder);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  auto status = opened.value()->status();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status.value().isFolder);
  EXPECT_FALSE(platform.writeFile(folder, "x", false).ok());
}

TEST_F(WindowsFiles, PathsLongerThan260CharactersWork) {
  std::string deep = folder;
  while (deep.size() < 400) deep += "\\thư mục dài " + std::to_string(deep.size());
  ASSERT_TRUE(platform.createFolders(deep).ok());
  const std::string path = deep + "\\tệp.txt";
  const Status first = platform.writeFile(path, "sâu", false);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(readAll(path), "sâu");
  ASSERT_TRUE(platform.writeFile(path, "sâu hơn", false).ok());
  EXPECT_EQ(readAll(path), "sâu hơn");
  auto entries = platform.listFolder(deep);
  ASSERT_TRUE(entries.ok()) << entries.error().message;
  ASSERT_EQ(entries.value().size(), 1u);
  EXPECT_EQ(entries.value()[0].name, "tệp.txt");
}

// Names that Windows forbids or reads as something else fail with a message
// that names the path; none of them writes a file somewhere unexpected.
TEST_F(WindowsFiles, ForbiddenNamesAreClearErrors) {
  for (const std::string name : {"aux", "a:b", "con.txt", "nul", "hỏi?.txt", "sao*", "cuối.", "trắng ", "x|y"}) {
    SCOPED_TRACE(name);
    const Status written = platform.writeFile(at(name), "x", false);
    ASSERT_FALSE(written.ok());
    EXPECT_NE(written.error().message.find(at(name)), std::string::npos) << written.error().message;
  }
  for (const std::string name : {"a:b\\c", "chấm.\\d"}) {
    SCOPED_TRACE(name);
    const Status made = platform.createFolders(at(name));
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message.rfind("mkdir " + at(name) + ": ", 0), 0u) << made.error().message;
  }
  auto entries = platform.listFolder(folder);
  ASSERT_TRUE(entries.ok());
  EXPECT_TRUE(entries.value().empty());
  const auto missing = platform.openForReading(at("không có.txt"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message.rfind("open " + at("không có.txt") + ": ", 0), 0u)
      << missing.error().message;
}

// A write is fixed to its file when it is looked at (before the customer is
// asked); whatever is put at the path afterwards, it lands there or nowhere.
TEST_F(WindowsFiles, AWriteLandsOnTheFileItWasFixedToOrNowhere) {
  const auto put = [&](const std::string& name, const std::string& text) {
    ASSERT_TRUE(platform.writeFile(at(name), text, false).ok()) << name;
  };
  const struct {
    const char* name;
    std::string path;
    std::function<void()> before, after;  // around the look
    std::string landed, contents;         // a file and what it holds at the end
    bool written;
    bool makeFolders = false;
  } cases[] = {
      {"nothing changed", at("a.txt"), [&] { put("a.txt", "old"); }, [] {}, at("a.txt"), "new", true},
      {"another file put in its place", at("b.txt"), [&] { put("b.txt", "old"); },
       [&] {
         put("b.new", "theirs");
         MoveFileExW(toWide(at("b.new")).c_str(), toWide(at("b.txt")).c_str(), MOVEFILE_REPLACE_EXISTING);
       },
       at("b.txt"), "theirs", false},
      {"the missing name became a file", at("c.txt"), [] {}, [&] { put("c.txt", "theirs"); }, at("c.txt"), "theirs",
       false},
      {"its folder was swapped for another", at("d\\new.txt"),
       [&] { EXPECT_TRUE(platform.createFolders(at("d")).ok()); },
       [&] {
         MoveFileW(toWide(at("d")).c_str(), toWide(at("d-old")).c_str());
         EXPECT_TRUE(platform.createFolders(at("d")).ok());
       },
       at("d\\new.txt"), "", false},
      {"folders made below the one looked at", at("e\\f\\g\\new.txt"),
       [&] { EXPECT_TRUE(platform.createFolders(at("e")).ok()); }, [] {}, at("e\\f\\g\\new.txt"), "new", true, true},
      {"the folder to make folders in was swapped", at("h\\i\\new.txt"),
       [&] { EXPECT_TRUE(platform.createFolders(at("h")).ok()); },
       [&] {
         MoveFileW(toWide(at("h")).c_str(), toWide(at("h-old")).c_str());
         EXPECT_TRUE(platform.createFolders(at("h")).ok());
       },
       at("h\\i\\new.txt"), "", false, true},
      {"the folder of a file was swapped for another", at("j\\notes.txt"),
       [&] {
         EXPECT_TRUE(platform.createFolders(at("j")).ok());
         put("j\\notes.txt", "old");
       },
       [&] {
         MoveFileW(toWide(at("j")).c_str(), toWide(at("j-old")).c_str());
         EXPECT_TRUE(platform.createFolders(at("j")).ok());
       },
       at("j-old\\notes.txt"), "old", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    const std::unique_ptr<Platform::FileToWrite> file = platform.fileToWrite(c.path);
    c.after();
    const Status written = file->write("new", false, c.makeFolders, Timings{});
    EXPECT_EQ(written.ok(), c.written) << (written ? "" : written.error().message);
    if (!written) {
      EXPECT_EQ(written.error().message,
                "open " + c.path + ": đường dẫn đã dẫn tới chỗ khác từ lúc được xem, không ghi gì");
    }
    EXPECT_EQ(isFile(c.landed) ? readAll(c.landed) : "", c.contents);
  }
  EXPECT_FALSE(isFile(at("d-old\\new.txt")));
  EXPECT_EQ(GetFileAttributesW(toWide(at("h-old\\i")).c_str()), INVALID_FILE_ATTRIBUTES);
}

// Swapping in a new file would leave another name of it with the old
// contents: a file with several names is written in place.
TEST_F(WindowsFiles, AFileWithSeveralNamesIsWrittenInPlace) {
  ASSERT_TRUE(platform.writeFile(at("first.txt"), "old contents", false).ok());
  ASSERT_TRUE(CreateHardLinkW(toWide(at("second.txt")).c_str(), toWide(at("first.txt")).c_str(), nullptr));
  for (const std::string& text : {std::string("longer new contents"), std::string("short")}) {
    ASSERT_TRUE(platform.writeFile(at("first.txt"), text, false).ok());
    EXPECT_EQ(readAll(at("first.txt")), text);
    EXPECT_EQ(readAll(at("second.txt")), text);
  }
  auto entries = platform.listFolder(folder);
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(entries.value().size(), 2u) << "nothing left beside them";
}

// A real-time scanner reads a file without sharing its deletion, which the
// swap needs: the swap waits for it within its bound, and past the bound the
// old file stands and nothing is left beside it.
TEST_F(WindowsFiles, ASwapWaitsForAFileHeldForAMoment) {
  const std::string path = at("held.txt");
  ASSERT_TRUE(platform.writeFile(path, "old", false).ok());
  const auto hold = [&] {
    return CreateFileW(toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
  };
  // The agent's temporaries; Wine's ReplaceFileW leaves files of its own
  // ("rf*.tmp") at each failure.
  const auto temporaries = [&] {
    std::vector<std::string> names;
    const Result<std::vector<Platform::FolderEntry>> listed = platform.listFolder(folder);
    if (listed.ok())
      for (const auto& e : listed.value())
        if (e.name.starts_with(".vk-")) names.push_back(e.name);
    return names;
  };
  const auto left = [&] {
    std::string text;
    for (const std::string& name : temporaries()) text += name + " ";
    return text;
  };

  HANDLE held = hold();
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  Timings brief;
  brief.fileBusyLimit = std::chrono::milliseconds(200);
  brief.fileBusyPause = std::chrono::milliseconds(20);
  const Status refused = platform.fileToWrite(path)->write("new", false, false, brief);
  CloseHandle(held);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(readAll(path), "old");
  EXPECT_EQ(left(), "");

  // Let go once the new contents are complete beside the file: the writer
  // has closed them and is at the swap.
  held = hold();
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  Timings generous;
  generous.fileBusyLimit = std::chrono::seconds(60);
  Status written = fail("not written");
  std::thread writer([&] { written = platform.fileToWrite(path)->write("new", false, false, generous); });
  const auto closedByTheWriter = [&] {
    for (const std::string& name : temporaries()) {
      const HANDLE h = CreateFileW(toWide(at(name)).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                   nullptr);
      if (h == INVALID_HANDLE_VALUE) continue;
      CloseHandle(h);
      return true;
    }
    return false;
  };
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !closedByTheWriter() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  CloseHandle(held);
  writer.join();
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(readAll(path), "new");
  EXPECT_EQ(left(), "");
}

TEST(WindowsPlatform, AnswersFromTheRunningProcess) {
  WindowsPlatform platform;
  EXPECT_EQ(platform.osName(), "Windows");
  EXPECT_EQ(platform.archName(), "amd64");
  EXPECT_EQ(platform.pathRules(), Platform::PathRules::windows);
  const auto exe = platform.executablePath();
  ASSERT_TRUE(exe.ok());
  EXPECT_TRUE(exe.value().ends_with("windows_tests.exe")) << exe.value();
  EXPECT_FALSE(platform.hostName().empty());
  EXPECT_NE(platform.accountName().find('\\'), std::string::npos) << platform.accountName();
  for (const std::string& dir : {platform.tempDir(), platform.workingDir().value(), platform.homeDir().value()}) {
    SCOPED_TRACE(dir);
    ASSERT_GE(dir.size(), 3u);
    EXPECT_NE(dir.back(), '\\');
    EXPECT_EQ(dir[1], ':');
  }
  // Environment names ignore letter case, as everywhere on Windows.
  ASSERT_TRUE(platform.getEnv("PATH"));
  EXPECT_EQ(platform.getEnv("path"), platform.getEnv("PATH"));
  EXPECT_EQ(platform.getEnv("VK_NO_SUCH_NAME_ANYWHERE"), std::nullopt);

  std::uint8_t a[16]{}, b[16]{};
  platform.secureRandom(a);
  platform.secureRandom(b);
  EXPECT_FALSE(std::equal(std::begin(a), std::end(a), std::begin(b)));
}

TEST(WindowsText, ConversionsReplaceWhatIsNotText) {
  EXPECT_EQ(toUtf8(toWide("Đà Nẵng 😀")), "Đà Nẵng 😀");
  EXPECT_EQ(toWide("a\xff" "b"), L"a\uFFFDb");
  EXPECT_EQ(toUtf8(std::wstring(L"x\xD800y")), "x\xEF\xBF\xBDy");
  EXPECT_EQ(toUtf8(L""), "");
}

}  // namespace
}  // namespace vk
