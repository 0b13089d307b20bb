#include "helper/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

[[noreturn]] void ChildFail(int report_fd) {
  ChildFailure f{errno};
  [[maybe_unused]] auto n = ::write(report_fd, &f, sizeof f);
  ::_exit(127);
}

// Puts `null_fd` on standard input, output and error. dup2 onto itself would
// keep close-on-exec, so that case clears the flag instead.
bool NullStdio(int null_fd) {
  for (int target = 0; target <= 2; ++target) {
    if (null_fd == target) {
      if (::fcntl(target, F_SETFD, 0) != 0) return false;
    } else if (::dup2(null_fd, target) < 0) {
      return false;
    }
  }
  return true;
}

// Runs in the forked child: only async-signal-safe calls from here on. The
// identity changes go straight to the kernel; in the child there is exactly
// one thread, so no other thread needs to follow them.
[[noreturn]] void ChildMain(const Command& cmd, const std::vector<char*>& argv, int null_fd, int report_fd,
                            cap_t caps) {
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

  if (cmd.NewProcessGroup && ::setpgid(0, 0) != 0) ChildFail(report_fd);
  if (!NullStdio(null_fd)) ChildFail(report_fd);

  if (cmd.Identity) {
    const ProcessIdentity& id = *cmd.Identity;
    const bool keep_caps = !id.AmbientCaps.empty();
    if (keep_caps && ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) ChildFail(report_fd);
    if (::syscall(SYS_setgroups, 0, nullptr) != 0) ChildFail(report_fd);
    if (::syscall(SYS_setresgid, id.GID, id.GID, id.GID) != 0) ChildFail(report_fd);
    if (::syscall(SYS_setresuid, id.UID, id.UID, id.UID) != 0) ChildFail(report_fd);
    if (keep_caps) {
      // The permitted set survived the uid change (keep-caps); narrow it to the
      // list and make the list inheritable, which ambient capabilities require.
      if (caps == nullptr) {
        errno = ENOMEM;
        ChildFail(report_fd);
      }
      if (cap_set_proc(caps) != 0) ChildFail(report_fd);
      for (int cap : id.AmbientCaps) {
        if (cap_set_ambient(static_cast<cap_value_t>(cap), CAP_SET) != 0) ChildFail(report_fd);
      }
    }
  }

  // Whatever another thread opened without close-on-exec stays with us.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) ChildFail(report_fd);
  ::execv(cmd.Path.c_str(), argv.data());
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

}  // namespace

Result<std::unique_ptr<Process>> Process::Start(const Command& cmd) {
  if (cmd.Path.empty()) return Fail(kProcessStartFailed, ENOENT);

  std::vector<std::string> args;
  args.reserve(cmd.Args.size() + 1);
  args.push_back(cmd.Path);
  args.insert(args.end(), cmd.Args.begin(), cmd.Args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  CapState caps(cmd.Identity ? cmd.Identity->AmbientCaps : std::vector<int>{});

  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return FailErrno(kProcessStartFailed);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return FailErrno(kProcessStartFailed);
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return FailErrno(kProcessStartFailed);
  if (pid == 0) ChildMain(cmd, argv, null_fd.Get(), report_write.Get(), caps.Get());

  report_write.Reset();
  // Exec closes the write end: EOF means the program is running.
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(report_read.Get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);

  auto reap = [pid] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  };
  if (n > 0) {
    reap();
    return Fail(kProcessStartFailed, n == sizeof failure ? failure.err : EIO);
  }
  // The child is ours and not yet reaped, so its pid cannot have been reused.
  UniqueFd pidfd(::pidfd_open(pid, 0));
  if (!pidfd) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    reap();
    return Fail(kProcessStartFailed, err);
  }
  return std::unique_ptr<Process>(new Process(pid, std::move(pidfd)));
}

Process::~Process() {
  if (!reaped_.load()) Kill();
}

Status Process::Signal(int sig) const {
  if (::pidfd_send_signal(pidfd_.Get(), sig, nullptr, 0) == 0) return Ok();
  if (errno == ESRCH) return Fail(kProcessFinished);
  return FailErrno("signal_failed");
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
    if (errno != EINTR) return FailErrno("wait_failed");
  }
}

ExitStatus Process::Kill() {
  if (reaped_.load()) return status_;
  [[maybe_unused]] auto sent = Signal(SIGKILL);
  auto st = Wait(Context::Background());
  return st ? *st : ExitStatus{};
}

Result<ExitStatus> RunProcess(const Context& ctx, const Command& cmd) {
  auto proc = Process::Start(cmd);
  if (!proc) return Fail(proc.error());
  auto st = (*proc)->Wait(ctx);
  if (!st) {
    (*proc)->Kill();
    return Fail(st.error());
  }
  return *st;
}

}  // namespace orv
