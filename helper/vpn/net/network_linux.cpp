/*
 * Answers questions about the host's network by reading the kernel's text tables and opens
 * outgoing sockets tied to one interface. ReadWhole fetches a table, Fields cuts its lines into
 * columns, and small hexadecimal decoders turn the columns into addresses, flags and ports that
 * the public functions filter. No result is cached, so each call sees the table as it is then.
 * Dialing shares none of this: it parses a numeric address, binds the socket, then connects under
 * the caller's context. Two further checks look at file ownership along a path and at the user
 * behind a Unix socket.
 */
#include "helper/vpn/net/network_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "helper/base/poll.h"
#include "helper/vpn/model/errors.h"
#include "helper/vpn/model/profile.h"

namespace orv::vpn {
namespace {

// One routing-table line split at runs of white space.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

// The whole file; the errno of a failed open or read (a directory, say) is kept.
Result<std::string> ReadWhole(const std::string& path, const char* code = kRouteTableUnreadable) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return FailErrno(code);
  std::string text;
  char buf[16 * 1024];
  for (;;) {
    // Files under /proc do not report a useful size, so the text is gathered until read returns 0,
    // the one successful way out of the loop.
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailErrno(code);
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// One 32-bit word of an address as the socket tables print it: the word's
// bytes in memory order, printed as a native integer.
bool TableWord(std::string_view hex, uint32_t& word) {
  if (hex.size() != 8) return false;
  uint32_t v = 0;
  for (char c : hex) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  word = v;
  return true;
}

// Whether a listener's local address ("ADDR:PORT" of a socket table) is on
// `port` and takes connections to 127.0.0.1.
bool TakesLoopback(std::string_view local, uint16_t port) {
  const auto colon = local.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view address = local.substr(0, colon), port_hex = local.substr(colon + 1);
  uint32_t p = 0;
  // The port is printed as a plain number, unlike the address, so it is compared without a byte
  // swap: "01BB" is padded to "000001BB" and gives 443.
  if (port_hex.size() != 4 || !TableWord("0000" + std::string(port_hex), p) || p != port) return false;
  if (address.size() == 8) {
    in_addr a{};
    if (!TableWord(address, a.s_addr)) return false;
    return a.s_addr == htonl(INADDR_LOOPBACK) || a.s_addr == htonl(INADDR_ANY);
  }
  if (address.size() != 32) return false;
  in6_addr a{};
  // An IPv6 address is printed as four native-order words, not as 16 bytes in sequence, so each
  // group of eight digits is decoded and copied separately.
  for (int i = 0; i < 4; ++i) {
    uint32_t w = 0;
    if (!TableWord(address.substr(static_cast<size_t>(i) * 8, 8), w)) return false;
    std::memcpy(&a.s6_addr[i * 4], &w, 4);
  }
  if (IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
  // ::1 ends here: it is neither unspecified nor IPv4-mapped, so a listener on it does not count
  // for 127.0.0.1.
  if (!IN6_IS_ADDR_V4MAPPED(&a)) return false;
  uint32_t v4 = 0;
  std::memcpy(&v4, &a.s6_addr[12], 4);
  return v4 == htonl(INADDR_LOOPBACK) || v4 == htonl(INADDR_ANY);
}

// Default routes not through the tunnel, in file order.
std::vector<std::vector<std::string>> DefaultRoutes(const std::string& table) {
  std::vector<std::vector<std::string>> routes;
  size_t start = 0;
  // With `<=`, a table ending in a newline gives one last empty line, which the column count below
  // discards; `start` then passes the size and the loop ends.
  while (start <= table.size()) {
    size_t end = table.find('\n', start);
    if (end == std::string::npos) end = table.size();
    auto f = Fields(table.substr(start, end - start));
    // The heading line drops out because its second column is not a number. Requiring four columns
    // also lets callers index the interface and gateway columns without checking again.
    if (f.size() >= 4 && f[1] == "00000000" && f[0] != kTunnelInterface) routes.push_back(std::move(f));
    start = end + 1;
  }
  return routes;
}

// Every line of a table, split into fields.
std::vector<std::vector<std::string>> Lines(const std::string& table) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(table);
  std::string line;
  while (std::getline(in, line)) lines.push_back(Fields(line));
  return lines;
}

// Decodes bytes in the order they are printed, for the IPv6 route table, where TableWord's
// native-order words would come out swapped. `out` may be partly written when this returns false.
bool HexBytes(std::string_view hex, uint8_t* out, size_t size) {
  if (hex.size() != size * 2) return false;
  for (size_t i = 0; i < size; ++i) {
    uint32_t v = 0;
    if (!TableWord("000000" + std::string(hex.substr(i * 2, 2)), v)) return false;
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

// Accepts one to eight digits by padding on the left, so "0003" gives 3. Prefix lengths of the
// IPv6 table go through it too: "40" gives 64.
bool HexFlags(std::string_view hex, uint32_t& flags) {
  if (hex.empty() || hex.size() > 8) return false;
  return TableWord(std::string(8 - hex.size(), '0') + std::string(hex), flags);
}

// Route flags of both tables (linux/route.h, linux/ipv6_route.h).
constexpr uint32_t kRouteGateway = 0x0002;
constexpr uint32_t kRouteReject = 0x0200;
// This flag and the two after it are tested only on IPv6 routes.
constexpr uint32_t kRouteAnycast = 0x00100000;
constexpr uint32_t kRouteCache = 0x01000000;
constexpr uint32_t kRouteLocal = 0x80000000;

// "Iface Destination Gateway Flags RefCnt Use Metric Mask ...", addresses in
// the kernel's byte order.
std::optional<IPPrefix> OnLinkIPv4(const std::vector<std::string>& f, const std::string& interface) {
  uint32_t flags = 0;
  in_addr destination{}, mask{};
  if (f.size() < 8 || f[0] != interface || f[2] != "00000000" || !HexFlags(f[3], flags) ||
      (flags & (kRouteGateway | kRouteReject)) != 0 || !TableWord(f[1], destination.s_addr) ||
      !TableWord(f[7], mask.s_addr))
    return std::nullopt;
  const uint32_t m = ntohl(mask.s_addr);
  const int bits = std::popcount(m);
  if (bits != 0 && m != ~uint32_t{0} << (32 - bits)) return std::nullopt;  // not a contiguous mask
  return MakeIPPrefix(false, reinterpret_cast<const uint8_t*>(&destination.s_addr), bits);
}

// "destination length source length next-hop metric refcnt use flags device",
// addresses as 32 hexadecimal digits in network order, lengths in hexadecimal.
std::optional<IPPrefix> OnLinkIPv6(const std::vector<std::string>& f, const std::string& interface) {
  uint8_t destination[16], next_hop[16];
  uint32_t bits = 0, source_bits = 0, flags = 0;
  // The column count comes first because the later conditions index up to f[9]. Routes limited to
  // a source prefix are dropped, since they do not hold for all traffic of the interface.
  if (f.size() < 10 || f[9] != interface || !HexBytes(f[0], destination, 16) || !HexFlags(f[1], bits) ||
      !HexFlags(f[3], source_bits) || source_bits != 0 || !HexBytes(f[4], next_hop, 16) || !HexFlags(f[8], flags) ||
      (flags & (kRouteGateway | kRouteReject | kRouteAnycast | kRouteCache | kRouteLocal)) != 0 ||
      std::any_of(next_hop, next_hop + 16, [](uint8_t b) { return b != 0; }))
    return std::nullopt;
  return MakeIPPrefix(true, destination, static_cast<int>(bits));
}

// Splits "host:port" or "[v6]:port" into a socket address. Host must be numeric.
Result<sockaddr_storage> ParseAddress(std::string_view network, std::string_view address, socklen_t& len) {
  // The last colon separates the port, because an IPv6 host contains colons of its own.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail(kAddressInvalid);
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // At most five digits, and nothing else, reach std::stoi, so it can neither throw nor overflow;
  // 99999 is then caught by the range check.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return Fail(kAddressInvalid);
  const int port_num = std::stoi(port);
  if (port_num > 65535) return Fail(kAddressInvalid);
  // A network name without a digit at its end leaves both false, so IPv4 is tried first and IPv6
  // second.
  const bool want4 = network.ends_with('4'), want6 = network.ends_with('6');
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (!want6 && inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port_num));
    len = sizeof(sockaddr_in);
    return ss;
  }
  if (!want4 && inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port_num));
    len = sizeof(sockaddr_in6);
    return ss;
  }
  return Fail(kAddressInvalid);
}

}  // namespace

Result<std::string> PhysicalInterface(const std::string& route_table) {
  auto table = ReadWhole(route_table);
  if (!table) return Fail(table.error());
  // A default route whose interface name does not fit the pattern is passed over, and the search
  // goes on to the next one.
  for (const auto& f : DefaultRoutes(*table))
    if (MatchesWhole(IdPattern(), f[0])) return f[0];
  return Fail(kNetworkOffline);
}

// An unreadable table and a table without a default route both give the empty text, so callers
// cannot tell them apart. The gateway stays in the table's raw hexadecimal, which is enough for
// comparing two signatures. The name is not matched against IdPattern, so this route need not be
// the one PhysicalInterface picks.
std::string routeSignature(const std::string& route_table) {
  auto table = ReadWhole(route_table);
  if (!table) return "";
  auto routes = DefaultRoutes(*table);
  if (routes.empty()) return "";
  return routes.front()[0] + ":" + routes.front()[2];
}

Result<std::vector<IPPrefix>> LocalNetworkPrefixes(const std::string& interface, const std::string& route_table,
                                                   const std::string& ipv6_route_table) {
  auto v4 = ReadWhole(route_table);
  if (!v4) return Fail(v4.error());
  std::vector<IPPrefix> found;
  for (const auto& f : Lines(*v4))
    if (auto p = OnLinkIPv4(f, interface)) found.push_back(*p);
  auto v6 = ReadWhole(ipv6_route_table);
  if (!v6 && v6.error().Errno() != ENOENT) return Fail(v6.error());
  if (v6)
    for (const auto& f : Lines(*v6))
      if (auto p = OnLinkIPv6(f, interface)) found.push_back(*p);

  // This has to come before the nesting check below: a default route without a gateway contains
  // every other prefix of its family and would push them all out. Sorting then brings equal
  // prefixes together, which std::unique relies on.
  std::erase_if(found, [](const IPPrefix& p) { return !LocalNetworkPrefix(p); });
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  std::vector<IPPrefix> outermost;
  for (const IPPrefix& p : found)
    if (std::none_of(found.begin(), found.end(), [&](const IPPrefix& q) { return q != p && q.Contains(p); }))
      outermost.push_back(p);
  return outermost;
}

Result<UniqueFd> Dialer::Dial(const Context& ctx, std::string_view network, std::string_view address,
                              std::optional<Duration> timeout) const {
  int type;
  if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    type = SOCK_STREAM;
  } else if (network == "udp" || network == "udp4" || network == "udp6") {
    type = SOCK_DGRAM;
  } else {
    return Fail(kNetworkUnsupported);
  }
  socklen_t len = 0;
  auto sa = ParseAddress(network, address, len);
  if (!sa) return Fail(sa.error());
  if (auto s = ctx.Check(); !s) return Fail(s.error());

  // Non-blocking mode makes a TCP connect return at once, so that the wait below can obey the
  // context and the timeout. The descriptor is handed to the caller still non-blocking.
  UniqueFd fd(::socket(sa->ss_family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return FailErrno(kSocketFailed);
  // Binding precedes connect because connect chooses the route. A failed bind ends the dial; going
  // on would let the connection leave through another interface.
  if (!interface_.empty() && ::setsockopt(fd.Get(), SOL_SOCKET, SO_BINDTODEVICE, interface_.data(),
                                          static_cast<socklen_t>(interface_.size())) != 0)
    return FailErrno(kBindToDeviceFailed);

  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&*sa), len) != 0) {
    if (errno != EINPROGRESS) return FailErrno(kConnectFailed);
    auto ready = WaitFd(ctx, fd.Get(), POLLOUT, timeout);
    if (!ready) return Fail(ready.error().Is(kTimeout) ? Error(kConnectTimeout) : ready.error());
    // A socket also becomes writable when its connect fails, so the real outcome has to be fetched
    // from SO_ERROR.
    int err = 0;
    socklen_t elen = sizeof err;
    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err != 0) return Fail(kConnectFailed, err);
  }
  return fd;
}

Dialer BindDialer(const std::string& interface) { return Dialer(interface); }

Status CheckRootOwned(const std::string& path) {
  if (path.empty() || path.front() != '/') return Fail(kUntrustedInstallationPath);
  std::string current = path;
  while (current != "/" && !current.empty()) {
    // lstat looks at a link itself, where stat would report on its target. The walk climbs from
    // the path upwards: "/opt/app" is examined, then "/opt", and it stops at "/".
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) return FailErrno(kStatFailed);
    if (S_ISLNK(st.st_mode) || st.st_uid != 0 || (st.st_mode & 0022) != 0) return Fail(kUntrustedInstallationPath);
    // Up one directory; trailing and repeated slashes are skipped.
    while (current.size() > 1 && current.back() == '/') current.pop_back();
    const auto slash = current.rfind('/');
    current = slash == 0 ? "/" : current.substr(0, slash);
  }
  return Ok();
}

Result<std::vector<uid_t>> LoopbackListenersIn(std::string_view table, uint16_t port) {
  constexpr char kListenState[] = "0A";
  std::vector<uid_t> owners;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    const auto f = Fields(line);
    // Rows that do not match are skipped, but an odd uid in a matching row fails the whole call,
    // so a listener is not silently left out of the answer.
    if (f.size() < 8 || f[3] != kListenState || !TakesLoopback(f[1], port)) continue;
    // The kernel prints the uid in decimal; anything else is not its table.
    const std::string& uid = f[7];
    // Ten digits cannot overflow 64 bits, so the range test after the loop is reliable: 4294967295
    // passes and 4294967296 fails.
    uint64_t value = 0;
    if (uid.empty() || uid.size() > 10 || uid.find_first_not_of("0123456789") != std::string::npos)
      return Fail(kSocketTableUnreadable);
    for (char c : uid) value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return Fail(kSocketTableUnreadable);
    owners.push_back(static_cast<uid_t>(value));
  }
  return owners;
}

// Owners from both tables are appended without removing duplicates, so one user with two matching
// sockets appears twice. An empty list means that no listener matched, while a failure in either
// table discards what the other gave.
Result<std::vector<uid_t>> LoopbackListenerOwners(uint16_t port, const std::string& tcp4, const std::string& tcp6) {
  std::vector<uid_t> owners;
  for (const std::string* path : {&tcp4, &tcp6}) {
    auto table = ReadWhole(*path, kSocketTableUnreadable);
    // A kernel without IPv6 (ipv6.disable=1) has no IPv6 table, and no IPv6 listener.
    if (!table && path == &tcp6 && table.error().Errno() == ENOENT) continue;
    if (!table) return Fail(table.error());
    auto found = LoopbackListenersIn(*table, port);
    if (!found) return Fail(found.error());
    owners.insert(owners.end(), found->begin(), found->end());
  }
  return owners;
}

bool KernelHasIPv6() {
  UniqueFd probe(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Only EAFNOSUPPORT counts as a kernel without IPv6. Another failure, such as running out of
  // descriptors, says nothing about the protocol and still yields true.
  return probe || errno != EAFNOSUPPORT;
}

Result<uid_t> PeerUID(int fd) {
  // For a connected stream socket the kernel recorded these credentials when the connection was
  // made, so a later change of the peer's user id does not show here.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return FailErrno(kPeerCredentialsFailed);
  return cred.uid;
}

}  // namespace orv::vpn
