// Error values and Result<T>: the daemon and the CLI report every failure as a value.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace orv {

// Codes of failing system calls and of the base layer's own waits, shared by
// every layer above (the daemon's own codes are in helper/vpn/model/errors.h).
inline constexpr char kContextCanceled[] = "context_canceled";
inline constexpr char kDeadlineExceeded[] = "context_deadline_exceeded";
inline constexpr char kTimeout[] = "timeout";
inline constexpr char kTimeInvalid[] = "time_invalid";
inline constexpr char kEOF[] = "eof";
inline constexpr char kLineTooLong[] = "line_too_long";
inline constexpr char kOpenFailed[] = "open_failed";
inline constexpr char kCreateFailed[] = "create_failed";
inline constexpr char kReadFailed[] = "read_failed";
inline constexpr char kWriteFailed[] = "write_failed";
inline constexpr char kStatFailed[] = "stat_failed";
inline constexpr char kChmodFailed[] = "chmod_failed";
inline constexpr char kChownFailed[] = "chown_failed";
inline constexpr char kUnlinkFailed[] = "unlink_failed";
inline constexpr char kRemoveFailed[] = "remove_failed";
inline constexpr char kReaddirFailed[] = "readdir_failed";
inline constexpr char kFcntlFailed[] = "fcntl_failed";
inline constexpr char kPollFailed[] = "poll_failed";
inline constexpr char kPipeFailed[] = "pipe_failed";
inline constexpr char kSocketFailed[] = "socket_failed";
inline constexpr char kSocketPathTooLong[] = "socket_path_too_long";
inline constexpr char kBindFailed[] = "bind_failed";
inline constexpr char kListenFailed[] = "listen_failed";
inline constexpr char kAcceptFailed[] = "accept_failed";
inline constexpr char kGetsocknameFailed[] = "getsockname_failed";
inline constexpr char kConnectFailed[] = "connect_failed";
inline constexpr char kConnectTimeout[] = "connect_timeout";
inline constexpr char kForkFailed[] = "fork_failed";
inline constexpr char kPidfdFailed[] = "pidfd_failed";
inline constexpr char kExecFailed[] = "exec_failed";
inline constexpr char kWaitFailed[] = "wait_failed";
inline constexpr char kSignalFailed[] = "signal_failed";
// Start failures: fork, the child's preparation or exec failed (errno kept).
inline constexpr char kProcessStartFailed[] = "process_start_failed";
// Signal() on a child that has already exited.
inline constexpr char kProcessFinished[] = "process_finished";

// An error carries a fixed snake-case code as its text. Errors passed through
// from the platform keep the errno and its message beside the code.
class Error {
 public:
  Error() = default;
  explicit Error(std::string code) : code_(std::move(code)) {}
  Error(std::string code, int sys_errno);

  // The snake-case code ("core_start_timeout", or for platform errors a code
  // naming the failing call, such as "open_failed").
  const std::string& Code() const { return code_; }
  int Errno() const { return errno_; }
  // The code, followed by ": " and the system message when there is one.
  std::string Text() const;
  // What a failing program or the platform said, as one line, for the
  // daemon's journal only: it never reaches a client.
  const std::string& Detail() const { return detail_; }
  Error& SetDetail(std::string detail) {
    detail_ = std::move(detail);
    return *this;
  }

  bool Is(std::string_view code) const { return code_ == code; }
  friend bool operator==(const Error& a, const Error& b) { return a.code_ == b.code_; }

 private:
  std::string code_;
  int errno_ = 0;
  std::string detail_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string code) { return std::unexpected(Error(std::move(code))); }
inline std::unexpected<Error> Fail(std::string code, int sys_errno) {
  return std::unexpected(Error(std::move(code), sys_errno));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// Fails with `code` carrying the current errno.
std::unexpected<Error> FailErrno(std::string code);

inline Status Ok() { return {}; }

}  // namespace orv
