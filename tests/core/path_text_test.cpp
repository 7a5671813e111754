#include "core/path_text.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/platform.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

// Written through std::filesystem, read back through the platform's own calls:
// the name must arrive as the same UTF-8 on either side.
TEST(PathText, VietnameseNamesReachTheFileSystemIntact) {
  std::unique_ptr<Platform> platform = makePlatform();
  std::uint8_t noise[6];
  platform->secureRandom(noise);
  std::string leaf = "vk-tên-";
  for (std::uint8_t b : noise) leaf += "0123456789abcdef"[b % 16];
  const std::string folder = utf8FromPath(pathFromUtf8(platform->tempDir()) / pathFromUtf8(leaf));
  ASSERT_TRUE(platform->createFolders(folder).ok());

  const std::string name = "Đà Nẵng – hoá đơn.txt";
  EXPECT_EQ(utf8FromPath(pathFromUtf8(name)), name);
  std::ofstream(pathFromUtf8(folder) / pathFromUtf8(name)) << "x";
  const auto entries = platform->listFolder(folder);
  ASSERT_TRUE(entries.ok()) << entries.error().message;
  ASSERT_EQ(entries.value().size(), 1u);
  EXPECT_EQ(entries.value()[0].name, name);

  std::error_code ignored;
  fs::remove_all(pathFromUtf8(folder), ignored);
}

// Bytes that are not UTF-8 stay as they are where names are bytes (Linux)
// and become U+FFFD where they are UTF-16 (Windows); neither throws.
TEST(PathText, BytesThatAreNotTextNeverThrow) {
  for (const std::string bad : {"a\xff" "b", "\xed\xa0\x80", "x\xf0\x9f"}) {
    const std::string back = utf8FromPath(pathFromUtf8(bad));
    EXPECT_TRUE(back == bad || back.find("\xef\xbf\xbd") != std::string::npos) << back;
  }
  EXPECT_EQ(utf8FromPath(pathFromUtf8("😀 Đ")), "😀 Đ");
}

}  // namespace
}  // namespace vk
