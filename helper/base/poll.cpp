/*
 * Waits on a descriptor and a context together by polling both, and builds a one-shot signal on an
 * eventfd. Event never reads its counter, so once set it stays readable for all waiters.
 */
#include "helper/base/poll.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <chrono>

namespace orv {

Result<short> WaitFd(const Context& ctx, int fd, short events, std::optional<Duration> timeout) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err());
    int wait_ms = -1;
    if (timeout) {
      // Measured from the first start, so interrupted polls do not extend the timeout.
      auto left = *timeout - std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
      if (left <= Duration::zero()) return Fail(kTimeout);
      // Rounded up, so 0.4 ms left waits 1 ms and does not spin with a zero wait. The cap keeps
      // the count within int; a longer timeout just loops again.
      wait_ms =
          static_cast<int>(std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
    }
    pollfd fds[2] = {{fd, events, 0}, {ctx.Fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno(kPollFailed);
    }
    // When both descriptors are ready, fd wins over the context's end.
    if (fds[0].revents != 0) return fds[0].revents;
    // Context fd readable: loop to report its error.
  }
}

Event::Event() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Event::Set() {
  uint64_t one = 1;
  // The counter only grows; a full counter (never reached) still reads as set.
  [[maybe_unused]] auto r = ::write(fd_.Get(), &one, sizeof one);
}

bool Event::IsSet() const {
  // A zero timeout makes this a check that does not block.
  pollfd p{fd_.Get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

bool Event::Wait(const Context& ctx) const {
  auto r = WaitFd(ctx, fd_.Get(), POLLIN);
  return r.has_value();
}

Status SetNonBlocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return FailErrno(kFcntlFailed);
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (fcntl(fd, F_SETFL, flags) < 0) return FailErrno(kFcntlFailed);
  return Ok();
}

}  // namespace orv
