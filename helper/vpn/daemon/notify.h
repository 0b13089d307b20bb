// Readiness for systemd: the daemon runs as a unit of Type=notify and says
// "READY=1" once its control socket listens, so that "systemctl start"
// returns with the socket in place; a failed start leaves its reason as
// "STATUS=...". The datagram protocol of sd_notify(3), without libsystemd.
#pragma once

#include <string>
#include <string_view>

#include "helper/base/error.h"

namespace orv::vpn {

// The environment variable in which systemd names its notification socket.
inline constexpr char kNotifySocketVariable[] = "NOTIFY_SOCKET";

// Sends `message` as one datagram to the notification socket `address`: an
// absolute path, or "@name" for a name in the abstract namespace. Errors:
// "notify_socket_invalid" for any other address or one too long,
// "socket_failed", "write_failed" (with the errno; the wait for room is
// bounded by kNotifyLimit).
Status NotifySystemd(std::string_view address, std::string_view message);

}  // namespace orv::vpn
