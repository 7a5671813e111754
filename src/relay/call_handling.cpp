#include "relay/call_handling.h"

#include <map>

#include "core/app.h"
#include "policy/danger.h"
#include "policy/journal.h"
#include "policy/prompts.h"
#include "relay/connection.h"
#include "relay/messages.h"
#include "resident/support_notice.h"

namespace vk {

namespace {

constexpr const char* faultPrefix = "lỗi nội bộ của agent: ";

namespace errorCode {
constexpr const char* notPaired = "not_paired";
constexpr const char* declined = "declined";
constexpr const char* confirmTimeout = "confirm_timeout";
constexpr const char* toolError = "tool_error";
}  // namespace errorCode

OutResult failed(OutResult result, std::string error, const char* code) {
  result.Error = std::move(error);
  result.ErrorCode = code;
  return result;
}

OutResult callOutcome(App& app, const InMsg& msg, const ToolExecutor& exec) {
  OutResult result;
  result.ID = msg.ID;
  if (!app.isPaired())
    return failed(std::move(result), "Máy khách chưa cho phép kết nối.", errorCode::notPaired);

  maybeSupportNotice(app);
  const std::string args = msg.Args.value_or("");
  const std::string detail = describeCall(app, msg.Tool, args);
  const std::string danger = dangerReason(app, msg.Tool, args);
  bool askFirst;
  {
    std::lock_guard lock(app.mu);
    askFirst = app.askEvery;
  }
  const std::shared_ptr<Activity> entry =
      addActivity(app, msg.Tool, detail, activityStatus::running, danger);

  if (askFirst) {
    setActivity(app, entry, activityStatus::waiting);
    const std::string reason =
        danger.empty() ? "Bạn đang bật chế độ hỏi trước mọi thao tác" : danger;
    const AskOutcome answer =
        ask(app, promptKind::command, "Kỹ thuật viên muốn: " + toolLabel(msg.Tool), detail, reason,
            app.timings.commandPrompt);
    if (!answer.allowed) {
      setActivity(app, entry, activityStatus::denied);
      if (answer.answered)
        return failed(std::move(result), "Khách đã từ chối thao tác này.", errorCode::declined);
      return failed(std::move(result), "Khách chưa xác nhận trong thời gian chờ.",
                    errorCode::confirmTimeout);
    }
    setActivity(app, entry, activityStatus::running);
  }

  Result<Payload> outcome = safeExec(app, msg.Tool, args, exec);
  if (!outcome) {
    setActivity(app, entry, activityStatus::error);
    return failed(std::move(result), outcome.error().message, errorCode::toolError);
  }
  setActivity(app, entry, activityStatus::ok);
  result.OK = true;
  result.Data = std::move(outcome).value();
  return result;
}

}  // namespace

std::string toolLabel(const std::string& tool) {
  static const std::map<std::string, std::string> labels = {
      {"run_command", "chạy một lệnh"}, {"read_file", "đọc một file"},
      {"write_file", "ghi một file"},   {"list_dir", "xem danh sách thư mục"},
      {"screenshot", "chụp màn hình"},  {"system_info", "xem thông tin máy"},
  };
  const auto it = labels.find(tool);
  return it == labels.end() ? tool : it->second;
}

Result<Payload> safeExec(App& app, const std::string& tool, std::string_view rawArgs,
                         const ToolExecutor& exec) {
  // A fault inside one tool must cost that call only, never the session.
  try {
    return exec(app, tool, rawArgs);
  } catch (const std::exception& e) {
    return fail(faultPrefix + std::string(e.what()));
  } catch (...) {
    return fail(faultPrefix + std::string("lỗi không xác định"));
  }
}

Result<Payload> safeExec(App& app, const std::string& tool, std::string_view rawArgs) {
  return safeExec(app, tool, rawArgs, execTool);
}

void handleCall(App& app, const std::shared_ptr<RelayConnection>& conn, const InMsg& msg,
                const ToolExecutor& exec) {
  // A result whose link is gone is lost; the journal still shows the outcome.
  (void)send(*conn, callOutcome(app, msg, exec));
}

void handleCall(App& app, const std::shared_ptr<RelayConnection>& conn, const InMsg& msg) {
  handleCall(app, conn, msg, execTool);
}

}  // namespace vk
