#include "helper/vpn/core/runtime.h"

#include <ares.h>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "helper/base/poll.h"
#include "helper/base/process.h"
#include "helper/vpn/model/auto_policy.h"
#include "helper/vpn/model/errors.h"

namespace orv::vpn {
namespace {

// The host of a URL, without port or IPv6 brackets.
Result<std::string> URLHost(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return Fail(kURLInvalid);
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return Fail(kURLInvalid);
  std::string out(host);
  curl_free(host);
  // libcurl hands back an IPv6 host with its brackets, so "[2001:db8::1]" becomes "2001:db8::1",
  // the bare form a lookup takes.
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
  return out;
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

// Runs every task on its own thread and waits for all of them.
void RunAll(std::vector<std::function<void()>> tasks) {
  // The destructor of each jthread joins it, so the return waits for the tasks. Callers rely on
  // this, because their tasks capture locals by reference.
  std::vector<std::jthread> threads;
  threads.reserve(tasks.size());
  for (auto& task : tasks) threads.emplace_back(std::move(task));
}

// Connections through a probe instance's SOCKS port. An OpenVPN profile's
// instance may still be building its session when its port first accepts:
// until a CONNECT has gone through, one the proxy refuses is tried again
// within kEndpointSessionLimit. Copies share that state.
DialContext InstanceDial(const CoreProcess& proc, const Profile& profile) {
  DialContext socks = SOCKSDial(proc.Port(), proc.User(), proc.Password());
  if (profile.Protocol != "openvpn") return socks;
  auto settled = std::make_shared<std::atomic<bool>>(false);
  return [socks = std::move(socks), settled](const Context& ctx, std::string_view network,
                                             std::string_view address) -> Result<UniqueFd> {
    const auto until = std::chrono::steady_clock::now() + kEndpointSessionLimit;
    for (;;) {
      auto conn = socks(ctx, network, address);
      if (conn || settled->load() || !conn.error().Is(kSOCKSConnectFailed) ||
          std::chrono::steady_clock::now() + kEndpointSessionTick >= until) {
        if (conn) settled->store(true);
        return conn;
      }
      // A pause that the context's end cuts short.
      [[maybe_unused]] auto paused = WaitFd(ctx, ctx.Fd(), POLLIN, kEndpointSessionTick);
      if (ctx.Done()) return Fail(ctx.Err());
    }
  };
}

}  // namespace

DialContext TunnelDial(std::string device, std::string dns_server) {
  return [device = std::move(device), dns_server = std::move(dns_server)](
             const Context& ctx, std::string_view, std::string_view address) -> Result<UniqueFd> {
    std::string host, port;
    if (!SplitHostPort(address, host, port)) return Fail(kAddressInvalid);
    // One deadline covers the lookup and the connection attempts together, so a slow lookup leaves
    // less time for connecting.
    const Context dial = ctx.WithTimeout(kTunnelDialLimit);
    auto addresses = LookupHost(dial, host, false, device, dns_server);
    if (!addresses) return Fail(addresses.error());
    // The tunnel carries IPv4; its addresses go first.
    std::stable_partition(addresses->begin(), addresses->end(),
                          [](const std::string& a) { return a.find(':') == std::string::npos; });
    // Stands as the result when the lookup succeeds with an empty list.
    Error last(kConnectFailed);
    for (const auto& a : *addresses) {
      auto conn = BindDialer(device).Dial(dial, "tcp", JoinHostPort(a, port), kTunnelDialLimit);
      if (conn) return conn;
      last = conn.error();
      if (dial.Done()) break;
    }
    return Fail(last);
  };
}

// ---------------------------------------------------------------------------

Runtime::Runtime(RuntimeSettings settings, RuntimeHooks hooks)
    : localNetworkSetting(settings.LocalNetwork),
      binary(settings.Binary),
      binaryHash(std::move(settings.BinaryHash)),
      directory(settings.Directory),
      bootstrapIPs(settings.Network.BootstrapIPs),
      network(settings.Network, hooks.KillSwitchPoll),
      hooks(std::move(hooks)),
      launcher(CoreSettings{settings.Binary, settings.Directory, settings.Network.CoreUID, this->hooks.TunnelReady,
                            binaryHash}) {}

Runtime::~Runtime() = default;

std::string Runtime::Interface() const { return launcher.Interface(); }

// Stays true after the core has exited by itself, until a successful Stop clears `active`; Health
// is what reports the dead core.
bool Runtime::TunnelActive() const {
  std::lock_guard lock(mu);
  return active != nullptr;
}

std::shared_ptr<const Event> Runtime::TunnelExit() {
  std::lock_guard lock(mu);
  if (!active) return nullptr;
  // Shares the instance's ownership, so the event outlives its removal.
  return std::shared_ptr<const Event>(active, &active->Done());
}

void Runtime::StoreProbeOrigins(std::vector<ProbeOrigin> origins) {
  std::lock_guard lock(mu);
  Probes = std::move(origins);
}

// Callers loop over the copy while they do network work, so the lock is not held meanwhile and a
// newly stored list cannot disturb a loop under way.
std::vector<ProbeOrigin> Runtime::probeOrigins() const {
  std::lock_guard lock(mu);
  return Probes;
}

std::optional<LocalNetwork> Runtime::localNetworkOn(const std::string& uplink, bool open) const {
  if (!open) return std::nullopt;
  // An unreadable table opens no prefix; discovery on the uplink stays open.
  auto prefixes = LocalNetworkPrefixes(uplink, hooks.RouteTable, hooks.IPv6RouteTable);
  return LocalNetwork{uplink, prefixes.value_or(std::vector<IPPrefix>{})};
}

bool Runtime::LocalNetworkOpen() const {
  std::lock_guard lock(mu);
  return localNetworkSetting;
}

Status Runtime::SetLocalNetwork(const Context& ctx, bool open) {
  std::lock_guard arm(armMu);
  std::string uplink;
  {
    std::lock_guard lock(mu);
    localNetworkSetting = open;
    uplink = launcher.Interface();
  }
  if (!network.Armed() || uplink.empty()) return Ok();
  auto lan = localNetworkOn(uplink, open);
  {
    std::lock_guard lock(mu);
    launcher.SetInterface(uplink, lan ? lan->Prefixes : std::vector<IPPrefix>{});
    localNetwork = lan;
  }
  return network.SetLocalNetwork(ctx, std::move(lan));
}

Status Runtime::Prepare(const Context& ctx, const std::vector<Profile>& candidates) {
  auto uplink = PhysicalInterface(hooks.RouteTable);
  if (!uplink) return Fail(uplink.error());
  if (auto s = CheckBinary(binary, binaryHash); !s) return s;
  std::lock_guard arm(armMu);
  size_t origins = 0;
  bool open = false;
  {
    std::lock_guard lock(mu);
    open = localNetworkSetting;
  }
  auto lan = localNetworkOn(*uplink, open);
  {
    std::lock_guard lock(mu);
    launcher.SetInterface(*uplink, lan ? lan->Prefixes : std::vector<IPPrefix>{});
    networkSignature = routeSignature(hooks.RouteTable);
    localNetwork = lan;
    origins = Probes.size();
  }
  releaseKept();
  if (origins < kMinProbeOrigins) return Fail(kProbeManifestMissing);
  return network.Apply(ctx, candidates, std::move(lan));
}

namespace {

// A naive profile of the daemon's own shape, only ever given to check.
Profile SampleNaiveProfile() {
  Profile p;
  p.Protocol = "naive";
  p.Transport = "tcp";
  // An address from a range reserved for documentation, so the sample names no real server.
  p.Address = "192.0.2.1";
  p.Port = 443;
  p.TLS.ServerName = "naive.example";
  p.Credentials.Username = "probe";
  p.Credentials.Password = "sample";
  return p;
}

}  // namespace

bool Runtime::Runs(const Context& ctx, const Profile& profile) {
  if (profile.Protocol != "naive") return true;
  // Held through the check itself, so simultaneous callers wait for one answer instead of each
  // starting the core.
  std::lock_guard lock(naiveMu);
  if (naiveRuns) return *naiveRuns;
  // Only a core that passes its pin is run, here as everywhere.
  if (!CheckBinary(binary, binaryHash)) return true;
  auto accepted = launcher.accepts(ctx, SampleNaiveProfile());
  // Nothing is stored when the check gives no answer, so the next naive profile asks again; a
  // plain yes or no is kept.
  if (!accepted) return true;
  naiveRuns = *accepted;
  return *accepted;
}

Result<Measurement> Runtime::Probe(const Context& ctx, const Profile& profile) {
  Measurement m;
  m.Profile = profile;
  m.At = SystemNow();
  auto proc = launcher.launch(ctx, profile, false);
  if (!proc) return Fail(proc.error());

  Status result = [&]() -> Status {
    const DialContext dial = InstanceDial(**proc, profile);
    if (auto google = CheckGoogle(ctx, dial, hooks.Transport); !google) return google;
    for (const auto& origin : probeOrigins()) {
      auto checked = CheckOrigin(ctx, origin, dial, hooks.Transport);
      if (!checked) continue;
      m.Healthy = true;
      m.Latency = checked->Latency;
      m.Reliability = 1.0;
      m.Confidence = 0.5;
      return Ok();
    }
    return Fail(kCandidateUnverified);
  }();

  // A healthy candidate may be measured for throughput next: its instance is
  // kept for that. Any other probe instance never outlives the probe.
  if (result && SpeedAvailable()) {
    std::shared_ptr<CoreProcess> replaced;
    {
      std::lock_guard lock(mu);
      replaced = std::exchange(kept[profile.Key()], KeptInstance{profile, *proc}).proc;
    }
    if (replaced) {
      [[maybe_unused]] auto ignored = replaced->stop();
    }
    return m;
  }
  if (auto stopped = (*proc)->stop(); !stopped) return Fail(stopped.error());
  if (!result) return Fail(result.error());
  return m;
}

void Runtime::releaseKept() {
  std::vector<std::shared_ptr<CoreProcess>> released;
  {
    std::lock_guard lock(mu);
    for (auto& [key, instance] : kept) released.push_back(std::move(instance.proc));
    kept.clear();
  }
  if (released.empty()) return;
  std::lock_guard lock(stopperMu);
  // Assigning joins the previous stopper, whose stops are bounded.
  stopper = std::jthread([released = std::move(released)] {
    std::vector<std::jthread> stops;
    for (const auto& proc : released) stops.emplace_back([proc] { [[maybe_unused]] auto s = proc->stop(); });
  });
}

void Runtime::EndMeasurement() { releaseKept(); }

Status Runtime::Start(const Context& ctx, const Profile& profile) {
  releaseKept();
  auto proc = launcher.launch(ctx, profile, true);
  if (!proc) return Fail(proc.error());
  {
    std::lock_guard lock(mu);
    if (!active) {
      active = std::move(*proc);
      return Ok();
    }
  }
  [[maybe_unused]] auto ignored = (*proc)->stop();
  return Fail(kTunnelAlreadyActive);
}

Status ClearCoreRouting(const Context& ctx, const RoutingTools& tools) {
  for (const char* family : {"-4", "-6"}) {
    if (family == std::string_view("-6") && !tools.HasIPv6()) continue;
    auto listed = RunProgram(ctx, tools.Ip, {family, "-j", "rule", "show"});
    if (!listed) return Fail(listed.error());
    if (listed->ExitCode != 0) return Fail(kRoutingCleanupFailed);
    auto rules = ParseJson(listed->Stdout.empty() ? "[]" : listed->Stdout, kRoutingCleanupFailed);
    if (!rules) return Fail(rules.error());
    if (!rules->is_array()) return Fail(kRoutingCleanupFailed);
    for (const Json& rule : *rules) {
      auto priority = rule.find("priority");
      if (priority == rule.end() || !priority->is_number_integer()) continue;
      const int p = priority->get<int>();
      if (p < kCoreRulesFirst || p > kCoreRulesLast) continue;
      // One rule of that priority goes per call; duplicates take one call each.
      auto removed = RunProgram(ctx, tools.Ip, {family, "rule", "del", "priority", std::to_string(p)});
      if (!removed) return Fail(removed.error());
    }
  }
  return Ok();
}

Status Runtime::Stop(const Context& ctx) {
  std::vector<std::shared_ptr<CoreProcess>> snapshot;
  std::shared_ptr<CoreProcess> tunnel;
  {
    std::lock_guard lock(mu);
    snapshot = launcher.Processes();
    tunnel = active;
    kept.clear();  // all of them are in the snapshot
  }
  std::mutex results;
  std::optional<Error> failure;
  std::vector<std::function<void()>> stops;
  for (const auto& proc : snapshot) {
    stops.emplace_back([&, proc] {
      auto s = proc->stopContext(ctx);
      if (s) return;
      std::lock_guard lock(results);
      failure = s.error();  // the last failure to arrive is reported
    });
  }
  RunAll(std::move(stops));
  if (failure) return Fail(*failure);
  {
    std::lock_guard lock(mu);
    active.reset();
  }
  // A tunnel core that died by itself left its routing behind; nothing of
  // the core runs now, so all of it goes. Judged only now that the stop is
  // over: a core that has just died may not have been marked exited before.
  const bool tunnelDied = tunnel && !tunnel->EndedOnRequest();
  if (tunnelDied && hooks.ClearRouting) return hooks.ClearRouting(ctx);
  return Ok();
}

Status Runtime::Release(const Context& ctx) { return network.Release(ctx); }

HealthResult Runtime::Health(const Context& ctx) {
  HealthResult h;
  std::shared_ptr<CoreProcess> tunnel;
  {
    std::lock_guard lock(mu);
    tunnel = active;
  }
  // A kill switch that was lost and could not be loaded again ends the
  // tunnel's standing as a dead core does: the run takes a new pass, whose
  // Prepare loads the table or reports that protection is unavailable.
  if (!tunnel || tunnel->Exited() || !network.Intact()) {
    h.CoreDead = true;
    h.ProtectionLost = !network.Intact();
    return h;
  }
  auto uplink = PhysicalInterface(hooks.RouteTable);
  if (!uplink) {
    h.Offline = true;
    return h;
  }
  if (::if_nametoindex(kTunnelInterface) == 0) {
    h.CoreDead = true;
    return h;
  }
  const std::string fresh = routeSignature(hooks.RouteTable);
  std::string stored;
  bool open = false;
  std::optional<LocalNetwork> opened;
  {
    std::lock_guard lock(mu);
    stored = networkSignature;
    open = localNetworkSetting;
    opened = localNetwork;
  }
  // An open local network that is no longer the uplink's (renumbered, another
  // uplink) is a network change too: the next pass opens the new one.
  const bool localNetworkMoved = open && localNetworkOn(*uplink, open) != opened;
  if ((!fresh.empty() && !stored.empty() && fresh != stored) || localNetworkMoved) {
    // The stored signature stays, so every later check reports the change anew.
    h.NetworkChanged = true;
    h.NetworkID = RandomNonce().value_or("");
    return h;
  }

  const auto origins = probeOrigins();
  std::mutex resultMu;
  // Each finding has a task of its own and none waits for another: every
  // origin's host is looked up at once (the first public answer settles the
  // DNS finding and ends the lookups still waiting), beside the Google check
  // and one check per origin.
  const Context lookups = ctx.WithCancel();
  std::vector<std::function<void()>> checks;
  for (const auto& origin : origins) {
    auto host = URLHost(origin.URL);
    if (!host) continue;
    checks.emplace_back([&, host = *host] {
      auto addresses =
          LookupHost(lookups.WithTimeout(kTunnelLookupLimit), host, true, kTunnelInterface, kTunnelDNSServer);
      if (!addresses ||
          std::none_of(addresses->begin(), addresses->end(), [](const std::string& a) { return PublicIP(a); })) {
        return;
      }
      std::lock_guard lock(resultMu);
      h.DNS = true;
      lookups.Cancel();
    });
  }
  checks.emplace_back([&] {
    const bool passed = CheckGoogle(ctx, TunnelDial(kTunnelInterface, kTunnelDNSServer), hooks.Transport).has_value();
    std::lock_guard lock(resultMu);
    h.GoogleChecked = true;
    h.Google = passed;
  });
  for (const auto& origin : origins) {
    checks.emplace_back([&, origin] {
      auto seen = CheckOrigin(ctx, origin, TunnelDial(kTunnelInterface, kTunnelDNSServer), hooks.Transport);
      std::lock_guard lock(resultMu);
      if (!seen) {
        ++h.Failures;
        return;
      }
      ++h.Successes;
      h.ExitIP = seen->ExitIP;
      h.System = true;
    });
  }
  RunAll(std::move(checks));
  return h;
}

bool Runtime::SpeedAvailable() {
  const auto origins = probeOrigins();
  return std::any_of(origins.begin(), origins.end(), [](const ProbeOrigin& o) { return !o.ThroughputURL.empty(); });
}

Result<double> Runtime::MeasureSpeed(const Context& ctx, const Profile& profile) {
  if (!SpeedAvailable()) return Fail(kThroughputUnavailable);
  std::shared_ptr<CoreProcess> reused, stale;
  {
    std::lock_guard lock(mu);
    if (auto it = kept.find(profile.Key()); it != kept.end()) {
      // Only an instance of this very document serves; any other goes.
      reused = std::move(it->second.proc);
      if (!(it->second.profile == profile)) stale = std::exchange(reused, nullptr);
      kept.erase(it);
    }
  }
  if (stale) {
    [[maybe_unused]] auto ignored = stale->stop();
  }
  Result<std::shared_ptr<CoreProcess>> proc = reused && !reused->Exited()
                                                  ? Result<std::shared_ptr<CoreProcess>>(reused)
                                                  : launcher.launch(ctx, profile, false);
  if (!proc) return Fail(proc.error());

  Result<double> rate = Fail(kThroughputUnavailable);
  for (const auto& origin : probeOrigins()) {
    if (origin.ThroughputURL.empty()) continue;
    // The built-in limits, whatever the controller's copy of the policy says.
    rate = Throughput(ctx, origin, InstanceDial(**proc, profile), DefaultPolicy(), hooks.Transport);
    break;
  }
  [[maybe_unused]] auto ignored = (*proc)->stop();
  return rate;
}

}  // namespace orv::vpn
