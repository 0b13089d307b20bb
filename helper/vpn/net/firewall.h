// The kill switch: one nftables table, "inet orv_vpn", that lets nothing leave
// the machine except through the tunnel interface, to the VPN servers from the
// core's user, to the API's bootstrap addresses from root, and the local-link
// exchanges that keep the uplink alive. The table outlives the daemon.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/context.h"
#include "helper/base/error.h"
#include "helper/base/poll.h"
#include "helper/base/time.h"
#include "helper/vpn/model/address.h"
#include "helper/vpn/model/errors.h"
#include "helper/vpn/model/paths.h"
#include "helper/vpn/model/profile.h"

namespace orv::vpn {

inline constexpr char kFirewallFamily[] = "inet";
inline constexpr char kFirewallTable[] = "orv_vpn";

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

// What the table opens toward the local network while the user allows it:
// the uplink and its on-link prefixes that local networks use.
struct LocalNetwork {
  std::string Uplink;
  std::vector<IPPrefix> Prefixes;  // each one LocalNetworkPrefix
  bool operator==(const LocalNetwork&) const = default;
};

// The output chain's lines for the local network, in this order: DNS (TCP and
// UDP ports 53 and 853) to its prefixes is dropped wherever it would go but
// the tunnel (the tunnel's routing carries port 53 into the core, which
// answers it); everything else to a prefix leaves on the uplink when its
// route's next hop lies in that same prefix (on-link), so a prefix of an
// earlier network that is now reached through a gateway opens nothing; then mDNS
// (224.0.0.251, ff02::fb, UDP 5353) and SSDP (239.255.255.250, UDP 1900) on
// the uplink. Replies to connections that local hosts open are output to those
// prefixes as well. "profile_rejected" for an uplink name outside the
// identifier pattern or a prefix that is not LocalNetworkPrefix.
Result<std::string> LocalNetworkRules(const LocalNetwork& lan);

struct NetworkPolicy {
  std::vector<std::string> BootstrapIPs;
  uint32_t CoreUID = 0;
  std::string NftPath = kNftPath;
  // Set by a successful Apply, cleared by a successful Release; informational.
  bool Armed = false;
  // Opened by Apply beside everything else; none while the user keeps the
  // local network closed (the table is then exactly as without it).
  std::optional<LocalNetwork> Local;

  // Loads the table for these profiles plus the bootstrap addresses, replacing
  // any earlier copy in one transaction of the tool ("-f -": add the table,
  // delete it, the new table). Neither this nor Release lists the tables.
  Status Apply(const Context& ctx, const std::vector<Profile>& ps);
  // Deletes the table if it is loaded, in one transaction (add, delete).
  Status Release(const Context& ctx);
  // Whether the table is loaded.
  Result<bool> ProtectionStatus(const Context& ctx) const;
  // The loaded table as the tool prints it ("nft list table inet orv_vpn");
  // nullopt when it is absent or the tool fails.
  std::optional<std::string> TableText(const Context& ctx) const;
};

// How often an armed kill switch is looked at without any change event, and
// how soon a failed reload is tried again.
inline constexpr Duration kKillSwitchPoll = 10s;
inline constexpr Duration kKillSwitchRetry = 1s;
// The receive buffer asked for the change events: room for the burst of a
// whole ruleset flushed or loaded.
inline constexpr int kKillSwitchEventRoom = 1 << 20;
// The bound of each tool invocation the watch makes (a look, a reload, the
// look after it), each on its own.
inline constexpr Duration kKillSwitchToolLimit = 4s;

// The kill switch of a protected session: the policy's Apply and Release,
// taking turns, plus a watch that keeps the table in force between them.
// Anything else that deletes or edits the table (a "flush ruleset" by the
// system's own firewall service, say) is noticed through nftables' change
// events, with a look every `poll` in case an event is missed, and the table
// is loaded again at once, as one transaction of the tool. The watch runs from
// the first successful Apply until a successful Release and sits in the
// network namespace of the thread that made that Apply.
class KillSwitch {
 public:
  // `event_room`: the events' receive buffer in bytes (tests make overruns with a small one).
  explicit KillSwitch(NetworkPolicy policy, Duration poll = kKillSwitchPoll, int event_room = kKillSwitchEventRoom);
  // Ends the watch; the table stays as it is.
  ~KillSwitch();
  KillSwitch(const KillSwitch&) = delete;
  KillSwitch& operator=(const KillSwitch&) = delete;

  // Loads the table for these profiles and this local network (none: closed)
  // and watches it. A failure keeps the earlier table and local network.
  Status Apply(const Context& ctx, const std::vector<Profile>& ps, std::optional<LocalNetwork> local = std::nullopt);
  // Changes what is open toward the local network; when armed, loads the
  // table again at once. A failed load is retried by the watch, which never
  // keeps the earlier table as its own, and Intact() says false until then.
  Status SetLocalNetwork(const Context& ctx, std::optional<LocalNetwork> local);
  // Ends the watch and deletes the table; a failed Release keeps watching.
  Status Release(const Context& ctx);
  // False from a failed reload of a missing or changed table until the table
  // is loaded again; true otherwise.
  bool Intact() const;
  bool Armed() const;

 private:
  struct Watch;
  void watch(const Event& stop);
  // Looks at the table and loads it again when it is missing or differs from
  // what was loaded; false when that load failed. Called with mu_ held.
  bool keepLocked();

  const Duration poll_;
  const int eventRoom_;
  // Everything below; held across the tool, never across a join. A leaf:
  // taken by the runtime (with none of its own locks held), by Disconnect
  // under the controller's `action`, and by the watch.
  mutable std::mutex mu_;
  NetworkPolicy policy_;
  std::vector<Profile> profiles_;
  std::optional<std::string> loaded_;  // the table as printed right after our load
  bool intact_ = true;
  std::unique_ptr<Watch> watch_;
};

}  // namespace orv::vpn
