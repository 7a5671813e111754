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

TEST(UserDirs, TheAccountARootAgentWorksForIsTheOneThatStartedItThroughSudoOrPkexec) {
  using Env = std::optional<std::string>;
  struct Case {
    uid_t effective;
    Env sudo, pkexec;
    std::optional<uid_t> account;
  };
  const Case cases[] = {
      {0, "1000", std::nullopt, 1000},
      {0, std::nullopt, "1001", 1001},
      // pkexec clears what came before it: a SUDO_UID beside it came later.
      {0, "1000", "1001", 1000},
      {0, "garbage", "1001", 1001},
      // Root by itself, or through sudo from root.
      {0, std::nullopt, std::nullopt, std::nullopt},
      {0, "0", std::nullopt, std::nullopt},
      {0, "", std::nullopt, std::nullopt},
      {0, "-5", std::nullopt, std::nullopt},
      {0, "1000 ", std::nullopt, std::nullopt},
      {0, "4294967295", std::nullopt, std::nullopt},
      {0, "99999999999", std::nullopt, std::nullopt},
      {0, "4294967294", std::nullopt, 4294967294u},
      // Not root: the variables were passed on by hand and change nothing.
      {1000, "1001", "1002", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(invokingAccount(c.effective, c.sudo, c.pkexec), c.account)
        << c.effective << " " << c.sudo.value_or("-") << " " << c.pkexec.value_or("-");
}

TEST(UserDirs, ResidentRecordsAreRootsBesideTheAgentAndEveryOtherAccountsInItsOwnHome) {
  using Env = std::optional<std::string>;
  struct Case {
    uid_t effective;
    const char* install;
    const char* home;
    Env stateHome;
    const char* folder;
  };
  const Case cases[] = {
      {0, "/opt/velkaro/agent", "/root", std::nullopt, "/opt/velkaro/agent/records"},
      {0, "/opt/velkaro/agent/", "/root", "/root/.state", "/opt/velkaro/agent/records"},
      {1000, "/opt/velkaro/agent", "/home/an", std::nullopt, "/home/an/.local/state/velkaro/records"},
      {1000, "/opt/velkaro/agent", "/home/an/", "", "/home/an/.local/state/velkaro/records"},
      {1000, "/opt/velkaro/agent", "/home/an", "/home/an/state", "/home/an/state/velkaro/records"},
      {1000, "/opt/velkaro/agent", "/home/an", "relative/state", "/home/an/.local/state/velkaro/records"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(residentRecordsFolder(c.effective, c.install, c.home, c.stateHome), c.folder) << c.effective << c.home;
}

TEST(UserDirs, TheBrowsersPageGoesToTheHomeWhereASnapBrowserReadsIt) {
  struct Case {
    std::optional<std::string> home;
    const char* parent;
  };
  const Case cases[] = {
      {"/home/an", "/home/an"},
      {"/home/an/", "/home/an"},
      {"/home/Nguyễn Văn An", "/home/Nguyễn Văn An"},
      {std::nullopt, "/tmp"},
      {"", "/tmp"},
      {"/", "/tmp"},
      {"relative", "/tmp"},
  };
  for (const Case& c : cases) EXPECT_EQ(browserPageParent(c.home, "/tmp"), c.parent) << c.home.value_or("-");
}

}  // namespace
}  // namespace vk
