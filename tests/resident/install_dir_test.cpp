#include "resident/install_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_platform.h"
#include "temp_folder.h"

namespace vk {
namespace {

TEST(InstallDir, TakesVkDirAsItIsOrTheSystemDefault) {
  struct Case {
    const char* vkDir;  // nullptr: not set
    const char* dir;
    const char* exe;
  };
  const Case cases[] = {
      {nullptr, "/opt/velkaro/agent", "/opt/velkaro/agent/VelkaroAgent"},
      {"", "/opt/velkaro/agent", "/opt/velkaro/agent/VelkaroAgent"},
      {"/srv/vk agent", "/srv/vk agent", "/srv/vk agent/VelkaroAgent"},
      {"/srv/vk/", "/srv/vk/", "/srv/vk/VelkaroAgent"},
      {"relative/dir", "relative/dir", "relative/dir/VelkaroAgent"},
  };
  for (const Case& c : cases) {
    test::FakePlatform platform;
    // An empty value counts as unset, which hides any VK_DIR of the test's own.
    platform.env["VK_DIR"] = c.vkDir ? c.vkDir : "";
    EXPECT_EQ(installDir(platform), c.dir) << (c.vkDir ? c.vkDir : "(unset)");
    EXPECT_EQ(installedExe(platform), c.exe) << (c.vkDir ? c.vkDir : "(unset)");
  }
}

TEST(InstallDir, WindowsDefaultLiesUnderProgramData) {
  struct Case {
    std::optional<std::string> programData;
    const char* dir;
  };
  const Case cases[] = {
      {std::nullopt, "C:\\ProgramData\\Velkaro\\Agent"},
      {"", "C:\\ProgramData\\Velkaro\\Agent"},
      {"D:\\Data", "D:\\Data\\Velkaro\\Agent"},
      {"D:\\Data\\", "D:\\Data\\Velkaro\\Agent"},
      {"D:/Data", "D:\\Data\\Velkaro\\Agent"},
      {"C:\\", "C:\\Velkaro\\Agent"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(programDataInstallDir(c.programData), c.dir) << c.programData.value_or("(unset)");
}

TEST(InstallDir, AnUnattendedCopyFindsItsIdentityBesideItself) {
  class CopyIn : public test::FakePlatform {
   public:
    std::string exe;
    Result<std::string> executablePath() override { return exe; }
    std::string defaultInstallDir() override { return "/opt/velkaro/agent"; }
  };
  test::TempFolder root;
  std::filesystem::create_directories(root / "chosen");
  test::writeFile(root / "chosen/machine.json", "{}");
  std::filesystem::create_directories(root / "bare");
  std::filesystem::create_directories(root / "odd/machine.json");
  struct Case {
    const char* vkDir;
    std::string exeFolder;
    std::string dir;
  };
  const Case cases[] = {
      {"", root / "chosen", root / "chosen"},
      {"", root / "bare", "/opt/velkaro/agent"},
      {"", root / "odd", "/opt/velkaro/agent"},  // a folder of that name is no identity
      {"/srv/vk", root / "chosen", "/srv/vk"},
  };
  for (const Case& c : cases) {
    CopyIn platform;
    platform.env["VK_DIR"] = c.vkDir;
    platform.exe = c.exeFolder + "/VelkaroAgent";
    EXPECT_EQ(residentDir(platform), c.dir) << c.exeFolder << " " << c.vkDir;
  }
}

}  // namespace
}  // namespace vk
