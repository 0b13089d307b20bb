// Automatic selection's attempt and probe-traffic budget,
// the penalties of failing candidates and the ranking of measurements.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "helper/base/error.h"
#include "helper/base/time.h"
#include "helper/vpn/model/auto_policy.h"
#include "helper/vpn/model/engine.h"
#include "helper/vpn/model/profile.h"

namespace orv::vpn {

// Limits connection attempts in a rolling minute and probe payload in a
// rolling hour. One per daemon, shared by every connection run and by
// parallel probe tasks: every operation holds one lock for its whole run, so
// each decision and its record are one atomic step. The windows are measured
// as elapsed time between instants (on their monotonic readings when both
// have one), so a change of the wall-clock time moves nothing.
class Budget {
 public:
  // Payload charged for one light probe or one health check.
  static constexpr int64_t kLightProbeBytes = 32768;
  // Payload a non-health reservation must leave free in the first minute.
  static constexpr int64_t kHeadroomBytes = 65536;
  static constexpr Duration kAttemptWindow = std::chrono::seconds(60);
  static constexpr Duration kPayloadWindow = std::chrono::seconds(3600);
  // How long after creation the smaller initial payload limit applies.
  static constexpr Duration kInitialPeriod = std::chrono::seconds(60);

  Budget(AutoPolicy policy, Instant now);
  // Reads the clock once, for the creation time.
  Budget(AutoPolicy policy, const Clock& now);

  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Admits one attempt unless that would leave fewer than `reserved` free
  // attempt slots in the rolling minute; a negative `reserved` is refused.
  bool AttemptReserved(Instant now, int64_t reserved);
  bool Attempt(Instant now) { return AttemptReserved(now, 0); }
  // Admits `n` bytes of probe payload. `health` is true for light probes and
  // health checks. Other reservations (throughput tests) must leave
  // kHeadroomBytes free in the first minute, and afterwards KeepAliveBytes():
  // they may never starve the checks that keep a connection alive.
  bool Reserve(Instant now, int64_t n, bool health);
  // What a non-health reservation must leave free after the first minute: an
  // hour of health checks at the policy's active interval plus one pass of
  // light probes over a full candidate list.
  int64_t KeepAliveBytes() const { return keepAlive_; }
  // Admits a probe: one attempt as AttemptReserved(now, reserved) and then
  // `n` bytes as Reserve(now, n, health), in one step. Either refusal records
  // nothing, so a probe the attempt window refuses is not charged payload.
  bool AdmitProbe(Instant now, int64_t n, bool health, int64_t reserved);
  // The attempt slots still free in the rolling minute.
  int64_t Remaining(Instant now) const;

 private:
  struct charge {
    Instant At;
    int64_t Bytes = 0;
  };

  // The checks of AttemptReserved and Reserve, each after dropping what has
  // left its window. Require mu_.
  bool attemptFits(Instant now, int64_t reserved);
  bool payloadFits(Instant now, int64_t n, bool health);

  // A leaf: taken by the run task and its probe tasks with no other lock held.
  mutable std::mutex mu_;
  std::deque<Instant> attempts_;  // oldest first
  std::deque<charge> payload_;    // oldest first
  int64_t used_ = 0;              // sum of payload_'s Bytes
  const AutoPolicy policy_;
  const Instant first_;
  const int64_t keepAlive_;
};

// An empty budget created at `now` (the same as the constructor).
Budget NewBudget(const AutoPolicy& policy, Instant now);

// Penalties of the candidates that failed during one connection run, keyed
// by the profile's Key(). Owned by the run's single task; takes no lock.
class Cooldowns {
 public:
  explicit Cooldowns(AutoPolicy policy);

  // Records one failure: the penalty doubles from CooldownSeconds with every
  // further failure, capped at CooldownMaxSeconds. A permanent failure holds
  // the candidate back for the rest of the run.
  void Fail(const Profile& profile, Instant now, bool permanent);
  // Whether the profile may be used at `now`; a penalty ends at its instant.
  bool Allowed(const Profile& profile, Instant now) const;
  // A new network identifier forgets every timed penalty; permanent ones stay.
  void ChangeNetwork(const std::string& id);

  // The identifier last passed to ChangeNetwork; empty at creation.
  const std::string& Network() const { return network_; }

 private:
  struct penalty {
    Instant Until;  // the zero instant lies before every real time
    int64_t Count = 0;
    bool Permanent = false;
  };

  std::unordered_map<std::string, penalty> entries_;
  std::string network_;
  AutoPolicy policy_;
};

Cooldowns NewCooldowns(const AutoPolicy& policy);

// Orders measurements best first: healthy, then reliable, then clearly faster
// (both speeds trusted), then measured over unmeasured, then lower latency.
// A stable insertion sort over a copy; the input is left unchanged.
std::vector<Measurement> Rank(const std::vector<Measurement>& measurements);

}  // namespace orv::vpn
