// The core's configuration document: one validated profile plus the run
// options become the JSON file a probe or tunnel core instance starts with.
#pragma once

#include <cstdint>
#include <string>

#include "helper/base/error.h"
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

struct CoreConfigOptions {
  bool Tun = false;        // the tunnel instance (adds the TUN inbound)
  std::string Interface;   // the physical uplink, the server socket's bind_interface
  uint16_t Port = 0;       // local SOCKS5 port
  std::string Username;    // SOCKS5 user
  std::string Password;    // SOCKS5 password
};

// The compact document with every object's keys in ascending byte order.
// Fails with kInvalidCoreOptions for bad options, "profile_rejected" for a
// protocol or transport the document cannot express (or an OpenVPN endpoint
// that names another server than the profile), the OpenVPN translation's own
// error, or kConfigEncodeFailed. Reads nothing but its arguments.
Result<std::string> CoreConfig(const Profile& p, const CoreConfigOptions& o);

}  // namespace orv::vpn
