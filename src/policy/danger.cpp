#include "policy/danger.h"

#include <algorithm>

#include "core/app.h"
#include "core/text.h"
#include "platform/platform.h"
#include "policy/danger_rules.h"
#include "tools/call_args.h"
#include "tools/dispatch.h"
#include "tools/expand_path.h"

namespace vk {

namespace {

// One spelling for the path rules.
std::string ruleSpelling(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return toLowerUnicode(path);
}

}  // namespace

std::string dangerReason(App& app, const std::string& tool, std::string_view rawArgs, const CallTarget& target) {
  if (tool == "run_command") return std::string(commandRules().firstMatch(parseArgs(rawArgs).Command));
  if (tool != "write_file") return "";
  // The path as the write will use it, and the file it really reaches once
  // links are followed: a harmless name may lead into a system folder.
  const std::string path = expandPath(app.platform, parseArgs(rawArgs, app.platform.pathRules()).Path);
  const std::string reached = target.file ? target.file->target() : path;
  return std::string(writePathRules().firstMatch(ruleSpelling(path), ruleSpelling(reached)));
}

std::string dangerReason(App& app, const std::string& tool, std::string_view rawArgs) {
  return dangerReason(app, tool, rawArgs, fixCallTarget(app, tool, rawArgs));
}

}  // namespace vk
