#include "platform/windows/program_data.h"

#include <gtest/gtest.h>

namespace vk {
namespace {

TEST(ProgramData, TheWindowsDefaultInstallFolderLiesUnderIt) {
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

}  // namespace
}  // namespace vk
