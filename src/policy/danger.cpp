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

std::vector<DangerLine> dangerLines(std::string_view command, const DangerRules& rules) {
  std::vector<DangerLine> found;
  std::size_t number = 0;
  while (!command.empty() && found.size() < dangerLinesShown) {
    const std::size_t end = command.find('\n');
    std::string_view line = command.substr(0, end);
    command.remove_prefix(end == std::string_view::npos ? command.size() : end + 1);
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (const std::string_view reason = rules.firstMatch(line); !reason.empty())
      found.push_back({number, cutCodePoints(std::string(line), dangerLineLimit), std::string(reason)});
  }
  return found;
}

std::size_t lineCount(std::string_view text) {
  if (text.empty()) return 0;
  const auto breaks = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return text.ends_with('\n') ? breaks : breaks + 1;
}

}  // namespace vk
