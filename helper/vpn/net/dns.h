// The stub resolver: lookups sent by UDP to one server, from sockets that may
// be bound to an interface.
#pragma once

#include <string>
#include <vector>

#include "helper/base/context.h"
#include "helper/base/error.h"

namespace orv::vpn {

// Looks up the addresses of `host` with a stub resolver whose queries go by
// UDP to `server` ("a.b.c.d:port") from sockets bound to `device` (none when
// empty). IPv4 only when `ipv4_only`. An IP literal is returned as it is.
// Fails with "dns_lookup_failed" or the context's error.
Result<std::vector<std::string>> LookupHost(const Context& ctx, const std::string& host, bool ipv4_only,
                                            const std::string& device, const std::string& server);

}  // namespace orv::vpn
