// The core's configuration document: one validated profile plus the run
// options become the JSON file a probe or tunnel core instance starts with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "helper/base/error.h"
#include "helper/vpn/model/address.h"
#include "helper/vpn/model/errors.h"
#include "helper/vpn/model/profile.h"

namespace orv::vpn {

// TLS server name of the public DNS-over-HTTPS resolver at 1.1.1.1 (the name
// its certificate is issued for). Fixed when the daemon is built.
#ifndef ORV_DOH_SERVER_NAME
#define ORV_DOH_SERVER_NAME "cloudflare-dns.com"
#endif
inline constexpr char kDoHServerName[] = ORV_DOH_SERVER_NAME;

// The tunnel instance's TUN interface.
inline constexpr char kTunAddress[] = "172.29.253.1/30";
inline constexpr int kTunMTU = 1400;
// Its IPv6 address, only while an IPv6 local network is open: with none, the
// core's strict routing makes every IPv6 destination unreachable, the local
// network's too. A unique-local /126 that no local network is expected to use.
inline constexpr char kTunAddress6[] = "fdfe:dcba:9876::1/126";

struct CoreConfigOptions {
  bool Tun = false;        // the tunnel instance (adds the TUN inbound)
  std::string Interface;   // the physical uplink, the server socket's bind_interface
  uint16_t Port = 0;       // local SOCKS5 port
  std::string Username;    // SOCKS5 user
  std::string Password;    // SOCKS5 password
  // The uplink's local-network prefixes the user opened (the kill switch's
  // LocalNetwork); empty while closed. Only a tunnel document uses them.
  std::vector<IPPrefix> LocalNetwork;
};

// The compact document with every object's keys in ascending byte order.
// Fails with kInvalidCoreOptions for bad options, "profile_rejected" for a
// protocol or transport the document cannot express (or an OpenVPN endpoint
// that names another server than the profile), the OpenVPN translation's own
// error, or kConfigEncodeFailed. Reads nothing but its arguments.
//
// With a local network open, the tunnel document sends its prefixes that
// reach the core to a direct outbound on the uplink instead of rejecting them
// as private, and gives the TUN interface kTunAddress6 when one of them is
// IPv6. The prefixes are not excluded from the TUN's routes: the core's
// routing already takes a destination with a more specific route than the
// default (an on-link prefix) past the tunnel, except for port 53, which it
// carries into the tunnel for its DNS hijack; excluding them would send
// queries to the local resolver out directly.
Result<std::string> CoreConfig(const Profile& p, const CoreConfigOptions& o);

}  // namespace orv::vpn
