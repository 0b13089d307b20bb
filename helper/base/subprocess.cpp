#include "helper/base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "helper/base/fd.h"
#include "helper/base/poll.h"

extern char** environ;

namespace orv {
namespace {

// glibc 2.36 declares these without C linkage for C++; the raw calls are the
// same thing.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end the
// whole daemon. While the guard lives SIGPIPE is blocked in this thread, and a
// SIGPIPE that our own writes raised is taken off the pending set before the
// old mask comes back.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{};
        while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool was_pending_ = false;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) return FailErrno("pipe_failed");
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// One captured stream: keeps up to `cap` bytes and drops the rest.
struct Capture {
  UniqueFd fd;
  std::string* out;
  bool* truncated;
  size_t cap;

  // Reads what is available. Returns false once the stream is finished (end
  // of file or a read error), true while more may come.
  bool ReadAvailable() {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd.Get(), buf, sizeof buf);
      if (n > 0) {
        size_t room = cap > out->size() ? cap - out->size() : 0;
        size_t keep = std::min(room, static_cast<size_t>(n));
        out->append(buf, keep);
        if (keep < static_cast<size_t>(n)) *truncated = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      fd.Reset();
      return false;
    }
  }
};

// Runs in the forked child: only async-signal-safe calls from here to exec.
[[noreturn]] void ExecChild(int in_fd, int out_fd, int err_fd, int status_fd, const char* path, char* const* argv,
                            char* const* envp) {
  setpgid(0, 0);
  // Handlers are reset by exec, but ignored signals and the mask are inherited.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  // Lift every fd we need above the standard ones first, so no dup2 below can
  // overwrite one that is still to be moved (the caller may have closed 0-2).
  int in = fcntl(in_fd, F_DUPFD_CLOEXEC, 10);
  int out = fcntl(out_fd, F_DUPFD_CLOEXEC, 10);
  int err = fcntl(err_fd, F_DUPFD_CLOEXEC, 10);
  int status = fcntl(status_fd, F_DUPFD_CLOEXEC, 10);
  int report = status >= 0 ? status : status_fd;
  if (in >= 0 && out >= 0 && err >= 0 && status >= 0 && dup2(in, 0) >= 0 && dup2(out, 1) >= 0 &&
      dup2(err, 2) >= 0 && dup3(status, 3, O_CLOEXEC) >= 0) {
    report = 3;
    close_range(4, ~0U, 0);
    if (envp)
      execve(path, argv, envp);
    else
      execv(path, argv);
  }
  // Only reached on failure; the parent reads the errno from the status pipe.
  int e = errno;
  [[maybe_unused]] ssize_t w = ::write(report, &e, sizeof e);
  _exit(127);
}

// Kills whatever is left of the child's process group and reaps the child.
Status KillAndReap(pid_t pid, int pidfd, siginfo_t* info) {
  // The group id is the child's pid, which cannot be reused before the reap.
  ::kill(-pid, SIGKILL);
  PidfdSendSignal(pidfd, SIGKILL);
  for (;;) {
    *info = {};
    if (waitid(P_PIDFD, static_cast<id_t>(pidfd), info, WEXITED) == 0) return Ok();
    if (errno != EINTR) return FailErrno("wait_failed");
  }
}

}  // namespace

Result<RunResult> RunProgram(const Context& ctx, const std::string& path, const std::vector<std::string>& args,
                             const RunOptions& options) {
  if (ctx.Done()) return Fail(ctx.Err());

  // Everything the child needs is built before fork: it must not allocate.
  std::vector<std::string> argv_store;
  argv_store.reserve(args.size() + 1);
  argv_store.push_back(path);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  if (options.Env) {
    env_store = *options.Env;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  UniqueFd child_in;
  UniqueFd stdin_write;
  if (options.Stdin) {
    auto p = MakePipe();
    if (!p) return Fail(p.error());
    child_in = std::move(p->read);
    stdin_write = std::move(p->write);
  } else {
    child_in.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!child_in) return FailErrno("open_failed");
  }
  auto out_pipe = MakePipe();
  if (!out_pipe) return Fail(out_pipe.error());
  auto err_pipe = MakePipe();
  if (!err_pipe) return Fail(err_pipe.error());
  auto status_pipe = MakePipe();
  if (!status_pipe) return Fail(status_pipe.error());

  SigpipeGuard sigpipe_guard;
  const pid_t pid = fork();
  if (pid < 0) return FailErrno("fork_failed");
  if (pid == 0)
    ExecChild(child_in.Get(), out_pipe->write.Get(), err_pipe->write.Get(), status_pipe->write.Get(), path.c_str(),
              argv.data(), options.Env ? envp.data() : nullptr);

  // Also from this side, so a kill of the group cannot miss a child that has
  // not reached its own setpgid yet.
  setpgid(pid, pid);
  child_in.Reset();
  out_pipe->write.Reset();
  err_pipe->write.Reset();
  status_pipe->write.Reset();

  UniqueFd pidfd(PidfdOpen(pid));
  siginfo_t info{};
  if (!pidfd) {
    Error e("pidfd_failed", errno);
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Fail(e);
  }

  RunResult result;
  std::string exec_report;
  bool exec_report_truncated = false;
  std::array<Capture, 3> captures{{
      {std::move(out_pipe->read), &result.Stdout, &result.StdoutTruncated, options.OutputCap},
      {std::move(err_pipe->read), &result.Stderr, &result.StderrTruncated, options.OutputCap},
      {std::move(status_pipe->read), &exec_report, &exec_report_truncated, sizeof(int)},
  }};
  for (auto& c : captures) {
    if (auto s = SetNonBlocking(c.fd.Get()); !s) {
      KillAndReap(pid, pidfd.Get(), &info);
      return Fail(s.error());
    }
  }
  const std::string_view input = options.Stdin ? std::string_view(*options.Stdin) : std::string_view();
  size_t written = 0;
  if (stdin_write) {
    if (auto s = SetNonBlocking(stdin_write.Get()); !s) {
      KillAndReap(pid, pidfd.Get(), &info);
      return Fail(s.error());
    }
    if (input.empty()) stdin_write.Reset();
  }

  for (;;) {
    std::array<pollfd, 6> fds{};
    size_t n = 0;
    fds[n++] = {pidfd.Get(), POLLIN, 0};
    fds[n++] = {ctx.Fd(), POLLIN, 0};
    const size_t first_capture = n;
    for (auto& c : captures) fds[n++] = {c.fd ? c.fd.Get() : -1, POLLIN, 0};
    const size_t stdin_slot = n;
    fds[n++] = {stdin_write ? stdin_write.Get() : -1, POLLOUT, 0};

    if (::poll(fds.data(), n, -1) < 0) {
      if (errno == EINTR) continue;
      Error e("poll_failed", errno);
      KillAndReap(pid, pidfd.Get(), &info);
      return Fail(e);
    }
    if (ctx.Done()) {
      if (auto s = KillAndReap(pid, pidfd.Get(), &info); !s) return Fail(s.error());
      return Fail(ctx.Err());
    }
    for (size_t i = 0; i < captures.size(); ++i)
      if (fds[first_capture + i].revents != 0) captures[i].ReadAvailable();
    if (stdin_write && fds[stdin_slot].revents != 0) {
      ssize_t w = ::write(stdin_write.Get(), input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A child that stops reading (EPIPE) simply gets no more input; its exit
      // status tells the caller how it fared.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) stdin_write.Reset();
    }
    if (fds[0].revents != 0) break;  // the child has exited
  }

  // The child has exited, so everything it wrote is in the pipes; a leftover
  // member of its group holding a pipe open must not keep us waiting.
  for (auto& c : captures)
    if (c.fd) c.ReadAvailable();
  if (auto s = KillAndReap(pid, pidfd.Get(), &info); !s) return Fail(s.error());

  if (exec_report.size() == sizeof(int)) {
    int e = 0;
    std::memcpy(&e, exec_report.data(), sizeof e);
    return Fail("exec_failed", e);
  }
  if (info.si_code == CLD_EXITED) {
    result.ExitCode = info.si_status;
  } else {
    result.Signal = info.si_status;
  }
  return result;
}

}  // namespace orv
