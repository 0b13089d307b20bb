// The controller's two interfaces, Catalog (the service) and Engine (the core
// runtime), the records the engine hands back, and the sink through which the
// service hands a plan's probe origins to the runtime.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/base/context.h"
#include "helper/base/error.h"
#include "helper/base/poll.h"
#include "helper/base/time.h"
#include "helper/vpn/model/profile.h"
#include "helper/vpn/model/selection.h"
#include "helper/vpn/model/signed.h"

namespace orv::vpn {

// The result of probing one profile. A failed probe has only the profile and
// At set, with Healthy false.
struct Measurement {
  vpn::Profile Profile;
  bool Healthy = false;
  std::optional<double> Throughput;  // Mbit/s; absent when not measured
  Duration Latency{};
  double Reliability = 0;  // 1.0 for a healthy probe
  double Confidence = 0;   // 0.5 healthy light probe, 0.6 with throughput
  Instant At;              // when the probe started
};

// The result of checking the running tunnel.
struct HealthResult {
  bool NetworkChanged = false;
  std::string NetworkID;
  int Successes = 0;
  int Failures = 0;
  std::string ExitIP;
  bool System = false;
  bool DNS = false;
  bool Offline = false;
  bool CoreDead = false;
  // The kill switch's table went and could not be loaded again (CoreDead is
  // set too): the session is no longer protected.
  bool ProtectionLost = false;
  bool GoogleChecked = false;
  bool Google = false;

  // Every check passed: an origin reached, system traffic and DNS through the
  // tunnel, Google checked and passing, core alive, uplink present.
  bool Verified() const { return Successes > 0 && System && DNS && GoogleChecked && Google && !CoreDead && !Offline; }
};

class Catalog {
 public:
  virtual ~Catalog() = default;
  // The current connection plan for the selection, in the service's order.
  virtual Result<std::vector<Profile>> Plans(const Context& ctx, const Selection& selection) = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Checks the active tunnel; every problem is reported in the result.
  virtual HealthResult Health(const Context& ctx) = 0;
  // Records the uplink and arms the kill switch for exactly these candidates.
  virtual Status Prepare(const Context& ctx, const std::vector<Profile>& candidates) = 0;
  // Runs a short-lived probe instance; must allow parallel calls.
  virtual Result<Measurement> Probe(const Context& ctx, const Profile& profile) = 0;
  // Removes the kill switch; called only after a successful Stop.
  virtual Status Release(const Context& ctx) = 0;
  // Starts the tunnel; refuses while one is active.
  virtual Status Start(const Context& ctx, const Profile& profile) = 0;
  // Stops every core instance; succeeds when none remains.
  virtual Status Stop(const Context& ctx) = 0;
};

// Optional throughput capability, looked up on an engine with dynamic_cast.
// An engine without it gets no throughput measurements.
class SpeedMeter {
 public:
  virtual ~SpeedMeter() = default;
  // Whether a throughput measurement is possible at all.
  virtual bool SpeedAvailable() = 0;
  // Downloads a bounded payload through a short-lived probe instance; Mbit/s.
  virtual Result<double> MeasureSpeed(const Context& ctx, const Profile& profile) = 0;
  // The throughput stage of one measurement pass is over, whether or not it
  // ran: whatever the engine kept from the pass's probes for it may go.
  virtual void EndMeasurement() {}
};

// Where an accepted plan leaves its probe origins: the core runtime, which
// replaces its list under its own lock. Called while the API's lock is held,
// so an implementation must never call back into the API.
class ProbeOriginSink {
 public:
  virtual ~ProbeOriginSink() = default;
  virtual void StoreProbeOrigins(std::vector<ProbeOrigin> origins) = 0;
};

// Optional capability, looked up on an engine with dynamic_cast: whether its
// core can run a profile's protocol at all. A profile it cannot run is skipped
// as a candidate, as one that fails validation is, without rejecting the plan
// that holds it. An engine without it runs every protocol the daemon writes.
class ProtocolSupport {
 public:
  virtual ~ProtocolSupport() = default;
  virtual bool Runs(const Context& ctx, const Profile& profile) = 0;
};

// Optional capability, looked up on an engine with dynamic_cast: the exit of
// the tunnel core, so that the wait between two health checks ends as soon as
// the core dies. An engine without it has a dead core found by the next check.
class TunnelWatch {
 public:
  virtual ~TunnelWatch() = default;
  // Set once the tunnel core started last has exited; null while none is held.
  virtual std::shared_ptr<const Event> TunnelExit() = 0;
};

}  // namespace orv::vpn
