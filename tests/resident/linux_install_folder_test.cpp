// The Linux install folder: files replaced whole without following links,
// folders that another account controls refused, removal of the agent's own
// files only.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <tuple>
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/fake_platform.h"
#include "support/process_watch.h"
#include "temp_folder.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

// An account other than the one running the test.
constexpr uid_t otherAccount = 65534;

std::string errorOf(const Result<std::unique_ptr<Platform::InstallFolder>>& opened) {
  return opened.ok() ? "(opened)" : opened.error().message;
}

TEST(InstallFolder, CopyReplacesAnExecutableThatIsRunning) {
  test::TempFolder root;
  LinuxPlatform platform;
  Result<std::unique_ptr<Platform::InstallFolder>> folder = platform.openInstallFolder(root.path());
  ASSERT_TRUE(folder.ok()) << folder.error().message;
  const std::string exe = root / "VelkaroAgent";
  ASSERT_TRUE((*folder)->copyFile("/bin/sleep", "VelkaroAgent", 0755).ok());
  test::ChildProcess running(exe, {"60"});
  ASSERT_TRUE(test::waitUntil([&] { return test::processesRunning(exe).size() == 1; }));

  const Status copied = (*folder)->copyFile("/bin/true", "VelkaroAgent", 0755);
  ASSERT_TRUE(copied.ok()) << copied.error().message;
  EXPECT_EQ(test::readFile(exe), test::readFile("/bin/true"));
  EXPECT_EQ(test::modeOf(exe), 0755u);
  EXPECT_EQ(test::namesIn(root.path()), std::vector<std::string>{"VelkaroAgent"});
  EXPECT_TRUE(test::isRunning(running.pid()));
}

TEST(InstallFolder, FailuresNameTheOperationAndThePath) {
  test::TempFolder root;
  test::writeFile(root / "plain", "");
  LinuxPlatform platform;
  Result<std::unique_ptr<Platform::InstallFolder>> folder = platform.openInstallFolder(root.path());
  ASSERT_TRUE(folder.ok());
  const Status missingSource = (*folder)->copyFile(root / "none", "dst", 0755);
  ASSERT_FALSE(missingSource.ok());
  EXPECT_EQ(missingSource.error().message, "open " + (root / "none") + ": No such file or directory");

  struct Case {
    const char* label;
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {"folder under a file", root / "plain/sub/dir", "mkdir " + (root / "plain/sub") + ": Not a directory"},
      {"file in place of the folder", root / "plain", "mkdir " + (root / "plain") + ": Not a directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(platform.openInstallFolder(c.path)), c.message) << c.label;

  Result<std::unique_ptr<Platform::InstallFolder>> none = platform.openInstallFolderToRemove(root / "none");
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_EQ(*none, nullptr);
}

TEST(InstallFolder, IsMadeForThisAccountAloneWhateverTheUmask) {
  test::TempFolder root;
  LinuxPlatform platform;
  const mode_t old = umask(0);
  const Result<std::unique_ptr<Platform::InstallFolder>> made = platform.openInstallFolder(root / "a/b");
  umask(old);
  ASSERT_TRUE(made.ok()) << made.error().message;
  for (const std::string& dir : {root / "a", root / "a/b"}) {
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
    EXPECT_EQ(st.st_uid, geteuid()) << dir;
  }
  // The copy that a logon starts under the customer's account reads a folder
  // that the system owns.
  EXPECT_TRUE(platform.openInstallFolder("/usr").ok());
}

// Every folder from the root down is judged, through links as well: one that
// another account owns or may write to could be moved aside with the install
// folder in it and a folder of that account's put in its place.
TEST(InstallFolder, EveryFolderOnTheWayMustBeRootsOrThisAccountsAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  test::TempFolder root;
  const auto folder = [&](const std::string& name, mode_t mode, uid_t owner = 0) {
    fs::create_directories(root / name);
    EXPECT_EQ(chmod((root / name).c_str(), mode), 0) << name;
    EXPECT_EQ(chown((root / name).c_str(), owner, owner), 0) << name;
  };
  folder("theirs", 0755, otherAccount);
  folder("open", 0777);
  folder("group", 0775);
  folder("sticky", 01777);
  folder("plain/deeper", 0755);
  folder("open/inner", 0755);
  folder("theirs/inner", 0755);
  fs::create_directory_symlink(root / "plain", root / "their-link");
  ASSERT_EQ(lchown((root / "their-link").c_str(), otherAccount, otherAccount), 0);
  fs::create_directory_symlink("../theirs/inner", root / "plain/to-theirs");
  fs::create_directory_symlink(root / "plain/deeper", root / "plain/to-deeper");

  const auto refused = [&](const std::string& what, const std::string& dir, const char* why) {
    return what + " chứa thư mục cài " + dir + why + ", không an toàn";
  };
  const char* owned = " thuộc tài khoản khác";
  const char* writable = " để tài khoản khác đổi tên hay thay được";
  struct Case {
    const char* label;
    std::string dir;
    std::string outcome;  // "(opened)" or the refusal
  };
  const Case cases[] = {
      {"parent of another account", root / "theirs/agent", refused("thư mục " + (root / "theirs"), root / "theirs/agent", owned)},
      {"grandparent of another account", root / "theirs/inner/agent",
       refused("thư mục " + (root / "theirs"), root / "theirs/inner/agent", owned)},
      {"parent open to all", root / "open/agent", refused("thư mục " + (root / "open"), root / "open/agent", writable)},
      {"grandparent open to all", root / "open/inner/a/agent",
       refused("thư mục " + (root / "open"), root / "open/inner/a/agent", writable)},
      {"parent open to its group", root / "group/agent", refused("thư mục " + (root / "group"), root / "group/agent", writable)},
      {"link of another account on the way", root / "their-link/agent",
       "liên kết " + (root / "their-link") + " dẫn tới thư mục cài " + (root / "their-link/agent") + owned +
           ", không an toàn"},
      {"own link into another account's folder", root / "plain/to-theirs/agent",
       refused("thư mục " + (root / "theirs"), root / "plain/to-theirs/agent", owned)},
      {"parent open to all but sticky", root / "sticky/agent", "(opened)"},
      {"root's folders and own links", root / "plain/to-deeper/agent", "(opened)"},
  };
  for (const Case& c : cases) {
    LinuxPlatform platform;
    EXPECT_EQ(errorOf(platform.openInstallFolder(c.dir)), c.outcome) << c.label;
    // A refusal makes nothing.
    if (c.outcome != "(opened)") {
      EXPECT_FALSE(fs::exists(fs::symlink_status(c.dir))) << c.label;
    }
  }
  EXPECT_FALSE(fs::exists(root / "open/inner/a"));
}

TEST(InstallFolder, AFileIsReplacedNeverWrittenThroughALinkInItsPlace) {
  test::TempFolder root;
  test::writeFile(root / "victim", "victim");
  fs::permissions(root / "victim", fs::perms(0600));
  fs::create_directory(root / "agent");
  fs::permissions(root / "agent", fs::perms(0755));
  for (const char* name : {"machine.json", "VelkaroAgent"})
    fs::create_symlink(root / "victim", root / (std::string("agent/") + name));

  LinuxPlatform platform;
  Result<std::unique_ptr<Platform::InstallFolder>> folder = platform.openInstallFolder(root / "agent");
  ASSERT_TRUE(folder.ok()) << folder.error().message;
  ASSERT_TRUE((*folder)->replaceFile("machine.json", "{}", 0644).ok());
  ASSERT_TRUE((*folder)->copyFile("/bin/true", "VelkaroAgent", 0755).ok());

  EXPECT_EQ(test::readFile(root / "victim"), "victim");
  EXPECT_EQ(test::modeOf(root / "victim"), 0600u);
  for (const auto& [name, bytes, mode] : {std::tuple<std::string, std::string, unsigned>{"machine.json", "{}", 0644u},
                                          {"VelkaroAgent", test::readFile("/bin/true"), 0755u}}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / ("agent/" + name)))) << name;
    EXPECT_TRUE(test::readFile(root / ("agent/" + name)) == bytes) << name;
    EXPECT_EQ(test::modeOf(root / ("agent/" + name)), mode) << name;
  }
  EXPECT_EQ(test::namesIn(root / "agent"), (std::vector<std::string>{"VelkaroAgent", "machine.json"}));
}

TEST(InstallFolder, RemovalTakesTheNamedFileWithItsLeftoversAndAnEmptyFolder) {
  test::TempFolder root;
  const std::string dir = root / "agent";
  fs::create_directory(dir);
  for (const char* name : {"VelkaroAgent", "VelkaroAgent.new", "VelkaroAgent.new-0123456789abcdef", "VelkaroAgentOld",
                           "notes.txt"})
    test::writeFile(dir + "/" + name, "x");
  fs::create_symlink(root / "victim", dir + "/VelkaroAgent.new-link");
  test::writeFile(root / "victim", "victim");
  fs::create_directory(dir + "/VelkaroAgent.new-folder");

  LinuxPlatform platform;
  Result<std::unique_ptr<Platform::InstallFolder>> folder = platform.openInstallFolderToRemove(dir);
  ASSERT_TRUE(folder.ok()) << folder.error().message;
  ASSERT_NE(*folder, nullptr);
  EXPECT_TRUE((*folder)->holds("VelkaroAgent"));
  EXPECT_FALSE((*folder)->holds("VelkaroAgent.new-folder"));
  EXPECT_FALSE((*folder)->holds("VelkaroAgent.new-link"));
  ASSERT_TRUE((*folder)->removeFile("VelkaroAgent").ok());
  ASSERT_TRUE((*folder)->removeFile("machine.json").ok());
  EXPECT_FALSE((*folder)->holds("VelkaroAgent"));
  EXPECT_EQ(test::namesIn(dir), (std::vector<std::string>{"VelkaroAgent.new-folder", "VelkaroAgentOld", "notes.txt"}));
  EXPECT_EQ(test::readFile(root / "victim"), "victim");

  ASSERT_TRUE((*folder)->removeIfEmpty().ok());
  EXPECT_TRUE(fs::exists(dir));
  fs::remove_all(dir + "/VelkaroAgent.new-folder");
  ASSERT_TRUE((*folder)->removeFile("VelkaroAgentOld").ok());
  ASSERT_TRUE((*folder)->removeFile("notes.txt").ok());
  ASSERT_TRUE((*folder)->removeIfEmpty().ok());
  EXPECT_FALSE(fs::exists(dir));
}

TEST(InstallFolder, RemovalRefusesTheRootHomesLinksAndOtherAccountsFolders) {
  test::TempFolder root;
  const std::string home = root / "home";
  fs::create_directory(home);
  test::writeFile(home + "/VelkaroAgent", "");
  test::FakePlatform platform;
  platform.env["HOME"] = home;

  struct Case {
    std::string path;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"/", "đó là thư mục gốc"},
      {home, "đó là thư mục nhà của một tài khoản"},
      {root / "link", "đó là một liên kết"},
      {root / "file", "đó không phải một thư mục"},
  };
  fs::create_directory_symlink(root / "agent", root / "link");
  test::writeFile(root / "file", "");
  fs::create_directory(root / "agent");
  // The account's home in the password database, when it has one here.
  if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && fs::is_directory(pw->pw_dir))
    cases.push_back({fs::path(pw->pw_dir).lexically_normal().string(), "đó là thư mục nhà của một tài khoản"});
  for (const Case& c : cases)
    EXPECT_EQ(errorOf(platform.openInstallFolderToRemove(c.path)),
              c.path + " không phải thư mục cài của Velkaro Agent: " + c.reason);
  EXPECT_TRUE(fs::exists(home + "/VelkaroAgent"));
}

TEST(InstallFolder, AFolderOfAnotherAccountIsNotRemoved) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  test::TempFolder root;
  const std::string dir = root / "agent";
  fs::create_directory(dir);
  test::writeFile(dir + "/VelkaroAgent", "");
  ASSERT_EQ(chown(dir.c_str(), otherAccount, otherAccount), 0);
  LinuxPlatform platform;
  EXPECT_EQ(errorOf(platform.openInstallFolderToRemove(dir)),
            dir + " không phải thư mục cài của Velkaro Agent: thư mục thuộc tài khoản khác");
  EXPECT_TRUE(fs::exists(dir + "/VelkaroAgent"));
}

}  // namespace
}  // namespace vk
