#include "tools/command_runner.h"

#include <algorithm>

#include "core/app.h"
#include "platform/platform.h"
#include "tools/cap_writer.h"

namespace vk {

namespace {

using Clock = std::chrono::steady_clock;

enum class Cancel { none, timeout, session };

class ScriptRemoval {
 public:
  explicit ScriptRemoval(const std::function<void()>& remove) : remove_(remove) {}
  ScriptRemoval(const ScriptRemoval&) = delete;
  ScriptRemoval& operator=(const ScriptRemoval&) = delete;
  ~ScriptRemoval() {
    if (remove_) remove_();
  }

 private:
  const std::function<void()>& remove_;
};

}  // namespace

Json execResultJson(const ExecResult& r) {
  Json j = Json::object();
  j["exit_code"] = r.ExitCode;
  j["stdout"] = r.Stdout;
  j["stderr"] = r.Stderr;
  j["timed_out"] = r.TimedOut;
  j["duration_ms"] = r.DurationMs;
  j["truncated"] = r.Truncated;
  if (!r.LanguageMode.empty()) j["language_mode"] = r.LanguageMode;
  return j;
}

Duration runCommandTimeout(std::int64_t timeoutSec) {
  const std::int64_t seconds = timeoutSec <= 0 ? 60 : std::min<std::int64_t>(timeoutSec, 300);
  return std::chrono::seconds(seconds);
}

Result<ExecResult> runShell(App& app, std::stop_token stop, std::string_view text, const std::string& folder,
                            Duration timeout, const std::string& callName) {
  Result<Platform::ShellScript> script = app.platform.shellCommand(text);
  if (!script) return script.error();
  const ScriptRemoval removal(script->remove);

  CapWriter out, err;
  const Clock::time_point started = Clock::now();
  const Clock::time_point deadline = started + timeout;
  Result<std::unique_ptr<Platform::ChildProcess>> process =
      app.platform.startProcess({script->program, script->args, folder, app.callPrograms.get(), callName});
  if (!process) return fail("không chạy được lệnh: " + process.error().message);
  Platform::ChildProcess& child = **process;
  using Until = Platform::ChildProcess::Until;
  const Platform::ChildProcess::Sink sink = [&](Platform::ChildProcess::Stream s, std::string_view bytes) {
    (s == Platform::ChildProcess::Stream::out ? out : err).write(bytes);
  };
  // Copies output until the awaited end (true) or the time is up; the end of
  // the session cuts the wait short only where it says so.
  const auto copyUntil = [&](Until what, Clock::time_point until, bool endsWithSession) {
    while (!child.copyOutputUntil(what, sink, until))
      if (Clock::now() >= until || (endsWithSession && stop.stop_requested())) return false;
    return true;
  };

  Cancel cancel = Cancel::none;
  {
    const std::stop_callback wakeOnStop(stop, [&] { child.wake(); });
    if (!copyUntil(Until::exited, deadline, true))
      cancel = stop.stop_requested() ? Cancel::session : Cancel::timeout;
  }
  if (cancel != Cancel::none) {
    static_cast<void>(child.killTree());
    if (!copyUntil(Until::exited, Clock::now() + app.timings.killGrace, false)) {
      child.kill();
      child.closeOutput();
      copyUntil(Until::exited, Clock::time_point::max(), false);
    }
  }
  // Something the command started (a daemon, "nohup … &") may still hold
  // its output open. That is a normal way for a script to end: what arrived
  // within the drain is the output, and the script's status stands.
  if (!copyUntil(Until::drained, Clock::now() + app.timings.drainLimit, false)) child.closeOutput();
  const Clock::time_point returned = Clock::now();

  ExecResult r;
  r.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(returned - started).count();
  r.TimedOut = cancel == Cancel::timeout || (cancel == Cancel::none && returned >= deadline);
  const Platform::ShellScript::OutputForm form =
      script->outputForm ? script->outputForm(out.front()) : Platform::ShellScript::OutputForm{};
  CapWriter::Text stdoutText = out.string(form.decode, form.noticeBytes);
  CapWriter::Text stderrText = err.string(form.decode);
  r.Stdout = std::move(stdoutText.text);
  if (script->leadingMarkIsNoOutput && r.Stdout.starts_with("\xEF\xBB\xBF")) r.Stdout.erase(0, 3);
  r.LanguageMode = form.languageMode;
  r.Stderr = std::move(stderrText.text);
  r.Truncated = stdoutText.truncated || stderrText.truncated;

  const Result<std::uint32_t> status = child.exitStatus();
  std::string cause;
  if (!status) {
    cause = status.error().message;
  } else if (status.value() != 0) {
    r.ExitCode = status.value();
    return r;
  } else if (cancel == Cancel::session) {
    cause = "phiên hỗ trợ đã kết thúc";
  } else if (cancel == Cancel::none) {
    return r;
  }
  if (r.TimedOut) {
    r.ExitCode = -1;
    return r;
  }
  return fail("không chạy được lệnh: " + cause);
}

}  // namespace vk
