/*
 * Parses IP addresses and prefixes and decides whether an address is public or a prefix lies
 * inside a local range. Both decisions end in InPrefix, which compares bytes in network order as
 * inet_pton stores them. An IPv4 address fills the first four bytes of the 16-byte arrays, so
 * callers must match the family before comparing. The two range tables are built on first use and
 * shared afterwards.
 */
#include "helper/vpn/model/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace orv::vpn {
namespace {

struct Prefix {
  int family;
  std::array<uint8_t, 16> bytes;
  int bits;
};

// For the literals of the table below: a mistyped address would not be reported, since the result
// of inet_pton is not checked.
Prefix MakePrefix(const char* text) {
  Prefix p{};
  std::string s(text);
  auto slash = s.find('/');
  p.bits = std::stoi(s.substr(slash + 1));
  std::string addr = s.substr(0, slash);
  p.family = addr.find(':') == std::string::npos ? AF_INET : AF_INET6;
  inet_pton(p.family, addr.c_str(), p.bytes.data());
  return p;
}

bool InPrefix(const uint8_t* addr, const Prefix& p) {
  const int full = p.bits / 8, rest = p.bits % 8;
  if (std::memcmp(addr, p.bytes.data(), full) != 0) return false;
  // Returning here also avoids reading past the end: a /32 has full at 4 and a /128 has it at 16.
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (addr[full] & mask) == (p.bytes[full] & mask);
}

// Not global unicast, private, and the reserved table, in one list per family.
const std::vector<Prefix>& NonPublicPrefixes() {
  static const std::vector<Prefix> prefixes = [] {
    std::vector<Prefix> v;
    for (const char* p : {             // not global unicast
                          "0.0.0.0/32", "255.255.255.255/32", "::/128", "127.0.0.0/8", "::1/128", "224.0.0.0/4",
                          "ff00::/8", "169.254.0.0/16", "fe80::/10",
             // private
                          "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7",
             // reserved
                          "0.0.0.0/8", "100.64.0.0/10", "192.0.0.0/24", "192.0.2.0/24", "198.18.0.0/15",
                          "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4", "2001:db8::/32", "2001::/32",
                          "2002::/16", "64:ff9b::/96", "64:ff9b:1::/48"})
      v.push_back(MakePrefix(p));
    return v;
  }();
  return prefixes;
}

const std::vector<IPPrefix>& LocalNetworkRanges() {
  static const std::vector<IPPrefix> ranges = [] {
    std::vector<IPPrefix> v;
    // Each entry must be a valid prefix with its host bits clear, because the parsed optional is
    // dereferenced unchecked.
    for (const char* p : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "fe80::/10", "fc00::/7"})
      v.push_back(*ParseIPPrefix(p));
    return v;
  }();
  return ranges;
}

}  // namespace

// Clears host bits instead of refusing them. The caller must supply 16 bytes for IPv6 and 4 for
// IPv4.
std::optional<IPPrefix> MakeIPPrefix(bool v6, const uint8_t* address, int bits) {
  const int size = v6 ? 16 : 4;
  if (bits < 0 || bits > size * 8) return std::nullopt;
  IPPrefix p;
  p.V6 = v6;
  p.Bits = bits;
  for (int i = 0; i < size; ++i) {
    const int kept = std::clamp(bits - i * 8, 0, 8);
    p.Bytes[i] = static_cast<uint8_t>(address[i] & (0xFF00 >> kept));
  }
  return p;
}

std::optional<IPPrefix> ParseIPPrefix(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string address(text.substr(0, slash));
  const std::string_view length = text.substr(slash + 1);
  // Three digits at most keep std::stoi from overflowing; a value such as 999 passes here and
  // MakeIPPrefix refuses it. "/0" is accepted, "/08" is not.
  if (length.empty() || length.size() > 3 || length.find_first_not_of("0123456789") != std::string_view::npos ||
      (length.size() > 1 && length[0] == '0'))
    return std::nullopt;
  uint8_t buf[16] = {};
  bool v6 = false;
  if (inet_pton(AF_INET6, address.c_str(), buf) == 1) {
    v6 = true;
  } else if (inet_pton(AF_INET, address.c_str(), buf) != 1) {
    return std::nullopt;
  }
  auto p = MakeIPPrefix(v6, buf, std::stoi(std::string(length)));
  // Host bits that are set mean the text names an address, not a prefix.
  if (!p || std::memcmp(p->Bytes.data(), buf, v6 ? 16 : 4) != 0) return std::nullopt;
  return p;
}

std::string IPPrefix::Text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(V6 ? AF_INET6 : AF_INET, Bytes.data(), buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(Bits);
}

bool IPPrefix::Contains(const IPPrefix& other) const {
  if (V6 != other.V6 || other.Bits < Bits) return false;
  return InPrefix(other.Bytes.data(), Prefix{V6 ? AF_INET6 : AF_INET, Bytes, Bits});
}

bool LocalNetworkPrefix(const IPPrefix& p) {
  return std::any_of(LocalNetworkRanges().begin(), LocalNetworkRanges().end(),
                     [&](const IPPrefix& range) { return range.Contains(p); });
}

bool PublicIP(std::string_view text) {
  // inet_pton would stop at a NUL and judge only the text before it.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) return false;
  const std::string s(text);
  uint8_t buf[16];
  int family;
  const uint8_t* addr = buf;
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    family = AF_INET;
  } else if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    family = AF_INET6;
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(buf, kMapped, 12) == 0) {
      family = AF_INET;
      addr = buf + 12;
    }
  } else {
    return false;
  }
  // One match is enough, so overlapping entries and their order do not affect the result.
  for (const Prefix& p : NonPublicPrefixes())
    if (p.family == family && InPrefix(addr, p)) return false;
  return true;
}

}  // namespace orv::vpn
