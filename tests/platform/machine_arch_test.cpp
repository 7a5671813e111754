#include "platform/windows/machine_arch.h"

#include <gtest/gtest.h>

namespace vk {
namespace {

TEST(MachineArch, TheSystemsOwnMachineOverTheBuilds) {
  const struct {
    std::optional<std::uint16_t> native;
    const char* built;
    const char* name;
  } cases[] = {
      {0x8664, "amd64", "amd64"},
      // The x64 build emulated on an ARM64 PC.
      {0xAA64, "amd64", "arm64"},
      {0xAA64, "arm64", "arm64"},
      {0x014C, "386", "386"},
      {0x8664, "386", "amd64"},
      {0x01C4, "386", "arm"},
      // Before Windows 10 1709 the system does not say.
      {std::nullopt, "amd64", "amd64"},
      {0x0200, "amd64", "amd64"},  // Itanium: no word for it
  };
  for (const auto& c : cases) EXPECT_EQ(archOfMachine(c.native, c.built), c.name) << c.native.value_or(0);
}

}  // namespace
}  // namespace vk
