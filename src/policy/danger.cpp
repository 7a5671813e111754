#include "policy/danger.h"

#include <algorithm>

#include "core/app.h"
#include "core/text.h"
#include "policy/danger_rules.h"
#include "tools/call_args.h"
#include "tools/expand_path.h"

namespace vk {

std::string dangerReason(App& app, const std::string& tool, std::string_view rawArgs) {
  if (tool == "run_command") return std::string(commandRules().firstMatch(parseArgs(rawArgs).Command));
  if (tool != "write_file") return "";
  // The path as the write will use it, in one spelling for the rules.
  std::string path = expandPath(app.platform, parseArgs(rawArgs).Path);
  std::replace(path.begin(), path.end(), '\\', '/');
  return std::string(writePathRules().firstMatch(toLowerUnicode(path)));
}

}  // namespace vk
