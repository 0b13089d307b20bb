/*
 * Supplies the built-in tuning record, checks a record's ranges and writes it as JSON. The three
 * functions share no state, and EncodePolicy does not validate, so a caller that needs a valid
 * record must call Validate itself.
 */
#include "helper/vpn/model/auto_policy.h"

#include <chrono>
#include <cmath>
#include <utility>

#include "helper/base/json.h"
#include "helper/vpn/model/errors.h"

namespace orv::vpn {

namespace {

using std::chrono::seconds;

// Truncates toward zero: 2.9 s becomes 2, and anything under 1 s becomes 0.
int64_t wholeSeconds(Duration d) { return std::chrono::duration_cast<seconds>(d).count(); }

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
  // 12 MiB; two throughput candidates at 4 MiB each come to 8 MiB, which fits within it.
  p.InitialBytes = 12 * 1024 * 1024;
  p.HourBytes = 30 * 1024 * 1024;
  return p;
}

// Stops at the first broken rule and does not say which field broke it.
Status AutoPolicy::Validate() const {
  auto bad = [] { return Fail(kPolicyInvalid); };
  // The fields are listed by hand, so a new count or byte amount goes unchecked until it is added
  // here; the same holds for the durations below.
  for (int64_t count :
       {CandidateLimit, ParallelLight, ThroughputCandidates, ThroughputParallelism, ThroughputBytes, StandbyCount,
        AttemptsPerMinute, Confirmations, PerformanceSwitches, InitialBytes, HourBytes}) {
    if (count <= 0) return bad();
  }
  for (Duration d : {ThroughputSeconds, ActiveSeconds, IdleSeconds, TimeoutSeconds, CooldownSeconds,
                     CooldownMaxSeconds, HoldSeconds}) {
    if (d <= Duration::zero()) return bad();
  }
  // Tested separately, because the loop below would accept an empty list.
  if (BackoffSeconds.empty()) return bad();
  for (Duration d : BackoffSeconds) {
    if (d <= Duration::zero()) return bad();
  }
  // A jitter above 1 would make some pauses negative.
  if (!std::isfinite(Jitter) || Jitter < 0 || Jitter > 1) return bad();
  // The isfinite test is needed because NaN < 0 is false and would pass. There is no upper limit:
  // 0 and 1.5 are both accepted.
  if (!std::isfinite(GainRatio) || GainRatio < 0) return bad();
  return Ok();
}

std::string EncodePolicy(const AutoPolicy& p) {
  OrderedJson backoff = OrderedJson::array();
  // The default record gives [5,10,20,40,60].
  for (Duration d : p.BackoffSeconds) backoff.push_back(wholeSeconds(d));
  // OrderedJson keeps insertion order, so the order of the assignments below is the order of the
  // keys in the output; moving one changes the text.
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

}  // namespace orv::vpn
