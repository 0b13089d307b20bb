// The daemon's engine: the uplink it records, the kill switch it arms, the
// core instances it starts and stops, and the probes and health checks it
// runs through them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "helper/base/context.h"
#include "helper/base/error.h"
#include "helper/vpn/core/core_process.h"
#include "helper/vpn/core/probe.h"
#include "helper/vpn/model/engine.h"
#include "helper/vpn/model/errors.h"
#include "helper/vpn/model/paths.h"
#include "helper/vpn/model/signed.h"
#include "helper/vpn/net/dns.h"
#include "helper/vpn/net/firewall.h"
#include "helper/vpn/net/network_linux.h"

namespace orv::vpn {

// The resolver the tunnel's checks use: the core answers it inside the tunnel.
inline constexpr char kTunnelDNSServer[] = "1.1.1.1:53";
inline constexpr Duration kTunnelDialLimit = 4s;
inline constexpr Duration kTunnelLookupLimit = 4s;
// Fewer probe origins than this and a pass cannot be verified.
inline constexpr size_t kMinProbeOrigins = 2;
// The core's OpenVPN endpoint connects to its server only after the core has
// opened its SOCKS port, and refuses every CONNECT at once until its session
// is up: a refused CONNECT through such an instance is tried again on this
// tick until one has gone through, for at most this long.
inline constexpr Duration kEndpointSessionLimit = 5s;
inline constexpr Duration kEndpointSessionTick = 20ms;

// Connections through `device`, host names resolved through `dns_server` as
// LookupHost does; the whole dial within kTunnelDialLimit.
DialContext TunnelDial(std::string device, std::string dns_server);

// The policy routing the core's TUN inbound installs (auto_route): rules at
// priorities kCoreRulesFirst..kCoreRulesLast, for IPv4 and IPv6. The core
// removes them when it stops; a core that dies (a crash, SIGKILL) leaves them,
// and the next core adds its own beside them. Removes every rule in that
// range with the ip tool; a failure of the tool is returned. A kernel without
// IPv6 (booted with ipv6.disable=1) has no IPv6 rules, and they are not asked for.
inline constexpr int kCoreRulesFirst = 9000;
inline constexpr int kCoreRulesLast = 9010;
struct RoutingTools {
  std::string Ip = kIpTool;
  std::function<bool()> HasIPv6 = KernelHasIPv6;
};
Status ClearCoreRouting(const Context& ctx, const RoutingTools& tools = {});

struct RuntimeSettings {
  std::string Binary;       // the core executable
  std::string BinaryHash;   // its pinned SHA-256, lowercase hexadecimal
  std::string Directory = kCoreConfigDir;  // where configuration files live
  NetworkPolicy Network;    // the kill switch
  bool LocalNetwork = false;  // the user's setting: the uplink's local network open while protected
};

// Adjustments used only by tests; the defaults are the production behaviour.
struct RuntimeHooks {
  std::string RouteTable = kRouteTablePath;  // where the uplink is looked up
  std::string IPv6RouteTable = kIPv6RouteTablePath;  // and its IPv6 on-link prefixes
  ProbeTransport Transport;                  // the probes' trust roots
  std::function<bool()> TunnelReady = CoreSettings{}.TunnelReady;  // the tunnel interface is routed
  std::function<Status(const Context&)> ClearRouting = [](const Context& ctx) {
    return ClearCoreRouting(ctx);
  };  // after a tunnel core died
  Duration KillSwitchPoll = kKillSwitchPoll;  // the kill switch's look without change events
};

class Runtime final : public Engine,
                      public SpeedMeter,
                      public ProbeOriginSink,
                      public ProtocolSupport,
                      public TunnelWatch {
 public:
  explicit Runtime(RuntimeSettings settings, RuntimeHooks hooks = {});
  // Stops every instance still running.
  ~Runtime() override;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Status Prepare(const Context& ctx, const std::vector<Profile>& candidates) override;
  Result<Measurement> Probe(const Context& ctx, const Profile& profile) override;
  Status Start(const Context& ctx, const Profile& profile) override;
  Status Stop(const Context& ctx) override;
  Status Release(const Context& ctx) override;
  HealthResult Health(const Context& ctx) override;

  // Every protocol but naive: the core's naive outbound is an optional part of
  // its build (it needs a browser network stack), so the first naive profile
  // met asks the verified core's check about a naive document, and the answer
  // holds for the daemon's life (the core is pinned by its digest). No answer
  // (check killed at its limit, a core that fails its pin) leaves the
  // profile to its probe, as before.
  bool Runs(const Context& ctx, const Profile& profile) override;

  bool SpeedAvailable() override;
  // Through the instance the profile's probe kept, when there is one; else
  // through a fresh probe instance.
  Result<double> MeasureSpeed(const Context& ctx, const Profile& profile) override;
  // Stops the probe instances kept for a throughput measurement that did not
  // come, on a task of their own.
  void EndMeasurement() override;

  // The user's local-network setting. While it is on, Prepare opens the
  // uplink's local network (LocalNetworkPrefixes) in the kill switch and in
  // the tunnel document, and Health reports a network change when those
  // prefixes are no longer the ones open. Changed while the kill switch is
  // armed, the table is loaded again at once for the current uplink (its
  // error is returned); the tunnel document follows at the next pass.
  Status SetLocalNetwork(const Context& ctx, bool open);
  bool LocalNetworkOpen() const;

  // Replaces the probe origins with those of the latest accepted plan.
  void StoreProbeOrigins(std::vector<ProbeOrigin> origins) override;
  // A private copy of the current probe origins.
  std::vector<ProbeOrigin> probeOrigins() const;

  const std::string& Binary() const { return binary; }
  const std::string& BinaryHash() const { return binaryHash; }
  const std::string& Directory() const { return directory; }
  // The kill switch's bootstrap addresses (the API's provisioned addresses).
  const std::vector<std::string>& BootstrapIPs() const { return bootstrapIPs; }
  // The uplink found at the last Prepare; empty before.
  std::string Interface() const;
  // Whether a tunnel instance is held as active.
  bool TunnelActive() const;
  // The active tunnel instance's exit; it stays valid after a later Stop.
  std::shared_ptr<const Event> TunnelExit() override;

 private:
  // What the user's setting opens on `uplink` now; none while it is off.
  std::optional<LocalNetwork> localNetworkOn(const std::string& uplink, bool open) const;

  // Serializes arming the kill switch (Prepare's last step) with changes of
  // the local-network setting, so the table always has the setting's latest
  // value. Held across the firewall tool, as the kill switch's own lock is;
  // taken before `mu` and the kill switch's lock, never under them.
  std::mutex armMu;
  std::string networkSignature;
  // networkSignature, Probes, active, localNetwork*; never held while waiting.
  // Lock order: the API client's lock (StoreProbeOrigins), then this, then the
  // launcher's (SetInterface, Processes). The kill switch's lock and a stop of
  // a core are taken only without it.
  mutable std::mutex mu;
  bool localNetworkSetting;                  // written under armMu and mu
  std::optional<LocalNetwork> localNetwork;  // what the kill switch opened last
  const std::string binary;
  const std::string binaryHash;
  const std::string directory;
  const std::vector<std::string> bootstrapIPs;
  // The kill switch, kept in force from Prepare to Release.
  KillSwitch network;
  std::vector<ProbeOrigin> Probes;
  std::shared_ptr<CoreProcess> active;
  // Healthy probes' instances, by profile key, kept until the pass's
  // throughput stage has used them or is over (at the latest until the next
  // Prepare, Start or Stop).
  struct KeptInstance {
    Profile profile;  // the profile its document was built from
    std::shared_ptr<CoreProcess> proc;
  };
  std::map<std::string, KeptInstance> kept;
  std::mutex naiveMu;  // held while the core is asked; guards naiveRuns
  std::optional<bool> naiveRuns;
  const RuntimeHooks hooks;
  // Keeps the registry of every started instance that has not exited; it
  // stops what still runs when it is destroyed.
  CoreLauncher launcher;
  // Takes the instances kept in `kept` and stops them on `stopper`.
  void releaseKept();
  std::mutex stopperMu;  // guards stopper; taken without mu
  // Stops released instances; declared after the launcher, so it is joined
  // before the launcher goes.
  std::jthread stopper;
};

}  // namespace orv::vpn
