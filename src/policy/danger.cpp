#include "policy/danger.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/app.h"
#include "core/text.h"
#include "platform/platform.h"
#include "policy/danger_rules.h"
#include "resident/install_dir.h"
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

AgentFacts agentFacts(App& app) {
  AgentFacts facts;
  facts.pid = app.platform.processId();
  std::string url;
  {
    std::lock_guard lock(app.mu);
    url = app.uiURL;
  }
  // "http://127.0.0.1:PORT/…"
  if (const std::size_t colon = url.find(':', 5); colon != std::string::npos)
    facts.pagePort = static_cast<std::uint16_t>(std::strtoul(url.c_str() + colon + 1, nullptr, 10));
  facts.paths.push_back(installDir(app.platform));
  if (Result<std::string> exe = app.platform.executablePath()) facts.paths.push_back(exe.value());
  return facts;
}

std::string foregroundReason(App& app) {
  const Platform::ForegroundWindow front = app.platform.foregroundWindow(app.timings.foregroundLookupLimit);
  if (front.program.empty() && front.title.empty()) return "";
  return std::string(foregroundRules().firstMatch(toLowerUnicode(front.program + "\n" + front.title)));
}

}  // namespace

std::string dangerReason(App& app, const std::string& tool, const CallTarget& target) {
  const bool isCommand = tool == "run_command";
  const bool isWrite = tool == "write_file";
  const bool readsPath = tool == "read_file" || tool == "list_dir";
  if (tool == "screenshot") return foregroundReason(app);
  if (!isCommand && !isWrite && !readsPath) return "";
  const CallArgs& args = target.args;
  const AgentFacts facts = agentFacts(app);
  if (isCommand) {
    if (commandReachesAgent(args.Command, facts)) return std::string(agentCommandReason);
    if (const std::string_view harm = commandRules().firstMatch(args.Command); !harm.empty()) return std::string(harm);
    return std::string(secretRules().firstMatch(ruleSpelling(args.Command)));
  }
  // The path as the tool will use it, and for a write the file it really
  // reaches once links are followed: a harmless name may lead into a system
  // folder. A read reaching the agent itself is named first: what the agent
  // reads of /proc/self is its own memory; then what holds secrets.
  const std::string expanded = expandPath(app.platform, args.Path);
  const std::string path = ruleSpelling(expanded);
  const std::string reached =
      ruleSpelling(isWrite ? (target.file ? target.file->target() : expanded) : app.platform.resolveLinks(expanded));
  if (pathReachesAgent(path, facts) || pathReachesAgent(reached, facts)) return std::string(agentPathReason);
  if (!isWrite) return std::string(secretRules().firstMatch(path, reached));
  return std::string(writePathRules().firstMatch(path, reached));
}

std::string dangerReason(App& app, const std::string& tool, std::string_view rawArgs) {
  return dangerReason(app, tool, fixCallTarget(app, tool, rawArgs));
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
