// The agent's process keeps the account's other programs, the technician's
// commands among them, to seeing, waiting for and ending it. That Windows
// then refuses them PROCESS_VM_READ is the system's part, which Wine does not
// enforce; what is checked here is the access list the process is left with.
#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include "platform/windows/windows_platform.h"

namespace vk {
namespace {

TEST(WindowsProcessMemory, OnlySystemKeepsMoreThanSeeingWaitingForAndEnding) {
  WindowsPlatform().closeProcessMemoryToOtherProcesses();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);

  constexpr DWORD seeWaitEnd = PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE | PROCESS_TERMINATE;
  bool ownerRightsLimited = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    const auto* header = static_cast<ACE_HEADER*>(ace);
    ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE) << "ACE " << i;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (IsWellKnownSid(sid, WinLocalSystemSid)) continue;
    EXPECT_EQ(allowed->Mask & ~seeWaitEnd, 0u) << "ACE " << i << " gives more: 0x" << std::hex << allowed->Mask;
    // Without it the owner could give itself the rest: its implicit right to
    // change the access list.
    if (IsWellKnownSid(sid, WinCreatorOwnerRightsSid)) ownerRightsLimited = true;
  }
  EXPECT_TRUE(ownerRightsLimited);
  LocalFree(descriptor);
}

}  // namespace
}  // namespace vk
