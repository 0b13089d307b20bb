#include "helper/vpn/control/policy.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace orv::vpn {

// ---- Budget ----

namespace {

// Doubles without overflowing: saturates at the largest duration.
Duration doubled(Duration d) {
  if (d > Duration::max() / 2) return Duration::max();
  return d * 2;
}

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

bool Budget::attemptFits(Instant now, int64_t reserved) {
  // An entry leaves the window once a full window has elapsed since it.
  while (!attempts_.empty() && now.Sub(attempts_.front()) >= kAttemptWindow) attempts_.pop_front();
  if (reserved < 0) return false;
  // Wide arithmetic: a huge `reserved` must refuse, not wrap around.
  const __int128 free_after_needed = static_cast<__int128>(policy_.AttemptsPerMinute) - reserved;
  return static_cast<__int128>(attempts_.size()) < free_after_needed;
}

bool Budget::payloadFits(Instant now, int64_t n, bool health) {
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
  return static_cast<__int128>(used_) + n <= limit;
}

bool Budget::AttemptReserved(Instant now, int64_t reserved) {
  std::lock_guard lock(mu_);
  if (!attemptFits(now, reserved)) return false;
  attempts_.push_back(now);
  return true;
}

bool Budget::Reserve(Instant now, int64_t n, bool health) {
  std::lock_guard lock(mu_);
  if (!payloadFits(now, n, health)) return false;
  payload_.push_back(charge{now, n});
  used_ += n;
  return true;
}

bool Budget::AdmitProbe(Instant now, int64_t n, bool health, int64_t reserved) {
  std::lock_guard lock(mu_);
  if (!attemptFits(now, reserved) || !payloadFits(now, n, health)) return false;
  attempts_.push_back(now);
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
