// Child processes: started with fork/exec (never through a shell), optionally
// under another identity, waited on and signalled through a pidfd so that a
// reused process id can never be hit by mistake.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/base/context.h"
#include "helper/base/error.h"
#include "helper/base/fd.h"

namespace orv {

// Start failures: fork, the child's preparation or exec failed (errno kept).
inline constexpr char kProcessStartFailed[] = "process_start_failed";
// Signal() on a child that has already exited.
inline constexpr char kProcessFinished[] = "process_finished";

// The identity a child takes before exec.
struct ProcessIdentity {
  uid_t UID = 0;
  gid_t GID = 0;
  // Capability numbers (CAP_NET_ADMIN, ...) the program keeps across exec as
  // ambient capabilities although it runs as an unprivileged user.
  std::vector<int> AmbientCaps;
};

// What to run. The child gets the parent's environment and working directory,
// standard input, output and error on /dev/null, default signal dispositions
// and an empty signal mask, and no other inherited descriptor.
struct Command {
  std::string Path;               // the program, also passed as argv[0]
  std::vector<std::string> Args;  // argv[1] onwards
  // When set: user and group ids, supplementary groups cleared, ambient caps.
  std::optional<ProcessIdentity> Identity;
  bool NewProcessGroup = false;   // the child leads a process group of its own
};

struct ExitStatus {
  int Code = -1;   // exit status when the program exited, else -1
  int Signal = 0;  // the signal that ended it, else 0
  bool Success() const { return Signal == 0 && Code == 0; }
};

// One started child. Signal() may be called from any thread at any time;
// Wait() from one thread at a time. Destroying a Process whose child has not
// been reaped kills the child and reaps it, so no child outlives its owner.
class Process {
 public:
  // Fails with kProcessStartFailed carrying the errno of the failing step;
  // a child that failed before exec has been reaped by then.
  static Result<std::unique_ptr<Process>> Start(const Command& cmd);

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t Pid() const { return pid_; }
  // The pidfd: readable once the child has exited.
  int Fd() const { return pidfd_.Get(); }

  // Sends `sig` to the child alone (not its process group). Fails with
  // kProcessFinished once the child has exited, else "signal_failed".
  Status Signal(int sig) const;

  // Waits until the child exits and reaps it; the context's error if it ends
  // first (the child keeps running). After a reap, returns the same status.
  Result<ExitStatus> Wait(const Context& ctx);

  // Sends SIGKILL and reaps.
  ExitStatus Kill();

 private:
  Process(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  pid_t pid_;
  UniqueFd pidfd_;
  std::atomic<bool> reaped_{false};
  ExitStatus status_;
};

// Starts `cmd` and waits for it. When the context ends first the child is
// killed and reaped and the context's error is returned.
Result<ExitStatus> RunProcess(const Context& ctx, const Command& cmd);

}  // namespace orv
