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

TEST(InstallDir, ACopyFindsItsIdentityBesideItself) {
  class CopyIn : public test::FakePlatform {
   public:
    std::string exe;
    std::optional<std::string> registered;
    Result<std::string> executablePath() override { return exe; }
    std::string defaultInstallDir() override { return "/opt/velkaro/agent"; }
    std::optional<std::string> registeredInstallDir() override { return registered; }
  };
  test::TempFolder root;
  std::filesystem::create_directories(root / "chosen");
  test::writeFile(root / "chosen/machine.json", "{}");
  std::filesystem::create_directories(root / "bare");
  std::filesystem::create_directories(root / "odd/machine.json");
  struct Case {
    const char* vkDir;
    std::string exeFolder;
    std::optional<std::string> registered;
    std::string resident;   // where an unattended copy keeps its identity
    std::string uninstall;  // what the uninstall takes away
  };
  const Case cases[] = {
      {"", root / "chosen", std::nullopt, root / "chosen", root / "chosen"},
      {"", root / "bare", std::nullopt, "/opt/velkaro/agent", "/opt/velkaro/agent"},
      // A folder of that name is no identity.
      {"", root / "odd", std::nullopt, "/opt/velkaro/agent", "/opt/velkaro/agent"},
      {"", root / "chosen", "/srv/registered", root / "chosen", "/srv/registered"},
      {"/srv/vk", root / "chosen", "/srv/registered", "/srv/vk", "/srv/vk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exeFolder + " VK_DIR=" + c.vkDir + " registered=" + c.registered.value_or("-"));
    CopyIn platform;
    platform.env["VK_DIR"] = c.vkDir;
    platform.exe = c.exeFolder + "/VelkaroAgent";
    platform.registered = c.registered;
    EXPECT_EQ(residentDir(platform), c.resident);
    EXPECT_EQ(uninstallDir(platform), c.uninstall);
  }
}

}  // namespace
}  // namespace vk
