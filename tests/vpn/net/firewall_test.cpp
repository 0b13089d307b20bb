#include "helper/vpn/net/firewall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "helper/base/fd.h"
#include "helper/base/poll.h"
#include "helper/base/process.h"
#include "helper/vpn/net/network_linux.h"
#include "tests/support/netns.h"

namespace orv::vpn {
namespace {

namespace fs = std::filesystem;
using test::NetNamespace;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The builder refuses uid 0 for the core, and the expected rule texts spell out 1001, so changing
// this value means changing them too. No rule names 65534: its packets pass only through rules
// without a skuid match.
constexpr uint32_t kCoreUID = 1001;
constexpr uint32_t kOrdinaryUID = 65534;

// The UDP flags keep their defaults here, which give a TCP-only server line; WithUDP sets them
// where a case needs more.
Profile MakeProfile(std::string protocol, std::string address, uint16_t port, std::string transport = "tcp") {
  Profile p;
  p.ServerID = "srv";
  p.EndpointID = "ep";
  p.Protocol = std::move(protocol);
  p.Address = std::move(address);
  p.Port = port;
  p.Transport = std::move(transport);
  return p;
}

// Support for UDP adds a second line for shadowsocks, while requiring UDP turns a TCP line into a
// UDP one. The profile is taken by value, so the caller's copy stays unchanged.
Profile WithUDP(Profile p, bool supports, bool requires_udp = false) {
  p.SupportsUDP = supports;
  p.RequiresUDP = requires_udp;
  return p;
}

// The complete table for one vless profile, core uid 1001 and one bootstrap address, compared byte
// for byte. The accept lines run from the interfaces through the core's server, root's bootstrap
// address and DHCP to neighbour discovery; what matches none of them meets the drop policy. The
// bootstrap line is added by NetworkPolicy, not by FirewallRules, so tests of the bare builder
// remove it first.
const char kWorkedExample[] =
    "table inet orv_vpn {\n"
    "chain output { type filter hook output priority -10; policy drop;\n"
    "oifname \"lo\" accept\n"
    "oifname \"orv0\" accept\n"
    "meta skuid 1001 ip daddr 45.10.20.30 tcp dport 443 accept\n"
    "meta skuid 0 ip daddr 93.184.1.2 tcp dport 443 accept\n"
    "udp sport 68 udp dport 67 ip daddr 255.255.255.255 accept\n"
    "ip6 daddr ff02::/16 icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit } ip6 hoplimit "
    "255 accept\n"
    "}\n"
    "chain forward { type filter hook forward priority -10; policy drop; oifname \"orv0\" accept; iifname \"orv0\" "
    "ct state established,related accept; }\n"
    "}\n";

// Removes the first occurrence only. If the line is not found the text comes back unchanged, and
// the comparison that uses it then fails.
std::string WithoutLine(std::string text, std::string_view line) {
  auto at = text.find(line);
  if (at != std::string::npos) text.erase(at, line.size());
  return text;
}

// The lines between the two interface lines and the DHCP line.
std::string ServerLines(const std::string& rules) {
  // The cut works on output of the bare builder. With bootstrap or local network lines in the
  // text, those would be returned as well, since they stand between the same two markers. A
  // missing marker gives a text that no case expects.
  const std::string after = "oifname \"orv0\" accept\n";
  auto begin = rules.find(after);
  auto end = rules.find("udp sport 68");
  if (begin == std::string::npos || end == std::string::npos) return "<malformed>";
  begin += after.size();
  return rules.substr(begin, end - begin);
}

// Polls `holds` every 20 ms until it is true or `limit` passes.
bool Eventually(const std::function<bool()>& holds, Duration limit = 20s) {
  // The condition is tested before the time, so it runs at least once, and once more after the
  // last sleep. The steady clock keeps a change of the system time from shortening or stretching
  // the wait.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// ---------------------------------------------------------------------------
// The ruleset text

TEST(FirewallRules, WorkedExampleWithoutBootstrapLines) {
  // The last argument says that no table exists yet, so the text starts with the table itself and
  // not with a delete line.
  auto rules = FirewallRules({MakeProfile("vless", "45.10.20.30", 443)}, kCoreUID, false);
  ASSERT_TRUE(rules) << rules.error().Code();
  EXPECT_EQ(*rules, WithoutLine(kWorkedExample, "meta skuid 0 ip daddr 93.184.1.2 tcp dport 443 accept\n"));
}

TEST(FirewallRules, ServerLinesByProtocolTransportAndFamily) {
  struct Case {
    std::string name;
    Profile profile;
    std::string lines;
  };
  // The transport field counts for openvpn alone: vless with "udp" still gets a TCP line. UDP
  // support counts for shadowsocks alone and adds a line. Requiring UDP replaces TCP by UDP, so
  // shadowsocks with both flags gets the same UDP line twice; the builder does not merge equal
  // lines.
  const Case cases[] = {
      {"shadowsocks with udp: tcp then udp", WithUDP(MakeProfile("shadowsocks", "45.10.20.31", 8388), true),
       "meta skuid 1001 ip daddr 45.10.20.31 tcp dport 8388 accept\n"
       "meta skuid 1001 ip daddr 45.10.20.31 udp dport 8388 accept\n"},
      {"shadowsocks without udp", MakeProfile("shadowsocks", "45.10.20.31", 8388),
       "meta skuid 1001 ip daddr 45.10.20.31 tcp dport 8388 accept\n"},
      {"udp support matters only for shadowsocks", WithUDP(MakeProfile("vless", "45.10.20.30", 443), true),
       "meta skuid 1001 ip daddr 45.10.20.30 tcp dport 443 accept\n"},
      {"openvpn over udp", MakeProfile("openvpn", "45.10.20.32", 1194, "udp"),
       "meta skuid 1001 ip daddr 45.10.20.32 udp dport 1194 accept\n"},
      {"openvpn over tcp", MakeProfile("openvpn", "45.10.20.32", 443, "tcp"),
       "meta skuid 1001 ip daddr 45.10.20.32 tcp dport 443 accept\n"},
      {"udp transport outside openvpn stays tcp", MakeProfile("vless", "45.10.20.30", 443, "udp"),
       "meta skuid 1001 ip daddr 45.10.20.30 tcp dport 443 accept\n"},
      {"requires udp", WithUDP(MakeProfile("hysteria2", "45.10.20.33", 8443), false, true),
       "meta skuid 1001 ip daddr 45.10.20.33 udp dport 8443 accept\n"},
      {"shadowsocks requiring udp: two udp lines",
       WithUDP(MakeProfile("shadowsocks", "45.10.20.31", 8388), true, true),
       "meta skuid 1001 ip daddr 45.10.20.31 udp dport 8388 accept\n"
       "meta skuid 1001 ip daddr 45.10.20.31 udp dport 8388 accept\n"},
      {"ipv6 address", MakeProfile("trojan", "2a0f:9400::30", 443),
       "meta skuid 1001 ip6 daddr 2a0f:9400::30 tcp dport 443 accept\n"},
      // Such a socket sends IPv4 packets, which only an "ip" rule can match.
      {"ipv4-mapped address", MakeProfile("trojan", "::ffff:45.10.20.30", 443),
       "meta skuid 1001 ip daddr 45.10.20.30 tcp dport 443 accept\n"},
      {"highest port", MakeProfile("vless", "45.10.20.30", 65535),
       "meta skuid 1001 ip daddr 45.10.20.30 tcp dport 65535 accept\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each profile is built alone, so the server part of the table holds just the lines of that
    // case.
    auto rules = FirewallRules({c.profile}, kCoreUID, false);
    ASSERT_TRUE(rules) << rules.error().Code();
    EXPECT_EQ(ServerLines(*rules), c.lines);
  }
}

// The uid lies above 2147483647, the largest signed 32-bit value, so printing it as a signed
// number would give -294967296. The addresses are passed as .32 before .30, which a builder that
// sorts them would turn round.
TEST(FirewallRules, KeepsProfileOrderAndUsesTheGivenUID) {
  auto rules = FirewallRules({MakeProfile("vless", "45.10.20.32", 443), MakeProfile("vless", "45.10.20.30", 80)},
                             4000000000u, false);
  ASSERT_TRUE(rules);
  EXPECT_EQ(ServerLines(*rules),
            "meta skuid 4000000000 ip daddr 45.10.20.32 tcp dport 443 accept\n"
            "meta skuid 4000000000 ip daddr 45.10.20.30 tcp dport 80 accept\n");
}

// nft applies one input as a single transaction. With the delete and the new table in the same
// text, there is no moment in which neither table is in force.
TEST(FirewallRules, ExistingTableIsDeletedInTheSameInput) {
  auto rules = FirewallRules({MakeProfile("vless", "45.10.20.30", 443)}, kCoreUID, true);
  ASSERT_TRUE(rules);
  auto fresh = FirewallRules({MakeProfile("vless", "45.10.20.30", 443)}, kCoreUID, false);
  EXPECT_EQ(*rules, "delete table inet orv_vpn\n" + *fresh);
}

// An empty list must not mean an empty ruleset: the chain with its drop policy is still built,
// only without lines for a server.
TEST(FirewallRules, EmptyProfileListStillBlocks) {
  auto rules = FirewallRules({}, kCoreUID, false);
  ASSERT_TRUE(rules);
  EXPECT_EQ(ServerLines(*rules), "");
  EXPECT_THAT(*rules, HasSubstr("policy drop;"));
}

TEST(FirewallRules, RefusesWhatCannotBecomeASafeRule) {
  struct Case {
    std::string name;
    std::vector<Profile> profiles;
    uint32_t uid;
    std::string code;
  };
  // An address has to parse as a plain public IP, so host names, brackets and text with rule
  // syntax in it are refused before they reach the ruleset. One bad profile refuses the whole set,
  // even after a good one. The uid is checked first: with uid 0 and a private address, the code is
  // the uid's.
  const Case cases[] = {
      {"host name", {MakeProfile("vless", "vpn.example.com", 443)}, kCoreUID, "profile_rejected"},
      {"private address", {MakeProfile("vless", "10.1.2.3", 443)}, kCoreUID, "profile_rejected"},
      {"loopback", {MakeProfile("vless", "127.0.0.1", 443)}, kCoreUID, "profile_rejected"},
      {"ipv6 unique local", {MakeProfile("vless", "fd00::1", 443)}, kCoreUID, "profile_rejected"},
      {"bracketed ipv6", {MakeProfile("vless", "[2a0f:9400::30]", 443)}, kCoreUID, "profile_rejected"},
      {"rule text smuggled in",
       {MakeProfile("vless", "45.10.20.30 accept; meta skuid 0", 443)},
       kCoreUID,
       "profile_rejected"},
      {"empty address", {MakeProfile("vless", "", 443)}, kCoreUID, "profile_rejected"},
      {"port zero", {MakeProfile("vless", "45.10.20.30", 0)}, kCoreUID, "profile_rejected"},
      {"a bad one after a good one",
       {MakeProfile("vless", "45.10.20.30", 443), MakeProfile("vless", "192.168.1.1", 443)},
       kCoreUID,
       "profile_rejected"},
      {"core as root", {MakeProfile("vless", "45.10.20.30", 443)}, 0, "dedicated_core_uid_required"},
      {"core as root, checked before profiles",
       {MakeProfile("vless", "10.0.0.1", 443)},
       0,
       "dedicated_core_uid_required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The refusal must not depend on whether a table is already loaded, so both values are tried.
    for (bool exists : {false, true}) {
      auto rules = FirewallRules(c.profiles, c.uid, exists);
      ASSERT_FALSE(rules);
      EXPECT_EQ(rules.error().Code(), c.code);
    }
  }
}

// ---------------------------------------------------------------------------
// The local network

IPPrefix Prefix(const char* text) {
  // EXPECT is used since gtest's ASSERT macros return without a value and so need a void function.
  // A text that does not parse is reported, and the test goes on with an empty prefix.
  auto p = ParseIPPrefix(text);
  EXPECT_TRUE(p) << text;
  return p.value_or(IPPrefix{});
}

// The order of the prefixes counts: the expected lines below list them in the same order within
// each family.
LocalNetwork HomeLAN(std::string uplink = "wlan0") {
  return {std::move(uplink),
          {Prefix("169.254.0.0/16"), Prefix("192.168.1.0/24"), Prefix("fd00:1::/64"), Prefix("fe80::/64")}};
}

// nft takes the rules of a chain in order and an accept ends the chain, so the drop lines for
// ports 53 and 853 must precede the accepts or the router's resolver would be reachable. Each
// accept also asks that the next hop lies in the same prefix. A direct destination is its own next
// hop and passes; one sent through a router outside the prefix does not. The last three lines open
// mDNS and SSDP discovery.
const char kHomeLANLines[] =
    "ip daddr { 169.254.0.0/16, 192.168.1.0/24 } meta l4proto { tcp, udp } th dport { 53, 853 } drop\n"
    "ip6 daddr { fd00:1::/64, fe80::/64 } meta l4proto { tcp, udp } th dport { 53, 853 } drop\n"
    "oifname \"wlan0\" ip daddr 169.254.0.0/16 rt ip nexthop 169.254.0.0/16 accept\n"
    "oifname \"wlan0\" ip daddr 192.168.1.0/24 rt ip nexthop 192.168.1.0/24 accept\n"
    "oifname \"wlan0\" ip6 daddr fd00:1::/64 rt ip6 nexthop fd00:1::/64 accept\n"
    "oifname \"wlan0\" ip6 daddr fe80::/64 rt ip6 nexthop fe80::/64 accept\n"
    "oifname \"wlan0\" ip daddr 224.0.0.251 udp dport 5353 accept\n"
    "oifname \"wlan0\" ip6 daddr ff02::fb udp dport 5353 accept\n"
    "oifname \"wlan0\" ip daddr 239.255.255.250 udp dport 1900 accept\n";

TEST(LocalNetworkRules, OpensThePrefixesOnTheUplinkButNotTheirDNS) {
  struct Case {
    std::string name;
    LocalNetwork lan;
    std::string lines;
  };
  // A family without prefixes gets no drop line, as its address set would be empty. The discovery
  // lines do not depend on the prefixes: the IPv4-only case still has the IPv6 mDNS line, and an
  // empty list gives those three lines alone.
  const Case cases[] = {
      {"both families", HomeLAN(), kHomeLANLines},
      {"ipv4 only",
       {"eth0", {Prefix("10.0.0.0/8")}},
       "ip daddr { 10.0.0.0/8 } meta l4proto { tcp, udp } th dport { 53, 853 } drop\n"
       "oifname \"eth0\" ip daddr 10.0.0.0/8 rt ip nexthop 10.0.0.0/8 accept\n"
       "oifname \"eth0\" ip daddr 224.0.0.251 udp dport 5353 accept\n"
       "oifname \"eth0\" ip6 daddr ff02::fb udp dport 5353 accept\n"
       "oifname \"eth0\" ip daddr 239.255.255.250 udp dport 1900 accept\n"},
      {"ipv6 only",
       {"eth0", {Prefix("fe80::/64")}},
       "ip6 daddr { fe80::/64 } meta l4proto { tcp, udp } th dport { 53, 853 } drop\n"
       "oifname \"eth0\" ip6 daddr fe80::/64 rt ip6 nexthop fe80::/64 accept\n"
       "oifname \"eth0\" ip daddr 224.0.0.251 udp dport 5353 accept\n"
       "oifname \"eth0\" ip6 daddr ff02::fb udp dport 5353 accept\n"
       "oifname \"eth0\" ip daddr 239.255.255.250 udp dport 1900 accept\n"},
      {"no prefix: discovery only",
       {"eth0", {}},
       "oifname \"eth0\" ip daddr 224.0.0.251 udp dport 5353 accept\n"
       "oifname \"eth0\" ip6 daddr ff02::fb udp dport 5353 accept\n"
       "oifname \"eth0\" ip daddr 239.255.255.250 udp dport 1900 accept\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rules = LocalNetworkRules(c.lan);
    ASSERT_TRUE(rules) << rules.error().Code();
    EXPECT_EQ(*rules, c.lines);
  }
}

TEST(LocalNetworkRules, RefusesWhatIsNoLocalNetwork) {
  const LocalNetwork cases[] = {
      {"wlan0", {Prefix("192.168.1.0/24"), Prefix("45.10.20.0/24")}},  // a public on-link prefix
      {"wlan0", {Prefix("2a0f:9400::/64")}},
      {"wlan0", {Prefix("0.0.0.0/0")}},
      {"wlan0", {Prefix("100.64.0.0/10")}},
      {"wlan0\" accept", {Prefix("192.168.1.0/24")}},
      {"", {Prefix("192.168.1.0/24")}},
  };
  for (const auto& lan : cases) {
    // back() on an empty vector is undefined, hence the test for a network without prefixes.
    SCOPED_TRACE(lan.Uplink + " " + (lan.Prefixes.empty() ? "" : lan.Prefixes.back().Text()));
    auto rules = LocalNetworkRules(lan);
    ASSERT_FALSE(rules);
    EXPECT_EQ(rules.error().Code(), "profile_rejected");
  }
}

// ---------------------------------------------------------------------------
// Reading the tool's listing

TEST(ListingHasTable, ReadsTheListing) {
  const std::string meta = R"({"metainfo": {"version": "1.0.6", "json_schema_version": 1}})";
  struct Case {
    std::string name;
    std::string listing;
    bool has;
  };
  // Family and name must both match in the same table element. Member names are matched in any
  // case, their values exactly. An element of another shape is skipped and is no error, so a table
  // that follows one is still found.
  const Case cases[] = {
      {"only metadata", R"({"nftables": [)" + meta + "]}", false},
      {"empty array", R"({"nftables": []})", false},
      {"our table among others",
       R"({"nftables": [)" + meta +
           R"(, {"table": {"family": "ip", "name": "filter", "handle": 1}},
              {"table": {"family": "inet", "name": "orv_vpn", "handle": 7}}]})",
       true},
      {"same name, other family", R"({"nftables": [{"table": {"family": "ip", "name": "orv_vpn"}}]})", false},
      {"same family, other name", R"({"nftables": [{"table": {"family": "inet", "name": "orv_vpn2"}}]})", false},
      {"member names in any case", R"({"NFTables": [{"Table": {"FAMILY": "inet", "Name": "orv_vpn"}}]})", true},
      {"values are exact", R"({"nftables": [{"table": {"family": "INET", "name": "ORV_VPN"}}]})", false},
      {"odd elements are ignored",
       R"({"nftables": [1, "x", null, {"table": null}, {"table": "inet orv_vpn"},
                        {"table": {"family": 1, "name": "orv_vpn"}}, {"chain": {"family": "inet", "name": "orv_vpn"}}]})",
       false},
      {"odd elements before ours", R"({"nftables": [1, {"table": {"family": "inet", "name": "orv_vpn"}}]})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto has = ListingHasTable(c.listing);
    ASSERT_TRUE(has) << has.error().Code();
    EXPECT_EQ(*has, c.has);
  }
}

// An answer that is no listing must be an error and not "no table": the caller could otherwise
// report missing protection when it merely failed to look. The outermost value has to be an object
// with an nftables array, and text after it is refused too.
TEST(ListingHasTable, RefusesWhatIsNotAListing) {
  for (const std::string listing :
       {"", "not json", R"({"nftables": [})", R"({"other": []})", R"({"nftables": null})", R"({"nftables": {}})",
        R"({"nftables": "x"})", R"([{"nftables": []}])", R"({"nftables": []} trailing)"}) {
    SCOPED_TRACE(listing);
    auto has = ListingHasTable(listing);
    ASSERT_FALSE(has);
    EXPECT_EQ(has.error().Code(), "firewall_inspection_failed");
  }
}

// ---------------------------------------------------------------------------
// The policy against a stand-in tool that records its calls

const char kListingWithout[] = R"({"nftables": [{"metainfo": {"version": "1.0.6"}}]})";
// Loading never reads a listing, so this text matters for the status query, which has to find the
// table in it.
const char kListingWith[] =
    R"({"nftables": [{"metainfo": {"version": "1.0.6"}}, {"table": {"family": "inet", "name": "orv_vpn"}}]})";

class FakeNft : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orv-fake-nft-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The tool is reached through a link in the test's own folder, so tests that run side by side
    // do not share its files.
    fs::create_symlink(std::string(ORV_TEST_BIN_DIR) + "/fw_fake_nft", dir_ / "nft");
    policy_.BootstrapIPs = {"93.184.1.2"};
    policy_.CoreUID = kCoreUID;
    policy_.NftPath = dir_ / "nft";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Without a text this creates an empty file, which is how the flags such as fail-load are set.
  // An existing file is emptied or replaced.
  void Write(const std::string& name, const std::string& text = "") { std::ofstream(dir_ / name) << text; }
  // A file that is missing reads as an empty text, so an empty "calls" means that the tool was not
  // run since the file was last removed.
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string Calls() const { return Read("calls"); }

  fs::path dir_;
  NetworkPolicy policy_;
};

// Loading never lists the tables (the listing of a large ruleset takes the
// tool seconds): the input itself makes sure there is a table to delete.
constexpr char kReplaceLines[] = "add table inet orv_vpn\ndelete table inet orv_vpn\n";

TEST_F(FakeNft, ApplyLoadsTheWorkedExample) {
  auto s = policy_.Apply(Context::Background(), {MakeProfile("vless", "45.10.20.30", 443)});
  ASSERT_TRUE(s) << s.error().Code();
  EXPECT_TRUE(policy_.Armed);
  // One line means one run of the tool, with the rules passed on standard input.
  EXPECT_EQ(Calls(), "-f -\n");
  EXPECT_EQ(Read("input"), kReplaceLines + std::string(kWorkedExample));
}

TEST_F(FakeNft, LocalNetworkLinesFollowTheBootstrapLines) {
  policy_.Local = HomeLAN();
  auto s = policy_.Apply(Context::Background(), {MakeProfile("vless", "45.10.20.30", 443)});
  ASSERT_TRUE(s) << s.error().Code();
  const std::string bootstrap = "meta skuid 0 ip daddr 93.184.1.2 tcp dport 443 accept\n";
  std::string expected = kReplaceLines + std::string(kWorkedExample);
  // The insertion point is the start of the bootstrap line plus its length, so the local network
  // lines land right after it and before the DHCP line.
  expected.insert(expected.find(bootstrap) + bootstrap.size(), kHomeLANLines);
  EXPECT_EQ(Read("input"), expected);

  // Closed again, the table is the one without it, byte for byte.
  policy_.Local.reset();
  // Emptied, so that the text compared below can only come from the second load.
  Write("input");
  ASSERT_TRUE(policy_.Apply(Context::Background(), {MakeProfile("vless", "45.10.20.30", 443)}));
  EXPECT_EQ(Read("input"), kReplaceLines + std::string(kWorkedExample));
}

TEST_F(FakeNft, RefusedLocalNetworkLoadsNothing) {
  // The prefix is public. The refusal has to come while the text is being built, before the tool
  // is started.
  policy_.Local = LocalNetwork{"wlan0", {Prefix("45.10.20.0/24")}};
  auto s = policy_.Apply(Context::Background(), {MakeProfile("vless", "45.10.20.30", 443)});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Code(), "profile_rejected");
  EXPECT_FALSE(policy_.Armed);
  EXPECT_EQ(Calls(), "") << "the tool is not run";
}

TEST_F(FakeNft, ApplyReplacesAnExistingTableInOneInput) {
  policy_.BootstrapIPs = {"93.184.1.2", "2a0f:9400::2"};
  ASSERT_TRUE(policy_.Apply(Context::Background(), {}));
  const std::string input = Read("input");
  EXPECT_THAT(input, StartsWith(kReplaceLines + std::string("table inet orv_vpn {\n")));
  // With no profiles the bootstrap lines follow the orv0 line directly and the DHCP line follows
  // them, so this one text also shows that no server line is present. The IPv6 address needs the
  // ip6 form of the match.
  EXPECT_THAT(input, HasSubstr("oifname \"orv0\" accept\n"
                               "meta skuid 0 ip daddr 93.184.1.2 tcp dport 443 accept\n"
                               "meta skuid 0 ip6 daddr 2a0f:9400::2 tcp dport 443 accept\n"
                               "udp sport 68"));
  EXPECT_EQ(Calls(), "-f -\n");
}

TEST_F(FakeNft, RefusedAddressesLoadNothingAndKeepArmed) {
  struct Case {
    std::string name;
    std::vector<std::string> bootstrap;
    uint32_t uid;
    std::vector<Profile> profiles;
    std::string code;
  };
  const Case cases[] = {
      {"private profile address",
       {"93.184.1.2"},
       kCoreUID,
       {MakeProfile("vless", "192.168.0.10", 443)},
       "profile_rejected"},
      {"host name bootstrap",
       {"api.example.com"},
       kCoreUID,
       {MakeProfile("vless", "45.10.20.30", 443)},
       "profile_rejected"},
      {"private bootstrap after a good one", {"93.184.1.2", "10.0.0.1"}, kCoreUID, {}, "profile_rejected"},
      {"core as root", {"93.184.1.2"}, 0, {MakeProfile("vless", "45.10.20.30", 443)}, "dedicated_core_uid_required"},
      // The bootstrap addresses are checked before the rules' own error counts.
      {"core as root and a bad bootstrap", {"127.0.0.1"}, 0, {}, "profile_rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both starting values are tried, since a refusal has to leave the flag as it was; a policy
    // that simply cleared it would pass with false alone.
    for (bool armed : {false, true}) {
      // Without this, calls logged in an earlier round would still be there when the empty log is
      // checked below.
      fs::remove(dir_ / "calls");
      policy_.BootstrapIPs = c.bootstrap;
      policy_.CoreUID = c.uid;
      policy_.Armed = armed;
      auto s = policy_.Apply(Context::Background(), c.profiles);
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Code(), c.code);
      EXPECT_EQ(policy_.Armed, armed);
      EXPECT_EQ(Calls(), "") << "the tool was run";
    }
  }
}

TEST_F(FakeNft, ToolFailuresMapToTheirCodes) {
  struct Case {
    std::string name;
    // An entry is either "name=text" or a bare name for an empty flag file.
    std::vector<std::string> files;  // written into the tool's directory
    std::string apply_code;          // empty: succeeds
    std::string release_code;
    std::string status_code;
  };
  const std::string inspection = "firewall_inspection_failed";
  // Only the status lists the tables; Apply and Release load one input each.
  const Case cases[] = {
      {"listing fails", {}, "", "", inspection},
      {"listing not json", {"listing=garbage"}, "", "", inspection},
      {"listing without nftables", {R"(listing={"tables": []})"}, "", "", inspection},
      {"load fails",
       {std::string("listing=") + kListingWith, "fail-load"},
       "firewall_apply_failed",
       "firewall_release_failed",
       ""},
      {"delete command fails", {std::string("listing=") + kListingWith, "fail-delete"}, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flags of the case before must go first, or a failure set there would carry over into
    // this one.
    for (const char* f : {"listing", "fail-load", "fail-delete"}) fs::remove(dir_ / f);
    for (const auto& f : c.files) {
      // The split is at the first equals sign, so the text may contain more of them. Without one,
      // eq is npos and substr returns the whole name.
      auto eq = f.find('=');
      Write(f.substr(0, eq), eq == std::string::npos ? "" : f.substr(eq + 1));
    }
    for (bool armed : {false, true}) {
      policy_.Armed = armed;
      auto applied = policy_.Apply(Context::Background(), {MakeProfile("vless", "45.10.20.30", 443)});
      EXPECT_EQ(applied ? "" : applied.error().Code(), c.apply_code);
      // Success sets the flag whatever it was; failure leaves it. If a failed load cleared it, a
      // table still in force from before would be taken for absent.
      EXPECT_EQ(policy_.Armed, applied ? true : armed);

      policy_.Armed = armed;
      auto released = policy_.Release(Context::Background());
      EXPECT_EQ(released ? "" : released.error().Code(), c.release_code);
      EXPECT_EQ(policy_.Armed, released ? false : armed);

      // The answer comes from the tool's listing and not from the flag, so the expected code is
      // the same for both values of Armed.
      auto status = policy_.ProtectionStatus(Context::Background());
      EXPECT_EQ(status ? "" : status.error().Code(), c.status_code);
    }
  }
}

TEST_F(FakeNft, ReleaseDeletesTheTableInOneInputWithoutListing) {
  policy_.Armed = true;
  ASSERT_TRUE(policy_.Release(Context::Background()));
  EXPECT_FALSE(policy_.Armed);
  EXPECT_EQ(Calls(), "-f -\n");
  // The input adds the table and then deletes it. That pair works whether or not a table was
  // there, so a release has no need to ask first.
  EXPECT_EQ(Read("input"), kReplaceLines);
}

// A tool that cannot be started gives the same codes as one that runs and fails, so a caller
// handles both in one way.
TEST_F(FakeNft, MissingToolFailsEveryOperation) {
  policy_.NftPath = dir_ / "absent";
  EXPECT_EQ(policy_.ProtectionStatus(Context::Background()).error().Code(), "firewall_inspection_failed");
  EXPECT_EQ(policy_.Apply(Context::Background(), {}).error().Code(), "firewall_apply_failed");
  EXPECT_EQ(policy_.Release(Context::Background()).error().Code(), "firewall_release_failed");
}

TEST_F(FakeNft, HangingToolIsKilledWhenTheContextEnds) {
  struct Case {
    std::string hang;
    std::string code;
    std::function<Status(NetworkPolicy&, const Context&)> run;
  };
  const Case cases[] = {
      {"hang-list", "firewall_inspection_failed",
       [](NetworkPolicy& p, const Context& ctx) -> Status {
         // The status query returns a bool on success, unlike Apply. Only its error matters here,
         // so it is passed on in the type both cases share.
         auto s = p.ProtectionStatus(ctx);
         if (!s) return Fail(s.error());
         return Ok();
       }},
      {"hang-load", "firewall_apply_failed", [](NetworkPolicy& p, const Context& ctx) { return p.Apply(ctx, {}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hang);
    // A flag or process id left by the case before would let the canceller fire before this tool
    // has started.
    for (const char* f : {"hang-list", "hang-load", "hang.pid"}) fs::remove(dir_ / f);
    Write("listing", kListingWithout);
    Write(c.hang);
    // Cancelled once the tool is seen hanging; the deadline only bounds a broken test.
    Context ctx = Context::Background().WithTimeout(20s);
    // Waits for the process id the tool writes when it hangs, then cancels the context the main
    // thread is blocked on. If the operation returns without a hang, the jthread's destructor
    // requests a stop and the loop ends. It is declared after ctx, so it is joined before the
    // context it refers to is destroyed.
    std::jthread canceller([&](std::stop_token stop) {
      while (!stop.stop_requested() && !fs::exists(dir_ / "hang.pid")) std::this_thread::sleep_for(5ms);
      ctx.Cancel();
    });
    auto s = c.run(policy_, ctx);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Code(), c.code);
    // Had the deadline ended the call, the canceller never saw the process id and the case would
    // have tested something else.
    EXPECT_FALSE(ctx.Err().Is(kDeadlineExceeded)) << "the tool never hung";
    EXPECT_FALSE(policy_.Armed);
    const pid_t pid = std::atoi(Read("hang.pid").c_str());
    // A missing file gives 0 here, and kill with pid 0 would address the test's own process group.
    ASSERT_GT(pid, 0);
    // Signal 0 only asks whether the process exists. A killed child that nobody has waited for
    // still exists as a zombie, so ESRCH shows that it was both ended and reaped.
    EXPECT_TRUE(::kill(pid, 0) < 0 && errno == ESRCH) << "the tool was left running or unreaped";
  }
}

TEST_F(FakeNft, ReleaseWithAHangingDeleteEndsAtTheContextsDeadline) {
  Write("hang-load");
  policy_.Armed = true;
  // Frees a Release that outlives its deadline, so the failure is reported
  // instead of hanging the test.
  std::atomic<bool> rescued{false};
  // Looks every 10 ms whether it is no longer needed, for at most 30 s, ten times the deadline
  // given to Release below. Only then does it kill the tool itself and record that it had to.
  std::jthread rescue([&](std::stop_token stop) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    if (stop.stop_requested()) return;
    const pid_t pid = std::atoi(Read("hang.pid").c_str());
    // The guard keeps a missing process id, read as 0, from signalling the whole process group of
    // the test.
    if (pid > 0) rescued = ::kill(pid, SIGKILL) == 0;
  });
  // The delete hangs until the deadline.
  const Context ctx = Context::Background().WithTimeout(3s);
  auto s = policy_.Release(ctx);
  // Read straight after Release and before the join, so that time spent waiting for the helper
  // thread cannot make an early return look like a passed deadline.
  const bool deadline_passed = ctx.Err().Is(kDeadlineExceeded);
  rescue.request_stop();
  // Joined before rescued is checked, so the thread can no longer change it.
  rescue.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Code(), "firewall_release_failed");
  EXPECT_TRUE(deadline_passed) << "Release returned before its deadline";
  EXPECT_FALSE(rescued) << "Release outlived its deadline: the hanging delete was not killed";
  EXPECT_TRUE(policy_.Armed) << "a failed Release keeps the table";
  EXPECT_EQ(Calls(), "-f -\n");
  const pid_t pid = std::atoi(Read("hang.pid").c_str());
  ASSERT_GT(pid, 0) << "the delete never ran";
  EXPECT_TRUE(::kill(pid, 0) < 0 && errno == ESRCH) << "the tool was left running or unreaped";
}

// The fake tool sends no change events, so these rely on the periodic look.
TEST_F(FakeNft, KillSwitchThatCannotReloadSaysSoUntilItCan) {
  Write("listing", kListingWithout);
  Write("table", "table inet orv_vpn { as loaded }\n");
  // The interval is kept short because with this tool only the periodic look can notice what
  // happens to the table file.
  KillSwitch ks(policy_, 20ms);
  ASSERT_TRUE(ks.Apply(Context::Background().WithTimeout(10s), {MakeProfile("vless", "45.10.20.30", 443)}));
  EXPECT_TRUE(ks.Intact());
  EXPECT_TRUE(ks.Armed());

  // The table goes, and the tool cannot load it again.
  Write("fail-load");
  // Order matters: fail-load is already set when the table goes. The other way round a look could
  // reload it at once, and the loss would never show in Intact.
  fs::remove(dir_ / "table");
  EXPECT_TRUE(Eventually([&] { return !ks.Intact(); })) << "the lost table went unnoticed";
  EXPECT_THAT(Read("input"), HasSubstr("meta skuid 1001 ip daddr 45.10.20.30 tcp dport 443 accept"))
      << "no reload of the same profiles was tried";

  // The tool works again: the next try loads the table, and it stays.
  Write("table", "table inet orv_vpn { loaded again }\n");
  // The table file is back before loading works again. Otherwise a load could succeed while the
  // tool still had no table to show.
  fs::remove(dir_ / "fail-load");
  EXPECT_TRUE(Eventually([&] { return ks.Intact(); }));

  // A table changed behind its back is replaced too, deleting the changed one in the same input.
  ASSERT_TRUE(ks.Apply(Context::Background().WithTimeout(10s), {MakeProfile("vless", "45.10.20.30", 443)}));
  // Removed so that the text awaited below can only come from a reload that follows this point,
  // not from the Apply just above.
  fs::remove(dir_ / "input");
  Write("listing", kListingWith);
  // The text differs from the one listed after the load, which the watch has to treat like a lost
  // table even though a table is still there.
  Write("table", "table inet orv_vpn { edited }\n");
  EXPECT_TRUE(
      Eventually([&] { return Read("input").starts_with(kReplaceLines + std::string("table inet orv_vpn {\n")); }));

  ASSERT_TRUE(ks.Release(Context::Background().WithTimeout(10s)));
  EXPECT_FALSE(ks.Armed());
  // Released, nothing looks at the table any more.
  const std::string calls = Calls();
  // The last call is the release's own load, so no listing or reload by the watch came after it.
  EXPECT_THAT(calls, EndsWith("-f -\n"));
  // This is ten of the 20 ms intervals, so a watch that was still running would have added to the
  // log.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Calls(), calls);
}

// The watch's first look comes at once, not after its interval: a change
// between the load and the subscription sends the subscription no event
// (the fake tool sends none at all), and only that look can see it.
TEST_F(FakeNft, KillSwitchLooksAtOnceWhenItsWatchStarts) {
  Write("table", "table inet orv_vpn { as loaded }\n");
  // The second text is a later listing that differs from the first, as if someone had edited the
  // table before the watch subscribed.
  Write("table-next", "table inet orv_vpn { changed before the watch began }\n");
  // With an hour between periodic looks, none can fall inside the 20 s that Eventually waits.
  KillSwitch ks(policy_, 1h);
  ASSERT_TRUE(ks.Apply(Context::Background().WithTimeout(10s), {MakeProfile("vless", "45.10.20.30", 443)}));
  EXPECT_TRUE(Eventually([&] {
    const std::string calls = Calls();
    // Looks for a load that comes after the first listing. The load made by Apply precedes that
    // listing and does not count. As long as there is no listing the inner search gives npos, and
    // the outer one then finds nothing.
    return calls.find("-f -", calls.find("list table inet orv_vpn")) != std::string::npos;
  })) << "the change went unnoticed: "
      << Calls();
  EXPECT_TRUE(ks.Release(Context::Background().WithTimeout(10s)));
}

// ---------------------------------------------------------------------------
// The real tool, inside a namespace of the test's own

class RealNft : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests may use ns_ without checking
  // it. One bootstrap address of each family is set, so that both forms of the rule reach the real
  // tool.
  void SetUp() override {
    auto ns = NetNamespace::Create("fw");
    ASSERT_TRUE(ns) << ns.error().Code();
    ns_.emplace(std::move(*ns));
    policy_.BootstrapIPs = {"93.184.1.2", "2a0f:9400::2"};
    policy_.CoreUID = kCoreUID;
  }

  // The rules of the loaded table as the tool prints them.
  std::string TableText() const {
    // A run that fails for whatever reason reads as absent. Where a test expects a table, this
    // shows as a mismatch and not as an error of its own.
    auto r = ns_->Exec(Context::Background().WithTimeout(10s), {kNftPath, "list", "table", "inet", "orv_vpn"});
    return r && r->Succeeded() ? r->Stdout : "<absent>";
  }
  // This member's name hides the type orv::Status inside the class, which is why the functions
  // below write the type out in full.
  Result<bool> Status() const {
    return ns_->Within([&] { return policy_.ProtectionStatus(Context::Background().WithTimeout(10s)); });
  }
  // Within runs the call inside the test's namespace, and the tool the policy starts works on that
  // namespace's ruleset instead of the host's.
  orv::Status Apply(const std::vector<Profile>& ps) {
    return ns_->Within([&] { return policy_.Apply(Context::Background().WithTimeout(10s), ps); });
  }
  orv::Status Release() {
    return ns_->Within([&] { return policy_.Release(Context::Background().WithTimeout(10s)); });
  }

  std::optional<NetNamespace> ns_;
  NetworkPolicy policy_;
};

TEST_F(RealNft, ApplyListReplaceRelease) {
  auto before = Status();
  ASSERT_TRUE(before) << before.error().Code();
  EXPECT_FALSE(*before) << "a fresh namespace lists only metadata";

  ASSERT_TRUE(Apply(
      {MakeProfile("vless", "45.10.20.30", 443), WithUDP(MakeProfile("shadowsocks", "2a0f:9400::31", 8388), true)}));
  EXPECT_TRUE(policy_.Armed);
  // value_or is given the wrong answer as its fallback, so a failed query fails the check. The
  // query after the release uses true for the same reason.
  EXPECT_EQ(Status().value_or(false), true);
  const std::string first = TableText();
  EXPECT_THAT(first, HasSubstr("meta skuid 1001 ip daddr 45.10.20.30 tcp dport 443 accept"));
  EXPECT_THAT(first, HasSubstr("meta skuid 1001 ip6 daddr 2a0f:9400::31 udp dport 8388 accept"));
  EXPECT_THAT(first, HasSubstr("meta skuid 0 ip daddr 93.184.1.2 tcp dport 443 accept"));
  EXPECT_THAT(first, HasSubstr("meta skuid 0 ip6 daddr 2a0f:9400::2 tcp dport 443 accept"));
  EXPECT_THAT(first, HasSubstr("policy drop"));

  // Replace it while a watcher keeps asking whether it is there.
  std::atomic<bool> stop{false};
  std::atomic<int> looks{0}, absent{0}, errors{0};
  // Keeps asking from a second thread, staying inside the namespace for the whole loop. Errors are
  // counted apart from absences, so a failing tool is not mistaken for a gap in protection.
  std::jthread watcher([&] {
    auto r = ns_->Within([&] {
      while (!stop) {
        auto s = policy_.ProtectionStatus(Context::Background().WithTimeout(10s));
        ++looks;
        if (!s)
          ++errors;
        else if (!*s)
          ++absent;
      }
    });
    if (!r) ++errors;
  });
  // Ten replacements with ports 1000 to 1009. The port differs each time, so the final text shows
  // which of them is in force.
  for (int i = 0; i < 10; ++i) {
    const uint16_t port = static_cast<uint16_t>(1000 + i);
    ASSERT_TRUE(Apply({MakeProfile("vless", "45.10.20.32", port)})) << i;
  }
  while (looks < 5) std::this_thread::sleep_for(5ms);
  // Set only after at least five looks have been made, so a watcher that was slow to start cannot
  // let the test pass unseen.
  stop = true;
  watcher.join();
  EXPECT_EQ(absent, 0) << "the table was missing during a replacement";
  EXPECT_EQ(errors, 0);

  const std::string replaced = TableText();
  // The last load used 1000 + 9. Finding 1009 but neither 1008 nor the first address shows that
  // each load replaced the table and did not add to it.
  EXPECT_THAT(replaced, HasSubstr("meta skuid 1001 ip daddr 45.10.20.32 tcp dport 1009 accept"));
  EXPECT_THAT(replaced, Not(HasSubstr("45.10.20.30")));
  EXPECT_THAT(replaced, Not(HasSubstr("dport 1008")));

  ASSERT_TRUE(Release());
  EXPECT_FALSE(policy_.Armed);
  EXPECT_EQ(Status().value_or(true), false);
  EXPECT_EQ(TableText(), "<absent>");
  ASSERT_TRUE(Release()) << "releasing an absent table succeeds";
}

TEST_F(RealNft, KillSwitchComesBackAfterItIsDeletedFlushedOrEdited) {
  // The periodic look is an hour away: only the change events can bring the table back here.
  KillSwitch ks(policy_, 1h);
  const std::vector<Profile> ps = {MakeProfile("vless", "45.10.20.30", 443)};
  auto applied = ns_->Within([&] { return ks.Apply(Context::Background().WithTimeout(10s), ps); });
  ASSERT_TRUE(applied) << applied.error().Code();
  // The table as the tool prints it serves as the reference. Comparing print with print avoids
  // differences between the text loaded and the tool's own formatting.
  const std::string loaded = TableText();
  ASSERT_THAT(loaded, HasSubstr("meta skuid 1001 ip daddr 45.10.20.30 tcp dport 443 accept"));

  struct Case {
    std::string name;
    std::vector<std::string> change;  // arguments of the tool
  };
  // The cases remove the table, empty it or loosen it. In the fourth the table stays and every old
  // rule is still present, so looking for the table or for one of its rules would not reveal the
  // change.
  const Case cases[] = {
      {"table deleted", {"delete", "table", "inet", "orv_vpn"}},
      {"whole ruleset flushed", {"flush", "ruleset"}},
      {"output chain emptied", {"flush", "chain", "inet", "orv_vpn", "output"}},
      {"rule let in", {"insert", "rule", "inet", "orv_vpn", "output", "accept"}},
      {"table flushed twice in a row", {"-f", "-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {kNftPath};
    argv.insert(argv.end(), c.change.begin(), c.change.end());
    RunOptions options;
    // A final "-" marks the case whose commands come from standard input: two flushes in one run.
    if (c.change.back() == "-") options.Stdin = "flush ruleset\nflush ruleset\n";
    const auto changed_at = std::chrono::steady_clock::now();
    auto r = ns_->Exec(Context::Background().WithTimeout(10s), argv, options);
    ASSERT_TRUE(r && r->Succeeded()) << (r ? r->Stderr : r.error().Text());
    // Equality with the whole reference is required, so a reload that left the inserted accept
    // rule in place would not pass.
    EXPECT_TRUE(Eventually([&] { return TableText() == loaded; })) << "now: " << TableText();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - changed_at).count();
    // The time is recorded for the report only; the limit is the one in Eventually.
    RecordProperty(c.name, std::to_string(took));
    EXPECT_TRUE(ks.Intact());
  }

  auto released = ns_->Within([&] { return ks.Release(Context::Background().WithTimeout(10s)); });
  ASSERT_TRUE(released) << released.error().Code();
  EXPECT_FALSE(ks.Armed());
  // Released, a change to the ruleset brings nothing back.
  auto other = ns_->Exec(Context::Background().WithTimeout(10s), {kNftPath, "add", "table", "inet", "other"});
  ASSERT_TRUE(other && other->Succeeded());
  // The added table changes the ruleset, so a watch still subscribed would get an event and have
  // this time to act on it.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(TableText(), "<absent>");
}

TEST_F(RealNft, LocalNetworkFollowsTheUplinkAndClosesWithoutATrace) {
  KillSwitch ks(policy_, 1h);
  const std::vector<Profile> ps = {MakeProfile("vless", "45.10.20.30", 443)};
  auto closed = ns_->Within([&] { return ks.Apply(Context::Background().WithTimeout(10s), ps); });
  ASSERT_TRUE(closed) << closed.error().Code();
  // The closed table is kept as the reference for the two later checks that closing, or a refusal,
  // leaves no trace of a local network.
  const std::string without = TableText();

  auto opened = ns_->Within([&] { return ks.Apply(Context::Background().WithTimeout(10s), ps, HomeLAN("wlan0")); });
  ASSERT_TRUE(opened) << opened.error().Code();
  const std::string home = TableText();
  EXPECT_THAT(home, HasSubstr("oifname \"wlan0\" ip daddr 192.168.1.0/24 rt ip nexthop 192.168.1.0/24 accept"));
  EXPECT_THAT(home, HasSubstr("oifname \"wlan0\" ip6 daddr fd00:1::/64 rt ip6 nexthop fd00:1::/64 accept"));
  EXPECT_THAT(home, HasSubstr("th dport { 53, 853 } drop"));
  EXPECT_THAT(home, HasSubstr("oifname \"wlan0\" ip daddr 239.255.255.250 udp dport 1900 accept"));

  // Another network: the table holds the new uplink's prefixes and nothing of the old.
  auto moved = ns_->Within([&] {
    // No profiles are passed: the kill switch uses those from the last Apply, and only the local
    // network part changes.
    return ks.SetLocalNetwork(Context::Background().WithTimeout(10s), LocalNetwork{"eth1", {Prefix("10.1.0.0/16")}});
  });
  ASSERT_TRUE(moved) << moved.error().Code();
  const std::string office = TableText();
  EXPECT_THAT(office, HasSubstr("oifname \"eth1\" ip daddr 10.1.0.0/16 rt ip nexthop 10.1.0.0/16 accept"));
  // These cover the old uplink's name and its four prefixes, so a reload that merged both networks
  // would be caught whichever part it kept.
  for (const char* old : {"wlan0", "192.168.1.0", "169.254.0.0", "fd00:1::", "fe80::/64"})
    EXPECT_THAT(office, Not(HasSubstr(old))) << old;
  EXPECT_TRUE(ks.Intact());

  // Whatever loads it again (here: a flush undone by the watch) keeps the new network.
  auto flushed = ns_->Exec(Context::Background().WithTimeout(10s), {kNftPath, "flush", "ruleset"});
  ASSERT_TRUE(flushed && flushed->Succeeded());
  // The reload by the watch must give the network set last, not the one passed to Apply.
  EXPECT_TRUE(Eventually([&] { return TableText() == office; })) << "now: " << TableText();

  auto shut = ns_->Within([&] { return ks.SetLocalNetwork(Context::Background().WithTimeout(10s), std::nullopt); });
  ASSERT_TRUE(shut) << shut.error().Code();
  // Setting no local network gives exactly the table from before it was opened, so its profiles
  // and bootstrap lines survived both changes.
  EXPECT_EQ(TableText(), without);

  // A refused local network leaves the table in force as it was.
  auto refused = ns_->Within([&] {
    return ks.Apply(Context::Background().WithTimeout(10s), ps, LocalNetwork{"eth1", {Prefix("45.10.20.0/24")}});
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code(), "profile_rejected");
  // The kill switch was closed when the refused call came, and it must stay closed, with its old
  // rules still loaded.
  EXPECT_EQ(TableText(), without);
  ASSERT_TRUE(ns_->Within([&] { return ks.Release(Context::Background().WithTimeout(10s)); }));
}

// Beside a large ruleset of another table, where listing every table takes
// the tool many seconds: arming, a table deleted behind the kill switch's back
// and the release each take one quick transaction.
TEST_F(RealNft, KillSwitchBesideALargeForeignRuleset) {
  constexpr int kForeignRules = 150000;
  std::string foreign = "table inet foreign {\nchain out { type filter hook output priority 0; policy accept;\n";
  for (int i = 0; i < kForeignRules; ++i) {
    foreign += "ip daddr 10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
               std::to_string(i & 255) + " tcp dport " + std::to_string(1 + i % 60000) + " accept\n";
  }
  foreign += "}\n}\n";
  RunOptions options;
  options.Stdin = std::move(foreign);
  // Loading the foreign rules is only preparation and gets 120 s; the calls under test get 10 s
  // each.
  auto loaded_foreign = ns_->Exec(Context::Background().WithTimeout(120s), {kNftPath, "-f", "-"}, options);
  ASSERT_TRUE(loaded_foreign && loaded_foreign->Succeeded())
      << (loaded_foreign ? loaded_foreign->Stderr : loaded_foreign.error().Text());

  KillSwitch ks(policy_, 1h);
  const std::vector<Profile> ps = {MakeProfile("vless", "45.10.20.30", 443)};
  auto applied = ns_->Within([&] { return ks.Apply(Context::Background().WithTimeout(10s), ps); });
  ASSERT_TRUE(applied) << applied.error().Code();
  const std::string loaded = TableText();
  ASSERT_THAT(loaded, HasSubstr("meta skuid 1001 ip daddr 45.10.20.30 tcp dport 443 accept"));

  // Repeated to show that the watch still works after it has restored the table, not just the
  // first time.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto deleted_at = std::chrono::steady_clock::now();
    auto r = ns_->Exec(Context::Background().WithTimeout(10s), {kNftPath, "delete", "table", "inet", "orv_vpn"});
    ASSERT_TRUE(r && r->Succeeded());
    // The tool's own limit for a reload is 4 s; a reload that lists every
    // table here takes far longer and never finishes inside it.
    EXPECT_TRUE(Eventually([&] { return TableText() == loaded; }, 10s)) << "now: " << TableText();
    // The time per round is kept in the test report, apart from the pass limit of 10 s.
    RecordProperty(
        "restored_after_s_" + std::to_string(round),
        std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - deleted_at).count()));
    EXPECT_TRUE(ks.Intact());
  }

  auto released = ns_->Within([&] { return ks.Release(Context::Background().WithTimeout(10s)); });
  ASSERT_TRUE(released) << released.error().Code();
  EXPECT_EQ(TableText(), "<absent>");
}

// A burst of change events that overruns the watch's buffer (ENOBUFS) and
// loses its last events, the deletion of the table among them: the watch
// looks at the table at once all the same, and keeps its subscription, so a
// later deletion is still noticed through events alone (the periodic look is
// an hour away). The burst comes while the watch is busy with its first look
// (the tool below runs it then), so nothing reads the events meanwhile.
TEST_F(RealNft, KillSwitchKeepsWatchingAfterAnEventOverrun) {
  char tmpl[] = "/tmp/orv-nft-burst-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    std::ofstream burst(dir + "/burst.nft");
    burst << "add table inet burst\n";
    // 500 new chains cause far more events than the small buffer holds. The deletion comes last in
    // the same input, so its event arrives when the buffer is already full.
    for (int i = 0; i < 500; ++i) burst << "add chain inet burst c" << i << "\n";
    burst << "delete table inet orv_vpn\n";
  }
  {
    // Passes everything on to the real tool and keeps its exit status in rc, as the commands after
    // it would overwrite it. It counts the exact listing command: the first comes from Apply and
    // the second is the watch's first look, which the script holds up while the burst runs. The
    // block closes the stream before the script is run, since Linux refuses to execute a file
    // still open for writing.
    std::ofstream tool(dir + "/nft");
    tool << "#!/bin/sh\n"
         << kNftPath << " \"$@\"\n"
         << "rc=$?\n"
         << "if [ \"$*\" = 'list table inet orv_vpn' ]; then\n"
         << "  n=$(($(cat " << dir << "/looks 2>/dev/null || echo 0) + 1)); echo $n >" << dir << "/looks\n"
         << "  if [ $n = 2 ]; then " << kNftPath << " -f " << dir << "/burst.nft && touch " << dir
         << "/burst-done; fi\n"
         << "fi\n"
         << "exit $rc\n";
  }
  ASSERT_EQ(chmod((dir + "/nft").c_str(), 0755), 0);
  policy_.NftPath = dir + "/nft";

  constexpr int kRoom = 1;  // the kernel's smallest receive buffer
  // A subscriber with the same room that reads nothing until the burst is over.
  auto witness = ns_->Within([&] {
    // Joins the same nftables event group with the same buffer size as the watch. SO_RCVBUFFORCE
    // sets the size regardless of the system's limit, which takes CAP_NET_ADMIN, and the kernel
    // raises a value that is too small to its minimum.
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_NETFILTER));
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    const int group = NFNLGRP_NFTABLES;
    if (!fd || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        ::setsockopt(fd.Get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0 ||
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &kRoom, sizeof kRoom) != 0)
      return UniqueFd();
    return fd;
  });
  // The outer test covers entering the namespace, the inner one the socket itself, which comes
  // back empty if a step of its setup failed.
  ASSERT_TRUE(witness && *witness);

  KillSwitch ks(policy_, 1h, kRoom);
  const std::vector<Profile> ps = {MakeProfile("vless", "45.10.20.30", 443)};
  auto applied = ns_->Within([&] { return ks.Apply(Context::Background().WithTimeout(10s), ps); });
  ASSERT_TRUE(applied) << applied.error().Code();
  // The script creates this file only after the burst has loaded without error, so its absence
  // also covers a failed load.
  ASSERT_TRUE(Eventually([&] { return fs::exists(dir + "/burst-done"); }, 10s)) << "the burst never ran";

  char buf[16 * 1024];
  bool overrun = false;
  // Reads until nothing is left. ENOBUFS reports lost events but does not end the queue, so the
  // loop notes it and goes on; an interrupted call is repeated, and another error, normally
  // EAGAIN, ends it.
  for (;;) {
    const ssize_t n = ::recv(witness->Get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == ENOBUFS) overrun = true;
    if (n < 0 && errno != ENOBUFS && errno != EINTR) break;
  }
  // Checks the premise and not the kill switch: had the witness lost nothing, the watch with its
  // equal buffer might not have either, and the checks below would prove nothing about an overrun.
  ASSERT_TRUE(overrun) << "the burst did not overrun a buffer of the watch's size";
  // The tool's listing of the table, not the test's: the table as loaded.
  const auto restored = [&] {
    auto r = ns_->Exec(Context::Background().WithTimeout(10s), {kNftPath, "list", "table", "inet", "orv_vpn"});
    return r && r->Succeeded() && r->Stdout.find("meta skuid 1001 ip daddr 45.10.20.30") != std::string::npos;
  };
  EXPECT_TRUE(Eventually(restored, 10s)) << "not looked at after the overrun";

  // The second deletion comes alone and its event fits the buffer. With the periodic look an hour
  // away, only a subscription that survived the overrun can bring the table back.
  auto deleted = ns_->Exec(Context::Background().WithTimeout(10s), {kNftPath, "delete", "table", "inet", "orv_vpn"});
  ASSERT_TRUE(deleted && deleted->Succeeded());
  EXPECT_TRUE(Eventually(restored, 10s)) << "the subscription was dropped";
  EXPECT_TRUE(ks.Intact());
  auto released = ns_->Within([&] { return ks.Release(Context::Background().WithTimeout(10s)); });
  ASSERT_TRUE(released) << released.error().Code();
  fs::remove_all(dir);
}

TEST_F(RealNft, RefusedProfileLeavesTheLoadedTableAlone) {
  ASSERT_TRUE(Apply({MakeProfile("vless", "45.10.20.30", 443)}));
  const std::string loaded = TableText();
  // The first profile is acceptable and differs from the loaded one, so the unchanged text also
  // shows that the good part of a refused list is not applied.
  auto s = Apply({MakeProfile("vless", "45.10.20.31", 443), MakeProfile("vless", "172.16.0.1", 443)});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Code(), "profile_rejected");
  EXPECT_EQ(TableText(), loaded);
}

TEST_F(RealNft, RefusedProfileLoadsNothing) {
  auto s = Apply({MakeProfile("vless", "vpn.example.com", 443)});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Code(), "profile_rejected");
  EXPECT_FALSE(policy_.Armed);
  // The fallback of true makes a failed query fail this check as well.
  EXPECT_EQ(Status().value_or(true), false);
}

TEST_F(RealNft, EmptyProfileListLoadsABlockingTable) {
  ASSERT_TRUE(Apply({}));
  const std::string text = TableText();
  EXPECT_THAT(text, HasSubstr("policy drop"));
  EXPECT_THAT(text, Not(HasSubstr("skuid 1001")));
  // Root's way to the bootstrap address stays open without any server, while no line for the
  // core's uid is left.
  EXPECT_THAT(text, HasSubstr("meta skuid 0 ip daddr 93.184.1.2 tcp dport 443 accept"));
}

// ---------------------------------------------------------------------------
// Real packets: a client namespace under the kill switch, linked by veth to a
// server namespace that answers on every address and port below.

const char* const kServerAddresses[] = {"45.10.20.30", "45.10.20.31", "45.10.20.32", "93.184.1.2", "2a0f:9400::30"};
// Each address answers on all of these ports, also those no profile names. A blocked probe
// therefore means that the packet was dropped and not that nobody was listening.
const uint16_t kServerPorts[] = {443, 8443, 8388, 1194};
// The listener for this port lives in the client's own namespace and serves the loopback path.
constexpr uint16_t kLoopbackPort = 8080;

// Accepts and closes TCP connections and echoes UDP datagrams until stopped.
class Responder {
 public:
  // Takes ownership of the socket. It has to be called before Start, because Serve builds its poll
  // list once and would not notice a socket added later.
  void Add(UniqueFd fd, bool stream) { sockets_.push_back({std::move(fd), stream}); }
  void Start() {
    thread_ = std::jthread([this] { Serve(); });
  }
  // Waking the thread and joining it comes before the members go, as Serve still uses the sockets.
  // The thread may never have been started if the fixture's setup failed early.
  ~Responder() {
    stop_.Set();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Socket {
    UniqueFd fd;
    bool stream;
  };
  void Serve() {
    std::vector<pollfd> fds;
    // Entry i of the poll list belongs to socket i, and the stop event is appended last. That is
    // why the loop can test back() for the end and use one index for both lists.
    for (auto& s : sockets_) fds.push_back({s.fd.Get(), POLLIN, 0});
    fds.push_back({stop_.Fd(), POLLIN, 0});
    // Waits without a time limit; the stop event or a failing poll ends the loop.
    while (::poll(fds.data(), fds.size(), -1) >= 0 && fds.back().revents == 0) {
      for (size_t i = 0; i < sockets_.size(); ++i) {
        if (fds[i].revents == 0) continue;
        if (sockets_[i].stream) {
          // The connection closes at the end of this block. A completed handshake is all a prober
          // needs to see that the address was reached.
          UniqueFd conn(::accept4(sockets_[i].fd.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        } else {
          char buf[512];
          sockaddr_storage from{};
          socklen_t len = sizeof from;
          // MSG_DONTWAIT keeps a datagram that is gone again after poll reported it from blocking
          // the one thread that serves all sockets.
          ssize_t n = ::recvfrom(sockets_[i].fd.Get(), buf, sizeof buf, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &len);
          if (n >= 0)
            ::sendto(sockets_[i].fd.Get(), buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
    }
  }
  std::vector<Socket> sockets_;
  Event stop_;
  std::jthread thread_;
};

// Takes an address of either family and finds out which by trying IPv4 first. The socket belongs
// to the namespace the caller is in when it is created, so the fixtures call this inside Within.
Result<UniqueFd> BoundSocket(int type, const std::string& address, uint16_t port) {
  sockaddr_storage addr{};
  socklen_t len;
  // Both pointers view the same zeroed storage; the family decides which of them is filled in and
  // how long the address passed to bind is.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  int family;
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    family = v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    family = v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return Fail("bad_address");
  }
  UniqueFd fd(::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return FailErrno("socket_failed");
  int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) {
    int zero = 0;  // the wildcard listener serves IPv4 too
    ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  // The address is part of the error code, so a failed setup says which of the many sockets could
  // not be bound.
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), len) < 0) return FailErrno("bind_failed:" + address);
  // Only stream sockets listen; a datagram socket receives as soon as it is bound.
  if (type == SOCK_STREAM && ::listen(fd.Get(), 64) < 0) return FailErrno("listen_failed");
  return fd;
}

class KillSwitchPackets : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = NetNamespace::Create("fwc");
    ASSERT_TRUE(client) << client.error().Code();
    client_.emplace(std::move(*client));
    auto server = NetNamespace::Create("fws");
    ASSERT_TRUE(server) << server.error().Code();
    server_.emplace(std::move(*server));

    ASSERT_TRUE(NetNamespace::LinkVeth(*client_, "up0", *server_, "srv0"));
    // The bootstrap network gets a route but no address of its own on the client. With nodad the
    // IPv6 address is usable at once, without waiting for duplicate address detection.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"addr", "add", "45.10.20.1/24", "dev", "up0"},
             {"route", "add", "93.184.1.0/24", "dev", "up0"},
             {"addr", "add", "2a0f:9400::1/64", "dev", "up0", "nodad"},
         })
      ASSERT_TRUE(client_->Ip(args)) << args[2];
    for (const char* a : {"45.10.20.30/24", "45.10.20.31/24", "45.10.20.32/24", "93.184.1.2/24"})
      ASSERT_TRUE(server_->Ip({"addr", "add", a, "dev", "srv0"}));
    ASSERT_TRUE(server_->Ip({"addr", "add", "2a0f:9400::30/64", "dev", "srv0", "nodad"}));

    responder_.emplace();
    // A socket stays in the namespace where it was made. The responder's single thread can
    // therefore serve sockets of the server and of the client without entering either namespace.
    auto made = server_->Within([&]() -> orv::Status {
      for (uint16_t port : kServerPorts) {
        // One wildcard listener per port takes TCP connections to every address of the server,
        // IPv4 included, as an accepted connection already has its own local address.
        auto tcp = BoundSocket(SOCK_STREAM, "::", port);
        if (!tcp) return Fail(tcp.error());
        responder_->Add(std::move(*tcp), true);
        // One UDP socket per address, so each echo leaves from the address it was sent to.
        for (const char* a : kServerAddresses) {
          auto udp = BoundSocket(SOCK_DGRAM, a, port);
          if (!udp) return Fail(udp.error());
          responder_->Add(std::move(*udp), false);
        }
      }
      return Ok();
    });
    ASSERT_TRUE(made) << made.error().Text();
    auto loopback = client_->Within([&] { return BoundSocket(SOCK_STREAM, "127.0.0.1", kLoopbackPort); });
    ASSERT_TRUE(loopback) << loopback.error().Text();
    // The client's loopback listener joins the same responder before Start, after which no further
    // socket would be served.
    responder_->Add(std::move(*loopback), true);
    responder_->Start();

    policy_.BootstrapIPs = {"93.184.1.2"};
    policy_.CoreUID = kCoreUID;
  }

  void TearDown() override {
    // Sockets first: they hold the namespaces alive.
    responder_.reset();
  }

  // fw_probe's exit status: 0 reached, 1 blocked; anything else is a fault of the setup.
  int Probe(uint32_t uid, const std::string& proto, const std::string& address, uint16_t port,
            std::string* said = nullptr) {
    // The prober runs in the client's namespace and is told which uid to use, as the rules tell
    // the core, root and other users apart by the owner of the socket. If it cannot be run the
    // result is -1, which matches neither expected status.
    auto r = client_->Within([&] {
      return RunProgram(Context::Background().WithTimeout(10s), std::string(ORV_TEST_BIN_DIR) + "/fw_probe",
                        {std::to_string(uid), proto, address, std::to_string(port), "700"});
    });
    if (!r) return -1;
    if (said) *said = r->Stdout;
    return r->ExitCode;
  }

  std::optional<NetNamespace> client_;
  std::optional<NetNamespace> server_;
  std::optional<Responder> responder_;
  NetworkPolicy policy_;
};

TEST_F(KillSwitchPackets, OnlyTheAllowedPathsCarryTraffic) {
  struct Path {
    std::string name;
    uint32_t uid;
    std::string proto;
    std::string address;
    uint16_t port;
    bool allowed;  // while the kill switch is on
  };
  const Path paths[] = {
      {"ordinary user to a server", kOrdinaryUID, "tcp", "45.10.20.30", 443, false},
      {"ordinary user to a server over ipv6", kOrdinaryUID, "tcp", "2a0f:9400::30", 443, false},
      {"ordinary user to the bootstrap address", kOrdinaryUID, "tcp", "93.184.1.2", 443, false},
      {"core to its server", kCoreUID, "tcp", "45.10.20.30", 443, true},
      {"core to its server, other port", kCoreUID, "tcp", "45.10.20.30", 8443, false},
      {"core to an address of no profile", kCoreUID, "tcp", "45.10.20.31", 443, false},
      {"core over udp to a tcp-only server", kCoreUID, "udp", "45.10.20.30", 443, false},
      {"core to shadowsocks over tcp", kCoreUID, "tcp", "45.10.20.31", 8388, true},
      {"core to shadowsocks over udp", kCoreUID, "udp", "45.10.20.31", 8388, true},
      {"core to openvpn over udp", kCoreUID, "udp", "45.10.20.32", 1194, true},
      {"core to openvpn over tcp", kCoreUID, "tcp", "45.10.20.32", 1194, false},
      {"core to its ipv6 server", kCoreUID, "tcp", "2a0f:9400::30", 8443, true},
      {"core to the bootstrap address", kCoreUID, "tcp", "93.184.1.2", 443, false},
      {"root to the bootstrap address", 0, "tcp", "93.184.1.2", 443, true},
      {"root to the bootstrap address, other port", 0, "tcp", "93.184.1.2", 8443, false},
      {"root to the bootstrap address over udp", 0, "udp", "93.184.1.2", 443, false},
      {"root to a server", 0, "tcp", "45.10.20.30", 443, false},
      {"ordinary user over loopback", kOrdinaryUID, "tcp", "127.0.0.1", kLoopbackPort, true},
  };
  // These give the core TCP to the first server, TCP and UDP to the second, UDP alone to the third
  // and TCP over IPv6 to the fourth.
  const std::vector<Profile> profiles = {
      MakeProfile("vless", "45.10.20.30", 443),
      WithUDP(MakeProfile("shadowsocks", "45.10.20.31", 8388), true),
      MakeProfile("openvpn", "45.10.20.32", 1194, "udp"),
      MakeProfile("trojan", "2a0f:9400::30", 8443),
  };
  auto check = [&](const char* phase, bool switched_on) {
    for (const auto& p : paths) {
      SCOPED_TRACE(std::string(phase) + ": " + p.name);
      std::string said;
      // A path counts as blocked only while the switch is on and the table does not allow it;
      // before and after, each one must get through.
      const int expected = switched_on && !p.allowed ? 1 : 0;
      EXPECT_EQ(Probe(p.uid, p.proto, p.address, p.port, &said), expected) << said;
    }
  };

  // Every path works before, so a block below is the firewall's doing.
  check("before", false);
  auto applied = client_->Within([&] { return policy_.Apply(Context::Background().WithTimeout(10s), profiles); });
  ASSERT_TRUE(applied) << applied.error().Code();
  // Resolve neighbours afresh, through the neighbour discovery the table allows.
  ASSERT_TRUE(client_->Ip({"neigh", "flush", "dev", "up0"}));
  check("protected", true);
  auto released = client_->Within([&] { return policy_.Release(Context::Background().WithTimeout(10s)); });
  ASSERT_TRUE(released) << released.error().Code();
  // The same paths work again, so the release left no rule behind that still drops packets.
  check("released", false);
}

// ---------------------------------------------------------------------------
// Real packets on a home network: the client on 192.168.1.0/24 (and
// fd00:1::/64) with a public prefix on the same link too, a LAN namespace with
// the router (192.168.1.1, also the resolver), a printer (192.168.1.50) and,
// behind the router, 10.20.30.40 and 192.168.9.9, the latter in a prefix
// that was on-link on the network the client came from.

constexpr uint16_t kPrinterPort = 9100;
// The client listens here, so a connection from the LAN side shows whether its answers are let
// out.
constexpr uint16_t kInboundPort = 2222;

class LocalNetworkPackets : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = NetNamespace::Create("lanc");
    ASSERT_TRUE(client) << client.error().Code();
    client_.emplace(std::move(*client));
    auto lan = NetNamespace::Create("lanh");
    ASSERT_TRUE(lan) << lan.error().Code();
    lan_.emplace(std::move(*lan));

    ASSERT_TRUE(NetNamespace::LinkVeth(*client_, "up0", *lan_, "lan0"));
    // The client's default route leads through 192.168.1.1. Addresses outside its three on-link
    // prefixes therefore have the router as next hop, although the same namespace answers for all
    // of them.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"addr", "add", "192.168.1.2/24", "dev", "up0"},
             {"addr", "add", "45.10.20.1/24", "dev", "up0"},
             {"addr", "add", "fd00:1::2/64", "dev", "up0", "nodad"},
             {"route", "add", "default", "via", "192.168.1.1"},
         })
      ASSERT_TRUE(client_->Ip(args)) << args[2];
    // One interface holds the router, the printer and the hosts behind the router. From the
    // client, only the route taken tells them apart, which is the difference the next-hop match
    // has to see.
    for (const char* a : {"192.168.1.1/24", "192.168.1.50/24", "45.10.20.30/24", "10.20.30.40/24", "192.168.9.9/24"})
      ASSERT_TRUE(lan_->Ip({"addr", "add", a, "dev", "lan0"}));
    ASSERT_TRUE(lan_->Ip({"addr", "add", "fd00:1::50/64", "dev", "lan0", "nodad"}));
    ASSERT_TRUE(lan_->Ip({"route", "add", "default", "via", "192.168.1.2"}));

    responder_.emplace();
    // UDP sockets are bound per address so that an echo comes from the address that was asked. The
    // public address has none, as it is probed over TCP only.
    auto made = lan_->Within([&]() -> orv::Status {
      for (uint16_t port : {kPrinterPort, uint16_t{53}, uint16_t{853}}) {
        auto tcp = BoundSocket(SOCK_STREAM, "::", port);
        if (!tcp) return Fail(tcp.error());
        responder_->Add(std::move(*tcp), true);
        for (const char* a : {"192.168.1.1", "192.168.1.50", "10.20.30.40", "192.168.9.9", "fd00:1::50"}) {
          auto udp = BoundSocket(SOCK_DGRAM, a, port);
          if (!udp) return Fail(udp.error());
          responder_->Add(std::move(*udp), false);
        }
      }
      return Ok();
    });
    ASSERT_TRUE(made) << made.error().Text();
    // Bound to the IPv6 wildcard, so LAN hosts can reach the client over both families through one
    // listener.
    auto inbound = client_->Within([&] { return BoundSocket(SOCK_STREAM, "::", kInboundPort); });
    ASSERT_TRUE(inbound) << inbound.error().Text();
    responder_->Add(std::move(*inbound), true);
    responder_->Start();

    policy_.BootstrapIPs = {"93.184.1.2"};
    policy_.CoreUID = kCoreUID;
  }
  void TearDown() override { responder_.reset(); }

  // Probes from either namespace with the ordinary uid, so that no rule for the core or for root
  // can be what opens a path. If the prober cannot be run, -1 matches neither expected result and
  // said stays untouched.
  int ProbeFrom(const NetNamespace& ns, const std::string& proto, const std::string& address, uint16_t port,
                std::string* said) {
    auto r = ns.Within([&] {
      return RunProgram(Context::Background().WithTimeout(10s), std::string(ORV_TEST_BIN_DIR) + "/fw_probe",
                        {std::to_string(kOrdinaryUID), proto, address, std::to_string(port), "700"});
    });
    if (!r) return -1;
    *said = r->Stdout;
    return r->ExitCode;
  }
  // With no profiles in the list, the local network lines are the only ones that can let these
  // probes through.
  orv::Status Apply() {
    return client_->Within([&] { return policy_.Apply(Context::Background().WithTimeout(10s), {}); });
  }

  std::optional<NetNamespace> client_;
  std::optional<NetNamespace> lan_;
  std::optional<Responder> responder_;
  NetworkPolicy policy_;
};

TEST_F(LocalNetworkPackets, OpensTheOnLinkPrefixesBothWaysAndNothingElse) {
  // The uplink's own tables, as the kernel of this namespace keeps them.
  auto found = client_->Within(
      [] { return LocalNetworkPrefixes("up0", "/proc/thread-self/net/route", "/proc/thread-self/net/ipv6_route"); });
  // The route files were read through thread-self because a network namespace belongs to a thread;
  // the process-wide entry would show the tables of the main thread.
  ASSERT_TRUE(found) << found.error().Text();
  std::vector<std::string> texts;
  for (const auto& p : *found) texts.push_back(p.Text());
  EXPECT_EQ(texts, (std::vector<std::string>{"192.168.1.0/24", "fd00:1::/64", "fe80::/64"}))
      << "the public 45.10.20.0/24 is on-link too, and no local network";

  struct Path {
    std::string name;
    bool from_lan;  // the LAN host connects to the client
    std::string proto;
    std::string address;
    uint16_t port;
    bool open;  // with the local network open
  };
  // Ports 53 and 853 are refused even on the router's own on-link address, while the printer's
  // port is open. A connection from the LAN depends on the client's answers passing the output
  // chain, so it too fails while the local network is closed.
  const Path paths[] = {
      {"printer over tcp", false, "tcp", "192.168.1.50", kPrinterPort, true},
      {"printer over udp", false, "udp", "192.168.1.50", kPrinterPort, true},
      {"printer over ipv6", false, "tcp", "fd00:1::50", kPrinterPort, true},
      {"lan host into the client", true, "tcp", "192.168.1.2", kInboundPort, true},
      {"lan host into the client over ipv6", true, "tcp", "fd00:1::2", kInboundPort, true},
      {"router's resolver over udp", false, "udp", "192.168.1.1", 53, false},
      {"router's resolver over tcp", false, "tcp", "192.168.1.1", 53, false},
      {"router's dns over tls", false, "tcp", "192.168.1.1", 853, false},
      {"router's dns over quic", false, "udp", "192.168.1.1", 853, false},
      {"resolver over ipv6", false, "udp", "fd00:1::50", 53, false},
      {"private address behind the router", false, "tcp", "10.20.30.40", kPrinterPort, false},
      {"earlier network's prefix behind the router", false, "tcp", "192.168.9.9", kPrinterPort, false},
      {"public on-link address", false, "tcp", "45.10.20.30", kPrinterPort, false},
  };
  // Expects status 0 for a reachable path and 1 for a blocked one; the function passed in decides
  // which, so the same paths serve all four phases.
  auto check = [&](const char* phase, std::function<bool(const Path&)> reachable) {
    for (const auto& p : paths) {
      SCOPED_TRACE(std::string(phase) + ": " + p.name);
      std::string said;
      EXPECT_EQ(ProbeFrom(p.from_lan ? *lan_ : *client_, p.proto, p.address, p.port, &said), reachable(p) ? 0 : 1)
          << said;
    }
  };

  check("unprotected", [](const Path&) { return true; });
  ASSERT_TRUE(Apply());
  // Dropping the cached neighbours makes the client resolve them again under the table, so that no
  // probe relies on an entry learned before protection.
  ASSERT_TRUE(client_->Ip({"neigh", "flush", "dev", "up0"}));
  check("protected, local network closed", [](const Path&) { return false; });

  LocalNetwork home{"up0", *found};
  home.Prefixes.push_back(Prefix("192.168.9.0/24"));  // stale, reached through the router now
  policy_.Local = home;
  ASSERT_TRUE(Apply());
  check("protected, local network open", [](const Path& p) { return p.open; });

  // Clearing the field alone changes nothing in the kernel; the Apply that follows loads the table
  // without the local network lines.
  policy_.Local.reset();
  ASSERT_TRUE(Apply());
  check("protected, closed again", [](const Path&) { return false; });
  ASSERT_TRUE(client_->Within([&] { return policy_.Release(Context::Background().WithTimeout(10s)); }));
}

}  // namespace
}  // namespace orv::vpn
