// Running a short-lived program to completion: no shell, optional standard
// input, captured output, bounded by a Context.
//
// The child is started with fork/exec in its own process group, watched
// through a pidfd, and always reaped before RunProgram returns. When the
// context ends first, the child's process group is killed with SIGKILL and the
// context's error is returned.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "helper/base/context.h"
#include "helper/base/error.h"

namespace orv {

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

// Runs `path` with `args` (argv[0] is `path`) and waits for it to end.
// Errors: the context's error when it ends first (the child is killed and
// reaped); "exec_failed" with the errno when the program cannot be started
// (missing, not executable); "pipe_failed", "fork_failed", "pidfd_failed",
// "poll_failed" or "wait_failed" for the platform's own failures.
// A child that runs and exits non-zero is not an error: see RunResult.
Result<RunResult> RunProgram(const Context& ctx, const std::string& path, const std::vector<std::string>& args,
                             const RunOptions& options = {});

}  // namespace orv
