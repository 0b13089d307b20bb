// Candidate measurement and health sampling: light probes within the budget
// and the slot pool, the throughput stage, and the budget-gated health check.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "helper/vpn/control/controller.h"
#include "tests/support/fake_engine.h"

namespace orv::vpn {
namespace {

using testing::FakeSpeedEngine;
using testing::Gate;
using testing::Rig;

template <class E>
std::vector<Profile> Profiles(const Rig<E>& rig, std::initializer_list<const char*> ids) {
  std::vector<Profile> out;
  for (const char* id : ids) out.push_back(rig.P(id));
  return out;
}

// Reduces measurements to server ids, so a test can compare the order of the list in one
// assertion.
std::vector<std::string> Servers(const std::vector<Measurement>& ms) {
  std::vector<std::string> out;
  for (const Measurement& m : ms) out.push_back(m.Profile.ServerID);
  return out;
}

// A server missing from the map fails its probe. The map is captured by value because the handler
// runs after this call has returned; the rig is captured by reference and must outlive the
// handler.
template <class E>
void Latencies(Rig<E>& rig, std::map<std::string, Duration> latency) {
  rig.engine.probe.Always([&rig, latency](const Context&, const Profile& p) -> Result<Measurement> {
    auto it = latency.find(p.ServerID);
    if (it == latency.end()) return Fail("core_start_timeout");
    return rig.engine.HealthyMeasurement(p, it->second);
  });
}

// Takes 1 MiB pieces until one is refused, then 1 KiB pieces, so that less than 1 KiB can still be
// reserved. The small steps matter: after the first loop almost 1 MiB could be left, which might
// still pay for a probe.
template <class E>
void ExhaustPayload(Rig<E>& rig) {
  auto& budget = ControllerTestPeer::Budget(*rig.ctl);
  while (budget.Reserve(rig.clock.Now(), 1 << 20, true)) {
  }
  while (budget.Reserve(rig.clock.Now(), 1024, true)) {
  }
}

// Six candidates meet the default six attempts a minute; five are measured and the sixth slot
// stays free.
TEST(Measure, MeteredKeepsOneAttemptSlot) {
  Rig<> rig;
  rig.Make();
  const auto ms = ControllerTestPeer::Measure(*rig.ctl, Context::Background(),
                                              Profiles(rig, {"a", "b", "c", "d", "e", "f"}), /*metered=*/true);
  EXPECT_EQ(ms.size(), 5u);
}

TEST(Measure, MeteredNeverMeasuresThroughput) {
  Rig<FakeSpeedEngine> rig;
  rig.policy.AttemptsPerMinute = 1000;  // the budget alone would allow throughput tests
  rig.Make();
  const auto ms =
      ControllerTestPeer::Measure(*rig.ctl, Context::Background(), Profiles(rig, {"a", "b", "c"}), /*metered=*/true);
  ASSERT_EQ(ms.size(), 3u);
  for (const Measurement& m : ms) {
    // The entries are healthy, so a missing throughput value cannot be put down to failed probes.
    EXPECT_TRUE(m.Healthy);
    EXPECT_FALSE(m.Throughput.has_value());
  }
  EXPECT_EQ(rig.log.Count("MeasureSpeed"), 0);
  EXPECT_EQ(rig.log.Count("EndMeasurement"), 1) << "the engine may drop what it kept for throughput tests";
}

// Traces the six slots of one minute: 6 - 3 kept = 3 probes, then 3 left - 1 kept = 2, then 1 left
// - 1 kept = 0. That makes five probes in all.
TEST(Measure, FreshBudgetKeepsThreeSlotsThenOne) {
  Rig<> rig;
  rig.Make();
  const auto six = Profiles(rig, {"a", "b", "c", "d", "e", "f"});
  auto measure = [&] { return ControllerTestPeer::Measure(*rig.ctl, Context::Background(), six, false).size(); };
  EXPECT_EQ(measure(), 3u);  // no attempt yet in the minute: three slots stay free
  EXPECT_EQ(measure(), 2u);  // later in the same minute only one stays free
  EXPECT_EQ(measure(), 0u);
  EXPECT_EQ(rig.log.Count("Probe"), 5);
  // After 60 s the earlier attempts have left the window, so the larger reserve of three applies
  // again.
  rig.clock.Advance(60s);
  EXPECT_EQ(measure(), 3u);
}

TEST(Measure, ExhaustedPayloadMeasuresNothingAndSkipsHealthChecks) {
  Rig<> rig;
  rig.Make();
  ExhaustPayload(rig);
  EXPECT_TRUE(ControllerTestPeer::Measure(*rig.ctl, Context::Background(), Profiles(rig, {"a", "b"}), false).empty());
  EXPECT_EQ(rig.log.Count("Probe"), 0);

  // The engine is not asked, so the result carries no verdict: unverified, yet not offline, dead
  // or moved, and with no origin counted either way.
  const HealthResult h = ControllerTestPeer::Health(*rig.ctl, Context::Background());
  EXPECT_EQ(rig.log.Count("Health"), 0);
  EXPECT_FALSE(h.Verified());
  EXPECT_FALSE(h.Offline);
  EXPECT_FALSE(h.CoreDead);
  EXPECT_FALSE(h.NetworkChanged);
  EXPECT_EQ(h.Successes, 0);
  EXPECT_EQ(h.Failures, 0);
}

TEST(Measure, HealthWithinBudgetAsksTheEngine) {
  Rig<> rig;
  rig.Make();
  HealthResult offline;
  // A flag that is false by default shows that the engine's own answer is passed through.
  offline.Offline = true;
  rig.engine.health.ThenReturn(offline);
  EXPECT_TRUE(ControllerTestPeer::Health(*rig.ctl, Context::Background()).Offline);
  EXPECT_EQ(rig.log.Count("Health"), 1);
}

// By latency the light stage ranks c (60 ms), d (70 ms), b (80 ms), with the failed a last. Two
// tests are run: c's fails and d's gives 42.5. The failed one uses up its turn, so b is not tested
// in its place.
TEST(Measure, ThroughputGoesToBestHealthyEntriesAndCountsFailedTests) {
  Rig<FakeSpeedEngine> rig;
  rig.policy.AttemptsPerMinute = 1000;
  rig.Make();
  Latencies(rig, {{"b", 80ms}, {"c", 60ms}, {"d", 70ms}});  // a's probe fails
  rig.engine.measureSpeed.ThenReturn(Fail("throughput_failed"));
  rig.engine.measureSpeed.ThenReturn(42.5);

  const auto ms =
      ControllerTestPeer::Measure(*rig.ctl, Context::Background(), Profiles(rig, {"a", "b", "c", "d"}), false);
  // Ranked by the light stage and not again after the throughput values.
  ASSERT_EQ(Servers(ms), (std::vector<std::string>{"c", "d", "b", "a"}));
  EXPECT_EQ(rig.log.Keys("MeasureSpeed"), (std::vector<std::string>{rig.P("c").Key(), rig.P("d").Key()}));
  EXPECT_FALSE(ms[0].Throughput.has_value());
  // A failed throughput test leaves the confidence at 0.5; a measured value brings it to 0.6, as
  // for d below.
  EXPECT_EQ(ms[0].Confidence, 0.5);
  ASSERT_TRUE(ms[1].Throughput.has_value());
  EXPECT_EQ(*ms[1].Throughput, 42.5);
  EXPECT_EQ(ms[1].Confidence, 0.6);
  EXPECT_FALSE(ms[2].Throughput.has_value());
  EXPECT_FALSE(ms[3].Healthy);
  const auto ops = rig.log.Ops();
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops.back(), "EndMeasurement") << "the stage's end is told after its last test";
  EXPECT_EQ(rig.log.Count("EndMeasurement"), 1);
}

TEST(Measure, ThroughputRefusedByBudgetEndsTheStage) {
  Rig<FakeSpeedEngine> rig;
  // Room for the light probes and one throughput test inside the first
  // minute's limit less the headroom, not for two.
  rig.policy.InitialBytes = 6 * 1024 * 1024;
  rig.Make();
  Latencies(rig, {{"a", 50ms}, {"b", 60ms}, {"c", 70ms}});

  const auto ms = ControllerTestPeer::Measure(*rig.ctl, Context::Background(), Profiles(rig, {"a", "b", "c"}), false);
  ASSERT_EQ(Servers(ms), (std::vector<std::string>{"a", "b", "c"}));
  // The default six attempts would hold three probes and two tests, so it is the byte limit that
  // refuses b's test.
  EXPECT_EQ(rig.log.Count("MeasureSpeed"), 1);
  ASSERT_TRUE(ms[0].Throughput.has_value());
  EXPECT_EQ(ms[0].Confidence, 0.6);
  EXPECT_FALSE(ms[1].Throughput.has_value());
}

// Ranking comes with the throughput stage: with it b (10 ms) moves ahead of a (90 ms), without it
// the list stays as the probes finished.
TEST(Measure, WithoutThroughputTheListStaysInCompletionOrder) {
  struct Case {
    const char* name;
    bool speedEngine;
    bool available;
    std::vector<std::string> order;
    int speedTests;
  };
  const Case cases[] = {
      {"engine without capability", false, false, {"a", "b"}, 0},
      {"capability unavailable", true, false, {"a", "b"}, 0},
      {"capability available", true, true, {"b", "a"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One probe at a time: completion order is list order, and b is faster.
    auto run = [&c](auto& rig) {
      rig.policy.ParallelLight = 1;
      rig.Make();
      Latencies(rig, {{"a", 90ms}, {"b", 10ms}});
      const auto ms = ControllerTestPeer::Measure(*rig.ctl, Context::Background(), Profiles(rig, {"a", "b"}), false);
      EXPECT_EQ(Servers(ms), c.order);
      EXPECT_EQ(rig.log.Count("MeasureSpeed"), c.speedTests);
      // The end is told to an engine with the speed interface even when the capability is
      // unavailable and no test ran.
      EXPECT_EQ(rig.log.Count("EndMeasurement"), c.speedEngine ? 1 : 0);
      for (const Measurement& m : ms) EXPECT_EQ(m.Throughput.has_value(), c.speedTests > 0);
    };
    if (c.speedEngine) {
      Rig<FakeSpeedEngine> rig;
      rig.engine.speedAvailable.AlwaysReturn(c.available);
      run(rig);
    } else {
      Rig<> rig;
      run(rig);
    }
  }
}

TEST(Measure, FailedProbeBecomesUnhealthyEntryTakenAtFailure) {
  Rig<> rig;
  rig.Make();
  // Start time plus the 3 s that the probe below takes, so an entry stamped at launch would not
  // match.
  const Instant failedAt = rig.clock.Now().Add(3s);
  rig.engine.probe.Always([&rig](const Context&, const Profile&) -> Result<Measurement> {
    rig.clock.Advance(3s);
    return Fail("core_start_timeout");
  });
  const Profile a = rig.P("a");
  const auto ms = ControllerTestPeer::Measure(*rig.ctl, Context::Background(), {a}, false);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].Profile.Key(), a.Key());
  EXPECT_FALSE(ms[0].Healthy);
  EXPECT_TRUE(ms[0].At.Equal(failedAt));
  // A failed probe leaves the figures at zero; the profile is kept, so the caller can still tell
  // which server failed.
  EXPECT_EQ(ms[0].Latency, Duration::zero());
  EXPECT_EQ(ms[0].Reliability, 0);
  EXPECT_EQ(ms[0].Confidence, 0);
  EXPECT_FALSE(ms[0].Throughput.has_value());
}

TEST(Measure, SlotPoolBoundsParallelProbes) {
  Rig<> rig;
  // Keeps the attempt budget out of the way: the default would allow three of the six probes, and
  // the pool would not be the limit under test.
  rig.policy.AttemptsPerMinute = 1000;
  rig.Make();
  Gate bothRunning;
  rig.engine.probe.Always([&](const Context& ctx, const Profile& p) -> Result<Measurement> {
    bothRunning.Wait(ctx);
    return rig.engine.HealthyMeasurement(p, 10ms);
  });
  // Declared before the thread so that it outlives it, and read after join(), when the worker no
  // longer writes to it.
  std::vector<Measurement> ms;
  std::jthread measuring([&] {
    ms = ControllerTestPeer::Measure(*rig.ctl, Context::Background(), Profiles(rig, {"a", "b", "c", "d", "e", "f"}),
                                     false);
  });
  // Two probes are held at the gate together before it opens, which proves that they overlap; the
  // maximum checked below proves that a third never joined them.
  ASSERT_TRUE(bothRunning.AwaitEntered(2));
  bothRunning.Open();
  measuring.join();
  EXPECT_EQ(ms.size(), 6u);
  EXPECT_EQ(rig.engine.MaxConcurrentProbes(), 2);
}

TEST(Measure, CancellationStopsLaunchingAndWaitsForRunningProbes) {
  Rig<> rig;
  // With a single slot, b and c cannot have started while a is held at the gate.
  rig.policy.ParallelLight = 1;
  rig.Make();
  Gate probing;
  rig.engine.probe.Always([&](const Context& ctx, const Profile&) -> Result<Measurement> {
    probing.Wait(ctx);
    return Fail(ctx.Err());
  });
  const Context ctx = Context::Background().WithCancel();
  std::vector<Measurement> ms;
  std::jthread measuring([&] {
    ms = ControllerTestPeer::Measure(*rig.ctl, ctx, Profiles(rig, {"a", "b", "c"}), false);
  });
  ASSERT_TRUE(probing.AwaitEntered(1));
  ctx.Cancel();
  measuring.join();
  // The running probe is waited for and reported as an unhealthy entry; b and c were not launched,
  // so they have no entry at all.
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].Profile.ServerID, "a");
  EXPECT_FALSE(ms[0].Healthy);
  EXPECT_EQ(rig.log.Count("Probe"), 1);
}

}  // namespace
}  // namespace orv::vpn
