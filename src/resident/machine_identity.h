#pragma once
// The identity a resident agent enrolls with, kept in machine.json in the
// install folder so the relay sees the same machine at every start.
#include <string>
#include <string_view>

#include "core/result.h"

namespace vk {

class Platform;

// The identity's file in the install folder.
inline constexpr const char* machineFileName = "machine.json";

struct MachineInfo {
  std::string ID;    // "machine_id": 32 lower-case hex digits when made here
  std::string Name;  // "name": the host name when the field was filled
};

// Reads machine.json in the folder, filling and storing whatever field is
// missing; a stored field is never replaced. Creates the folder when needed.
// Without a folder: the install folder.
Result<MachineInfo> loadOrCreateMachine(Platform& platform, const std::string& dir);
Result<MachineInfo> loadOrCreateMachine(Platform& platform);

// The fields of a machine.json: keys match regardless of letter case, the
// last match counts, a value that is not a text leaves its field empty, and
// invalid UTF-8 reads as U+FFFD.
MachineInfo decodeMachine(std::string_view bytes);

// The file's exact contents: indented by two spaces, no final line end.
std::string machineJson(const MachineInfo& info);

}  // namespace vk
