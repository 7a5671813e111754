#include "platform/windows/machine_arch.h"

namespace vk {

std::string archOfMachine(std::optional<std::uint16_t> nativeMachine, std::string_view built) {
  if (nativeMachine) {
    switch (*nativeMachine) {
      case 0x8664:  // IMAGE_FILE_MACHINE_AMD64
        return "amd64";
      case 0xAA64:  // IMAGE_FILE_MACHINE_ARM64
        return "arm64";
      case 0x014C:  // IMAGE_FILE_MACHINE_I386
        return "386";
      case 0x01C4:  // IMAGE_FILE_MACHINE_ARMNT
        return "arm";
      default:
        break;
    }
  }
  return std::string(built);
}

}  // namespace vk
