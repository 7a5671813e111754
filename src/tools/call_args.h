#pragma once
// The arguments of a technician's call: one record for all six tools, each
// reading only its own fields. A zero field means the argument was not given.
#include <cstdint>
#include <string>
#include <string_view>

namespace vk {

struct CallArgs {
  std::string Command;
  std::string Cwd;
  std::int64_t TimeoutSec = 0;
  std::string Path;
  std::int64_t Offset = 0;
  std::int64_t MaxBytes = 0;
  std::string Content;
  std::string Encoding;
  bool Append = false;
  bool CreateDirs = false;
  std::int64_t MaxSize = 0;
};

// Lenient decoding of the raw `args` JSON: keys match without regard to
// letter case and the last one counts; a member of the wrong type is skipped;
// anything that is not a well-formed object leaves every field zero.
CallArgs parseArgs(std::string_view raw);

}  // namespace vk
