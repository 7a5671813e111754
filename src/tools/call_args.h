#pragma once
// The arguments of a technician's call: one record for all six tools, each
// reading only its own fields. A zero field means the argument was not given.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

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
  // Why Path or Cwd cannot be used as given, found while reading them; empty
  // when they can. Only a tool that takes the argument refuses for it.
  std::string PathRefused;
  std::string CwdRefused;
};

// Lenient decoding of the raw `args` JSON: keys match without regard to
// letter case and the last one counts; a member of the wrong type is skipped;
// anything that is not a well-formed object leaves every field zero.
CallArgs parseArgs(std::string_view raw);
// The same, and a path or folder longer than the system takes any path (4095
// bytes on Linux, 32767 UTF-16 units on Windows) is refused: PathRefused or
// CwdRefused says so, and the argument keeps only its start, cut as the
// journal cuts texts.
CallArgs parseArgs(std::string_view raw, Platform::PathRules rules);

// The longest path the system takes: bytes on Linux, UTF-16 units on Windows.
std::size_t longestPath(Platform::PathRules rules);
// A text's length as that system counts a path.
std::size_t pathLength(Platform::PathRules rules, std::string_view text);

}  // namespace vk
