// The kill switch: one nftables table, "inet orv_vpn", that lets nothing leave
// the machine except through the tunnel interface, to the VPN servers from the
// core's user, to the API's bootstrap addresses from root, and the local-link
// exchanges that keep the uplink alive. The table outlives the daemon.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/context.h"
#include "helper/base/error.h"
#include "helper/vpn/paths.h"
#include "helper/vpn/profile.h"

namespace orv::vpn {

inline constexpr char kFirewallFamily[] = "inet";
inline constexpr char kFirewallTable[] = "orv_vpn";

inline constexpr char kDedicatedCoreUIDRequired[] = "dedicated_core_uid_required";
inline constexpr char kFirewallApplyFailed[] = "firewall_apply_failed";
inline constexpr char kFirewallReleaseFailed[] = "firewall_release_failed";
inline constexpr char kFirewallInspectionFailed[] = "firewall_inspection_failed";

// The ruleset text for these profiles, without bootstrap lines: the delete
// line when `exists`, then the table with its output and forward chains.
// Fails with "dedicated_core_uid_required" for uid 0 and with
// "profile_rejected" for an address that is not public or a port of 0.
Result<std::string> FirewallRules(const std::vector<Profile>& ps, uint32_t uid, bool exists);

// Whether the tool's JSON listing of tables ("nft -j list tables") holds the
// kill-switch table. Member names are matched without regard to case; a
// listing that is not JSON or has no "nftables" array fails with
// "firewall_inspection_failed".
Result<bool> ListingHasTable(std::string_view listing);

struct NetworkPolicy {
  std::vector<std::string> BootstrapIPs;
  uint32_t CoreUID = 0;
  std::string NftPath = kNftPath;
  // Set by a successful Apply, cleared by a successful Release; informational.
  bool Armed = false;

  // Loads the table for these profiles plus the bootstrap addresses, replacing
  // any earlier copy in one transaction of the tool.
  Status Apply(const Context& ctx, const std::vector<Profile>& ps);
  // Deletes the table if it is loaded.
  Status Release(const Context& ctx);
  // Whether the table is loaded.
  Result<bool> ProtectionStatus(const Context& ctx) const;
};

}  // namespace orv::vpn
