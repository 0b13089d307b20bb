// The physical uplink, the network signature and
// interface-bound dialing.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/context.h"
#include "helper/base/error.h"
#include "helper/base/fd.h"
#include "helper/vpn/model/address.h"

namespace orv::vpn {

inline constexpr char kRouteTablePath[] = "/proc/net/route";
inline constexpr char kIPv6RouteTablePath[] = "/proc/net/ipv6_route";
// The TUN interface the core creates for the tunnel; never the uplink.
inline constexpr char kTunnelInterface[] = "orv0";

// The interface of the first usable default route in the routing table;
// the read error, or "network_offline" when there is none.
Result<std::string> PhysicalInterface(const std::string& route_table = kRouteTablePath);

// "<interface>:<gateway column>" of the first default route not through orv0,
// or the empty text.
std::string routeSignature(const std::string& route_table = kRouteTablePath);

// The prefixes directly connected to `interface` (its routes without a
// gateway: the IPv4 main table of `route_table`, every table of
// `ipv6_route_table`) that local networks use (LocalNetworkPrefix); public
// ones, the default route and the kernel's local, anycast, cached and reject
// entries are left out. Sorted, without duplicates or a prefix inside
// another. An unreadable IPv4 table fails with its read error; a missing IPv6
// table (IPv6 disabled) contributes nothing.
Result<std::vector<IPPrefix>> LocalNetworkPrefixes(const std::string& interface,
                                                   const std::string& route_table = kRouteTablePath,
                                                   const std::string& ipv6_route_table = kIPv6RouteTablePath);

// Makes outgoing connections to numeric addresses ("1.2.3.4:443",
// "[2001:db8::1]:443"). network is "tcp", "tcp4", "tcp6", "udp", "udp4" or
// "udp6". The connect waits on the context and, when given, `timeout`.
class Dialer {
 public:
  Dialer() = default;
  // Every socket is bound to `interface` (SO_BINDTODEVICE) before it connects;
  // an empty name binds nothing.
  explicit Dialer(std::string interface) : interface_(std::move(interface)) {}

  Result<UniqueFd> Dial(const Context& ctx, std::string_view network, std::string_view address,
                        std::optional<Duration> timeout = std::nullopt) const;
  const std::string& Interface() const { return interface_; }

 private:
  std::string interface_;
};

// A dialer whose sockets are bound to the named interface.
Dialer BindDialer(const std::string& interface);

// Succeeds if `path` and every ancestor directory up to (not including) "/"
// is owned by uid 0, is not a symbolic link and is not writable by group or
// others. "untrusted_installation_path" for a violation; file system errors
// (a missing file, say) pass through.
Status CheckRootOwned(const std::string& path);

// The kernel's TCP socket tables of the calling thread's network namespace.
inline constexpr char kTCP4Table[] = "/proc/thread-self/net/tcp";
inline constexpr char kTCP6Table[] = "/proc/thread-self/net/tcp6";

// The owners of the listeners on `port` that take connections to 127.0.0.1,
// in the text of one socket table (its header line first): see below. A uid
// column that is not a decimal 32-bit number fails with
// "socket_table_unreadable".
Result<std::vector<uid_t>> LoopbackListenersIn(std::string_view table, uint16_t port);

// The user ids owning the TCP sockets listening on `port` that take
// connections to 127.0.0.1: those bound to 127.0.0.1 or 0.0.0.0, and IPv6
// ones bound to ::, ::ffff:127.0.0.1 or ::ffff:0.0.0.0. A table that cannot
// be read fails with its read error, except a missing IPv6 table (a kernel
// without IPv6), which holds no listener.
Result<std::vector<uid_t>> LoopbackListenerOwners(uint16_t port, const std::string& tcp4 = kTCP4Table,
                                                  const std::string& tcp6 = kTCP6Table);

// Whether the kernel has IPv6 at all: false when it was booted with
// ipv6.disable=1 (no IPv6 socket can be made, no IPv6 table or rule exists).
bool KernelHasIPv6();

// The user id of the process at the other end of a connected Unix socket.
Result<uid_t> PeerUID(int fd);

}  // namespace orv::vpn
