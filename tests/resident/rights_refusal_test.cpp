// Without administrator rights the resident commands refuse before they
// change anything. The rights come from the elevation query, answered here by
// the test, so this runs where every process is elevated (Wine) too.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string_view>

#include "core/build_settings.h"
#include "resident/installer.h"
#include "support/fake_platform.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

class Unelevated : public test::FakePlatform {
 public:
  Unelevated() { elevated = false; }
  void writeError(std::string_view text) override {
    std::lock_guard lock(m_);
    errors += text;
  }
  std::string errors;
};

TEST(ResidentRights, CommandsWithoutAdministratorRightsRefuseAndChangeNothing) {
  const bool hasSecret = !std::string_view(build::enrollSecret).empty();
  const fs::path folder = fs::temp_directory_path() / "vk-rights-refusal-never-made";
  const struct {
    int (*command)(Platform&);
    std::string err;
  } cases[] = {
      {runInstall, hasSecret ? "Cần quyền quản trị để cài. Chạy lại với quyền Administrator / sudo.\n"
                             : "Bản này không hỗ trợ cài thường trú (chưa nung mã đăng ký lúc build).\n"},
      {runUninstall, "Cần quyền quản trị để gỡ. Chạy lại với quyền Administrator / sudo.\n"},
  };
  for (const auto& c : cases) {
    Unelevated platform;
    platform.env["VK_DIR"] = folder.string();
    EXPECT_EQ(c.command(platform), 2);
    EXPECT_EQ(platform.errors, c.err);
    EXPECT_FALSE(fs::exists(folder));
  }
}

}  // namespace
}  // namespace vk
