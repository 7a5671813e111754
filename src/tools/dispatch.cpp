#include "tools/dispatch.h"

#include <fmt/format.h>

#include <map>

#include "core/app.h"
#include "core/text.h"
#include "policy/journal.h"
#include "tools/call_args.h"
#include "tools/command_runner.h"
#include "tools/expand_path.h"
#include "tools/file_tools.h"
#include "tools/screenshot.h"
#include "tools/system_info.h"

namespace vk {

namespace {

std::string commandDescription(const CallArgs& args) {
  return args.Cwd.empty() ? args.Command : args.Command + "\n(tại thư mục " + args.Cwd + ")";
}

Result<Payload> runCommand(App& app, const CallTarget& t) {
  const CallArgs& args = t.args;
  if (trimSpace(args.Command).empty()) return fail("thiếu lệnh");
  if (!args.CwdRefused.empty()) return fail(args.CwdRefused);
  const std::string folder = expandPath(app.platform, args.Cwd);
  // What it leaves running is named as the journal names the call.
  Result<ExecResult> r = runShell(app, app.ctx(), args.Command, folder, runCommandTimeout(args.TimeoutSec),
                                  cutCodePoints(commandDescription(args), journalDetailLimit));
  if (!r) return r.error();
  return Payload(execResultJson(r.value()));
}

using Handler = Result<Payload> (*)(App&, const CallTarget&);

// The file tools refuse a path that the system would never take.
Result<Payload> readFile(App& app, const CallTarget& t) {
  const CallArgs& a = t.args;
  if (!a.PathRefused.empty()) return fail(a.PathRefused);
  return toolReadFile(app, a.Path, a.Offset, a.MaxBytes);
}

Result<Payload> writeFile(App& app, const CallTarget& t) {
  if (!t.args.PathRefused.empty()) return fail(t.args.PathRefused);
  return toolWriteFile(app, t);
}

Result<Payload> listDir(App& app, const CallTarget& t) {
  const CallArgs& a = t.args;
  if (!a.PathRefused.empty()) return fail(a.PathRefused);
  return toolListDir(app, a.Path);
}

const std::map<std::string, Handler, std::less<>>& tools() {
  static const std::map<std::string, Handler, std::less<>> table = {
      {"run_command", runCommand},
      {"read_file", readFile},
      {"write_file", writeFile},
      {"list_dir", listDir},
      {"screenshot", [](App& app, const CallTarget& t) { return toolScreenshot(app, t.args.MaxSize); }},
      {"system_info", [](App& app, const CallTarget&) { return toolSystemInfo(app); }},
  };
  return table;
}

std::string describeArgs(App& app, const std::string& tool, const CallArgs& args) {
  if (tool == "run_command") return commandDescription(args);
  if (tool == "read_file" || tool == "list_dir") return expandPath(app.platform, args.Path);
  if (tool == "write_file")
    return fmt::format("{} ({}, {} ký tự)", expandPath(app.platform, args.Path),
                       args.Append ? "nối thêm" : "ghi đè", countCodePoints(args.Content));
  if (tool == "screenshot") return "Chụp toàn bộ màn hình";
  if (tool == "system_info") return "Đọc cấu hình máy, ổ đĩa, bộ nhớ, mạng";
  return "";
}

}  // namespace

Result<std::string_view> CallTarget::bytes() const {
  if (!decoded) return std::string_view(args.Content);
  if (!*decoded) return fail("nội dung base64 không hợp lệ: " + decoded->error().message);
  return std::string_view(decoded->value());
}

CallTarget fixCallTarget(App& app, const std::string& tool, std::string_view rawArgs) {
  CallTarget target;
  target.args = parseArgs(rawArgs, app.platform.pathRules());
  if (tool != "write_file") return target;
  target.decoded = decodedContent(target.args);
  if (!target.args.PathRefused.empty()) return target;
  target.path = expandPath(app.platform, target.args.Path);
  if (!target.path.empty()) target.file = app.platform.fileToWrite(target.path);
  return target;
}

Result<Payload> execTool(App& app, const std::string& tool, const CallTarget& target) {
  const auto found = tools().find(tool);
  if (found == tools().end()) return fail("agent không hỗ trợ thao tác " + quotedText(tool));
  return found->second(app, target);
}

Result<Payload> execTool(App& app, const std::string& tool, std::string_view rawArgs) {
  return execTool(app, tool, fixCallTarget(app, tool, rawArgs));
}

std::string describeCall(App& app, const std::string& tool, const CallTarget& target) {
  std::string text = describeArgs(app, tool, target.args);
  if (const std::string landing = target.elsewhere(); !landing.empty())
    text += "\n(thực ra ghi vào " + landing + ")";
  return text;
}

std::string describeCall(App& app, const std::string& tool, std::string_view rawArgs) {
  return describeArgs(app, tool, parseArgs(rawArgs, app.platform.pathRules()));
}

}  // namespace vk
