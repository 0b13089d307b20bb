// Bounded, cancellable waits on file descriptors, and fd-backed one-shot signals.
#pragma once

#include <optional>

#include "helper/base/context.h"
#include "helper/base/error.h"
#include "helper/base/fd.h"
#include "helper/base/time.h"

namespace orv {

// Waits until `fd` reports one of `events` (POLLIN, POLLOUT, ...), the context
// ends (its error), or `timeout` passes ("timeout"). Returns the revents seen,
// which may include POLLERR or POLLHUP.
Result<short> WaitFd(const Context& ctx, int fd, short events, std::optional<Duration> timeout = std::nullopt);

// A one-shot signal that can be polled beside other fds (a closed channel).
// Set() may be called from any thread, any number of times.
class Event {
 public:
  Event();
  void Set();
  bool IsSet() const;
  // Readable once Set() has been called.
  int Fd() const { return fd_.Get(); }
  // True once set; false if the context ended first.
  bool Wait(const Context& ctx) const;

 private:
  UniqueFd fd_;
};

// Sets FD_CLOEXEC and O_NONBLOCK as asked.
Status SetNonBlocking(int fd, bool on = true);

}  // namespace orv
