#include "platform/linux/user_dirs.h"

#include <gtest/gtest.h>

namespace vk {
namespace {

TEST(UserDirs, TheDocumentsFolderAsXdgUserDirsWritesIt) {
  struct Case {
    const char* text;
    std::optional<std::string> folder;
  };
  const Case cases[] = {
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Tài liệu\"\n", "/home/an/Tài liệu"},
      {"XDG_DOCUMENTS_DIR=\"/srv/docs\"", "/srv/docs"},
      {"  XDG_DOCUMENTS_DIR = \"$HOME/My \\\"Docs\\\"\"\r\n", "/home/an/My \"Docs\""},
      {"XDG_DOCUMENTS_DIR=\"$HOME\"", "/home/an"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/a\"\nXDG_DOCUMENTS_DIR=\"$HOME/b\"", "/home/an/b"},
      // Neither absolute nor under $HOME, unquoted, another key, commented out.
      {"XDG_DOCUMENTS_DIR=\"Documents\"", std::nullopt},
      {"XDG_DOCUMENTS_DIR=$HOME/Documents", std::nullopt},
      {"XDG_DOCUMENTS_DIRS=\"$HOME/x\"", std::nullopt},
      {"# XDG_DOCUMENTS_DIR=\"$HOME/x\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(userDirFromText(c.text, "XDG_DOCUMENTS_DIR", "/home/an"), c.folder) << c.text;
}

}  // namespace
}  // namespace vk
