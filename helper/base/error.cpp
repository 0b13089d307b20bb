/*
 * Builds error values and their text; FailErrno reads errno inside the call, so nothing may
 * overwrite errno before it.
 */
#include "helper/base/error.h"

#include <cerrno>
#include <cstring>

namespace orv {

Error::Error(std::string code, int sys_errno) : code_(std::move(code)), errno_(sys_errno) {}

std::string Error::Text() const {
  if (errno_ == 0) return code_;
  return code_ + ": " + std::strerror(errno_);
}

std::unexpected<Error> FailErrno(std::string code) { return Fail(std::move(code), errno); }

}  // namespace orv
