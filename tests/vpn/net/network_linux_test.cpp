/*
 * Checks the Linux network helpers: address and prefix classification, reading of the kernel's
 * route and socket tables, dialing, root-owned paths and peer credentials. Table tests write text
 * in the kernel's layout to temporary files and pass their paths, so the result does not depend on
 * the machine's routes. The dialer, the peer check and part of the socket-table test use real
 * sockets instead. Tests whose tables hold byte-swapped IPv4 words skip on big-endian machines.
 * The path tests assert that they run as root.
 */
#include "helper/vpn/net/network_linux.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::vpn {
namespace {

TEST(PublicIP, ClassifiesAddresses) {
  const char* public_addrs[] = {"8.8.8.8",        "2a00:1::1",  "::ffff:8.8.8.8", "100.63.255.255", "100.128.0.0",
                                "198.17.255.255", "198.20.0.0", "172.32.0.1",     "2001:1::1",      "2003::1",
                                "64:ff9b:2::1",   "1.1.1.1",    "223.255.255.255"};
  for (const char* a : public_addrs) EXPECT_TRUE(PublicIP(a)) << a;

  const char* not_public[] = {
      "10.0.0.1",     "172.31.255.255",   "192.168.1.1",      "127.0.0.1",    "169.254.1.1",     "0.0.0.0",
      "0.1.2.3",      "100.64.0.1",       "100.127.255.255",  "192.0.0.8",    "192.0.2.1",       "198.19.255.255",
      "198.51.100.7", "203.0.113.9",      "224.0.0.1",        "240.0.0.1",    "255.255.255.255", "::",
      "::1",          "fe80::1",          "fc00::1",          "fd12::1",      "ff02::1",         "2001:db8::1",
      "2001:0:1::1",  "2002:c000:201::1", "64:ff9b::808:808", "64:ff9b:1::1", "::ffff:10.1.2.3", "::ffff:127.0.0.1",
      "172.16.0.1",   "198.18.0.0"};
  for (const char* a : not_public) EXPECT_FALSE(PublicIP(a)) << a;

  // An address followed by a NUL (JSON's \u0000) is not that address.
  using namespace std::string_view_literals;
  // The sv suffix keeps the bytes after a NUL in the view's length; a plain literal would end at
  // the NUL and become the valid 8.8.8.8. The other entries show that a port, a prefix length, a
  // zone, a leading zero or surrounding white space is not tolerated.
  const std::string_view not_addresses[] = {
      "1.2.3.4:443",     "[2001:4::1]",    "1.2.3.4/32", "01.2.3.4",       "1.2.3",     "example.com", "",
      " 8.8.8.8",        "8.8.8.8 ",       "8.8.8.8\n",  "2a00:1::1%eth0", "1.2.3.256", "1.2.3.4.5",   "8.8.8.8\0"sv,
      "8.8.8.8\0junk"sv, "2a00:1::1\0:1"sv};
  for (std::string_view a : not_addresses) EXPECT_FALSE(PublicIP(a)) << '"' << a << '"';
}

// Gives each test its own file to stand in for the kernel's IPv4 route table.
class RouteTable : public ::testing::Test {
 protected:
  std::string path_;
  void SetUp() override {
    char tmpl[] = "/tmp/orv-route-XXXXXX";
    int fd = mkstemp(tmpl);
    // mkstemp has created the file and filled in its name. The descriptor is not needed, since
    // Write() opens the file by path.
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = tmpl;
  }
  void TearDown() override { ::unlink(path_.c_str()); }
  // Opening the stream truncates the file, so each call replaces the table of the case before. The
  // temporary stream closes, and so flushes, at the end of the statement.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
};

// The column names as the first line of the table. The Destination column holds a word here and
// not 00000000, so the line is no default route.
constexpr char kHeader[] = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// Runs both readers over the same table: PhysicalInterface names the uplink, and routeSignature
// gives the name and gateway of a default route as one text. They treat odd names differently,
// which one of the cases pins down.
TEST_F(RouteTable, FindsUplinkAndSignature) {
  struct Case {
    const char* name;
    std::string table;
    const char* uplink;  // nullptr: network_offline
    const char* signature;
  };
  // Too long for an interface name, though its characters are harmless; the row below expects the
  // uplink search to pass over it.
  const std::string long_name(129, 'a');
  const Case cases[] = {
      {"single default", std::string(kHeader) + "wlan0\t00000000\t0100A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n",
       "wlan0", "wlan0:0100A8C0"},
      {"tunnel only", std::string(kHeader) + "orv0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", nullptr,
       ""},
      {"tunnel first then uplink",
       std::string(kHeader) + "orv0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
                              "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "eth0", "eth0:0101A8C0"},
      {"file order wins over metric",
       std::string(kHeader) + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t900\t00000000\t0\t0\t0\n"
                              "wlan0\t00000000\t0100A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n",
       "eth0", "eth0:0101A8C0"},
      {"bad name skipped by uplink, not by signature",
       std::string(kHeader) + "bad$if\t00000000\t0200A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n" + long_name +
           "\t00000000\t0300A8C0\t0003\n"
           "wlan0\t00000000\t0100A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n",
       "wlan0", "bad$if:0200A8C0"},
      {"non-default routes and short lines ignored",
       std::string(kHeader) + "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                              "eth1 00000000 0100A8C0\n"
                              "\n",
       nullptr, ""},
      {"fields split at runs of spaces", "   eth2    00000000   0500A8C0   0003  \n", "eth2", "eth2:0500A8C0"},
      {"header only", kHeader, nullptr, ""},
      {"empty file", "", nullptr, ""},
  };
  for (const auto& c : cases) {
    Write(c.table);
    auto up = PhysicalInterface(path_);
    // A table that was read but names no usable uplink must give network_offline, which callers
    // can tell from a failure to read.
    if (c.uplink) {
      ASSERT_TRUE(up) << c.name << ": " << up.error().Text();
      EXPECT_EQ(*up, c.uplink) << c.name;
    } else {
      ASSERT_FALSE(up) << c.name;
      EXPECT_EQ(up.error().Code(), "network_offline") << c.name;
    }
    EXPECT_EQ(routeSignature(path_), c.signature) << c.name;
  }
}

TEST_F(RouteTable, MissingFileIsAReadErrorAndNoSignature) {
  ::unlink(path_.c_str());
  auto up = PhysicalInterface(path_);
  ASSERT_FALSE(up);
  // A missing table says nothing about the network, so it must not look like being offline. The
  // signature has no way to report an error and is just empty.
  EXPECT_NE(up.error().Code(), "network_offline");
  EXPECT_EQ(up.error().Errno(), ENOENT);
  EXPECT_EQ(routeSignature(path_), "");
}

TEST(IPPrefix, ParsesAndClassifies) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: not a prefix
    bool local;
  };
  const Case cases[] = {
      {"192.168.1.0/24", "192.168.1.0/24", true},
      {"10.0.0.0/8", "10.0.0.0/8", true},
      {"10.20.0.0/16", "10.20.0.0/16", true},
      {"172.16.0.0/12", "172.16.0.0/12", true},
      {"172.31.255.0/24", "172.31.255.0/24", true},
      {"172.32.0.0/16", "172.32.0.0/16", false},
      {"169.254.0.0/16", "169.254.0.0/16", true},
      {"192.168.0.0/15", "192.168.0.0/15", false},  // wider than the private range
      {"0.0.0.0/0", "0.0.0.0/0", false},
      {"45.10.20.0/24", "45.10.20.0/24", false},
      {"100.64.0.0/10", "100.64.0.0/10", false},
      {"fe80::/64", "fe80::/64", true},
      {"fd12:3456::/48", "fd12:3456::/48", true},
      {"fc00::/7", "fc00::/7", true},
      {"fc00::/6", "fc00::/6", false},
      {"2a0f:9400::/64", "2a0f:9400::/64", false},
      {"ff02::/16", "ff02::/16", false},
      {"FD00:0::/64", "fd00::/64", true},
      {"192.168.1.7/24", nullptr, false},  // host bits set
      {"192.168.1.0/33", nullptr, false},
      {"fe80::/129", nullptr, false},
      {"192.168.1.0/024", nullptr, false},
      {"192.168.1.0", nullptr, false},
      {"192.168.1.0/", nullptr, false},
      {"192.168.1.0/-1", nullptr, false},
      {"lan/24", nullptr, false},
      {" 10.0.0.0/8", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = ParseIPPrefix(c.text);
    if (!c.canonical) {
      EXPECT_FALSE(p);
      // There is no prefix to classify here; the last column of these rows is not used.
      continue;
    }
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Text(), c.canonical);
    EXPECT_EQ(LocalNetworkPrefix(*p), c.local);
  }
  // Containment goes one way: the /8 holds the /16, the /16 does not hold the /8.
  EXPECT_TRUE(ParseIPPrefix("10.0.0.0/8")->Contains(*ParseIPPrefix("10.1.0.0/16")));
  EXPECT_FALSE(ParseIPPrefix("10.1.0.0/16")->Contains(*ParseIPPrefix("10.0.0.0/8")));
  EXPECT_FALSE(ParseIPPrefix("10.0.0.0/8")->Contains(*ParseIPPrefix("a00::/16"))) << "another family";
}

// Pairs an IPv4 and an IPv6 route table in temporary files; Prefixes() fills both and runs the
// reader over them.
class OnLinkTables : public ::testing::Test {
 protected:
  std::string v4_, v6_;
  void SetUp() override {
    for (std::string* path : {&v4_, &v6_}) {
      // Declared inside the loop because mkstemp overwrites the X's, so each file needs a fresh
      // template.
      char tmpl[] = "/tmp/orv-onlink-XXXXXX";
      int fd = mkstemp(tmpl);
      ASSERT_GE(fd, 0);
      ::close(fd);
      *path = tmpl;
    }
  }
  void TearDown() override {
    ::unlink(v4_.c_str());
    ::unlink(v6_.c_str());
  }
  // Returns the prefixes as text in the order found, so a test can compare whole lists. The header
  // goes in front of the IPv4 lines alone, as the kernel's IPv6 table has none.
  std::vector<std::string> Prefixes(const std::string& v4, const std::string& v6, const char* uplink = "wlan0") {
    std::ofstream(v4_, std::ios::binary) << kHeader << v4;
    std::ofstream(v6_, std::ios::binary) << v6;
    auto found = LocalNetworkPrefixes(uplink, v4_, v6_);
    // An error becomes a list entry, so a failed read cannot pass for an empty result and the
    // message shows up in the comparison.
    if (!found) return {"error: " + found.error().Text()};
    std::vector<std::string> texts;
    for (const auto& p : *found) texts.push_back(p.Text());
    return texts;
  }
};

// Lines of the IPv4 table as a little-endian kernel prints them.
std::string V4(const char* dev, const char* dest, const char* gateway, const char* flags, const char* mask) {
  // The three zeros before the mask are the RefCnt, Use and Metric columns, the three after it
  // MTU, Window and IRTT. Addresses and masks are byte-swapped hex: 0001A8C0 is C0 A8 01 00, or
  // 192.168.1.0.
  return std::string(dev) + "\t" + dest + "\t" + gateway + "\t" + flags + "\t0\t0\t0\t" + mask + "\t0\t0\t0\n";
}
// Unlike the IPv4 table, addresses here are in network order and are not swapped. The prefix
// length is hex as well: "40" is 64 and "80" is 128.
std::string V6(const char* dest, const char* bits, const char* next_hop, const char* flags, const char* dev) {
  return std::string(dest) + " " + bits + " 00000000000000000000000000000000 00 " + next_hop +
         " 00000100 00000001 00000000 " + flags + "     " + dev + "\n";
}
// A next hop of all zeros marks a route that is directly on the link.
constexpr char kNoHop[] = "00000000000000000000000000000000";

TEST_F(OnLinkTables, KeepsOnlyTheUplinksLocalNetworkPrefixes) {
  // htonl changes nothing on a big-endian machine, where the kernel would print these words the
  // other way round.
  if (htonl(1) == 1) GTEST_SKIP() << "fixtures written for a little-endian machine";
  const std::string v4 = V4("wlan0", "00000000", "0101A8C0", "0003", "00000000")   // default route
                         + V4("wlan0", "0001A8C0", "00000000", "0001", "00FFFFFF")  // 192.168.1.0/24
                         + V4("wlan0", "0000FEA9", "00000000", "0001", "0000FFFF")  // 169.254.0.0/16
                         + V4("wlan0", "00140A2D", "00000000", "0001", "00FFFFFF")  // 45.10.20.0/24 public
                         + V4("wlan0", "0000050A", "0101A8C0", "0003", "0000FFFF")  // 10.5.0.0/16 via gateway
                         + V4("eth1", "0000000A", "00000000", "0001", "000000FF")   // another interface
                         + V4("wlan0", "0002A8C0", "00000000", "0201", "00FFFFFF")  // reject route
                         + V4("wlan0", "0080A8C0", "00000000", "0001", "0080FFFF")  // 192.168.128.0/17
                         + V4("wlan0", "0081A8C0", "00000000", "0001", "00FFFFFF")  // inside the /17
                         + V4("wlan0", "0001A8C0", "00000000", "0001", "00FF00FF")  // not a contiguous mask
                         + "wlan0\t0003A8C0\t00000000\n";                           // short line
  // The high flag bits tell the kinds apart: 80000000 is a local address and 00100000 an anycast
  // one, and both lines are dropped. 00040000 marks a prefix learned by autoconfiguration, which
  // is kept if its range is local.
  const std::string v6 = V6("fe800000000000000000000000000000", "40", kNoHop, "00000001", "wlan0") +
                         V6("fd001234000000000000000000000000", "40", kNoHop, "00040001", "wlan0") +
                         V6("2a0f9400000000000000000000000000", "40", kNoHop, "00040001", "wlan0") +  // public
                         V6("00000000000000000000000000000000", "00", "fe800000000000000000000000000001", "00450003",
                            "wlan0") +                                                                // default
                         V6("fd001234000000000000000000000002", "80", kNoHop, "80200001", "wlan0") +  // local
                         V6("fe800000000000000000000000000000", "80", kNoHop, "00100001", "wlan0") +  // anycast
                         V6("ff000000000000000000000000000000", "08", kNoHop, "00000001", "wlan0") +  // multicast
                         V6("fd00abcd000000000000000000000000", "40", kNoHop, "00000001", "orv0") +
                         V6("fe800000000000000000000000000000", "40", kNoHop, "00000001", "wlan0");  // twice
  EXPECT_EQ(Prefixes(v4, v6), (std::vector<std::string>{"169.254.0.0/16", "192.168.1.0/24", "192.168.128.0/17",
                                                        "fd00:1234::/64", "fe80::/64"}));
  // The same tables with another uplink give that interface's prefix, so the choice follows the
  // argument.
  EXPECT_EQ(Prefixes(v4, v6, "eth1"), std::vector<std::string>{"10.0.0.0/8"});
  // An interface without routes gives an empty list and no error.
  EXPECT_EQ(Prefixes(v4, v6, "eth9"), std::vector<std::string>{});
}

TEST_F(OnLinkTables, PublicOnLinkPrefixIsNoLocalNetwork) {
  if (htonl(1) == 1) GTEST_SKIP() << "fixtures written for a little-endian machine";
  // Being on the link is not enough: both prefixes are reached without a gateway, yet their ranges
  // are public.
  EXPECT_EQ(Prefixes(V4("wlan0", "00140A2D", "00000000", "0001", "00FFFFFF"),
                     V6("2a0f9400000000000000000000000000", "40", kNoHop, "00000001", "wlan0")),
            std::vector<std::string>{});
}

TEST_F(OnLinkTables, MissingIPv6TableAddsNothingMissingIPv4TableFails) {
  if (htonl(1) == 1) GTEST_SKIP() << "fixtures written for a little-endian machine";
  std::ofstream(v4_, std::ios::binary) << kHeader << V4("wlan0", "0001A8C0", "00000000", "0001", "00FFFFFF");
  // A system without IPv6 has no such table, so its absence leaves the IPv4 prefixes as the whole
  // answer.
  auto found = LocalNetworkPrefixes("wlan0", v4_, "/nonexistent/ipv6_route");
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().Text(), "192.168.1.0/24");
  // Now the IPv6 file exists, though empty, and the IPv4 one is missing; this has to fail with the
  // system's error.
  auto failed = LocalNetworkPrefixes("wlan0", "/nonexistent/route", v6_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Errno(), ENOENT);
}

// The uid column of a listener on the port is a decimal 32-bit number, or the
// table is not one the kernel wrote.
TEST(LoopbackListenersIn, ReadsTheUidColumnStrictly) {
  if (htonl(1) == 1) GTEST_SKIP() << "fixtures written for a little-endian machine";
  const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";
  struct Case {
    std::string uid;
    std::optional<uid_t> owner;  // nullopt: the table is refused
  };
  // 4294967295 is the largest 32-bit value and still accepted. One more must be refused and not
  // wrapped, since it would wrap to 0, the uid of root. Signs and trailing letters are refused
  // too.
  const Case cases[] = {
      {"1001", 1001},
      {"0", 0},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    const std::string table =
        header + "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 " + c.uid + " 0 1\n";
    auto owners = LoopbackListenersIn(table, 8080);
    if (!c.owner) {
      ASSERT_FALSE(owners);
      EXPECT_EQ(owners.error().Code(), "socket_table_unreadable");
      continue;
    }
    ASSERT_TRUE(owners) << owners.error().Text();
    EXPECT_EQ(*owners, std::vector<uid_t>{*c.owner});
    // Not on the port: the column is not read at all.
    EXPECT_TRUE(LoopbackListenersIn(table, 8081).value_or(std::vector<uid_t>{1}).empty());
  }
}

// The kernel's socket tables print each address word as a native integer;
// these fixtures are written for a little-endian machine.
TEST(LoopbackListenerOwners, ReadsOnlyListenersThatTakeLoopbackOnThePort) {
  if (htonl(1) == 1) GTEST_SKIP() << "fixtures written for a little-endian machine";
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // Varies the three columns that decide the answer: local address with port, state and uid. The
  // uids differ between lines, so the result shows exactly which lines were taken.
  auto line = [](const std::string& local, const std::string& state, int uid) {
    return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  " +
           std::to_string(uid) + "        0 4711 1 0000000000000000 100 0 0 10 0\n";
  };
  const std::string v6any(32, '0');
  const std::string tcp4 = header + line("0100007F:1F90", "0A", 65534)  // 127.0.0.1:8080
                           + line("00000000:1F90", "0A", 1000)        // 0.0.0.0:8080
                           + line("0100000A:1F90", "0A", 1001)        // 10.0.0.1:8080: not loopback
                           + line("0100007F:1F91", "0A", 1002)        // another port
                           + line("0100007F:1F90", "01", 1003);       // established, not listening
  const std::string tcp6 = header + line(v6any + ":1F90", "0A", 1004)                       // [::]:8080
                           + line("0000000000000000FFFF00000100007F:1F90", "0A", 1005)     // [::ffff:127.0.0.1]
                           + line("00000000000000000000000001000000:1F90", "0A", 1006)    // [::1]: IPv6 only
                           + line("0000000000000000FFFF000000000000:1F90", "0A", 1007)    // [::ffff:0.0.0.0]
                           + line("0000000000000000FFFF00000100000A:1F90", "0A", 1008);   // [::ffff:10.0.0.1]

  char dir[] = "/tmp/orv-socktab-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string p4 = std::string(dir) + "/tcp", p6 = std::string(dir) + "/tcp6";
  std::ofstream(p4) << tcp4;
  std::ofstream(p6) << tcp6;
  auto owners = LoopbackListenerOwners(8080, p4, p6);
  ASSERT_TRUE(owners) << owners.error().Text();
  // Owners come in table order, IPv4 first. 1001 to 1003 are left out of the first table, 1006 and
  // 1008 out of the second.
  EXPECT_EQ(*owners, (std::vector<uid_t>{65534, 1000, 1004, 1005, 1007}));
  // Having no listener on the port is a success with an empty list, unlike the read failures
  // further down.
  auto none = LoopbackListenerOwners(9090, p4, p6);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A kernel without IPv6 has no IPv6 table: its listeners are the IPv4 ones.
  ::unlink(p6.c_str());
  auto without6 = LoopbackListenerOwners(8080, p4, p6);
  ASSERT_TRUE(without6) << without6.error().Text();
  EXPECT_EQ(*without6, (std::vector<uid_t>{65534, 1000}));
  // But a table that is there and cannot be read is not an empty one.
  ASSERT_EQ(::mkdir(p6.c_str(), 0700), 0);
  // A directory now has the table's name. It can be opened but not read, and that holds for root
  // as well, which a file without permissions would not ensure.
  EXPECT_FALSE(LoopbackListenerOwners(8080, p4, p6)) << "an unreadable table is not an empty one";
  ::rmdir(p6.c_str());
  ::unlink(p4.c_str());
  // The IPv6 table is gone by now too, but it is the missing IPv4 table that makes this fail.
  EXPECT_FALSE(LoopbackListenerOwners(8080, p4, p6)) << "a missing IPv4 table is not an empty one";
  ::rmdir(dir);

  // The machine's own tables: a listener of ours is found under our uid.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one at bind and getsockname reads it back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Called without paths, so it reads the default tables. The socket must still be open here,
  // because its line disappears once the listener is closed.
  auto mine = LoopbackListenerOwners(ntohs(addr.sin_port));
  ::close(s);
  ASSERT_TRUE(mine) << mine.error().Text();
  EXPECT_EQ(*mine, std::vector<uid_t>{::geteuid()});
}

// Connects for real to a listener on loopback: first unbound, then bound to "lo", then bound to an
// interface that does not exist.
TEST(Dialer, ConnectsOverLoopbackAndBindsToTheNamedInterface) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The test does not call accept; the kernel completes connections into the backlog, which has
  // room for the two dials that succeed.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  auto plain = Dialer().Dial(Context::Background(), "tcp", addr, 4s);
  ASSERT_TRUE(plain) << plain.error().Text();

  auto bound = BindDialer("lo").Dial(Context::Background(), "tcp", addr, 4s);
  ASSERT_TRUE(bound) << bound.error().Text();
  // Zeroed and of the size the kernel uses for interface names, so the name read back is a
  // terminated string.
  char dev[IFNAMSIZ] = {};
  socklen_t dlen = sizeof dev;
  // Asks the kernel which interface the socket is bound to, since a connection over loopback would
  // succeed without the binding too.
  ASSERT_EQ(::getsockopt(bound->Get(), SOL_SOCKET, SO_BINDTODEVICE, dev, &dlen), 0);
  EXPECT_STREQ(dev, "lo");

  // A socket bound to another interface cannot leave through loopback.
  auto missing = BindDialer("orv-none0").Dial(Context::Background(), "tcp", addr, 4s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code(), "bind_to_device_failed");
  // The system error is kept next to the code, so a caller can tell a missing interface from other
  // reasons for a failed bind.
  EXPECT_EQ(missing.error().Errno(), ENODEV);
  ::close(listener);
}

TEST(Dialer, RefusesNamesAndHonoursTheContext) {
  // The address must be a literal: a host name is refused and not looked up, even one as common as
  // localhost.
  EXPECT_EQ(Dialer().Dial(Context::Background(), "tcp", "localhost:80").error().Code(), "address_invalid");
  EXPECT_EQ(Dialer().Dial(Context::Background(), "tcp", "127.0.0.1").error().Code(), "address_invalid");
  // The address is well formed by itself, but "tcp4" does not allow an IPv6 one.
  EXPECT_EQ(Dialer().Dial(Context::Background(), "tcp4", "[::1]:80").error().Code(), "address_invalid");
  EXPECT_EQ(Dialer().Dial(Context::Background(), "sctp", "127.0.0.1:80").error().Code(), "network_unsupported");
  Context done = Context::Background().WithCancel();
  done.Cancel();
  // The context is cancelled before the dial starts, so its code must come back and not the
  // outcome of a connect to that port.
  EXPECT_EQ(Dialer().Dial(done, "tcp", "127.0.0.1:9").error().Code(), kContextCanceled);
}

}  // namespace
}  // namespace orv::vpn

namespace orv::vpn {
namespace {

// Builds a small tree owned by root for CheckRootOwned, which judges a path together with the
// directories above it. Creating files as uid 0 and giving one away with chown both need root.
class TrustedPath : public ::testing::Test {
 protected:
  std::string root_;
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "needs root to own files as uid 0";
    // /run is root-owned and closed to others, unlike /tmp, so the whole
    // chain up to "/" can be trusted.
    char tmpl[] = "/run/orv-trust-XXXXXX";
    // mkdtemp creates the directory with mode 0700; it is opened to 0755 next, so the tree starts
    // out readable by others but writable by root alone.
    root_ = mkdtemp(tmpl);
    ::chmod(root_.c_str(), 0755);
    ::mkdir((root_ + "/etc").c_str(), 0755);
    ::mkdir((root_ + "/etc/orvane").c_str(), 0755);
    std::ofstream(root_ + "/etc/orvane/helper.json") << "{}";
    ::chmod((root_ + "/etc/orvane/helper.json").c_str(), 0600);
  }
  // Removes the whole tree, along with anything a test has added, such as the symbolic link.
  void TearDown() override { std::system(("rm -rf " + root_).c_str()); }
  std::string File() const { return root_ + "/etc/orvane/helper.json"; }
};

TEST_F(TrustedPath, AcceptsARootOwnedTree) {
  auto r = CheckRootOwned(File());
  EXPECT_TRUE(r) << r.error().Text();
  // A directory is accepted as a target just like a file.
  EXPECT_TRUE(CheckRootOwned(root_ + "/etc/orvane"));
  // A world-writable ancestor such as /tmp is never trusted.
  EXPECT_EQ(CheckRootOwned("/tmp").error().Code(), "untrusted_installation_path");
}

// Each row spoils one thing in a good tree, so the refusal can be traced to that change.
TEST_F(TrustedPath, RejectsEachViolation) {
  struct Row {
    const char* name;
    std::function<void(const std::string&)> spoil;  // gets the temporary root
    std::string target;                             // relative to the root
    const char* code;
  };
  // The 0757 directory row targets a file that is itself untouched, so it shows that parents are
  // checked. The link points to a good file and is refused for being a link. A missing file has a
  // code of its own, as nothing was found to judge.
  const Row rows[] = {
      {"group-writable file", [](const std::string& r) { ::chmod((r + "/etc/orvane/helper.json").c_str(), 0620); },
       "/etc/orvane/helper.json", "untrusted_installation_path"},
      {"other-writable directory", [](const std::string& r) { ::chmod((r + "/etc/orvane").c_str(), 0757); },
       "/etc/orvane/helper.json", "untrusted_installation_path"},
      {"file owned by another user",
       [](const std::string& r) { (void)!::chown((r + "/etc/orvane/helper.json").c_str(), 1000, 0); },
       "/etc/orvane/helper.json", "untrusted_installation_path"},
      {"symbolic link",
       [](const std::string& r) {
         (void)!::symlink((r + "/etc/orvane/helper.json").c_str(), (r + "/etc/link").c_str());
       },
       "/etc/link", "untrusted_installation_path"},
      {"missing file", [](const std::string&) {}, "/etc/orvane/absent.json", "stat_failed"},
  };
  for (const auto& row : rows) {
    // Rebuilds the tree so that no row inherits the damage of the one before. The first round
    // discards the tree made by the framework's own SetUp, and the last tree is left to its
    // TearDown.
    TearDown();
    SetUp();
    row.spoil(root_);
    auto r = CheckRootOwned(root_ + row.target);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().Code(), row.code) << row.name;
  }
}

TEST(PeerUIDTest, ReadsTheKernelCredentials) {
  int sv[2];
  // Both ends belong to this process, so the peer of either one runs under our own effective uid.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto uid = PeerUID(sv[0]);
  ASSERT_TRUE(uid);
  EXPECT_EQ(*uid, ::geteuid());
  ::close(sv[0]);
  ::close(sv[1]);
  // A descriptor that is not open gives an error and not some default uid, which could be mistaken
  // for root's 0.
  EXPECT_FALSE(PeerUID(-1));
}

}  // namespace
}  // namespace orv::vpn
