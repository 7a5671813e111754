#include "platform/windows/device_names.h"

#include <gtest/gtest.h>

#include <string>

namespace vk {
namespace {

TEST(DeviceNames, ReservedNamesInAnyFolderWithAnyExtension) {
  const struct {
    std::wstring path;
    bool device;
  } cases[] = {
      {L"C:\\x\\nul.txt", true},
      {L"C:\\x\\CON", true},
      {L"aux", true},
      {L"C:prn.log", true},
      {L"C:\\x\\conin$", true},
      {L"C:\\x\\CONOUT$.txt", true},
      {L"C:\\x\\com1", true},
      {L"C:\\x\\LPT9.doc", true},
      {L"C:\\x\\com0.txt", true},
      {L"C:\\x\\LPT0", true},
      {L"C:\\x\\lpt0 .log", true},
      {L"C:\\x\\COM\u00B9", true},
      {L"C:\\x\\lpt\u00B2.txt", true},
      {L"C:\\x\\COM\u00B3", true},
      {L"\\\\.\\PhysicalDrive0", true},
      {L"\\\\?\\GLOBALROOT\\Device\\Null", true},
      {L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\x", true},
      {L"C:\\x\\COM10", false},
      {L"C:\\x\\COM\u2074", false},
      {L"C:\\x\\LPT", false},
      {L"C:\\x\\console.txt", false},
      {L"C:\\x\\nul\\file.txt", false},
      {L"C:\\x\\nully", false},
      {L"\\\\?\\C:\\x\\notes.txt", false},
      {L"\\\\?\\UNC\\server\\share\\notes.txt", false},
      {L"\\\\server\\share\\com0x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
    EXPECT_EQ(namesDevice(c.path), c.device);
  }
}

}  // namespace
}  // namespace vk
