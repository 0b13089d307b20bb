/*
 * Uses up the descriptors under a lowered soft limit by duplicating one eventfd until the kernel
 * refuses, keeping the copies in held_ until they are released.
 */
#include "tests/support/fd_pressure.h"

#include <fcntl.h>
#include <sys/eventfd.h>

#include <cerrno>

namespace orv::testing {

DescriptorsExhausted::DescriptorsExhausted() {
  if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
  rlimit low = saved_;
  low.rlim_cur = 256;  // well above what a test process holds, small enough to fill quickly
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return;
  UniqueFd base(::eventfd(0, EFD_CLOEXEC));
  if (!base) return;
  int fd;
  while ((fd = ::fcntl(base.Get(), F_DUPFD_CLOEXEC, 0)) >= 0) held_.emplace_back(fd);
  // The loop ends on any failure; only EMFILE means the limit was reached.
  exhausted_ = errno == EMFILE;
  held_.push_back(std::move(base));
}

DescriptorsExhausted::~DescriptorsExhausted() {
  held_.clear();
  ::setrlimit(RLIMIT_NOFILE, &saved_);
}

void DescriptorsExhausted::Release(size_t count) {
  for (; count > 0 && !held_.empty(); --count) held_.pop_back();
}

}  // namespace orv::testing
