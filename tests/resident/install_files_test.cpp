#include "resident/install_files.h"

#include <filesystem>
#include <gtest/gtest.h>

#include "support/process_watch.h"
#include "support/child_process.h"
#include "temp_folder.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

TEST(InstallFiles, CopyReplacesAnExecutableThatIsRunning) {
  test::TempFolder root;
  const std::string exe = root / "VelkaroAgent";
  ASSERT_TRUE(copyFile("/bin/sleep", exe).ok());
  test::ChildProcess running(exe, {"60"});
  ASSERT_TRUE(test::waitUntil([&] { return test::processesRunning(exe).size() == 1; }));

  const Status copied = copyFile("/bin/true", exe);
  ASSERT_TRUE(copied.ok()) << copied.error().message;
  EXPECT_EQ(test::readFile(exe), test::readFile("/bin/true"));
  EXPECT_EQ(test::modeOf(exe), 0755u);
  EXPECT_FALSE(fs::exists(exe + ".new"));
  EXPECT_TRUE(test::isRunning(running.pid()));
}

TEST(InstallFiles, FailuresNameTheOperationAndThePath) {
  test::TempFolder root;
  test::writeFile(root / "plain", "");
  struct Case {
    const char* label;
    Status status;
    std::string message;
  };
  const Case cases[] = {
      {"source missing", copyFile(root / "none", root / "dst"), "open " + (root / "none") + ": No such file or directory"},
      {"target folder missing", copyFile("/bin/true", root / "none/dst"),
       "open " + (root / "none/dst.new") + ": No such file or directory"},
      {"folder under a file", makeFolders(root / "plain/sub/dir"),
       "mkdir " + (root / "plain/sub") + ": Not a directory"},
      {"file in place of the folder", makeFolders(root / "plain"), "mkdir " + (root / "plain") + ": Not a directory"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.status.ok()) << c.label;
    EXPECT_EQ(c.status.error().message, c.message) << c.label;
  }
  EXPECT_TRUE(removeFolder(root / "none").ok());
}

}  // namespace
}  // namespace vk
