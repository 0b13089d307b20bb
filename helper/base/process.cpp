#include "helper/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "helper/base/poll.h"

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

namespace orv {
namespace {

// What the child writes to the report pipe when a step before exec fails.
struct ChildFailure {
  int err;
};

// A prepared capability state (effective, permitted, inheritable all equal to
// the ambient list), built before fork so the child only makes system calls.
class CapState {
 public:
  explicit CapState(const std::vector<int>& caps) {
    if (caps.empty()) return;
    caps_ = cap_init();
    if (caps_ == nullptr) return;
    std::vector<cap_value_t> values(caps.begin(), caps.end());
    const int n = static_cast<int>(values.size());
    for (cap_flag_t flag : {CAP_EFFECTIVE, CAP_PERMITTED, CAP_INHERITABLE}) {
      if (cap_set_flag(caps_, flag, n, values.data(), CAP_SET) != 0) {
        cap_free(caps_);
        caps_ = nullptr;
        return;
      }
    }
  }
  CapState(const CapState&) = delete;
  CapState& operator=(const CapState&) = delete;
  ~CapState() {
    if (caps_ != nullptr) cap_free(caps_);
  }
  cap_t Get() const { return caps_; }

 private:
  cap_t caps_ = nullptr;
};

// Everything the child needs, built before fork: the child must not allocate.
struct ChildPlan {
  const ChildSpec& spec;
  std::vector<char*> argv;
  std::vector<char*> envp;  // empty: inherit
  std::array<int, 3> stdio;  // what becomes descriptors 0, 1 and 2
  cap_t caps;
  bool execScript = false;  // the file of spec.ExecFd begins with "#!"
};

[[noreturn]] void ChildFail(int report_fd) {
  ChildFailure f{errno};
  [[maybe_unused]] auto n = ::write(report_fd, &f, sizeof f);
  ::_exit(127);
}

// Moves a descriptor that sits on 0, 1 or 2 above them, so that putting the
// standard ones in place cannot overwrite one still to be used (the caller
// may have closed its own standard descriptors).
bool LiftAboveStdio(int& fd) {
  if (fd > 2) return true;
  const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return false;
  fd = lifted;
  return true;
}

// Runs in the forked child: only async-signal-safe calls from here on. The
// identity changes go straight to the kernel; in the child there is exactly
// one thread, so no other thread needs to follow them.
[[noreturn]] void ChildMain(const ChildPlan& plan, int report_fd) {
  // Signal state is inherited across exec: give the program a clean one.
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) ChildFail(report_fd);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);  // fails harmlessly for reserved signals
  }

  const ChildSpec& spec = plan.spec;
  if (spec.NewProcessGroup && ::setpgid(0, 0) != 0) ChildFail(report_fd);

  std::array<int, 3> stdio = plan.stdio;
  int exec_fd = spec.ExecFd;
  if (!LiftAboveStdio(report_fd)) ChildFail(report_fd);
  if (exec_fd >= 0 && !LiftAboveStdio(exec_fd)) ChildFail(report_fd);
  for (int& fd : stdio)
    if (!LiftAboveStdio(fd)) ChildFail(report_fd);
  // dup2 leaves the new descriptor without close-on-exec.
  for (int target = 0; target <= 2; ++target)
    if (::dup2(stdio[target], target) < 0) ChildFail(report_fd);

  if (spec.Identity) {
    const ProcessIdentity& id = *spec.Identity;
    const bool keep_caps = !id.AmbientCaps.empty();
    if (keep_caps && ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) ChildFail(report_fd);
    if (::syscall(SYS_setgroups, 0, nullptr) != 0) ChildFail(report_fd);
    if (::syscall(SYS_setresgid, id.GID, id.GID, id.GID) != 0) ChildFail(report_fd);
    if (::syscall(SYS_setresuid, id.UID, id.UID, id.UID) != 0) ChildFail(report_fd);
    if (keep_caps) {
      // The permitted set survived the uid change (keep-caps); narrow it to the
      // list and make the list inheritable, which ambient capabilities require.
      if (plan.caps == nullptr) {
        errno = ENOMEM;
        ChildFail(report_fd);
      }
      if (cap_set_proc(plan.caps) != 0) ChildFail(report_fd);
      for (int cap : id.AmbientCaps) {
        if (cap_set_ambient(static_cast<cap_value_t>(cap), CAP_SET) != 0) ChildFail(report_fd);
      }
    }
  }

  // Whatever another thread opened without close-on-exec stays with us.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) ChildFail(report_fd);
  if (exec_fd >= 0) {
    // The kernel hands a script's interpreter /dev/fd/N: that one stays open.
    if (plan.execScript && ::fcntl(exec_fd, F_SETFD, 0) != 0) ChildFail(report_fd);
    ::execveat(exec_fd, "", plan.argv.data(), plan.envp.empty() ? environ : plan.envp.data(), AT_EMPTY_PATH);
    ChildFail(report_fd);
  }
  if (plan.envp.empty()) {
    ::execv(spec.Path.c_str(), plan.argv.data());
  } else {
    ::execve(spec.Path.c_str(), plan.argv.data(), plan.envp.data());
  }
  ChildFail(report_fd);
}

ExitStatus FromSiginfo(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.Code = info.si_status;
  } else {
    s.Signal = info.si_status;
  }
  return s;
}

void Reap(pid_t pid) {
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<std::unique_ptr<Process>> Process::Launch(const ChildSpec& spec, const Plumbing& plumbing) {
  if (spec.Path.empty()) return Fail(kExecFailed, ENOENT);

  std::vector<std::string> args;
  args.reserve(spec.Args.size() + 1);
  args.push_back(spec.Path);
  args.insert(args.end(), spec.Args.begin(), spec.Args.end());
  std::vector<std::string> env;
  if (plumbing.Env) env = *plumbing.Env;
  ChildPlan plan{spec, {}, {}, {plumbing.Stdin, plumbing.Stdout, plumbing.Stderr}, nullptr};
  for (auto& a : args) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  if (plumbing.Env) {
    for (auto& e : env) plan.envp.push_back(e.data());
    plan.envp.push_back(nullptr);
  }
  CapState caps(spec.Identity ? spec.Identity->AmbientCaps : std::vector<int>{});
  plan.caps = caps.Get();
  if (spec.ExecFd >= 0) {
    char magic[2] = {};
    plan.execScript = ::pread(spec.ExecFd, magic, sizeof magic, 0) == 2 && magic[0] == '#' && magic[1] == '!';
  }

  UniqueFd null_fd;
  if (std::ranges::find(plan.stdio, -1) != plan.stdio.end()) {
    null_fd.Reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd) return FailErrno(kOpenFailed);
    for (int& fd : plan.stdio)
      if (fd < 0) fd = null_fd.Get();
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return FailErrno(kPipeFailed);
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return FailErrno(kForkFailed);
  if (pid == 0) ChildMain(plan, report_write.Get());

  report_write.Reset();
  // Exec closes the write end: EOF means the program is running.
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(report_read.Get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    Reap(pid);
    return Fail(kExecFailed, n == sizeof failure ? failure.err : EIO);
  }
  // The child is ours and not yet reaped, so its pid cannot have been reused.
  UniqueFd pidfd(::pidfd_open(pid, 0));
  if (!pidfd) {
    const int err = errno;
    if (spec.NewProcessGroup) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    Reap(pid);
    return Fail(kPidfdFailed, err);
  }
  return std::unique_ptr<Process>(new Process(pid, std::move(pidfd)));
}

Result<std::unique_ptr<Process>> Process::Start(const ChildSpec& spec) {
  auto proc = Launch(spec, {});
  if (!proc) return Fail(kProcessStartFailed, proc.error().Errno());
  return proc;
}

Process::~Process() {
  if (!reaped_.load()) Kill();
}

Status Process::Signal(int sig) const {
  if (::pidfd_send_signal(pidfd_.Get(), sig, nullptr, 0) == 0) return Ok();
  if (errno == ESRCH) return Fail(kProcessFinished);
  return FailErrno(kSignalFailed);
}

Result<ExitStatus> Process::Wait(const Context& ctx) {
  if (reaped_.load()) return status_;
  for (;;) {
    auto ready = WaitFd(ctx, pidfd_.Get(), POLLIN);
    if (!ready) return Fail(ready.error());
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.Get()), &info, WEXITED) == 0) {
      status_ = FromSiginfo(info);
      reaped_.store(true);
      return status_;
    }
    if (errno != EINTR) return FailErrno(kWaitFailed);
  }
}

ExitStatus Process::Kill() {
  if (reaped_.load()) return status_;
  [[maybe_unused]] auto sent = Signal(SIGKILL);
  auto st = Wait(Context::Background());
  return st ? *st : ExitStatus{};
}

Result<ExitStatus> Process::KillGroupAndReap() {
  if (reaped_.load()) return status_;
  // Not reaped, so the group id (the child's pid) is still the child's.
  ::kill(-pid_, SIGKILL);
  [[maybe_unused]] auto sent = Signal(SIGKILL);
  return Wait(Context::Background());
}

Result<ExitStatus> RunProcess(const Context& ctx, const ChildSpec& spec) {
  auto proc = Process::Start(spec);
  if (!proc) return Fail(proc.error());
  auto st = (*proc)->Wait(ctx);
  if (!st) {
    (*proc)->Kill();
    return Fail(st.error());
  }
  return *st;
}

namespace {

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
  if (pipe2(fds, O_CLOEXEC) < 0) return FailErrno(kPipeFailed);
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

}  // namespace

Result<RunResult> RunProgram(const Context& ctx, const std::string& path, const std::vector<std::string>& args,
                             const RunOptions& options) {
  if (ctx.Done()) return Fail(ctx.Err());

  Pipe in_pipe;
  if (options.Stdin) {
    auto p = MakePipe();
    if (!p) return Fail(p.error());
    in_pipe = std::move(*p);
  }
  auto out_pipe = MakePipe();
  if (!out_pipe) return Fail(out_pipe.error());
  auto err_pipe = MakePipe();
  if (!err_pipe) return Fail(err_pipe.error());

  Process::Plumbing plumbing;
  plumbing.Env = options.Env ? &*options.Env : nullptr;
  plumbing.Stdin = in_pipe.read ? in_pipe.read.Get() : -1;
  plumbing.Stdout = out_pipe->write.Get();
  plumbing.Stderr = err_pipe->write.Get();
  auto started = Process::Launch(ChildSpec{path, args, std::nullopt, true}, plumbing);
  if (!started) return Fail(started.error());
  Process& child = **started;
  in_pipe.read.Reset();
  out_pipe->write.Reset();
  err_pipe->write.Reset();

  RunResult result;
  std::array<Capture, 2> captures{{
      {std::move(out_pipe->read), &result.Stdout, &result.StdoutTruncated, options.OutputCap},
      {std::move(err_pipe->read), &result.Stderr, &result.StderrTruncated, options.OutputCap},
  }};
  for (auto& c : captures) {
    if (auto s = SetNonBlocking(c.fd.Get()); !s) {
      [[maybe_unused]] auto reaped = child.KillGroupAndReap();
      return Fail(s.error());
    }
  }
  const std::string_view input = options.Stdin ? std::string_view(*options.Stdin) : std::string_view();
  size_t written = 0;
  UniqueFd stdin_write = std::move(in_pipe.write);
  if (stdin_write) {
    if (auto s = SetNonBlocking(stdin_write.Get()); !s) {
      [[maybe_unused]] auto reaped = child.KillGroupAndReap();
      return Fail(s.error());
    }
    if (input.empty()) stdin_write.Reset();
  }

  SigpipeGuard sigpipe_guard;
  for (;;) {
    std::array<pollfd, 5> fds{};
    size_t n = 0;
    fds[n++] = {child.Fd(), POLLIN, 0};
    fds[n++] = {ctx.Fd(), POLLIN, 0};
    const size_t first_capture = n;
    for (auto& c : captures) fds[n++] = {c.fd ? c.fd.Get() : -1, POLLIN, 0};
    const size_t stdin_slot = n;
    fds[n++] = {stdin_write ? stdin_write.Get() : -1, POLLOUT, 0};

    if (::poll(fds.data(), n, -1) < 0) {
      if (errno == EINTR) continue;
      Error e(kPollFailed, errno);
      [[maybe_unused]] auto reaped = child.KillGroupAndReap();
      return Fail(e);
    }
    if (ctx.Done()) {
      if (auto reaped = child.KillGroupAndReap(); !reaped) return Fail(reaped.error());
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
  auto status = child.KillGroupAndReap();
  if (!status) return Fail(status.error());
  result.ExitCode = status->Code;
  result.Signal = status->Signal;
  return result;
}

}  // namespace orv
