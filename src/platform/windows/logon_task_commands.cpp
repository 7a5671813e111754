#include "platform/windows/logon_task_commands.h"

namespace vk {

namespace {

// Inside "..." cmd still expands %VAR% and takes ^ and ! in some modes; a
// quote would end the quoting. Windows names hold none of '"' or controls.
bool safeInQuotes(std::string_view path) {
  if (path.empty()) return false;
  for (const char c : path)
    if (c == '"' || c == '%' || c == '^' || c == '!' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

}  // namespace

std::vector<std::string> logonTaskCreateArgs(const std::string& exePath) {
  return {"/Create", "/TN", std::string(logonTaskName), "/TR", "\"" + exePath + "\" --unattended",
          "/SC",     "ONLOGON", "/RL", "HIGHEST", "/F"};
}

std::vector<std::string> logonTaskDeleteArgs() { return {"/Delete", "/TN", std::string(logonTaskName), "/F"}; }

LogonTaskSettings wantedLogonTaskSettings() {
  LogonTaskSettings wanted;
  wanted.disallowStartIfOnBatteries = false;
  wanted.stopIfGoingOnBatteries = false;
  wanted.executionTimeLimit = "PT0S";
  // 4 to 6 run in the normal class with normal thread priority, as a
  // program started by hand does.
  wanted.priority = 4;
  wanted.startWhenAvailable = true;
  return wanted;
}

std::string logonTaskSettingsNotTaken(const LogonTaskSettings& found) {
  const LogonTaskSettings wanted = wantedLogonTaskSettings();
  std::string names;
  const auto note = [&](bool differs, std::string_view name) {
    if (!differs) return;
    if (!names.empty()) names += ", ";
    names += name;
  };
  note(found.disallowStartIfOnBatteries != wanted.disallowStartIfOnBatteries, "DisallowStartIfOnBatteries");
  note(found.stopIfGoingOnBatteries != wanted.stopIfGoingOnBatteries, "StopIfGoingOnBatteries");
  note(found.executionTimeLimit != wanted.executionTimeLimit, "ExecutionTimeLimit");
  note(found.priority != wanted.priority, "Priority");
  note(found.startWhenAvailable != wanted.startWhenAvailable, "StartWhenAvailable");
  return names;
}

std::optional<std::string> removalAfterExitArgs(const std::string& file, const std::string& folder,
                                                const std::string& pingPath) {
  if (!safeInQuotes(file) || !safeInQuotes(folder) || !safeInQuotes(pingPath)) return std::nullopt;
  // /s: cmd takes what is between the outer quotes as written. The "if" has
  // its commands in parentheses: cmd implementations differ on how far an
  // "if" reaches without them.
  return "/d /q /v:off /s /c \"for /l %i in (1,1,60) do (\"" + pingPath + "\" -n 2 127.0.0.1 >NUL & del /f /q \"" +
         file + "\" >NUL 2>&1 & if not exist \"" + file + "\" (rd \"" + folder + "\" >NUL 2>&1 & exit))\"";
}

}  // namespace vk
