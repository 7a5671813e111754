// machine.json as found on disk: any bytes read without a crash, and what is
// read is written back in a form that reads the same.
#include "resident/machine_identity.h"
#include "support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const vk::MachineInfo info = vk::decodeMachine(vk::fuzz::text(data, size));
  FUZZ_CHECK(vk::fuzz::validUtf8(info.ID) == info.ID && vk::fuzz::validUtf8(info.Name) == info.Name);
  const vk::MachineInfo again = vk::decodeMachine(vk::machineJson(info));
  FUZZ_CHECK(again.ID == info.ID && again.Name == info.Name);
  return 0;
}
