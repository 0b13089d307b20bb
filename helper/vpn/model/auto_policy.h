// The tuning record behind automatic selection: the controller's budget and
// ranking and the probes' throughput limits read it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "helper/base/error.h"
#include "helper/base/time.h"

namespace orv::vpn {

// The tuning values behind automatic selection. A plain value: every holder
// keeps its own copy. Durations are whole seconds in the JSON form.
struct AutoPolicy {
  int64_t CandidateLimit = 0;          // "candidate_limit"
  int64_t ParallelLight = 0;           // "parallel_light_probes"
  int64_t ThroughputCandidates = 0;    // "throughput_candidate_limit"
  int64_t ThroughputParallelism = 0;   // "throughput_parallelism"
  int64_t ThroughputBytes = 0;         // "throughput_max_payload_bytes"
  Duration ThroughputSeconds{};        // "throughput_max_duration_seconds"
  Duration ActiveSeconds{};            // "health_active_interval_seconds"
  Duration IdleSeconds{};              // "health_idle_interval_seconds"
  Duration TimeoutSeconds{};           // "health_request_timeout_seconds"
  double Jitter = 0;                   // "jitter_ratio"
  int64_t StandbyCount = 0;            // "standby_profile_count"
  Duration CooldownSeconds{};          // "cooldown_initial_seconds"
  Duration CooldownMaxSeconds{};       // "cooldown_max_seconds"
  int64_t AttemptsPerMinute = 0;       // "max_connection_attempts_per_rolling_minute"
  std::vector<Duration> BackoffSeconds;  // "retry_backoff_seconds"
  double GainRatio = 0;                // "performance_min_gain_ratio"
  int64_t Confirmations = 0;           // "performance_confirmation_count"
  Duration HoldSeconds{};              // "healthy_min_hold_seconds"
  int64_t PerformanceSwitches = 0;     // "max_performance_switches_per_10_minutes"
  int64_t InitialBytes = 0;            // "initial_probe_payload_budget_bytes"
  int64_t HourBytes = 0;               // "ongoing_probe_payload_budget_bytes_per_hour"

  // Checks what the rest of the daemon relies on: a non-empty back-off list,
  // at least one parallel light probe, positive counts, durations and byte
  // amounts, finite non-negative ratios and a jitter of at most 1 (so no
  // pause becomes negative). Fails with "policy_invalid".
  Status Validate() const;

  friend bool operator==(const AutoPolicy&, const AutoPolicy&) = default;
};

// The built-in record; a new one, with its own back-off list, on every call.
AutoPolicy DefaultPolicy();

// The record's JSON form: compact, keys in declaration order, durations as
// whole seconds (a fraction of a second is dropped).
std::string EncodePolicy(const AutoPolicy& policy);

}  // namespace orv::vpn
