#include "helper/vpn/daemon/notify.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "helper/base/fd.h"
#include "helper/vpn/model/errors.h"

namespace orv::vpn {
namespace {

// systemd reads its socket at once; a full queue means it is stuck, and the
// daemon serves on without waiting longer.
constexpr timeval kNotifyLimit{2, 0};

}  // namespace

Status NotifySystemd(std::string_view address, std::string_view message) {
  const bool abstract = address.starts_with('@');
  if (address.size() < 2 || (!abstract && !address.starts_with('/'))) return Fail(kNotifySocketInvalid);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (address.size() > sizeof sa.sun_path - (abstract ? 0 : 1)) return Fail(kNotifySocketInvalid);
  std::memcpy(sa.sun_path, address.data(), address.size());
  socklen_t length = sizeof sa;
  if (abstract) {
    // An abstract name is exactly the bytes after the leading NUL, no more.
    sa.sun_path[0] = '\0';
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return FailErrno(kSocketFailed);
  (void)::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &kNotifyLimit, sizeof kNotifyLimit);
  ssize_t sent;
  do {
    sent = ::sendto(fd.Get(), message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), length);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return FailErrno(kWriteFailed);
  return Ok();
}

}  // namespace orv::vpn
