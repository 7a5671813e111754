#pragma once
// Pieces of resident mode on Windows shared by its files and its tests.
#include <string>

#include "core/result.h"
#include "platform/windows/logon_task_commands.h"

namespace vk {

// The path made absolute, without "." or "..", a closing separator or the
// \\?\ prefix, in UTF-16.
std::wstring fullWindowsPath(const std::string& path);

// Starts a hidden cmd, apart from this process, that deletes the file as soon
// as it can (once this process, whose image it may be, has ended) and then
// removes the folder if that left it empty. False when nothing was started.
bool removeAfterThisProcess(const std::string& file, const std::string& folder);

// Gives the logon task that schtasks made the wanted settings through the
// Task Scheduler, and checks that the service kept them.
Status applyLogonTaskSettings();

// The registered logon task as the Task Scheduler has it.
struct RegisteredLogonTask {
  LogonTaskSettings settings;
  std::string program;  // of its first action
  std::string arguments;
};
Result<RegisteredLogonTask> readLogonTask();

}  // namespace vk
