#pragma once
// The one place where the agent starts programs on Linux: commands, the
// browser, notices, capture programs and resident copies all come through
// here, so what a child inherits is decided once.
#include <sys/types.h>

#include <string>
#include <vector>

#include "core/result.h"

namespace vk {

struct ChildStart {
  std::string program;            // a name without "/" is looked up on PATH
  std::vector<std::string> args;  // after the program's own name
  std::string workingDir;         // empty: the agent's own
  int output = -1;                // standard output; -1: the null device
  int errors = -1;                // standard error; -1: the null device
  bool ownSession = false;        // leads a session and process group of its own
};

// Starts the program with standard input on the null device, no descriptor
// open but the three standard streams, an empty signal mask and every signal
// at its default action. The pid, or the system's reason as "fork/exec PROGRAM: …".
Result<pid_t> startChild(const ChildStart& start);

// Collects the child once it ends, without anyone waiting for it.
void reapInBackground(pid_t pid);

}  // namespace vk
