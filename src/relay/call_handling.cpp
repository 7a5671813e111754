#include "relay/call_handling.h"

#include <atomic>
#include <map>
#include <utility>

#include "core/app.h"
#include "core/text.h"
#include "policy/danger.h"
#include "policy/danger_rules.h"
#include "policy/journal.h"
#include "policy/machine_changes.h"
#include "policy/prompts.h"
#include "policy/session_record.h"
#include "relay/connection.h"
#include "relay/messages.h"
#include "resident/support_notice.h"
#include "tools/call_args.h"

namespace vk {

namespace {

constexpr const char* faultPrefix = "lỗi nội bộ của agent: ";

namespace errorCode {
constexpr const char* notPaired = "not_paired";
constexpr const char* declined = "declined";
constexpr const char* confirmTimeout = "confirm_timeout";
constexpr const char* toolError = "tool_error";
}  // namespace errorCode

constexpr const char* busyText = "agent đang bận với quá nhiều thao tác cùng lúc, hãy thử lại sau";
constexpr const char* unreadableText = "agent không đọc được lời gọi này";

OutResult failed(OutResult result, std::string error, const char* code) {
  result.Error = std::move(error);
  result.ErrorCode = code;
  return result;
}

OutResult failedCall(const std::string& id, std::string error, const char* code) {
  OutResult result;
  result.ID = id;
  return failed(std::move(result), std::move(error), code);
}

OutResult notPairedResult(const std::string& id) {
  return failedCall(id, "Máy khách chưa cho phép kết nối.", errorCode::notPaired);
}

// Called inside a catch block: the error text of what was thrown.
std::string currentFaultText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return faultPrefix + std::string(e.what());
  } catch (...) {
    return faultPrefix + std::string("lỗi không xác định");
  }
}

// How far a call got, so that a fault on its road still leaves it in the journal.
struct CallTrace {
  bool paired = false;
  std::shared_ptr<Activity> entry;
  // The call's arguments as read at arrival, for the record too.
  std::shared_ptr<const CallTarget> call;
};

void journalFault(App& app, const InMsg& msg, const CallTrace& trace) {
  try {
    if (trace.entry)
      setActivity(app, trace.entry, activityStatus::error);
    else if (trace.paired)
      addActivity(app, msg.Tool, "", activityStatus::error, "");
  } catch (...) {
    // Nothing more to be done for the journal; the result still goes out.
  }
}

// A bare "tool_error" for a call whose own result the agent failed to give.
std::string faultText(const std::string& id) {
  return encodeJson(resultJson(failedCall(id, currentFaultText(), errorCode::toolError)));
}

// The result as it goes out; when the agent fails to encode it, the fault's
// text in its place and false.
std::pair<std::string, bool> resultText(const OutResult& result) {
  try {
    return {encodeResult(result), true};
  } catch (...) {
    try {
      return {faultText(result.ID), false};
    } catch (...) {
      // Not even that: the call stays unanswered, but the agent goes on.
      return {std::string(), false};
    }
  }
}

// False when the text could not be written for a fault of the agent's own
// (not a closed link): the fault's text then goes in its place.
bool writeResult(RelayConnection& conn, std::string text, const std::string& id) {
  if (text.empty()) return false;
  try {
    (void)conn.writeText(std::move(text), conn.messageWriteLimit);
    return true;
  } catch (...) {
    try {
      (void)conn.writeText(faultText(id), conn.messageWriteLimit);
    } catch (...) {
      // The call stays unanswered, but the agent goes on.
    }
    return false;
  }
}

bool sendResult(RelayConnection& conn, const OutResult& result) {
  auto [text, encoded] = resultText(result);
  return writeResult(conn, std::move(text), result.ID) && encoded;
}

OutResult callOutcome(App& app, const InMsg& msg, const ToolExecutor& exec, CallTrace& trace) {
  OutResult result;
  result.ID = msg.ID;
  if (!app.isPaired()) return notPairedResult(msg.ID);
  trace.paired = true;

  maybeSupportNotice(app);
  // One copy of the arguments, the message's own, read once; the description
  // is kept only as far as the journal and the question show it. Where a
  // write lands is looked up once, and the question, the label, the journal,
  // the write itself and the record all go by that.
  const std::string_view args = msg.Args ? std::string_view(*msg.Args) : std::string_view();
  trace.call = std::make_shared<const CallTarget>(fixCallTarget(app, msg.Tool, args));
  const CallTarget& target = *trace.call;
  const std::string detail = cutCodePoints(describeCall(app, msg.Tool, target), journalDetailLimit);
  const std::string danger = dangerReason(app, msg.Tool, target);
  bool askFirst;
  {
    std::lock_guard lock(app.mu);
    askFirst = app.askEvery;
  }
  trace.entry = addActivity(app, msg.Tool, detail, activityStatus::running, danger);
  const std::shared_ptr<Activity>& entry = trace.entry;
  recordCallStart(app, entry);

  if (askFirst) {
    setActivity(app, entry, activityStatus::waiting);
    const std::string reason =
        danger.empty() ? "Bạn đang bật chế độ hỏi trước mọi thao tác" : danger;
    CommandView view;
    if (msg.Tool == "run_command") {
      const std::string& command = target.args.Command;
      view = {dangerLines(command, commandRules()), lineCount(command)};
    }
    const AskOutcome answer =
        ask(app, promptKind::command, "Kỹ thuật viên muốn: " + toolLabel(msg.Tool), detail, reason,
            app.timings.commandPrompt, {}, std::move(view));
    if (!answer.allowed) {
      setActivity(app, entry, activityStatus::denied, answer.answered ? "" : activityOutcome::lapsed);
      if (answer.answered)
        return failed(std::move(result), "Khách đã từ chối thao tác này.", errorCode::declined);
      return failed(std::move(result), "Khách chưa xác nhận trong thời gian chờ.",
                    errorCode::confirmTimeout);
    }
    setActivity(app, entry, activityStatus::running);
  }

  // What the call changes on the machine is told apart from what was there.
  const std::string wrote = target.elsewhere().empty() ? target.path : target.elsewhere();
  const std::uint64_t run = placesCallStarting(app, *entry, msg.Tool == "write_file" ? wrote : "");
  Result<Payload> outcome = safeExec(app, msg.Tool, args, target, exec);
  placesCallEnded(app, run);
  const bool sessionEnded = app.ctx().stop_requested();
  if (!outcome) {
    setActivity(app, entry, activityStatus::error, sessionEnded ? activityOutcome::stopped : "");
    // Cut as the journal cuts: an error may quote what the call was given.
    return failed(std::move(result), cutCodePoints(outcome.error().message, journalDetailLimit),
                  errorCode::toolError);
  }
  if (msg.Tool == "run_command" && outcome.value()) {
    const Json& data = *outcome.value();
    const auto code = data.find("exit_code");
    const auto late = data.find("timed_out");
    const std::int64_t exitCode =
        code != data.end() && code->is_number_integer() ? code->get<std::int64_t>() : std::int64_t{0};
    const bool timedOut = late != data.end() && late->is_boolean() && late->get<bool>();
    setActivity(app, entry, activityStatus::ok, commandOutcome(exitCode, timedOut, sessionEnded), exitCode);
  } else {
    setActivity(app, entry, activityStatus::ok);
  }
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

Result<Payload> safeExec(App& app, const std::string& tool, std::string_view rawArgs, const CallTarget& target,
                         const ToolExecutor& exec) {
  // A fault inside one tool must cost that call only, never the session.
  try {
    return exec(app, tool, rawArgs, target);
  } catch (...) {
    return fail(currentFaultText());
  }
}

namespace {

// The real tools.
Result<Payload> runTool(App& app, const std::string& tool, std::string_view, const CallTarget& target) {
  return execTool(app, tool, target);
}

}  // namespace

Result<Payload> safeExec(App& app, const std::string& tool, std::string_view rawArgs) {
  try {
    return safeExec(app, tool, rawArgs, fixCallTarget(app, tool, rawArgs), runTool);
  } catch (...) {
    return fail(currentFaultText());
  }
}

namespace {

// Bytes counted with the calls in flight while the holder lives.
class HeldBytes {
 public:
  HeldBytes(std::atomic<std::size_t>* total, std::size_t bytes) : total_(total), bytes_(total ? bytes : 0) {
    if (total_) *total_ += bytes_;
  }
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  ~HeldBytes() {
    if (total_) *total_ -= bytes_;
  }

 private:
  std::atomic<std::size_t>* total_;
  std::size_t bytes_;
};

void answerCall(App& app, const std::shared_ptr<RelayConnection>& conn, const InMsg& msg, const ToolExecutor& exec,
                std::atomic<std::size_t>* held) {
  // A fault anywhere on the road, not only in the tool, costs this call only:
  // it still gets its one result, and its entry says "error".
  try {
    CallTrace trace;
    OutResult result;
    try {
      result = callOutcome(app, msg, exec, trace);
    } catch (...) {
      result = failedCall(msg.ID, currentFaultText(), errorCode::toolError);
      journalFault(app, msg, trace);
    }
    // The record has the call's end before the technician has its result,
    // so a call made on the strength of that result comes after it there.
    auto [text, encoded] = resultText(result);
    const HeldBytes holding(held, text.size());
    recordCallEnd(app, trace.entry,
                  {msg.Args ? std::string_view(*msg.Args) : std::string_view(), std::move(result.Data), result.Error,
                   result.ErrorCode, std::move(trace.call)});
    // A result whose link is gone is lost; the journal still shows the outcome.
    if (!writeResult(*conn, std::move(text), msg.ID) || !encoded) journalFault(app, msg, trace);
  } catch (...) {
    // Out of memory while answering for a fault: the agent goes on regardless.
  }
}

}  // namespace

void handleCall(App& app, const std::shared_ptr<RelayConnection>& conn, const InMsg& msg,
                const ToolExecutor& exec) {
  answerCall(app, conn, msg, exec, nullptr);
}

void handleCall(App& app, const std::shared_ptr<RelayConnection>& conn, const InMsg& msg,
                std::atomic<std::size_t>& held) {
  answerCall(app, conn, msg, runTool, &held);
}

void refuseCall(App& app, const std::shared_ptr<RelayConnection>& conn, const InMsg& msg,
                CallRefusal why) {
  try {
    if (!app.isPaired()) {
      (void)sendResult(*conn, notPairedResult(msg.ID));
      return;
    }
    const char* text = why == CallRefusal::busy ? busyText : unreadableText;
    // A flood of refusals is one entry with a count, so that it cannot push
    // the calls still running out of the journal.
    addBurstActivity(
        app, why == CallRefusal::busy ? "busy" : "unreadable", msg.Tool,
        [&] {
          try {
            return describeCall(app, msg.Tool, msg.Args ? std::string_view(*msg.Args) : std::string_view());
          } catch (...) {
            return std::string();  // the entry goes in without its description
          }
        },
        activityStatus::error, text);
    (void)sendResult(*conn, failedCall(msg.ID, text, errorCode::toolError));
  } catch (...) {
    // As in handleCall: never the end of the agent.
  }
}

void handleCall(App& app, const std::shared_ptr<RelayConnection>& conn, const InMsg& msg) {
  handleCall(app, conn, msg, runTool);
}

}  // namespace vk
