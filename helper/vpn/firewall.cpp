#include "helper/vpn/firewall.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

#include "helper/base/json.h"
#include "helper/base/subprocess.h"
#include "helper/vpn/errors.h"
#include "helper/vpn/network_linux.h"

namespace orv::vpn {
namespace {

// The listing of tables is small; anything larger is not a listing we read.
constexpr size_t kListingCap = 4 << 20;
// Diagnostics of the load and delete invocations are not kept beyond this.
constexpr size_t kDiagnosticsCap = 64 << 10;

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

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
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
      if (EqualsIgnoreCase(it2.key(), name)) {
        found = &*it2;
        break;
      }
  }
  return found && !found->is_null() ? found : nullptr;
}

bool IsString(const Json* v, std::string_view text) { return v && v->is_string() && v->get_ref<const std::string&>() == text; }

Result<RunResult> RunNft(const Context& ctx, const std::string& nft, const std::vector<std::string>& args,
                         std::optional<std::string> input, size_t output_cap) {
  RunOptions options;
  options.Stdin = std::move(input);
  options.OutputCap = output_cap;
  auto r = RunProgram(ctx, nft, args, options);
  if (!r) return r;
  if (!r->Succeeded()) return Fail(Error("nft_failed"));
  return r;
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
  if (!r || r->StdoutTruncated) return Fail(kFirewallInspectionFailed);
  return ListingHasTable(r->Stdout);
}

Status NetworkPolicy::Apply(const Context& ctx, const std::vector<Profile>& ps) {
  auto exists = ProtectionStatus(ctx);
  if (!exists) return Fail(exists.error());
  auto rules = FirewallRules(ps, CoreUID, *exists);

  std::string bootstrap;
  for (const std::string& ip : BootstrapIPs) {
    if (!PublicIP(ip)) return Fail(ErrProfile());
    bootstrap += AcceptLine(0, ForRule(ip), "tcp", 443);
  }
  if (!rules) return Fail(rules.error());
  // Root's way to the API goes in just before the local-link lines.
  rules->insert(rules->find("udp sport 68"), bootstrap);

  // The delete line and the new table are one input, hence one transaction:
  // the machine is never without the table while it is replaced, and a
  // failed load leaves the earlier table as it was.
  if (!RunNft(ctx, NftPath, {"-f", "-"}, std::move(*rules), kDiagnosticsCap)) return Fail(kFirewallApplyFailed);
  Armed = true;
  return Ok();
}

Status NetworkPolicy::Release(const Context& ctx) {
  auto exists = ProtectionStatus(ctx);
  if (!exists) return Fail(exists.error());
  if (*exists && !RunNft(ctx, NftPath, {"delete", "table", kFirewallFamily, kFirewallTable}, std::nullopt,
                         kDiagnosticsCap))
    return Fail(kFirewallReleaseFailed);
  Armed = false;
  return Ok();
}

}  // namespace orv::vpn
