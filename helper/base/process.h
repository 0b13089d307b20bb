// Child processes: started with fork/exec (never through a shell), optionally
// under another identity, waited on and signalled through a pidfd so that a
// reused process id can never be hit by mistake. Process is the engine; on top
// of it RunProcess runs a program to its end, and RunProgram does the same
// feeding its standard input and capturing its output.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/base/context.h"
#include "helper/base/error.h"
#include "helper/base/fd.h"

namespace orv {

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
struct ChildSpec {
  std::string Path;               // the program, also passed as argv[0]
  std::vector<std::string> Args;  // argv[1] onwards
  // When set: user and group ids, supplementary groups cleared, ambient caps.
  std::optional<ProcessIdentity> Identity;
  bool NewProcessGroup = false;   // the child leads a process group of its own
  // When set (an open, readable file), this file is what runs (execveat with
  // AT_EMPTY_PATH), whatever `Path` names now; Path is then only argv[0]. The
  // descriptor stays the caller's. The child keeps it open only for a script
  // ("#!"), whose interpreter reads the program through it.
  int ExecFd = -1;
};

struct ExitStatus {
  int Code = -1;   // exit status when the program exited, else -1
  int Signal = 0;  // the signal that ended it, else 0
  bool Success() const { return Signal == 0 && Code == 0; }
};

struct RunOptions {
  // Written to the child's standard input, which is then closed. Without it
  // the child reads /dev/null.
  std::optional<std::string> Stdin;
  // Bytes kept of each of standard output and standard error; the rest is
  // read and dropped so the child never blocks on a full pipe.
  size_t OutputCap = 1 << 20;
  // The child's environment ("NAME=value"); nullopt inherits the caller's.
  std::optional<std::vector<std::string>> Env;
};

struct RunResult {
  // The exit status when the child exited; -1 when a signal ended it.
  int ExitCode = -1;
  // The signal that ended the child; 0 when it exited.
  int Signal = 0;
  std::string Stdout;
  std::string Stderr;
  bool StdoutTruncated = false;
  bool StderrTruncated = false;

  bool Succeeded() const { return Signal == 0 && ExitCode == 0; }
};

// Runs `path` with `args` (argv[0] is `path`) in a process group of its own
// and waits for it to end, then kills whatever is left of the group.
// Errors: the context's error when it ends first (the group is killed and the
// child reaped); "exec_failed" with the errno when the program cannot be
// started (missing, not executable); "open_failed", "pipe_failed",
// "fork_failed", "pidfd_failed", "poll_failed" or "wait_failed" for the
// platform's own failures.
// A child that runs and exits non-zero is not an error: see RunResult.
Result<RunResult> RunProgram(const Context& ctx, const std::string& path, const std::vector<std::string>& args,
                             const RunOptions& options = {});

// One started child. Signal() may be called from any thread at any time;
// Wait() from one thread at a time. Destroying a Process whose child has not
// been reaped kills the child and reaps it, so no child outlives its owner.
class Process {
 public:
  // Fails with kProcessStartFailed carrying the errno of the failing step;
  // a child that failed before exec has been reaped by then.
  static Result<std::unique_ptr<Process>> Start(const ChildSpec& spec);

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
  friend Result<RunResult> RunProgram(const Context&, const std::string&, const std::vector<std::string>&,
                                      const RunOptions&);

  Process(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  // What RunProgram gives a child beyond its ChildSpec.
  struct Plumbing {
    const std::vector<std::string>* Env = nullptr;  // "NAME=value"; nullptr inherits
    // Standard input, output and error; -1 is /dev/null. The caller keeps
    // them and closes its copies once the child has started.
    int Stdin = -1;
    int Stdout = -1;
    int Stderr = -1;
  };

  // Start, with the failing step in the code ("exec_failed" for whatever
  // failed in the child, "fork_failed", ...).
  static Result<std::unique_ptr<Process>> Launch(const ChildSpec& spec, const Plumbing& plumbing);
  // Kills the process group the child leads (NewProcessGroup), whatever of it
  // is left, and reaps the child. Only from the thread that waits: once the
  // child is reaped its group id may be another's.
  Result<ExitStatus> KillGroupAndReap();

  pid_t pid_;
  UniqueFd pidfd_;
  std::atomic<bool> reaped_{false};
  ExitStatus status_;
};

// Starts `spec` and waits for it. When the context ends first the child is
// killed and reaped and the context's error is returned.
Result<ExitStatus> RunProcess(const Context& ctx, const ChildSpec& spec);

}  // namespace orv
