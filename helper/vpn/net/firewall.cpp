#include "helper/vpn/net/firewall.h"

#include <arpa/inet.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <thread>

#include "helper/base/json.h"
#include "helper/base/process.h"
#include "helper/base/text.h"
#include "helper/vpn/model/errors.h"
#include "helper/vpn/net/network_linux.h"

namespace orv::vpn {
namespace {

// The listing of tables is small; anything larger is not a listing we read.
constexpr size_t kListingCap = 4 << 20;
// Diagnostics of the load invocations are not kept beyond this.
constexpr size_t kDiagnosticsCap = 64 << 10;
// The longest account of a failed invocation that an error carries.
constexpr size_t kComplaintMax = 300;
// Begins an input that deletes the table: adding a table that exists changes
// nothing, so the delete that follows always has one to delete.
constexpr char kEnsureTableLine[] = "add table inet orv_vpn\n";

// The nftables family keyword and the address as a rule must name it. An
// IPv4-mapped IPv6 address leaves the machine as an IPv4 packet, so only an
// "ip" match on the embedded IPv4 address can ever see it.
struct RuleAddress {
  std::string family;
  std::string address;
};

RuleAddress ForRule(const std::string& address) {
  if (address.find(':') == std::string::npos) return {"ip", address};
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    char v4[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &v6.s6_addr[12], v4, sizeof v4)) return {"ip", v4};
  }
  return {"ip6", address};
}

std::string AcceptLine(uint32_t uid, const RuleAddress& to, std::string_view transport, uint16_t port) {
  return "meta skuid " + std::to_string(uid) + " " + to.family + " daddr " + to.address + " " +
         std::string(transport) + " dport " + std::to_string(port) + " accept\n";
}

std::string_view ServerTransport(const Profile& p) {
  if (p.RequiresUDP || (p.Protocol == "openvpn" && p.Transport == "udp")) return "udp";
  return "tcp";
}

// A member of an object by name, the exact spelling first, else the first one
// that differs only in case; nullptr when there is none or it is null.
const Json* Member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const Json* found = nullptr;
  if (auto it = object.find(std::string(name)); it != object.end()) {
    found = &*it;
  } else {
    for (auto it2 = object.begin(); it2 != object.end(); ++it2)
      if (EqualFold(it2.key(), name)) {
        found = &*it2;
        break;
      }
  }
  return found && !found->is_null() ? found : nullptr;
}

bool IsString(const Json* v, std::string_view text) {
  return v && v->is_string() && v->get_ref<const std::string&>() == text;
}

Result<RunResult> RunNft(const Context& ctx, const std::string& nft, const std::vector<std::string>& args,
                         std::optional<std::string> input, size_t output_cap) {
  RunOptions options;
  options.Stdin = std::move(input);
  options.OutputCap = output_cap;
  auto r = RunProgram(ctx, nft, args, options);
  if (!r) return Fail(Error(r.error()).SetDetail(OneLine("nft: " + r.error().Text(), kComplaintMax)));
  if (!r->Succeeded()) {
    // nft's own message says why ("Operation not permitted" without CAP_NET_ADMIN).
    std::string said = OneLine(r->Stderr, kComplaintMax);
    if (said.empty())
      said = r->Signal != 0 ? "ended by signal " + std::to_string(r->Signal)
                            : "exit status " + std::to_string(r->ExitCode);
    return Fail(Error(kNftFailed).SetDetail(OneLine("nft: " + said, kComplaintMax)));
  }
  return r;
}

// A netlink socket that receives nftables' change events (every table, chain,
// rule or set added or deleted in this network namespace); invalid when they
// cannot be had, which leaves the periodic look alone.
UniqueFd SubscribeToRulesetChanges(int room) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_NETFILTER));
  if (!fd) return fd;
  sockaddr_nl self{};
  self.nl_family = AF_NETLINK;
  const int group = NFNLGRP_NFTABLES;
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      ::setsockopt(fd.Get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0)
    return UniqueFd();
  // A whole ruleset flushed or loaded is a burst of events; room for it
  // saves an overrun (which is harmless, only wasteful: the look follows anyway).
  if (::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
    (void)::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  return fd;
}

// Reads every queued event; what they say does not matter, only that the
// ruleset changed. False when the socket no longer works.
bool DrainEvents(int fd) {
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return true;
    // ENOBUFS: events were lost to an overrun; the look that follows covers them.
    if (errno == EINTR || errno == ENOBUFS) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

int PollMillis(Duration d) {
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(std::max(d, Duration::zero())).count());
}

}  // namespace

Result<std::string> FirewallRules(const std::vector<Profile>& ps, uint32_t uid, bool exists) {
  if (uid == 0) return Fail(kDedicatedCoreUIDRequired);
  std::string rules;
  if (exists) rules += "delete table inet orv_vpn\n";
  rules +=
      "table inet orv_vpn {\n"
      "chain output { type filter hook output priority -10; policy drop;\n"
      "oifname \"lo\" accept\n"
      "oifname \"orv0\" accept\n";
  for (const Profile& p : ps) {
    // Only a bare public address and a real port ever reach the rule text.
    if (!PublicIP(p.Address) || p.Port == 0) return Fail(ErrProfile());
    const RuleAddress to = ForRule(p.Address);
    rules += AcceptLine(uid, to, ServerTransport(p), p.Port);
    if (p.Protocol == "shadowsocks" && p.SupportsUDP) rules += AcceptLine(uid, to, "udp", p.Port);
  }
  rules +=
      "udp sport 68 udp dport 67 ip daddr 255.255.255.255 accept\n"
      "ip6 daddr ff02::/16 icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit } ip6 "
      "hoplimit 255 accept\n"
      "}\n"
      "chain forward { type filter hook forward priority -10; policy drop; oifname \"orv0\" accept; iifname "
      "\"orv0\" ct state established,related accept; }\n"
      "}\n";
  return rules;
}

Result<std::string> LocalNetworkRules(const LocalNetwork& lan) {
  if (!MatchesWhole(IdPattern(), lan.Uplink)) return Fail(ErrProfile());
  std::string dns[2], open;
  const std::string on_uplink = "oifname \"" + lan.Uplink + "\" ";
  for (const IPPrefix& p : lan.Prefixes) {
    if (!LocalNetworkPrefix(p)) return Fail(ErrProfile());
    const std::string family = p.V6 ? "ip6" : "ip";
    dns[p.V6] += (dns[p.V6].empty() ? "" : ", ") + p.Text();
    // One line per prefix: the next hop must lie in the destination's own prefix.
    open += on_uplink + family + " daddr " + p.Text() + " rt " + family + " nexthop " + p.Text() + " accept\n";
  }
  std::string rules;
  for (bool v6 : {false, true})
    if (!dns[v6].empty())
      rules += std::string(v6 ? "ip6" : "ip") + " daddr { " + dns[v6] +
               " } meta l4proto { tcp, udp } th dport { 53, 853 } drop\n";
  rules += open;
  rules += on_uplink + "ip daddr 224.0.0.251 udp dport 5353 accept\n";
  rules += on_uplink + "ip6 daddr ff02::fb udp dport 5353 accept\n";
  rules += on_uplink + "ip daddr 239.255.255.250 udp dport 1900 accept\n";
  return rules;
}

Result<bool> ListingHasTable(std::string_view listing) {
  auto doc = ParseJson(listing, kFirewallInspectionFailed);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(kFirewallInspectionFailed);
  const Json* items = Member(*doc, "nftables");
  if (!items || !items->is_array()) return Fail(kFirewallInspectionFailed);
  for (const Json& item : *items) {
    const Json* table = Member(item, "table");
    if (!table) continue;
    if (IsString(Member(*table, "family"), kFirewallFamily) && IsString(Member(*table, "name"), kFirewallTable))
      return true;
  }
  return false;
}

Result<bool> NetworkPolicy::ProtectionStatus(const Context& ctx) const {
  auto r = RunNft(ctx, NftPath, {"-j", "list", "tables"}, std::nullopt, kListingCap);
  if (!r) return Fail(Error(kFirewallInspectionFailed).SetDetail(r.error().Detail()));
  if (r->StdoutTruncated)
    return Fail(Error(kFirewallInspectionFailed).SetDetail("nft: the listing of tables is too long"));
  return ListingHasTable(r->Stdout);
}

std::optional<std::string> NetworkPolicy::TableText(const Context& ctx) const {
  auto r = RunNft(ctx, NftPath, {"list", "table", kFirewallFamily, kFirewallTable}, std::nullopt, kListingCap);
  if (!r || r->StdoutTruncated) return std::nullopt;
  return r->Stdout;
}

Status NetworkPolicy::Apply(const Context& ctx, const std::vector<Profile>& ps) {
  // Whether the table is there is not asked: listing every table takes the
  // tool seconds on a machine with a large ruleset of its own. The input
  // first makes sure there is a table to delete.
  auto rules = FirewallRules(ps, CoreUID, true);

  std::string bootstrap;
  for (const std::string& ip : BootstrapIPs) {
    if (!PublicIP(ip)) return Fail(ErrProfile());
    bootstrap += AcceptLine(0, ForRule(ip), "tcp", 443);
  }
  if (!rules) return Fail(rules.error());
  if (Local) {
    auto lan = LocalNetworkRules(*Local);
    if (!lan) return Fail(lan.error());
    bootstrap += *lan;
  }
  // Root's way to the API (and the local network, when open) goes in just
  // before the local-link lines.
  rules->insert(rules->find("udp sport 68"), bootstrap);
  rules->insert(0, kEnsureTableLine);

  // The delete line and the new table are one input, hence one transaction:
  // the machine is never without the table while it is replaced, and a
  // failed load leaves the earlier table as it was.
  if (!RunNft(ctx, NftPath, {"-f", "-"}, std::move(*rules), kDiagnosticsCap)) return Fail(kFirewallApplyFailed);
  Armed = true;
  return Ok();
}

Status NetworkPolicy::Release(const Context& ctx) {
  // One transaction that deletes the table whether or not it is there,
  // without the listing of every table.
  std::string input = std::string(kEnsureTableLine) + "delete table inet orv_vpn\n";
  auto deleted = RunNft(ctx, NftPath, {"-f", "-"}, std::move(input), kDiagnosticsCap);
  if (!deleted) return Fail(Error(kFirewallReleaseFailed).SetDetail(deleted.error().Detail()));
  Armed = false;
  return Ok();
}

// ---------------------------------------------------------------------------
// The kill switch kept in force

struct KillSwitch::Watch {
  Event stop;  // set under the kill switch's lock, so a stopped watch loads nothing more
  std::jthread thread;
  ~Watch() {
    stop.Set();
    if (thread.joinable()) thread.join();
  }
};

KillSwitch::KillSwitch(NetworkPolicy policy, Duration poll, int event_room)
    : poll_(poll), eventRoom_(event_room), policy_(std::move(policy)) {}

KillSwitch::~KillSwitch() {
  std::unique_ptr<Watch> ended;
  {
    std::lock_guard lock(mu_);
    if (watch_) watch_->stop.Set();
    ended = std::move(watch_);
  }
}

bool KillSwitch::Intact() const {
  std::lock_guard lock(mu_);
  return intact_;
}

bool KillSwitch::Armed() const {
  std::lock_guard lock(mu_);
  return policy_.Armed;
}

Status KillSwitch::Apply(const Context& ctx, const std::vector<Profile>& ps, std::optional<LocalNetwork> local) {
  std::lock_guard lock(mu_);
  std::swap(policy_.Local, local);
  if (auto s = policy_.Apply(ctx, ps); !s) {
    policy_.Local = std::move(local);
    return s;
  }
  profiles_ = ps;
  loaded_ = policy_.TableText(ctx);
  intact_ = true;
  if (!watch_) {
    // The watch's thread, its netlink socket and its tool runs share the
    // network namespace of this thread, the one the table went into.
    watch_ = std::make_unique<Watch>();
    watch_->thread = std::jthread([this, w = watch_.get()] { watch(w->stop); });
  }
  return Ok();
}

Status KillSwitch::SetLocalNetwork(const Context& ctx, std::optional<LocalNetwork> local) {
  std::lock_guard lock(mu_);
  policy_.Local = std::move(local);
  if (!watch_) return Ok();
  if (auto s = policy_.Apply(ctx, profiles_); !s) {
    // The table in force opens what is no longer wanted: the watch loads the
    // wanted one until it succeeds.
    loaded_.reset();
    intact_ = false;
    return s;
  }
  loaded_ = policy_.TableText(ctx);
  intact_ = true;
  return Ok();
}

Status KillSwitch::Release(const Context& ctx) {
  std::unique_ptr<Watch> ended;  // joined after the lock is given back
  std::lock_guard lock(mu_);
  if (auto s = policy_.Release(ctx); !s) return s;
  if (watch_) watch_->stop.Set();
  ended = std::move(watch_);
  profiles_.clear();
  loaded_.reset();
  intact_ = true;
  return Ok();
}

bool KillSwitch::keepLocked() {
  // Each invocation has a limit of its own, so a slow look does not eat into
  // the reload that follows it.
  const auto limit = [] { return Context::Background().WithTimeout(kKillSwitchToolLimit); };
  const auto now = policy_.TableText(limit());
  if (now && loaded_ && *now == *loaded_) return intact_ = true;
  // Missing or changed: load it again the way Apply does, deleting whatever
  // is there in the same transaction.
  if (!policy_.Apply(limit(), profiles_)) return intact_ = false;
  loaded_ = policy_.TableText(limit());
  return intact_ = true;
}

void KillSwitch::watch(const Event& stop) {
  UniqueFd events = SubscribeToRulesetChanges(eventRoom_);
  // The first look comes at once: it covers a change made before the
  // subscription existed.
  Duration wait = Duration::zero();
  for (;;) {
    pollfd fds[2] = {{stop.Fd(), POLLIN, 0}, {events.Get(), POLLIN, 0}};
    const int n = ::poll(fds, events ? 2 : 1, PollMillis(wait));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) std::this_thread::sleep_for(10ms);  // only for want of memory; do not spin
    if (events && fds[1].revents != 0 && !DrainEvents(events.Get())) events.Reset();
    std::lock_guard lock(mu_);
    if (stop.IsSet()) return;
    wait = keepLocked() ? poll_ : kKillSwitchRetry;
  }
}

}  // namespace orv::vpn
