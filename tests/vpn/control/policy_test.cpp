#include "helper/vpn/control/policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <latch>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace orv::vpn {
namespace {

constexpr int64_t kNanos = 1'000'000'000;
// 32 KiB divides the payload limits evenly: 4 MiB holds 128 of these and 12 MiB holds 384, so the
// tests can fill a limit to the last byte.
constexpr int64_t kLightProbe = 32768;
constexpr int64_t kMiB = 1024 * 1024;

// A test-controlled clock whose instants carry both readings; the wall
// reading can jump on its own, as when the user or NTP sets the time.
class VirtualClock {
 public:
  Instant Now() const {
    // Splitting the wall reading with / and % needs it to stay non-negative, or the nanosecond
    // part would turn negative. The backward jump used below is three hours, far from that point.
    return Instant::WithMonotonic(wall_ns_ / kNanos, static_cast<int32_t>(wall_ns_ % kNanos), 0, mono_ns_);
  }
  Clock AsClock() const {
    // The lambda keeps a pointer to this object, so the VirtualClock must outlive whatever calls
    // the returned clock. The tests declare the clock before the budget for that reason.
    return [this] { return Now(); };
  }
  void Advance(Duration d) {
    // Both readings move together here, as when real time passes. Only JumpWall lets them drift
    // apart.
    wall_ns_ += d.count();
    mono_ns_ += d.count();
  }
  void JumpWall(Duration d) { wall_ns_ += d.count(); }

 private:
  // The two readings start decades apart, so code that compared a wall reading with a monotonic
  // one would miss by far more than any window tested here.
  int64_t wall_ns_ = 1'780'000'000LL * kNanos;
  int64_t mono_ns_ = 5'000LL * kNanos;
};

// ---- AutoPolicy ----

TEST(AutoPolicy, BuiltInRecordAndItsJsonForm) {
  // The whole text is compared, so key order and number formatting are fixed too. Durations appear
  // as whole seconds, for example 900s as 900.
  EXPECT_EQ(EncodePolicy(DefaultPolicy()),
            "{\"candidate_limit\":12,\"parallel_light_probes\":2,\"throughput_candidate_limit\":2,"
            "\"throughput_parallelism\":1,\"throughput_max_payload_bytes\":4194304,"
            "\"throughput_max_duration_seconds\":3,\"health_active_interval_seconds\":10,"
            "\"health_idle_interval_seconds\":30,\"health_request_timeout_seconds\":4,\"jitter_ratio\":0.2,"
            "\"standby_profile_count\":2,\"cooldown_initial_seconds\":60,\"cooldown_max_seconds\":900,"
            "\"max_connection_attempts_per_rolling_minute\":6,\"retry_backoff_seconds\":[5,10,20,40,60],"
            "\"performance_min_gain_ratio\":0.25,\"performance_confirmation_count\":2,"
            "\"healthy_min_hold_seconds\":180,\"max_performance_switches_per_10_minutes\":2,"
            "\"initial_probe_payload_budget_bytes\":12582912,"
            "\"ongoing_probe_payload_budget_bytes_per_hour\":31457280}");
  EXPECT_EQ(DefaultPolicy().CooldownMaxSeconds, 900s);
  EXPECT_TRUE(DefaultPolicy().Validate());
}

TEST(AutoPolicy, EveryCallReturnsItsOwnCopy) {
  AutoPolicy a = DefaultPolicy();
  AutoPolicy b = DefaultPolicy();
  ASSERT_EQ(a, b);
  // One change overwrites an element and the other grows the list. If the copies shared the
  // vector's storage, b or a later default would show it.
  a.BackoffSeconds[0] = 99s;
  a.BackoffSeconds.push_back(1s);
  EXPECT_EQ(b.BackoffSeconds, (std::vector<Duration>{5s, 10s, 20s, 40s, 60s}));
  EXPECT_EQ(DefaultPolicy(), b);
}

TEST(AutoPolicy, ValidateRefusesWhatTheDaemonCannotRunWith) {
  struct Case {
    const char* name;
    // Breaks one field of an otherwise valid record, so a refusal can be put down to that field.
    // The not-a-number row matters because NaN compares false with everything: a check written as
    // "below 0 or above 1" would let it pass.
    std::function<void(AutoPolicy&)> spoil;
  } cases[] = {
      {"empty back-off list", [](AutoPolicy& p) { p.BackoffSeconds.clear(); }},
      {"zero back-off entry", [](AutoPolicy& p) { p.BackoffSeconds[2] = 0s; }},
      {"no parallel light probe", [](AutoPolicy& p) { p.ParallelLight = 0; }},
      {"negative candidate limit", [](AutoPolicy& p) { p.CandidateLimit = -1; }},
      {"no attempts per minute", [](AutoPolicy& p) { p.AttemptsPerMinute = 0; }},
      {"zero throughput bytes", [](AutoPolicy& p) { p.ThroughputBytes = 0; }},
      {"zero hourly payload", [](AutoPolicy& p) { p.HourBytes = 0; }},
      {"negative initial payload", [](AutoPolicy& p) { p.InitialBytes = -5; }},
      {"zero health interval", [](AutoPolicy& p) { p.ActiveSeconds = 0s; }},
      {"negative cooldown", [](AutoPolicy& p) { p.CooldownSeconds = -1s; }},
      {"zero cooldown maximum", [](AutoPolicy& p) { p.CooldownMaxSeconds = 0s; }},
      {"jitter above one", [](AutoPolicy& p) { p.Jitter = 1.5; }},
      {"negative jitter", [](AutoPolicy& p) { p.Jitter = -0.1; }},
      {"jitter not a number", [](AutoPolicy& p) { p.Jitter = std::nan(""); }},
      {"infinite gain ratio", [](AutoPolicy& p) { p.GainRatio = std::numeric_limits<double>::infinity(); }},
  };
  for (const auto& c : cases) {
    // Each row starts from a fresh default, so damage does not pile up from row to row.
    AutoPolicy p = DefaultPolicy();
    c.spoil(p);
    auto status = p.Validate();
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().Code(), "policy_invalid") << c.name;
  }
}

// ---- Budget: attempts ----

TEST(BudgetAttempts, SixPerRollingMinute) {
  VirtualClock clock;
  Budget budget(DefaultPolicy(), clock.AsClock());
  const Instant t = clock.Now();
  EXPECT_EQ(budget.Remaining(t), 6);
  // The attempts fall at 0, 10, 20, 30, 40 and 50 s, so they leave the window one at a time rather
  // than together.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(budget.Attempt(t + std::chrono::seconds(10 * i))) << i;
  // At 55 s the oldest attempt is 55 s old and still counts, which leaves 6 - 6 = 0.
  EXPECT_EQ(budget.Remaining(t + 55s), 0);
  EXPECT_FALSE(budget.Attempt(t + 55s));
  EXPECT_FALSE(budget.Attempt(t + 59s + 999ms));
  // At exactly a minute the first attempt has aged out.
  EXPECT_EQ(budget.Remaining(t + 60s), 1);
  EXPECT_TRUE(budget.Attempt(t + 60s));
  // The slot freed by the attempt at 0 s is taken again. The window now holds 10, 20, 30, 40, 50
  // and 60 s, which is six once more.
  EXPECT_FALSE(budget.Attempt(t + 60s));
  EXPECT_EQ(budget.Remaining(t + 10min), 6);
}

TEST(BudgetAttempts, ReservedSlotsAndRefusalsRecordNothing) {
  // The budgets below are driven by explicit instants, so a temporary clock is enough to supply
  // the starting point.
  const Instant t = VirtualClock().Now();
  {
    Budget budget = NewBudget(DefaultPolicy(), t);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(budget.Attempt(t));
    // The second argument is the number of slots that must stay free after this attempt. With five
    // taken, a sixth would leave 0, fewer than the 1 asked for.
    EXPECT_FALSE(budget.AttemptReserved(t, 1));
    EXPECT_EQ(budget.Remaining(t), 1);  // the refusal took no slot
    EXPECT_TRUE(budget.Attempt(t));
  }
  {
    Budget budget = NewBudget(DefaultPolicy(), t);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(budget.Attempt(t));
    EXPECT_TRUE(budget.AttemptReserved(t, 3));  // 3 in the window now, 3 left
    // Three are now taken. A fourth would leave 2 of the 3 slots that have to stay free.
    EXPECT_FALSE(budget.AttemptReserved(t, 3));
    EXPECT_EQ(budget.Remaining(t), 3);
  }
  {
    Budget budget = NewBudget(DefaultPolicy(), t);
    // A negative reserve is refused outright and not read as "no reserve". The two extreme values
    // would overflow if they were added to or subtracted from a count without a range check.
    EXPECT_FALSE(budget.AttemptReserved(t, -1));
    EXPECT_FALSE(budget.AttemptReserved(t, std::numeric_limits<int64_t>::min()));
    EXPECT_FALSE(budget.AttemptReserved(t, std::numeric_limits<int64_t>::max()));
    // Keeping 6 free while using one needs 7 slots and the limit is 6. Keeping 5 free fits
    // exactly, as the last line of this block shows.
    EXPECT_FALSE(budget.AttemptReserved(t, 6));
    EXPECT_EQ(budget.Remaining(t), 6);
    EXPECT_TRUE(budget.AttemptReserved(t, 5));
  }
}

// A probe needs an attempt slot and its payload; what either refuses must
// not charge the other, or refused probes would eat the allowance they never used.
TEST(BudgetProbes, AdmissionChargesBothOrNothing) {
  const Instant t = VirtualClock().Now();
  struct Case {
    const char* name;
    int64_t attemptsBefore;   // attempts already in the window
    int64_t payloadBefore;    // light-probe bytes already charged
    int64_t reserved;
    bool admitted;
    int64_t remainingAfter;   // attempt slots left
    int64_t payloadRoomAfter; // light probes that still fit
  };
  const int64_t fullMinute = 12 * kMiB;  // the initial limit
  const Case cases[] = {
      {"both fit", 0, 0, 3, true, 5, fullMinute / kLightProbe - 1},
      {"attempt window full", 5, 0, 1, false, 1, fullMinute / kLightProbe},
      {"payload used up", 0, fullMinute, 1, false, 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Budget budget = NewBudget(DefaultPolicy(), t);
    for (int64_t i = 0; i < c.attemptsBefore; ++i) ASSERT_TRUE(budget.Attempt(t));
    if (c.payloadBefore > 0) {
      ASSERT_TRUE(budget.Reserve(t, c.payloadBefore, true));
    }
    EXPECT_EQ(budget.AdmitProbe(t + 1s, kLightProbe, true, c.reserved), c.admitted);
    EXPECT_EQ(budget.Remaining(t + 1s), c.remainingAfter);
    int64_t room = 0;
    while (budget.Reserve(t + 2s, kLightProbe, true)) ++room;
    EXPECT_EQ(room, c.payloadRoomAfter);
  }
}

// ---- Budget: payload ----

TEST(BudgetPayload, FirstMinuteKeepsHeadroomForLightProbes) {
  VirtualClock clock;
  Budget budget(DefaultPolicy(), clock.AsClock());
  const Instant t = clock.Now();
  const int64_t throughput = DefaultPolicy().ThroughputBytes;
  // The last argument tells a light probe (true) from a throughput test (false). Two tests of 4
  // MiB bring the total to 8 MiB, which is the 12 MiB initial limit less 4 MiB of headroom.
  EXPECT_TRUE(budget.Reserve(t, throughput, false));
  EXPECT_TRUE(budget.Reserve(t + 1s, throughput, false));
  // A third would reach 12 MiB, past the initial limit less the headroom.
  EXPECT_FALSE(budget.Reserve(t + 2s, throughput, false));
  // Light probes may still use the last 4 MiB, up to the full limit.
  int admitted = 0;
  while (budget.Reserve(t + 3s, kLightProbe, true)) ++admitted;
  // 4 MiB / 32 KiB = 128 probes. The loop ends at the first refusal, so a budget that never
  // refused would hang here.
  EXPECT_EQ(admitted, 4 * kMiB / kLightProbe);
  // One nanosecond before the minute is over the initial limit still holds, and not even a single
  // byte fits.
  EXPECT_FALSE(budget.Reserve(t + 59s + 999'999'999ns, 1, true));
}

TEST(BudgetPayload, HourlyLimitFromExactlyOneMinute) {
  VirtualClock clock;
  const Instant t = clock.Now();
  Budget budget = NewBudget(DefaultPolicy(), t);
  // Uses up the whole initial limit at the first instant, so the next byte can be admitted only
  // under a different limit.
  ASSERT_TRUE(budget.Reserve(t, 12 * kMiB, true));
  EXPECT_FALSE(budget.Reserve(t + 59s + 999ms, 1, true));
  // The hourly limit applies at exactly 60 s, and the first minute's charges count against it.
  EXPECT_TRUE(budget.Reserve(t + 60s, 18 * kMiB, true));
  // 12 MiB from the first minute and 18 MiB from the second make 30 MiB, which is the full hourly
  // limit.
  EXPECT_FALSE(budget.Reserve(t + 61s, 1, true));
}

TEST(BudgetPayload, AfterTheFirstMinuteThroughputLeavesAnHourOfHealthChecksAndOnePassOfProbes) {
  // An hour at one health check per 10 s is 3600 / 10 = 360 checks, and one pass over the 12
  // candidates adds 12. Together that is 372 * 32768 = 12,189,696 bytes that throughput tests must
  // leave untouched.
  const int64_t keepAlive = (360 + 12) * kLightProbe;
  const int64_t throughput = DefaultPolicy().ThroughputBytes;
  const int64_t hour = 30 * kMiB;
  struct Case {
    const char* name;
    int64_t usedBefore;
    bool admitted;
  };
  const Case cases[] = {
      {"leaves exactly the room", hour - keepAlive - throughput, true},
      {"leaves a byte less", hour - keepAlive - throughput + 1, false},
      {"nothing used", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Instant t = VirtualClock().Now();
    Budget budget = NewBudget(DefaultPolicy(), t);
    EXPECT_EQ(budget.KeepAliveBytes(), keepAlive);
    // Charged as light traffic at 60 s, so that the hourly limit applies rather than the initial
    // one. The row with 0 bytes relies on an empty reservation being admitted.
    ASSERT_TRUE(budget.Reserve(t + 60s, c.usedBefore, true));
    EXPECT_EQ(budget.Reserve(t + 61s, throughput, false), c.admitted);
  }

  // What throughput tests leave is all there for health checks and probes.
  const Instant t = VirtualClock().Now();
  Budget budget = NewBudget(DefaultPolicy(), t);
  int tests = 0;
  while (budget.Reserve(t + 60s, throughput, false)) ++tests;
  // 31,457,280 - 12,189,696 = 19,267,584 bytes are open to throughput tests. Divided by 4,194,304
  // that gives 4 whole tests.
  EXPECT_EQ(tests, (hour - keepAlive) / throughput);
  // Uses the 2,490,368 bytes left over after the four tests, so that exactly the kept room
  // remains. Without this the count below would come out 76 too high.
  ASSERT_TRUE(budget.Reserve(t + 60s, hour - keepAlive - tests * throughput, true));
  int checks = 0;
  while (budget.Reserve(t + 61s, kLightProbe, true)) ++checks;
  EXPECT_EQ(checks, 360 + 12);
}

TEST(BudgetPayload, KeepAliveRoomFollowsTheIntervalAndCandidateLimit) {
  struct Case {
    // Interval, candidate limit and expected number of light charges. For 7 s, 3600 / 7 = 514.3
    // rounds up to 515 checks, plus 4 candidates. For 30 s it is 120 + 12 = 132.
    Duration interval;
    int64_t candidates;
    int64_t lightCharges;
  };
  // A partial interval at the end of the hour still holds a check.
  for (const Case c : {Case{10s, 12, 372}, Case{30s, 12, 132}, Case{7s, 4, 515 + 4}, Case{10s, 0, 360}}) {
    AutoPolicy policy = DefaultPolicy();
    policy.ActiveSeconds = c.interval;
    policy.CandidateLimit = c.candidates;
    const Budget budget = NewBudget(policy, VirtualClock().Now());
    EXPECT_EQ(budget.KeepAliveBytes(), c.lightCharges * kLightProbe) << c.interval.count();
  }
}

TEST(BudgetPayload, ChargeStopsCountingAtExactlyOneHour) {
  const Instant t = VirtualClock().Now();
  Budget budget = NewBudget(DefaultPolicy(), t);
  const Instant charged = t + 60s;
  // Charged after the first minute, because 30 MiB in one piece would not fit the initial limit.
  ASSERT_TRUE(budget.Reserve(charged, 30 * kMiB, true));
  EXPECT_FALSE(budget.Reserve(charged + 3599s + 999'999'999ns, 1, true));
  // At an age of exactly 3600 s the old charge is gone, so the full 30 MiB fits again. The upper
  // edge is exclusive, as it is for the attempt window.
  EXPECT_TRUE(budget.Reserve(charged + 3600s, 30 * kMiB, true));
  EXPECT_FALSE(budget.Reserve(charged + 3601s, 1, true));
}

TEST(BudgetPayload, ZeroNegativeAndOversizedAmounts) {
  const Instant t = VirtualClock().Now();
  Budget budget = NewBudget(DefaultPolicy(), t);
  ASSERT_TRUE(budget.Reserve(t, 12 * kMiB, true));
  EXPECT_TRUE(budget.Reserve(t, 0, true));  // used + 0 does not exceed the limit
  EXPECT_FALSE(budget.Reserve(t, -1, true));
  EXPECT_FALSE(budget.Reserve(t, std::numeric_limits<int64_t>::min(), true));
  // A refused negative amount must not have freed room.
  EXPECT_FALSE(budget.Reserve(t, 1, true));

  Budget fresh = NewBudget(DefaultPolicy(), t);
  // An amount so large that used + n overflows must be refused, not wrap around.
  ASSERT_TRUE(fresh.Reserve(t, kLightProbe, true));
  // 32768 is already used, so adding the largest int64_t would wrap to a negative total and seem
  // to fit.
  EXPECT_FALSE(fresh.Reserve(t, std::numeric_limits<int64_t>::max(), true));
  EXPECT_FALSE(fresh.Reserve(t, std::numeric_limits<int64_t>::max(), false));
  // The two refusals recorded nothing, so an ordinary probe still goes through.
  EXPECT_TRUE(fresh.Reserve(t, kLightProbe, true));
}

// ---- Budget: clock changes ----

TEST(BudgetClock, WallClockJumpsMoveNoWindow) {
  VirtualClock clock;
  Budget budget(DefaultPolicy(), clock.AsClock());
  // Moves past the first minute, so that the 30 MiB charge below is measured against the hourly
  // limit.
  clock.Advance(2min);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(budget.Attempt(clock.Now()));
  ASSERT_TRUE(budget.Reserve(clock.Now(), 30 * kMiB, true));

  // The wall clock leaps two hours ahead while only 10 s pass: nothing ages out.
  clock.JumpWall(2h);
  clock.Advance(10s);
  EXPECT_FALSE(budget.Attempt(clock.Now()));
  EXPECT_EQ(budget.Remaining(clock.Now()), 0);
  EXPECT_FALSE(budget.Reserve(clock.Now(), 1, true));

  // The wall clock falls back three hours while a minute passes: attempts age out on time.
  clock.JumpWall(-3h);
  clock.Advance(50s);
  // 10 s + 50 s makes the attempts exactly 60 s old on the monotonic reading, although the wall
  // clock now stands before their time.
  EXPECT_EQ(budget.Remaining(clock.Now()), 6);
  EXPECT_TRUE(budget.Attempt(clock.Now()));
  // The payload charge is also only a minute old and still fills the hour.
  EXPECT_FALSE(budget.Reserve(clock.Now(), 1, true));
  // 10 s + 50 s + 59 min is exactly one hour since the charge, the instant at which it stops
  // counting.
  clock.Advance(59min);
  EXPECT_TRUE(budget.Reserve(clock.Now(), 1, true));
}

TEST(BudgetClock, WallClockJumpDoesNotEndTheInitialPeriod) {
  VirtualClock clock;
  Budget budget(DefaultPolicy(), clock.AsClock());
  clock.JumpWall(24h);
  clock.Advance(1s);
  // One second has really passed, so the 12 MiB limit still rules. Had the wall jump ended the
  // initial period, this amount would fit easily into the hourly 30 MiB.
  EXPECT_FALSE(budget.Reserve(clock.Now(), 12 * kMiB + 1, true));
  EXPECT_TRUE(budget.Reserve(clock.Now(), 12 * kMiB, true));
}

// ---- Budget: concurrency ----

TEST(BudgetConcurrency, ParallelCallersNeverExceedALimitTogether) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  const Instant t = VirtualClock().Now();
  Budget budget = NewBudget(DefaultPolicy(), t);
  std::atomic<int64_t> light_admitted{0}, throughput_admitted{0}, attempts_admitted{0};
  // Holds the threads back until the last one has arrived, so that they contend from the first
  // call on instead of running one after another.
  std::latch start(kThreads);
  {
    // The jthreads join at the end of this block, so the counters read after it are final.
    std::vector<std::jthread> threads;
    for (int k = 0; k < kThreads; ++k) {
      threads.emplace_back([&, k] {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
          if (budget.Reserve(t, kLightProbe, true)) ++light_admitted;
          // Each thread asks for a throughput test in 8 of its 200 rounds, and adding k spreads
          // these requests over different rounds for different threads.
          if ((i + k) % 25 == 0 && budget.Reserve(t, 4 * kMiB, false)) ++throughput_admitted;
          // The count may be out of date by the time it is used, since other threads take slots in
          // between. The limit must therefore be enforced inside AttemptReserved and not depend on
          // this reading.
          const int64_t reserved = budget.Remaining(t) >= 6 ? 3 : 1;
          if (budget.AttemptReserved(t, reserved)) ++attempts_admitted;
          if (budget.Attempt(t)) ++attempts_admitted;
        }
      });
    }
  }
  // Payload admitted together stays within the initial limit, and is exactly
  // full: the callers keep asking until light probes no longer fit.
  const int64_t used = light_admitted * kLightProbe + throughput_admitted * 4 * kMiB;
  // The threads ask for 1600 light probes, or 50 MiB, so demand far exceeds the limit. One
  // throughput test weighs as much as 128 probes, so any mix can land on exactly 12 MiB.
  EXPECT_EQ(used, 12 * kMiB);
  // A third test would need a total of at least 12 MiB, but throughput stops at 8 MiB in the first
  // minute.
  EXPECT_LE(throughput_admitted, 2);
  EXPECT_EQ(attempts_admitted, 6);
  EXPECT_EQ(budget.Remaining(t), 0);
}

// ---- Cooldowns ----

Profile candidate(std::string server, std::string address = "198.51.100.7", std::string version = "v1") {
  // The defaults give profiles that differ in server alone. The address and version parameters
  // exist for the test of which fields share a penalty.
  Profile p;
  p.ServerID = std::move(server);
  p.EndpointID = "ep-1";
  p.Protocol = "vless";
  p.TransportID = "tp-reality";
  p.Version = std::move(version);
  p.Address = std::move(address);
  p.Port = 443;
  return p;
}

TEST(Cooldowns, PenaltyDoublesUpToTheMaximum) {
  VirtualClock clock;
  Cooldowns table = NewCooldowns(DefaultPolicy());
  const Profile p = candidate("srv-a");
  EXPECT_TRUE(table.Allowed(p, clock.Now()));
  // Doubling from 60 s gives 120, 240 and 480. The next value, 960, is cut to the maximum of 900
  // and stays there.
  const std::vector<Duration> expected = {60s, 120s, 240s, 480s, 900s, 900s, 900s, 900s, 900s, 900s};
  for (size_t n = 0; n < expected.size(); ++n) {
    const Instant failed = clock.Now();
    // The last argument marks the failure as permanent. False gives a penalty that runs out with
    // time.
    table.Fail(p, failed, false);
    EXPECT_FALSE(table.Allowed(p, failed + (expected[n] - 1ns))) << "failure " << n + 1;
    EXPECT_TRUE(table.Allowed(p, failed + expected[n])) << "failure " << n + 1;
    // Steps 5 s past the end of the penalty before failing again. That the next penalty is still
    // longer shows that an expired penalty keeps its failure count.
    clock.Advance(expected[n] + 5s);
  }
}

TEST(Cooldowns, PenaltyEndsAtItsInstantOnTheMonotonicReading) {
  VirtualClock clock;
  Cooldowns table(DefaultPolicy());
  const Profile p = candidate("srv-a");
  table.Fail(p, clock.Now(), false);
  clock.Advance(59s + 999ms);
  EXPECT_FALSE(table.Allowed(p, clock.Now()));
  clock.JumpWall(1h);  // a wall-clock leap does not end the penalty
  // 59.999 s have passed on the monotonic reading while the wall clock shows over an hour. The
  // missing millisecond still counts.
  EXPECT_FALSE(table.Allowed(p, clock.Now()));
  clock.Advance(1ms);
  EXPECT_TRUE(table.Allowed(p, clock.Now()));
}

TEST(Cooldowns, PermanentFailureOutlastsTimeAndNetworkChanges) {
  VirtualClock clock;
  Cooldowns table(DefaultPolicy());
  const Profile expired = candidate("srv-a");
  const Profile timed = candidate("srv-b");
  table.Fail(expired, clock.Now(), true);
  table.Fail(timed, clock.Now(), false);
  clock.Advance(240h);
  EXPECT_FALSE(table.Allowed(expired, clock.Now()));
  table.ChangeNetwork("net-2");
  EXPECT_FALSE(table.Allowed(expired, clock.Now()));
  EXPECT_TRUE(table.Allowed(timed, clock.Now()));
  // The permanent entry kept its count: a further (timed) failure is the second one.
  table.Fail(expired, clock.Now(), false);
  // The second failure earns 120 s, not 60 s. It also replaces the permanent mark, since the
  // profile is allowed again once that time is over.
  EXPECT_FALSE(table.Allowed(expired, clock.Now() + 119s));
  EXPECT_TRUE(table.Allowed(expired, clock.Now() + 120s));
}

TEST(Cooldowns, NetworkChangeForgetsTimedPenalties) {
  VirtualClock clock;
  Cooldowns table(DefaultPolicy());
  const Profile p = candidate("srv-a");
  EXPECT_EQ(table.Network(), "");
  // Failures at the same instant count separately: 60, 120, 240, then 480 s.
  for (int i = 0; i < 4; ++i) table.Fail(p, clock.Now(), false);  // 480 s penalty

  table.ChangeNetwork("");  // the identifier already stored: nothing happens
  EXPECT_FALSE(table.Allowed(p, clock.Now()));

  table.ChangeNetwork("net-1");  // the first real identifier clears timed entries
  EXPECT_EQ(table.Network(), "net-1");
  EXPECT_TRUE(table.Allowed(p, clock.Now()));

  // Counting starts over: the next failure earns the initial penalty again.
  table.Fail(p, clock.Now(), false);
  EXPECT_TRUE(table.Allowed(p, clock.Now() + 60s));
  // Repeating the stored identifier must leave the fresh 60 s penalty in place. Otherwise every
  // repeated report of the same network would clear it.
  table.ChangeNetwork("net-1");
  EXPECT_FALSE(table.Allowed(p, clock.Now()));
  table.ChangeNetwork("net-2");
  EXPECT_TRUE(table.Allowed(p, clock.Now()));
}

TEST(Cooldowns, ProfilesWithTheSameKeyShareOnePenalty) {
  VirtualClock clock;
  Cooldowns table(DefaultPolicy());
  const Profile first = candidate("srv-a", "198.51.100.7");
  Profile second = candidate("srv-a", "203.0.113.9");
  // Address and port differ from the first profile while server, endpoint, protocol, transport and
  // version agree. The penalty is shared, so neither address nor port is part of the key; the
  // version is.
  second.Port = 8443;
  const Profile next_version = candidate("srv-a", "198.51.100.7", "v2");
  table.Fail(second, clock.Now(), false);
  EXPECT_FALSE(table.Allowed(first, clock.Now()));
  EXPECT_FALSE(table.Allowed(second, clock.Now()));
  EXPECT_TRUE(table.Allowed(next_version, clock.Now()));
}

TEST(Cooldowns, LaterPermanentFailureHoldsForTheRest) {
  VirtualClock clock;
  Cooldowns table(DefaultPolicy());
  const Profile p = candidate("srv-a");
  table.Fail(p, clock.Now(), false);
  table.Fail(p, clock.Now(), true);
  // Two timed failures would have ended after 120 s at the latest, so still being refused after a
  // day comes from the permanent mark.
  EXPECT_FALSE(table.Allowed(p, clock.Now() + 24h));
}

TEST(Cooldowns, LongPenaltiesDoNotOverflow) {
  AutoPolicy policy = DefaultPolicy();
  // A third of the largest duration doubles once without harm, but the second doubling would reach
  // 4/3 of the maximum and overflow. Adding such a penalty to the current instant can overflow as
  // well.
  policy.CooldownSeconds = Duration::max() / 3;
  policy.CooldownMaxSeconds = Duration::max();
  VirtualClock clock;
  Cooldowns table(policy);
  const Profile p = candidate("srv-a");
  for (int i = 0; i < 3; ++i) table.Fail(p, clock.Now(), false);
  // A hundred years is longer than the first penalty of about 97 years, so the later failures must
  // really have lengthened it and not wrapped to a past instant.
  EXPECT_FALSE(table.Allowed(p, clock.Now() + 100 * 24h * 365));
}

// ---- Rank ----

Measurement measured(std::string name, bool healthy, std::optional<double> mbps, double confidence, Duration latency,
                     double reliability = -1) {
  Measurement m;
  m.Profile.ServerID = std::move(name);
  m.Healthy = healthy;
  m.Throughput = mbps;
  m.Confidence = confidence;
  m.Latency = latency;
  // A negative argument, the default, means "take it from health": 1.0 when healthy, otherwise
  // 0.0. Pass a value from 0 up to set reliability separately.
  m.Reliability = reliability >= 0 ? reliability : (healthy ? 1.0 : 0.0);
  return m;
}

std::vector<std::string> names(const std::vector<Measurement>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.Profile.ServerID);
  return out;
}

using Names = std::vector<std::string>;

TEST(Rank, EmptyAndSingle) {
  EXPECT_TRUE(Rank({}).empty());
  EXPECT_EQ(names(Rank({measured("a", true, 10, 0.6, 5ms)})), Names{"a"});
}

TEST(Rank, WorkedExample) {
  const std::vector<Measurement> input = {
      measured("A", true, std::nullopt, 0.5, 120ms),
      measured("B", true, 50, 0.6, 200ms),
      measured("C", true, 54, 0.6, 90ms),
  };
  // B and C differ by 4 Mbit/s out of 54, less than 10 percent, so the lower latency puts C first.
  // A comes last in spite of beating B on latency, because it has no measured speed.
  EXPECT_EQ(names(Rank(input)), (Names{"C", "B", "A"}));
  EXPECT_EQ(names(input), (Names{"A", "B", "C"}));  // the input is left alone
}

// Each pair is ranked in both input orders. `first` names the entry that must
// come first either way; empty means neither comes before the other, so both
// keep their input order.
TEST(Rank, PairRules) {
  struct Case {
    const char* name;
    // The rows bracket the thresholds: reliability counts from 0.8 (0.79 fails) and a speed from
    // confidence 0.5 (0.4 fails). The speed gap is taken relative to the faster one: 100 against
    // 90 is exactly 10 percent and still counts as close, while measured against 90 it would be 11
    // percent.
    Measurement x, y;
    std::string first;
  } cases[] = {
      {"healthy before unhealthy whatever else", measured("x", true, std::nullopt, 0.5, 900ms),
       measured("y", false, 1000, 0.9, 1ms, 1.0), "x"},
      {"reliable before unreliable", measured("x", true, std::nullopt, 0.5, 900ms, 0.8),
       measured("y", true, 500, 0.6, 1ms, 0.79), "x"},
      {"two failed probes", measured("x", false, std::nullopt, 0, 0ms), measured("y", false, std::nullopt, 0, 0ms),
       ""},
      {"doubtful speed against none", measured("x", true, 500, 0.4, 900ms),
       measured("y", true, std::nullopt, 0.5, 1ms), ""},
      {"trusted speed before none", measured("x", true, 5, 0.5, 900ms), measured("y", true, std::nullopt, 0.5, 1ms),
       "x"},
      {"speeds within 10 percent: latency", measured("x", true, 100, 0.6, 80ms), measured("y", true, 91, 0.6, 40ms),
       "y"},
      {"speeds beyond 10 percent: faster", measured("x", true, 100, 0.6, 80ms), measured("y", true, 89, 0.6, 40ms),
       "x"},
      {"speed difference exactly 10 percent: latency", measured("x", true, 100, 0.6, 80ms),
       measured("y", true, 90, 0.6, 40ms), "y"},
      {"one doubtful speed of two: latency", measured("x", true, 500, 0.6, 80ms), measured("y", true, 5, 0.4, 40ms),
       "y"},
      {"equal latency without speed", measured("x", true, std::nullopt, 0.5, 50ms),
       measured("y", true, std::nullopt, 0.5, 50ms), ""},
  };
  for (const auto& c : cases) {
    const Names forward = names(Rank({c.x, c.y}));
    const Names backward = names(Rank({c.y, c.x}));
    if (c.first.empty()) {
      // Input order must survive in both directions. A hidden tie-break, such as one by name,
      // would pass one of these two checks and fail the other.
      EXPECT_EQ(forward, (Names{"x", "y"})) << c.name;
      EXPECT_EQ(backward, (Names{"y", "x"})) << c.name;
    } else {
      EXPECT_EQ(forward.front(), c.first) << c.name;
      EXPECT_EQ(backward.front(), c.first) << c.name;
    }
  }
}

TEST(Rank, HealthyBlockComesFirstInAMixedList) {
  const std::vector<Measurement> input = {
      measured("dead-1", false, std::nullopt, 0, 0ms),  measured("slow", true, std::nullopt, 0.5, 400ms),
      measured("dead-2", false, std::nullopt, 0, 0ms),  measured("fast", true, 80, 0.6, 300ms),
      measured("quick", true, std::nullopt, 0.5, 20ms), measured("dead-3", false, std::nullopt, 0, 0ms),
  };
  // The trusted speed puts "fast" ahead of "quick" despite its 300 ms. The two without a speed
  // follow by latency, and the dead ones keep their input order.
  EXPECT_EQ(names(Rank(input)), (Names{"fast", "quick", "slow", "dead-1", "dead-2", "dead-3"}));
}

// Speeds 100, 92, 84 and 77 with falling latencies: each neighbour lies
// within 10 % (latency decides), entries two apart do not (speed decides), so
// the comparison is not transitive and the insertion procedure defines the
// result. Library sorts given the same comparison disagree on most inputs.
TEST(Rank, NonTransitiveChainFollowsTheInsertionProcedure) {
  const Measurement a = measured("A", true, 100, 0.6, 300ms);
  const Measurement b = measured("B", true, 92, 0.6, 200ms);
  const Measurement c = measured("C", true, 84, 0.6, 100ms);
  const Measurement d = measured("D", true, 77, 0.6, 50ms);
  struct Case {
    std::vector<Measurement> input;
    Names ranked;
  } cases[] = {
      {{a, b, c}, {"B", "A", "C"}},
      {{b, c, a}, {"C", "B", "A"}},
      {{c, a, b}, {"A", "C", "B"}},
      // C comes before B but not before A, so it stays last.
      {{b, a, c}, {"B", "A", "C"}},
      {{a, c, b, d}, {"A", "C", "B", "D"}},
      {{b, c, a, d}, {"C", "B", "A", "D"}},
      {{c, d, b, a}, {"D", "C", "B", "A"}},
      {{c, a, d, b}, {"A", "D", "C", "B"}},
  };
  // Rank inserts entries in input order, moving each one forward while it beats its left
  // neighbour. For C, A, D, B: A passes C on speed; D passes C on latency but stops at A; B does
  // not beat C and stays last, giving A, D, C, B.
  for (const auto& k : cases) EXPECT_EQ(names(Rank(k.input)), k.ranked) << ::testing::PrintToString(names(k.input));
}

}  // namespace
}  // namespace orv::vpn
