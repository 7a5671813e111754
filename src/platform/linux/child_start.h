#pragma once
// The one place where the agent starts programs on Linux: commands, the
// browser, notices, capture programs and resident copies all come through
// here, so what a child inherits is decided once.
#include <signal.h>
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/linux/process_lineage.h"

namespace vk {

struct ChildStart {
  std::string program;            // a name without "/" is looked up on PATH
  std::vector<std::string> args;  // after the program's own name
  std::string workingDir;         // empty: the agent's own
  int output = -1;                // standard output; -1: the null device
  int errors = -1;                // standard error; -1: the null device
  bool ownSession = false;        // leads a session and process group of its own
  // Killed when the thread that started it ends, which the end of the agent,
  // even by SIGKILL, is too; and the subreaper of its own orphans while it runs.
  bool tiedToStarter = false;
  // "NAME=value" settings over the agent's own environment.
  std::vector<std::string> extraEnv;
};

// Ignores, for the agent itself, the signals it does not take at their
// default: SIGPIPE, so that a write to a closed pipe or socket fails as an
// error instead of ending the agent. A child gets them back at their default.
void ignoreAgentSignals();

// The children that their starters collect themselves. The agent is the
// subreaper of what it started, so the orphans of its children become its
// own; collectAdopted collects those once ended and leaves the listed ones,
// whose exit status belongs to their owners, alone.
class OwnChildren {
 public:
  OwnChildren();

  // Starts the program with standard input on the null device, no descriptor
  // open but the three standard streams, an empty signal mask and every
  // signal at its default action, and lists it. The pid, or the system's
  // reason as "fork/exec PROGRAM: …".
  Result<pid_t> start(const ChildStart& start);
  // Waits for the listed child's end, collects it and takes it off the list.
  void collect(pid_t pid);
  // The same on a thread of its own, for a child nobody waits for.
  void collectInBackground(pid_t pid);
  // Collects every ended child in the table that is not listed.
  void collectAdopted(std::span<const lineage::ProcessFacts> table);
  // The children listed now.
  std::vector<pid_t> listed() const;

 private:
  struct Listed {
    std::mutex mu;
    std::vector<pid_t> pids;
  };
  std::shared_ptr<Listed> listed_;
  // What a child's start puts back at the default action: every other
  // signal is at its default in the agent already, or caught, which exec undoes.
  sigset_t changedSignals_;
};

}  // namespace vk
