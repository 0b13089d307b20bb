// Classification of addresses written as text, and address prefixes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::vpn {

// True only for a public unicast IPv4 or IPv6 address written as a bare address.
bool PublicIP(std::string_view text);

// An address prefix with its host bits cleared.
struct IPPrefix {
  bool V6 = false;
  std::array<uint8_t, 16> Bytes{};  // an IPv4 network in the first four
  int Bits = 0;

  // "192.168.1.0/24", "fe80::/64".
  std::string Text() const;
  // Whether `other` (of the same family) lies wholly inside this prefix.
  bool Contains(const IPPrefix& other) const;
  auto operator<=>(const IPPrefix&) const = default;
};

// The prefix of `bits` leading bits of the address at `address` (4 or 16
// bytes); nullopt for a length beyond the family's.
std::optional<IPPrefix> MakeIPPrefix(bool v6, const uint8_t* address, int bits);
// "a.b.c.d/n" or "v6/n" with the host bits clear; nullopt for anything else.
std::optional<IPPrefix> ParseIPPrefix(std::string_view text);

// True for a prefix wholly inside the ranges that local networks use and the
// internet never routes: private IPv4 (10/8, 172.16/12, 192.168/16), IPv4 and
// IPv6 link-local (169.254/16, fe80::/10) and IPv6 unique-local (fc00::/7).
bool LocalNetworkPrefix(const IPPrefix& p);

}  // namespace orv::vpn
