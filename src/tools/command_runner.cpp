#include "tools/command_runner.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/app.h"
#include "platform/platform.h"
#include "tools/cap_writer.h"

namespace vk {

namespace {

using Clock = std::chrono::steady_clock;

// What the copying and waiting tasks of one run tell the supervising one.
class RunEvents {
 public:
  void exited(Result<std::uint32_t> status) {
    {
      std::lock_guard lock(m_);
      status_.emplace(std::move(status));
    }
    cv_.notify_all();
  }
  void drained() {
    {
      std::lock_guard lock(m_);
      drained_ = true;
    }
    cv_.notify_all();
  }

  // True when the process ended before the deadline and before the stop.
  bool waitExited(std::stop_token stop, Clock::time_point deadline) {
    std::unique_lock lock(m_);
    return cv_.wait_until(lock, stop, deadline, [&] { return status_.has_value(); });
  }
  void waitExited() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return status_.has_value(); });
  }
  bool waitDrained(Clock::time_point deadline) {
    std::unique_lock lock(m_);
    return cv_.wait_until(lock, deadline, [&] { return drained_; });
  }
  Result<std::uint32_t> status() {
    std::lock_guard lock(m_);
    return *status_;
  }

 private:
  std::mutex m_;
  std::condition_variable_any cv_;
  std::optional<Result<std::uint32_t>> status_;
  bool drained_ = false;
};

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
  return j;
}

Duration runCommandTimeout(std::int64_t timeoutSec) {
  const std::int64_t seconds = timeoutSec <= 0 ? 60 : std::min<std::int64_t>(timeoutSec, 300);
  return std::chrono::seconds(seconds);
}

Result<ExecResult> runShell(App& app, std::stop_token stop, std::string_view text, const std::string& folder,
                            Duration timeout) {
  Result<Platform::ShellScript> script = app.platform.shellCommand(text);
  if (!script) return script.error();
  const ScriptRemoval removal(script->remove);

  CapWriter out, err;
  RunEvents events;
  const Clock::time_point started = Clock::now();
  const Clock::time_point deadline = started + timeout;
  Result<std::unique_ptr<Platform::ChildProcess>> process =
      app.platform.startProcess({script->program, script->args, folder});
  if (!process) return fail("không chạy được lệnh: " + process.error().message);
  Platform::ChildProcess& child = **process;

  Cancel cancel = Cancel::none;
  bool drainExpired = false;
  {
    std::jthread copier([&] {
      child.copyOutput([&](Platform::ChildProcess::Stream s, std::string_view bytes) {
        (s == Platform::ChildProcess::Stream::out ? out : err).write(bytes);
      });
      events.drained();
    });
    std::jthread waiter([&] { events.exited(child.waitExit()); });

    if (!events.waitExited(stop, deadline)) {
      cancel = stop.stop_requested() ? Cancel::session : Cancel::timeout;
      static_cast<void>(child.killTree());
      if (!events.waitExited({}, Clock::now() + app.timings.killGrace)) {
        child.kill();
        child.closeOutput();
        events.waitExited();
      }
    }
    // Something the command started may still hold its output open.
    if (!events.waitDrained(Clock::now() + app.timings.drainLimit)) {
      drainExpired = true;
      child.closeOutput();
    }
  }
  const Clock::time_point returned = Clock::now();

  ExecResult r;
  r.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(returned - started).count();
  r.TimedOut = cancel == Cancel::timeout || (cancel == Cancel::none && returned >= deadline);
  CapWriter::Text stdoutText = out.string();
  CapWriter::Text stderrText = err.string();
  r.Stdout = std::move(stdoutText.text);
  r.Stderr = std::move(stderrText.text);
  r.Truncated = stdoutText.truncated || stderrText.truncated;

  const Result<std::uint32_t> status = events.status();
  std::string cause;
  if (!status) {
    cause = status.error().message;
  } else if (status.value() != 0) {
    r.ExitCode = status.value();
    return r;
  } else if (drainExpired) {
    cause = "đầu ra của lệnh vẫn bị giữ mở sau khi lệnh kết thúc";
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
