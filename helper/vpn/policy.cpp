#include "helper/vpn/policy.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "helper/base/json.h"

namespace orv::vpn {

namespace {

using std::chrono::seconds;

int64_t wholeSeconds(Duration d) { return std::chrono::duration_cast<seconds>(d).count(); }

// Doubles without overflowing: saturates at the largest duration.
Duration doubled(Duration d) {
  if (d > Duration::max() / 2) return Duration::max();
  return d * 2;
}

}  // namespace

AutoPolicy DefaultPolicy() {
  AutoPolicy p;
  p.CandidateLimit = 12;
  p.ParallelLight = 2;
  p.ThroughputCandidates = 2;
  p.ThroughputParallelism = 1;
  p.ThroughputBytes = 4 * 1024 * 1024;
  p.ThroughputSeconds = seconds(3);
  p.ActiveSeconds = seconds(10);
  p.IdleSeconds = seconds(30);
  p.TimeoutSeconds = seconds(4);
  p.Jitter = 0.2;
  p.StandbyCount = 2;
  p.CooldownSeconds = seconds(60);
  p.CooldownMaxSeconds = seconds(900);
  p.AttemptsPerMinute = 6;
  p.BackoffSeconds = {seconds(5), seconds(10), seconds(20), seconds(40), seconds(60)};
  p.GainRatio = 0.25;
  p.Confirmations = 2;
  p.HoldSeconds = seconds(180);
  p.PerformanceSwitches = 2;
  p.InitialBytes = 12 * 1024 * 1024;
  p.HourBytes = 30 * 1024 * 1024;
  return p;
}

Status AutoPolicy::Validate() const {
  auto bad = [] { return Fail("policy_invalid"); };
  for (int64_t count : {CandidateLimit, ParallelLight, ThroughputCandidates, ThroughputParallelism, ThroughputBytes,
                        StandbyCount, AttemptsPerMinute, Confirmations, PerformanceSwitches, InitialBytes, HourBytes}) {
    if (count <= 0) return bad();
  }
  for (Duration d : {ThroughputSeconds, ActiveSeconds, IdleSeconds, TimeoutSeconds, CooldownSeconds,
                     CooldownMaxSeconds, HoldSeconds}) {
    if (d <= Duration::zero()) return bad();
  }
  if (BackoffSeconds.empty()) return bad();
  for (Duration d : BackoffSeconds) {
    if (d <= Duration::zero()) return bad();
  }
  // A jitter above 1 would make some pauses negative.
  if (!std::isfinite(Jitter) || Jitter < 0 || Jitter > 1) return bad();
  if (!std::isfinite(GainRatio) || GainRatio < 0) return bad();
  return Ok();
}

std::string EncodePolicy(const AutoPolicy& p) {
  OrderedJson backoff = OrderedJson::array();
  for (Duration d : p.BackoffSeconds) backoff.push_back(wholeSeconds(d));
  OrderedJson j = OrderedJson::object();
  j["candidate_limit"] = p.CandidateLimit;
  j["parallel_light_probes"] = p.ParallelLight;
  j["throughput_candidate_limit"] = p.ThroughputCandidates;
  j["throughput_parallelism"] = p.ThroughputParallelism;
  j["throughput_max_payload_bytes"] = p.ThroughputBytes;
  j["throughput_max_duration_seconds"] = wholeSeconds(p.ThroughputSeconds);
  j["health_active_interval_seconds"] = wholeSeconds(p.ActiveSeconds);
  j["health_idle_interval_seconds"] = wholeSeconds(p.IdleSeconds);
  j["health_request_timeout_seconds"] = wholeSeconds(p.TimeoutSeconds);
  j["jitter_ratio"] = p.Jitter;
  j["standby_profile_count"] = p.StandbyCount;
  j["cooldown_initial_seconds"] = wholeSeconds(p.CooldownSeconds);
  j["cooldown_max_seconds"] = wholeSeconds(p.CooldownMaxSeconds);
  j["max_connection_attempts_per_rolling_minute"] = p.AttemptsPerMinute;
  j["retry_backoff_seconds"] = std::move(backoff);
  j["performance_min_gain_ratio"] = p.GainRatio;
  j["performance_confirmation_count"] = p.Confirmations;
  j["healthy_min_hold_seconds"] = wholeSeconds(p.HoldSeconds);
  j["max_performance_switches_per_10_minutes"] = p.PerformanceSwitches;
  j["initial_probe_payload_budget_bytes"] = p.InitialBytes;
  j["ongoing_probe_payload_budget_bytes_per_hour"] = p.HourBytes;
  return j.dump();
}

// ---- Budget ----

namespace {

int64_t keepAliveBytes(const AutoPolicy& p) {
  // A non-positive interval would mean checks without end: nothing is left
  // for throughput tests then.
  const int64_t interval = std::max<int64_t>(p.ActiveSeconds.count(), 1);
  const int64_t window = Budget::kPayloadWindow.count();
  const __int128 checks = (window + interval - 1) / interval;  // a partial interval still holds a check
  const __int128 probes = std::max<int64_t>(p.CandidateLimit, 0);
  const __int128 bytes = (checks + probes) * Budget::kLightProbeBytes;
  return bytes > std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max()
                                                      : static_cast<int64_t>(bytes);
}

}  // namespace

Budget::Budget(AutoPolicy policy, Instant now)
    : policy_(std::move(policy)), first_(now), keepAlive_(keepAliveBytes(policy_)) {}

Budget::Budget(AutoPolicy policy, const Clock& now) : Budget(std::move(policy), now()) {}

Budget NewBudget(const AutoPolicy& policy, Instant now) { return Budget(policy, now); }

bool Budget::AttemptReserved(Instant now, int64_t reserved) {
  std::lock_guard lock(mu_);
  // An entry leaves the window once a full window has elapsed since it.
  while (!attempts_.empty() && now.Sub(attempts_.front()) >= kAttemptWindow) attempts_.pop_front();
  if (reserved < 0) return false;
  // Wide arithmetic: a huge `reserved` must refuse, not wrap around.
  const __int128 free_after_needed = static_cast<__int128>(policy_.AttemptsPerMinute) - reserved;
  if (static_cast<__int128>(attempts_.size()) >= free_after_needed) return false;
  attempts_.push_back(now);
  return true;
}

bool Budget::Reserve(Instant now, int64_t n, bool health) {
  std::lock_guard lock(mu_);
  if (n < 0) return false;
  while (!payload_.empty() && now.Sub(payload_.front().At) >= kPayloadWindow) {
    used_ -= payload_.front().Bytes;
    payload_.pop_front();
  }
  const bool initial = now.Sub(first_) < kInitialPeriod;
  __int128 limit = initial ? policy_.InitialBytes : policy_.HourBytes;
  // The first minute only keeps a little headroom, so the first pass still
  // runs its throughput tests; later, an hour of monitoring comes first.
  if (!health) limit -= initial ? kHeadroomBytes : keepAlive_;
  // Wide arithmetic so that used + n cannot overflow.
  if (static_cast<__int128>(used_) + n > limit) return false;
  payload_.push_back(charge{now, n});
  used_ += n;
  return true;
}

int64_t Budget::Remaining(Instant now) const {
  std::lock_guard lock(mu_);
  const auto in_window = std::count_if(attempts_.begin(), attempts_.end(),
                                       [&](const Instant& at) { return now.Sub(at) < kAttemptWindow; });
  return policy_.AttemptsPerMinute - static_cast<int64_t>(in_window);
}

// ---- Cooldowns ----

Cooldowns::Cooldowns(AutoPolicy policy) : policy_(std::move(policy)) {}

Cooldowns NewCooldowns(const AutoPolicy& policy) { return Cooldowns(policy); }

void Cooldowns::Fail(const Profile& profile, Instant now, bool permanent) {
  penalty& e = entries_[profile.Key()];
  e.Count += 1;
  e.Permanent = permanent;
  // Doubling stops at the first value not below the maximum.
  Duration d = policy_.CooldownSeconds;
  for (int64_t i = e.Count; i > 1 && d < policy_.CooldownMaxSeconds; --i) {
    if (d <= Duration::zero()) break;  // doubling cannot grow it
    d = doubled(d);
  }
  e.Until = now.Add(std::min(d, policy_.CooldownMaxSeconds));
}

bool Cooldowns::Allowed(const Profile& profile, Instant now) const {
  auto it = entries_.find(profile.Key());
  if (it == entries_.end()) return true;  // the zero penalty
  const penalty& e = it->second;
  return !e.Permanent && !now.Before(e.Until);
}

void Cooldowns::ChangeNetwork(const std::string& id) {
  if (id == network_) return;
  network_ = id;
  std::erase_if(entries_, [](const auto& entry) { return !entry.second.Permanent; });
}

// ---- Rank ----

namespace {

constexpr double kReliabilityThreshold = 0.8;
constexpr double kConfidenceThreshold = 0.5;
constexpr double kSpeedDifferenceRatio = 0.1;

// Whether x comes before y; the first rule that decides ends the comparison.
bool rankBefore(const Measurement& x, const Measurement& y) {
  if (x.Healthy != y.Healthy) return x.Healthy;

  const bool rx = x.Reliability >= kReliabilityThreshold;
  const bool ry = y.Reliability >= kReliabilityThreshold;
  if (rx != ry) return rx;

  const bool tx = x.Throughput.has_value();
  const bool ty = y.Throughput.has_value();
  if (tx && ty && x.Confidence >= kConfidenceThreshold && y.Confidence >= kConfidenceThreshold) {
    const double sx = *x.Throughput;
    const double sy = *y.Throughput;
    if (std::abs(sx - sy) > kSpeedDifferenceRatio * std::max(sx, sy)) return sx > sy;
    // Speeds within 10 % of each other: latency decides.
  } else if (tx != ty) {
    // Only a trusted measured speed wins; a doubtful one decides nothing.
    return tx && x.Confidence >= kConfidenceThreshold;
  }

  return x.Latency < y.Latency;
}

}  // namespace

std::vector<Measurement> Rank(const std::vector<Measurement>& measurements) {
  std::vector<Measurement> ranked = measurements;
  // Insertion sort: the comparison is not a strict ordering, so the order is
  // defined by this exact procedure, not by whatever a library sort would do.
  for (size_t i = 1; i < ranked.size(); ++i) {
    for (size_t j = i; j > 0 && rankBefore(ranked[j], ranked[j - 1]); --j) std::swap(ranked[j], ranked[j - 1]);
  }
  return ranked;
}

}  // namespace orv::vpn
