/*
 * Opens a Unix stream connection and exchanges text over it, with each wait bounded by a Context.
 * The calls are made non-blocking, either through the socket's own flag or per call with
 * MSG_DONTWAIT, and when one would block, WaitFd waits for the descriptor and the loop tries
 * again. EINTR restarts the call. A connected descriptor goes to WriteAll for the request and then
 * to ReadLine or ReadSome for the answer; no state is kept between calls.
 */
#include "helper/base/stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "helper/base/poll.h"

namespace orv {

Result<sockaddr_un> UnixAddress(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // An equal size is refused too, so the zeroed array keeps at least one null byte after the path.
  if (path.size() >= sizeof sa.sun_path) return Fail(kSocketPathTooLong);
  std::memcpy(sa.sun_path, path.data(), path.size());
  return sa;
}

Result<UniqueFd> ConnectUnix(const Context& ctx, const std::string& path, Duration timeout) {
  auto address = UnixAddress(path);
  if (!address) return Fail(address.error());
  sockaddr_un& sa = *address;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return FailErrno(kSocketFailed);
  // The derived context carries the timeout. When a wait fails, checking ctx itself tells the
  // caller's own end apart from kConnectTimeout.
  const Context bounded = ctx.WithTimeout(timeout);
  for (;;) {
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // The listener's backlog is full: try again shortly, within the bound.
      if (!bounded.Sleep(10ms)) {
        if (ctx.Done()) return Fail(ctx.Err());
        return Fail(kConnectTimeout);
      }
      continue;
    }
    if (errno != EINPROGRESS) return FailErrno(kConnectFailed);
    auto r = WaitFd(bounded, fd.Get(), POLLOUT);
    if (!r) {
      if (ctx.Done()) return Fail(ctx.Err());
      return Fail(kConnectTimeout);
    }
    int err = 0;
    // POLLOUT only says that the attempt has finished; SO_ERROR holds whether it succeeded.
    socklen_t len = sizeof err;
    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Fail(kConnectFailed, err);
    return fd;
  }
}

Status WriteAll(const Context& ctx, int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that could end
    // the process. On failure, part of the data may already have been sent.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto r = WaitFd(ctx, fd, POLLOUT);
      if (!r) return Fail(r.error());
      continue;
    }
    return FailErrno(kWriteFailed);
  }
  return Ok();
}

Result<std::string> ReadLine(const Context& ctx, int fd, size_t max_bytes) {
  std::string line;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        auto r = WaitFd(ctx, fd, POLLIN);
        if (!r) return Fail(r.error());
        continue;
      }
      return FailErrno(kReadFailed);
    }
    if (n == 0) {
      if (line.empty()) return Fail(kEOF);
      return line;  // the last line, without a newline
    }
    // With max_bytes 5, "abcd" plus newline passes (4 + 1), while "abcde" plus newline fails (5 +
    // 1).
    const char* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<size_t>(n)));
    const size_t take = nl ? static_cast<size_t>(nl - buf) : static_cast<size_t>(n);
    // The newline counts toward the limit.
    if (line.size() + take + (nl ? 1 : 0) > max_bytes) return Fail(kLineTooLong);
    line.append(buf, take);
    if (nl) {
      // Checked on the assembled line, so a "\r" that arrived in an earlier read than its "\n" is
      // still dropped.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // A full line has no room left for its newline, so it fails now without waiting for more.
    if (line.size() >= max_bytes) return Fail(kLineTooLong);
  }
}

Result<std::string> ReadSome(const Context& ctx, int fd, size_t max_bytes) {
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Data in hand is returned as soon as the socket runs dry; only an empty result waits.
        if (!data.empty()) return data;
        auto r = WaitFd(ctx, fd, POLLIN);
        if (!r) return Fail(r.error());
        continue;
      }
      return FailErrno(kReadFailed);
    }
    if (n == 0) {
      if (data.empty()) return Fail(kEOF);
      return data;
    }
    data.append(buf, static_cast<size_t>(n));
    if (data.size() >= max_bytes) return data;
  }
}

}  // namespace orv
