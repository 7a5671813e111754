#include "resident/installer.h"

#include <filesystem>
#include <gtest/gtest.h>

#include "support/fake_platform.h"
#include "temp_folder.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

// A logon task that cannot be made, and a record of what the install went on
// to end and start.
class RefusingLogonTask : public test::FakePlatform {
 public:
  std::string output;
  std::vector<std::string> steps;

  Status createLogonTask(const std::string&, const std::string&) override { return fail(output); }
  void endRunningCopies(const std::string& exe) override { steps.push_back("end " + exe); }
  void startDetached(const std::string& program, const std::vector<std::string>&) override {
    steps.push_back("start " + program);
  }
};

TEST(Installer, LogonTaskFailureShowsItsTrimmedOutputCutShort) {
  struct Case {
    std::string output;
    std::string shown;
  };
  const std::string long500(500, 'x');
  const std::string vietnamese400 = [] {
    std::string s;
    for (int i = 0; i < 400; ++i) s += "ệ";
    return s;
  }();
  std::string vietnamese300;
  for (int i = 0; i < 300; ++i) vietnamese300 += "ệ";
  const Case cases[] = {
      {" \n" + long500 + "\r\n", std::string(300, 'x') + "…"},
      {vietnamese400, vietnamese300 + "…"},
      {std::string(300, 'y') + "\n", std::string(300, 'y')},
      {"LỖI: Truy cập bị từ chối.\n", "LỖI: Truy cập bị từ chối."},
  };
  for (const Case& c : cases) {
    test::TempFolder root;
    RefusingLogonTask platform;
    platform.env["VK_DIR"] = root / "agent";
    platform.output = c.output;
    const Status installed = installService(platform);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().message, "tạo tác vụ định kỳ: " + c.shown);
    // The steps before stay in place; nothing is ended or started.
    EXPECT_TRUE(fs::exists(root / "agent/VelkaroAgent"));
    EXPECT_TRUE(fs::exists(root / "agent/machine.json"));
    EXPECT_TRUE(platform.steps.empty());
  }
}

}  // namespace
}  // namespace vk
