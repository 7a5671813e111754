#include "tools/file_tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tool_fixture.h"
#include "tools/base64.h"

namespace vk {
namespace {

using namespace std::string_literals;

class FileTools : public test::ToolTest {
 protected:
  std::string put(const std::string& name, const std::string& bytes) {
    const std::string path = files / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  test::ScratchFolder files;
};

TEST_F(FileTools, ReadFileWindows) {
  const std::string text = put("text.txt", "xin chào\n");
  const std::string bom = put("bom.txt", "\xEF\xBB\xBFVi\xE1\xBB\x87t");
  const std::string utf16 = put("utf16.txt",
                                "\xFF\xFE"
                                "V\0i\0\xC7\x1E"
                                "t\0"s);
  const std::string fifty = put("fifty.txt", "\xEF\xBB\xBF" + std::string(47, 'a'));
  const std::string empty = put("empty.txt", "");
  const std::string cut = put("cut.txt",
                              "ab\xE1\xBB\x87"
                              "cd");
  const std::string big = put("big.bin", std::string(450000, 'x'));
  const std::string binary = put("ff.bin", "\xFF\xFF\xFF\xFF");
  const struct {
    std::string path;
    std::int64_t offset, maxBytes;
    std::string encoding, content;
    std::int64_t bytesRead, offsetRead;
    bool eof;
  } cases[] = {
      {text, 0, 0, "utf-8", "xin chào\n", 10, 0, true},
      {text, 4, 3, "utf-8", "ch", 2, 4, false},
      {bom, 0, 0, "utf-8", "Việt", 9, 0, true},
      {utf16, 0, 0, "utf-16le→utf-8", "Việt", 10, 0, true},
      {fifty, -100, 0, "utf-8", std::string(47, 'a'), 50, 0, true},  // a mark is seen from -100 too
      {fifty, -10, 0, "utf-8", std::string(10, 'a'), 10, 40, true},
      {fifty, 60, 0, "utf-8", "", 0, 60, true},
      {fifty, INT64_MAX, 0, "utf-8", "", 0, INT64_MAX, true},
      {empty, 0, 0, "utf-8", "", 0, 0, true},
      {empty, -5, 0, "utf-8", "", 0, 0, true},
      {cut, 0, 4, "utf-8", "ab", 2, 0, false},  // the character waits for the next read
      {cut, 2, 4, "utf-8", "ệc", 4, 2, false},
      {cut, 2, 1, "base64", "4Q==", 1, 2, false},  // one byte of a character alone
      {binary, 0, 0, "base64", "/////w==", 4, 0, true},
      {big, 0, 0, "utf-8", std::string(200000, 'x'), 200000, 0, false},
      {big, 0, -1, "utf-8", std::string(200000, 'x'), 200000, 0, false},
      {big, 0, 500000, "utf-8", std::string(400000, 'x'), 400000, 0, false},
      {big, 0, 400000, "utf-8", std::string(400000, 'x'), 400000, 0, false},
      {big, 440000, 500000, "utf-8", std::string(10000, 'x'), 10000, 440000, true},
  };
  for (const auto& c : cases) {
    const Json p = payload("read_file", {{"path", c.path}, {"offset", c.offset}, {"max_bytes", c.maxBytes}});
    const std::string where = c.path + " @" + std::to_string(c.offset) + "+" + std::to_string(c.maxBytes);
    EXPECT_EQ(p["encoding"], c.encoding) << where;
    EXPECT_EQ(p["content"], c.content) << where;
    EXPECT_EQ(p["bytes_read"], c.bytesRead) << where;
    EXPECT_EQ(p["offset"], c.offsetRead) << where;
    EXPECT_EQ(p["eof"], c.eof) << where;
    EXPECT_EQ(p["path"], c.path) << where;
  }
}

// The kernel's own files read as size 0 however long they are: a reader
// pages on until a read comes back short.
TEST_F(FileTools, ReadFileOfAFileWhoseSizeReadsZero) {
  // Every other page of a region shut: each page is a line of its own in
  // the maps file, which so grows well past one window.
  constexpr std::size_t pages = 8000;
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* region = mmap(nullptr, pages * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  for (std::size_t i = 0; i < pages; i += 2) mprotect(static_cast<char*>(region) + i * page, page, PROT_NONE);

  const struct {
    std::string path;
    std::int64_t maxBytes;
    int minimumReads;
  } cases[] = {
      {"/proc/self/stat", 0, 1},
      {"/proc/self/maps", 0, 2},
      {"/proc/self/maps", 400000, 1},
  };
  for (const auto& c : cases) {
    const std::int64_t window = c.maxBytes == 0 ? 200000 : c.maxBytes;
    std::int64_t offset = 0;
    int reads = 0;
    for (bool eof = false; !eof && reads < 100; ++reads) {
      const Json p = payload("read_file", {{"path", c.path}, {"offset", offset}, {"max_bytes", c.maxBytes}});
      ASSERT_EQ(p["size"], 0) << c.path;
      const std::int64_t got = p["bytes_read"];
      eof = p["eof"];
      EXPECT_EQ(eof, got < window) << c.path << " @" << offset << ": only a short read is the end";
      offset += got;
    }
    EXPECT_GE(reads, c.minimumReads) << c.path << " ends after " << offset << " bytes";
  }
  munmap(region, pages * page);
}

TEST_F(FileTools, ReadFilePayloadKeysInByteOrder) {
  const std::string path = put("a.txt", "<b>");
  EXPECT_EQ(encodeJson(payload("read_file", {{"path", path}})),
            R"({"bytes_read":3,"content":"\u003cb\u003e","encoding":"utf-8","eof":true,"offset":0,"path":")" +
                path + R"(","size":3})");
}

// read_file writes its content into the message itself: byte for byte what
// the JSON writer writes for the same texts.
TEST_F(FileTools, ReadFileWireTextIsWhatTheWriterWritesForTheSameTexts) {
  std::string ascii;
  for (int b = 1; b < 0x80; ++b) ascii += static_cast<char>(b);
  std::string vietnamese;
  while (vietnamese.size() < 5000) vietnamese += "Nhật ký <hệ thống> & \"dịch vụ\"\t\\ đã chạy lại\u2028…\r\n";
  std::string binary;
  for (int i = 0; i < 1000; ++i) binary += static_cast<char>(i * 131 + 7);
  const std::string paths[] = {
      put("ascii.txt", ascii + "\u2028\u2029\u2026"), put("viet.txt", vietnamese),
      put("bom.txt", "\xEF\xBB\xBF" "a\tb<"),            put("utf16.txt", "\xFF\xFE<\0\n\0\x28\x20"s),
      put("binary.bin", binary),                         put("cut.txt", "a\\b\xE1\xBB"),
  };
  for (const std::string& path : paths) {
    const Result<Payload> r = call("read_file", {{"path", path}});
    ASSERT_TRUE(r.ok() && r.value()) << path;
    const std::string wire = encodeJson(*r.value());
    EXPECT_EQ(encodeJson(Json::parse(wire)), wire) << path;
  }
}

TEST_F(FileTools, ReadFileErrors) {
  EXPECT_EQ(errorOf("read_file", {{"path", files.path().string()}}), "đây là thư mục, hãy dùng list_dir");
  EXPECT_EQ(errorOf("read_file", {{"path", files / "missing"}}),
            "open " + (files / "missing") + ": No such file or directory");
  // A named pipe without a writer neither hangs nor reads anything.
  const std::string fifo = files / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(errorOf("read_file", {{"path", fifo}}), "read " + fifo + ": Illegal seek");
  if (geteuid() != 0) {
    const std::string secret = put("secret", "x");
    chmod(secret.c_str(), 0);
    EXPECT_EQ(errorOf("read_file", {{"path", secret}}), "open " + secret + ": Permission denied");
  }
}

TEST_F(FileTools, WriteFile) {
  const std::string target = files / "out.txt";
  const struct {
    Json args;
    std::string content;
    std::int64_t written;
  } steps[] = {
      {{{"content", "Việt"}}, "Việt", 6},
      {{{"content", "\n+"}, {"append", true}}, "Việt\n+", 2},
      {{{"content", " YWJj\r\nZA==\n "}, {"encoding", "base64"}}, "abcd", 4},
      {{{"content", "AP8="}, {"encoding", "base64"}, {"append", true}}, "abcd\0\xFF"s, 2},
      {{{"content", "YWJj"}, {"encoding", "BASE64"}}, "YWJj", 4},  // any other spelling is text
      {{{"content", ""}}, "", 0},
  };
  for (const auto& s : steps) {
    Json args = s.args;
    args["path"] = target;
    const Json p = payload("write_file", args);
    EXPECT_EQ(encodeJson(p),
              R"({"bytes_written":)" + std::to_string(s.written) + R"(,"path":")" + target + "\"}")
        << args;
    EXPECT_EQ(contentOf(target), s.content) << args;
  }
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

TEST_F(FileTools, WriteFileFolders) {
  const std::string nested = files / "a/b/c.txt";
  EXPECT_EQ(errorOf("write_file", {{"path", nested}, {"content", "x"}}),
            "open " + nested + ": No such file or directory");
  payload("write_file", {{"path", nested}, {"content", "x"}, {"create_dirs", true}});
  EXPECT_EQ(contentOf(nested), "x");
  payload("write_file", {{"path", nested}, {"content", "y"}, {"create_dirs", true}});
  EXPECT_EQ(contentOf(nested), "y");
  const std::string blocked = put("plain", "") + "/sub/x.txt";
  EXPECT_EQ(errorOf("write_file", {{"path", blocked}, {"content", "x"}, {"create_dirs", true}}),
            "mkdir " + (files / "plain") + ": Not a directory");
  EXPECT_EQ(errorOf("write_file", {{"path", files.path().string()}, {"content", "x"}}),
            "open " + files.path().string() + ": Is a directory");
}

TEST_F(FileTools, CreateDirsOnAPathTooDeepForTheSystem) {
  // 30,000 parts, 60 KB: making them once recursed per part and copied each
  // prefix, until the agent ended with a segmentation fault.
  std::string deep = files.path().string();
  for (int i = 0; i < 30000; ++i) deep += "/a";
  EXPECT_EQ(errorOf("write_file", {{"path", deep + "/x.txt"}, {"content", "x"}, {"create_dirs", true}}),
            "đường dẫn dài " + std::to_string(deep.size() + 6) + " byte, quá mức hệ thống cho phép (4095)");
  EXPECT_TRUE(std::filesystem::is_empty(files.path())) << "nothing is half made for a path that cannot be written";

  std::string fits = files.path().string();
  for (int i = 0; i < 500; ++i) fits += "/b";
  payload("write_file", {{"path", fits + "/x.txt"}, {"content", "x"}, {"create_dirs", true}});
  EXPECT_EQ(contentOf(fits + "/x.txt"), "x");
}

// A path longer than any the system takes is refused before it reaches the
// system, by every tool that takes one, and nothing is made for it.
TEST_F(FileTools, PathsLongerThanTheSystemTakesAreRefusedBeforeTheyReachIt) {
  const std::string tooLong = files.path().string() + "/" + std::string(7900000, '&');
  const std::string refused = "đường dẫn dài " + std::to_string(tooLong.size()) + " byte, quá mức hệ thống cho phép (4095)";
  const struct {
    const char* tool;
    Json args;
    std::string error;
  } cases[] = {
      {"read_file", {{"path", tooLong}}, refused},
      {"list_dir", {{"path", tooLong}}, refused},
      {"write_file", {{"path", tooLong}, {"content", "x"}, {"create_dirs", true}}, refused},
      {"run_command", {{"command", "echo x > made"}, {"cwd", tooLong}},
       "thư mục làm việc dài " + std::to_string(tooLong.size()) + " byte, quá mức hệ thống cho phép (4095)"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.tool, c.args), c.error) << c.tool;
  EXPECT_TRUE(std::filesystem::is_empty(files.path()));
  // A tool that takes no such argument is not refused for it.
  EXPECT_EQ(payload("run_command", {{"command", "echo ok"}, {"path", tooLong}})["stdout"], "ok\n");
}

TEST_F(FileTools, WriteFileBadBase64) {
  const std::string target = put("keep.txt", "old");
  EXPECT_EQ(errorOf("write_file", {{"path", target}, {"content", "YW Jj"}, {"encoding", "base64"}}),
            "nội dung base64 không hợp lệ: dữ liệu base64 sai tại byte 2");
  EXPECT_EQ(contentOf(target), "old") << "nothing is written after a decoding error";
}

TEST_F(FileTools, ListDir) {
  const std::string folder = files / "list";
  mkdir(folder.c_str(), 0755);
  put("list/b.txt", "12345");
  put("list/B.txt", "");
  put("list/\xC3\xA0.txt", "");
  mkdir((folder + "/dir").c_str(), 0755);
  symlink("b.txt", (folder + "/link").c_str());
  symlink("missing", (folder + "/dangling").c_str());
  const std::time_t stamp = 1709993100;  // 2024-03-09 14:05 UTC
  struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
  utimensat(AT_FDCWD, (folder + "/b.txt").c_str(), times, 0);
  setenv("TZ", "UTC", 1);
  tzset();

  const Json p = payload("list_dir", {{"path", folder + "/./"}});
  EXPECT_EQ(p["path"], folder);
  EXPECT_EQ(p["truncated"], false);
  std::vector<std::string> names, types;
  for (const Json& e : p["entries"]) {
    names.push_back(e["name"]);
    types.push_back(e["type"]);
    EXPECT_EQ(e.begin().key(), "name") << "items keep their field order";
  }
  EXPECT_EQ(names, (std::vector<std::string>{"B.txt", "b.txt", "dangling", "dir", "link", "\xC3\xA0.txt"}));
  EXPECT_EQ(types, (std::vector<std::string>{"file", "file", "link", "dir", "link", "file"}));
  EXPECT_EQ(p["entries"][1],
            (Json{{"name", "b.txt"}, {"type", "file"}, {"size", 5}, {"modified", "2024-03-09 14:05"}}));
  EXPECT_EQ(p["entries"][4]["size"], 0) << "a link has no size of its own here";
  EXPECT_EQ(p["entries"][3]["size"], 0);
  EXPECT_FALSE(p["entries"][3]["modified"].get<std::string>().empty());
}

TEST_F(FileTools, ListDirLimitsAndErrors) {
  const std::string empty = files / "empty";
  mkdir(empty.c_str(), 0755);
  EXPECT_EQ(encodeJson(payload("list_dir", {{"path", empty}})),
            R"({"entries":[],"path":")" + empty + R"(","truncated":false})");

  for (const int count : {1000, 1001}) {
    const std::string folder = files / std::to_string(count);
    mkdir(folder.c_str(), 0755);
    for (int i = count; i > 0; --i) put(std::to_string(count) + "/f" + std::to_string(10000 + i), "");
    const Json p = payload("list_dir", {{"path", folder}});
    ASSERT_EQ(p["entries"].size(), 1000u) << count;
    EXPECT_EQ(p["entries"][0]["name"], "f10001");
    EXPECT_EQ(p["entries"][999]["name"], "f11000");
    EXPECT_EQ(p["truncated"], count > 1000);
  }

  const std::string file = put("file.txt", "x");
  EXPECT_EQ(errorOf("list_dir", {{"path", file}}), "open " + file + ": Not a directory");
  EXPECT_EQ(errorOf("list_dir", {{"path", files / "missing"}}),
            "open " + (files / "missing") + ": No such file or directory");
}

// Listings beyond the session's places wait for one to be free; one still
// waiting when the session ends goes with it.
TEST_F(FileTools, ListingsWaitForAPlaceAndEndWithTheSession) {
  std::optional<CountingGate::Place> held = app->folderListings.enter({});
  const std::optional<CountingGate::Place> alsoHeld = app->folderListings.enter({});
  ASSERT_TRUE(held && alsoHeld);
  std::optional<Result<Payload>> listed;
  std::thread first([&] { listed = call("list_dir", {{"path", files.path().string()}}); });
  held.reset();
  first.join();
  ASSERT_TRUE(listed && listed->ok()) << listed->error().message;

  held = app->folderListings.enter({});
  listed.reset();
  std::thread second([&] { listed = call("list_dir", {{"path", files.path().string()}}); });
  app->shutdown(reason::customerDisconnected);
  second.join();
  ASSERT_TRUE(listed && !listed->ok());
  EXPECT_EQ(listed->error().message, "phiên hỗ trợ đã kết thúc");
}

TEST_F(FileTools, PathsGoThroughExpansion) {
  platform.home = files.path().string();
  platform.env["VK_SUB"] = "sub";
  payload("write_file", {{"path", "~/%VK_SUB%/../x.txt"}, {"content", "ok"}});
  EXPECT_EQ(contentOf(files / "x.txt"), "ok");
  EXPECT_EQ(payload("read_file", {{"path", " ~/x.txt "}})["path"], files / "x.txt");
  EXPECT_EQ(payload("list_dir", {{"path", "~"}})["path"], files.path().string());
}

}  // namespace
}  // namespace vk
