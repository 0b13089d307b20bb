// The run loop, scenario by scenario, on a virtual clock: every wait parks in
// the fake pause, so the test reads the state the loop is waiting in and then
// lets it go on.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "helper/vpn/control/controller.h"
#include "tests/support/fake_engine.h"

namespace orv::vpn {
namespace {

using testing::Gate;
using testing::Rig;
using testing::WaitUntil;

std::string K(const std::string& id) { return id + "/ep-" + id + "/naive/tp-1/v1"; }

Selection Auto(bool metered = false) {
  Selection s;
  s.Metered = metered;
  return s;
}

// Probes are healthy with the given latency per server (100 ms otherwise).
template <class E>
void Latencies(Rig<E>& rig, std::map<std::string, Duration> latency) {
  rig.engine.probe.Always([&rig, latency](const Context&, const Profile& p) -> Result<Measurement> {
    auto it = latency.find(p.ServerID);
    return rig.engine.HealthyMeasurement(p, it == latency.end() ? 100ms : it->second);
  });
}

HealthResult NoOrigin() {
  HealthResult h = testing::VerifiedHealth();
  h.Successes = 0;
  h.Failures = 2;
  return h;
}

HealthResult GoogleFailed() {
  HealthResult h = testing::VerifiedHealth();
  h.Google = false;
  return h;
}

HealthResult PartlyWorking() {
  HealthResult h = testing::VerifiedHealth();
  h.DNS = false;
  return h;
}

// Plan [a, b] with a faster; connects to a and parks in the first monitoring wait.
void ConnectToA(Rig<>& rig) {
  rig.Plan({rig.P("a"), rig.P("b")});
  Latencies(rig, {{"a", 50ms}, {"b", 80ms}});
  rig.Make();
  ASSERT_TRUE(rig.ctl->Connect(Auto()));
  ASSERT_EQ(rig.clock.AwaitPause(), 10s);
  ASSERT_EQ(rig.S().Name, "Connected");
  ASSERT_EQ(rig.S().ServerID, "a");
}

// ---------------------------------------------------------------------------
// Plan, candidates and kill switch

TEST(RunLoop, PrepareFailingCyclesEveryThirtySecondsWithoutProtection) {
  Rig<> rig;
  rig.Plan({rig.P("a")});
  Gate firstPrepare;
  rig.engine.prepare.Then([&](const Context& ctx, const std::vector<Profile>&) -> Status {
    firstPrepare.Wait(ctx);
    return Fail("firewall_apply_failed");
  });
  rig.engine.prepare.AlwaysReturn(Fail("firewall_apply_failed"));
  rig.Make();
  ASSERT_TRUE(rig.ctl->Connect(Auto()));

  ASSERT_TRUE(firstPrepare.AwaitEntered(1));
  EXPECT_EQ(rig.S().Name, "Preparing");
  firstPrepare.Open();
  for (int pass = 0; pass < 4; ++pass) {
    ASSERT_EQ(rig.clock.AwaitPause(), 30s);
    const State s = rig.S();
    EXPECT_EQ(s.Name, "Blocked");
    EXPECT_EQ(s.Error, "protection_unavailable");
    EXPECT_FALSE(s.Protected);
    rig.clock.Release();
  }
  ASSERT_TRUE(rig.clock.AwaitPause());
  EXPECT_EQ(rig.log.Count("Prepare"), 5);
  EXPECT_EQ(rig.log.Count("Plans"), 1);  // the plan stays cached
  EXPECT_EQ(rig.log.Count("Probe"), 0);
  EXPECT_EQ(rig.log.Count("Start"), 0);
}

TEST(RunLoop, PlanFailureShowsPublicCodeOrFallbackAndRetriesAfterThirtySeconds) {
  struct Case {
    const char* err;
    const char* shown;
  };
  for (const Case c : {Case{"snapshot_expired", "snapshot_expired"}, Case{"api_rate_limited", "api_rate_limited"},
                       Case{"curl_failed", "api_unavailable"}, Case{"tls_handshake_failed", "api_unavailable"}}) {
    SCOPED_TRACE(c.err);
    Rig<> rig;
    rig.catalog.plans.AlwaysReturn(Fail(c.err));
    rig.Make();
    ASSERT_TRUE(rig.ctl->Connect(Auto()));
    ASSERT_EQ(rig.clock.AwaitPause(), 30s);
    EXPECT_EQ(rig.S().Name, "Blocked");
    EXPECT_EQ(rig.S().Error, c.shown);
    rig.clock.Release();
    ASSERT_EQ(rig.clock.AwaitPause(), 30s);
    EXPECT_EQ(rig.log.Count("Plans"), 2);
    EXPECT_EQ(rig.log.Count("Prepare"), 0);
  }
}

TEST(RunLoop, AllProfilesInvalidBlocksAndFetchesNewPlanAfterSixtySeconds) {
  Rig<> rig;
  rig.Plan({testing::InvalidProfile("a", rig.clock.Now()), testing::InvalidProfile("b", rig.clock.Now())});
  rig.Make();
  ASSERT_TRUE(rig.ctl->Connect(Auto()));
  ASSERT_EQ(rig.clock.AwaitPause(), 60s);
  EXPECT_EQ(rig.S().Name, "Blocked");
  EXPECT_EQ(rig.S().Error, "no_eligible_profiles");
  EXPECT_EQ(rig.log.Count("Prepare"), 0);

  // The next plan is valid: the error stays until the kill switch is armed.
  rig.Plan({rig.P("c")});
  Gate prepare;
  rig.engine.prepare.Then([&](const Context& ctx, const std::vector<Profile>&) {
    prepare.Wait(ctx);
    return Ok();
  });
  rig.clock.Release();
  ASSERT_TRUE(prepare.AwaitEntered(1));
  EXPECT_EQ(rig.log.Count("Plans"), 2);
  EXPECT_EQ(rig.S().Name, "Preparing");
  EXPECT_EQ(rig.S().Error, "no_eligible_profiles");
  prepare.Open();
  ASSERT_EQ(rig.clock.AwaitPause(), 10s);
  EXPECT_EQ(rig.S().Name, "Connected");
  EXPECT_TRUE(rig.S().Error.empty());
}

TEST(RunLoop, CandidateLimitAndPlanOrderDecideWhatIsArmed) {
  Rig<> rig;
  rig.policy.CandidateLimit = 3;
  const Instant t = rig.clock.Now();
  rig.Plan({rig.P("a"), testing::InvalidProfile("x", t), rig.P("b"), rig.P("c"), rig.P("d")});
  rig.Make();
  ASSERT_TRUE(rig.ctl->Connect(Auto()));
  ASSERT_EQ(rig.clock.AwaitPause(), 10s);
  EXPECT_EQ(rig.log.Keys("Prepare"), (std::vector<std::string>{K("a") + "," + K("b") + "," + K("c")}));
}

// An engine whose core runs no profile of the servers in `cannot`.
class PartialEngine : public testing::FakeEngine, public ProtocolSupport {
 public:
  using FakeEngine::FakeEngine;
  std::set<std::string> cannot;
  bool Runs(const Context&, const Profile& p) override { return !cannot.contains(p.ServerID); }
};

TEST(RunLoop, ProfilesTheCoreCannotRunAreSkippedWithoutRejectingThePlan) {
  // Among others: passed over as candidates, never armed or probed.
  {
    Rig<PartialEngine> rig;
    rig.engine.cannot = {"a"};
    rig.Plan({rig.P("a"), rig.P("b")});
    rig.Make();
    ASSERT_TRUE(rig.ctl->Connect(Auto()));
    ASSERT_EQ(rig.clock.AwaitPause(), 10s);
    EXPECT_EQ(rig.S().Name, "Connected");
    EXPECT_EQ(rig.S().ServerID, "b");
    EXPECT_EQ(rig.log.Keys("Prepare"), (std::vector<std::string>{K("b")}));
    EXPECT_EQ(rig.log.Keys("Probe"), (std::vector<std::string>{K("b")}));
  }
  // Alone: nothing eligible, as with a plan of invalid profiles; and an
  // unhealthy pass does not count them as untested.
  {
    Rig<PartialEngine> rig;
    rig.engine.cannot = {"a", "b"};
    rig.Plan({rig.P("a"), rig.P("b")});
    rig.Make();
    ASSERT_TRUE(rig.ctl->Connect(Auto()));
    ASSERT_EQ(rig.clock.AwaitPause(), 60s);
    EXPECT_EQ(rig.S().Name, "Blocked");
    EXPECT_EQ(rig.S().Error, "no_eligible_profiles");
    EXPECT_EQ(rig.log.Count("Prepare"), 0);
  }
  {
    Rig<PartialEngine> rig;
    rig.policy.CandidateLimit = 1;
    rig.engine.cannot = {"b"};
    rig.Plan({rig.P("a"), rig.P("b")});
    rig.engine.probe.AlwaysReturn(Fail("core_start_timeout"));
    rig.Make();
    ASSERT_TRUE(rig.ctl->Connect(Auto()));
    ASSERT_EQ(rig.clock.AwaitPause(), 5s);
    EXPECT_EQ(rig.S().Error, "candidates_unverified");
    rig.clock.Release();
    // b is not an untested candidate: the next pass asks for a new plan.
    ASSERT_TRUE(rig.clock.AwaitPause());
    EXPECT_EQ(rig.log.Count("Plans"), 2);
    EXPECT_EQ(rig.log.Keys("Probe"), (std::vector<std::string>{K("a")}));
  }
}

// ---------------------------------------------------------------------------
// Measurement outcomes, penalties and back-off

TEST(RunLoop, StartFailureBacksOffThenAllCandidatesCoolDown) {
  Rig<> rig;
  rig.Plan({rig.P("a")});
  rig.engine.start.AlwaysReturn(Fail("core_start_timeout"));
  rig.Make();
  ASSERT_TRUE(rig.ctl->Connect(Auto()));

  ASSERT_EQ(rig.clock.AwaitPause(), 5s);
  State s = rig.S();
  EXPECT_EQ(s.Name, "Connecting");
  EXPECT_TRUE(s.Protected);
  EXPECT_TRUE(s.Error.empty());
  EXPECT_EQ(rig.log.Keys("Start"), (std::vector<std::string>{K("a")}));
  rig.clock.Release();

  // The only candidate is penalised for 60 s.
  ASSERT_EQ(rig.clock.AwaitPause(), 60s);
  s = rig.S();
  EXPECT_EQ(s.Name, "Reconnecting");
  EXPECT_EQ(s.Error, "candidates_cooldown");
  EXPECT_EQ(rig.log.Count("Prepare"), 1);
  rig.clock.Release();

  // A new plan; the penalty is over; the second consecutive failure waits 10 s.
  ASSERT_EQ(rig.clock.AwaitPause(), 10s);
  EXPECT_EQ(rig.log.Count("Plans"), 2);
  EXPECT_EQ(rig.log.Keys("Start"), (std::vector<std::string>{K("a"), K("a")}));
}

TEST(RunLoop, UnhealthyCandidatesTryUntestedProfilesBeforeNewPlan) {
  Rig<> rig;
  rig.policy.CandidateLimit = 2;
  rig.Plan({rig.P("a"), rig.P("b"), rig.P("c")});
  rig.engine.probe.AlwaysReturn(Fail("core_start_timeout"));
  rig.Make();
  ASSERT_TRUE(rig.ctl->Connect(Auto()));

  ASSERT_EQ(rig.clock.AwaitPause(), 5s);
  EXPECT_EQ(rig.S().Name, "Blocked");
  EXPECT_EQ(rig.S().Error, "candidates_unverified");
  auto probed = rig.log.Keys("Probe");
  std::sort(probed.begin(), probed.end());
  EXPECT_EQ(probed, (std::vector<std::string>{K("a"), K("b")}));
  rig.clock.Release();

  // c was never measured: the cached plan is reordered with c in front.
  ASSERT_EQ(rig.clock.AwaitPause(), 10s);
  EXPECT_EQ(rig.log.Count("Plans"), 1);
  EXPECT_EQ(rig.log.Keys("Prepare").back(), K("c"));
  EXPECT_EQ(rig.log.Keys("Probe").back(), K("c"));
  EXPECT_EQ(rig.S().Error, "candidates_unverified");
  rig.clock.Release();

  // Everything was measured: a new plan, whose profiles are all cooling down.
  ASSERT_EQ(rig.clock.AwaitPause(), 60s);
  EXPECT_EQ(rig.log.Count("Plans"), 2);
  EXPECT_EQ(rig.S().Error, "candidates_cooldown");
  EXPECT_EQ(rig.log.Count("Probe"), 3);
}

TEST(RunLoop, BackOffGrowsAndResetsAfterAVerifiedTunnel) {
  Rig<> rig;
  rig.policy.AttemptsPerMinute = 1000;  // keep the attempt budget out of the way
  std::vector<Profile> plan;
  std::map<std::string, Duration> latency;
  for (int i = 0; i < 10; ++i) {
    const std::string id = "p" + std::to_string(i);
    plan.push_back(rig.P(id));
    latency[id] = std::chrono::milliseconds(10 * (i + 1));
  }
  rig.Plan(plan);
  Latencies(rig, latency);
  rig.engine.start.AlwaysReturn(Fail("core_start_timeout"));
  rig.Make();
  ASSERT_TRUE(rig.ctl->Connect(Auto()));

  const std::vector<Duration> expected = {5s, 10s, 20s, 40s, 60s, 60s};
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(rig.clock.AwaitPause(), expected[i]) << "failure " << i + 1;
    if (i + 1 < expected.size()) rig.clock.Release();
  }
  // Two fresh standby entries serve the next two attempts without probes; the
  // fourth attempt measures again what is not cooling down.
  EXPECT_EQ(rig.log.Keys("Start"), (std::vector<std::string>{K("p0"), K("p1"), K("p2"), K("p3"), K("p4"), K("p5")}));
  EXPECT_EQ(rig.log.Count("Probe"), 10 + 7);
  EXPECT_EQ(rig.log.Count("Plans"), 1);

  // The next start succeeds; a dead core later leaves the tunnel, and the
  // following failure waits 5 s again.
  rig.engine.start.ThenReturn(Ok());
  rig.clock.Release();
  ASSERT_EQ(rig.clock.AwaitPause(), 10s);
  ASSERT_EQ(rig.S().Name, "Connected");
  HealthResult dead = testing::VerifiedHealth();
  dead.CoreDead = true;
  rig.engine.health.ThenReturn(dead);
  rig.clock.Release();
  ASSERT_EQ(rig.clock.AwaitPause(), 5s);
}

TEST(RunLoop, StandbyIsReusedOnlyWithinOneHundredTwentySeconds) {
  struct Case {
    Duration extra;  // added while the loop waits its 5 s back-off
    bool reused;
  };
  for (const Case c : {Case{115s, true}, Case{116s, false}}) {
    SCOPED_TRACE(c.extra.count());
    Rig<> rig;
    rig.Plan({rig.P("a"), rig.P("b")});
    Latencies(rig, {{"a", 50ms}, {"b", 80ms}});
    rig.engine.start.ThenReturn(Fail("core_start_timeout"));
    rig.Make();
    ASSERT_TRUE(rig.ctl->Connect(Auto()));
    ASSERT_EQ(rig.clock.AwaitPause(), 5s);
    EXPECT_EQ(rig.log.Count("Probe"), 2);
    rig.clock.Advance(c.extra);
    rig.clock.Release();

    ASSERT_EQ(rig.clock.AwaitPause(), 10s);
    ASSERT_EQ(rig.S().Name, "Connected");
    // Reused: b starts without probes. Stale: a's penalty is over, both are
    // measured again, and the faster a wins.
    EXPECT_EQ(rig.log.Count("Probe"), c.reused ? 2 : 4);
    EXPECT_EQ(rig.S().ServerID, c.reused ? "b" : "a");
  }
}

TEST(RunLoop, AttemptBudgetRefusalWaitsTenSecondsWithoutCountingAFailure) {
  Rig<> rig;
  rig.Plan({rig.P("a")});
  rig.Make();
  Controller* ctl = rig.ctl.get();
  // Another user of the shared budget takes every attempt slot meanwhile.
  rig.engine.probe.Then([&rig, ctl](const Context&, const Profile& p) -> Result<Measurement> {
    while (ControllerTestPeer::Budget(*ctl).Attempt(rig.clock.Now())) {
    }
    return rig.engine.HealthyMeasurement(p, 50ms);
  });
  const Instant t0 = rig.clock.Now();
  ASSERT_TRUE(rig.ctl->Connect(Auto()));

  ASSERT_EQ(rig.clock.AwaitPause(), 10s);
  State s = rig.S();
  EXPECT_EQ(s.Name, "Preparing");
  EXPECT_TRUE(s.Protected);
  EXPECT_TRUE(s.Error.empty());
  EXPECT_EQ(rig.log.Count("Start"), 0);
  EXPECT_EQ(rig.log.Count("Stop"), 0);
  rig.clock.Release();

  // The same selection is tried again every 10 s, without new probes (none
  // could be paid for in this minute), until the slots age out at 60 s.
  for (int i = 1; i < 6; ++i) {
    ASSERT_EQ(rig.clock.AwaitPause(), 10s) << i;
    EXPECT_EQ(rig.S().Name, "Reconnecting") << i;
    EXPECT_TRUE(rig.S().Error.empty()) << i;
    rig.clock.Release();
  }
  ASSERT_EQ(rig.clock.AwaitPause(), 10s);
  EXPECT_EQ(rig.S().Name, "Connected");
  EXPECT_EQ(rig.log.Count("Probe"), 1);
  const auto calls = rig.log.All();
  const auto start = std::find_if(calls.begin(), calls.end(), [](const testing::Call& c) { return c.Op == "Start"; });
  ASSERT_NE(start, calls.end());
  EXPECT_EQ(start->At - t0, 60s);
}

// Connect, disconnect, connect, disconnect, connect within a minute: the
// third pass finds every attempt slot of the minute taken, so none of its
// probes runs. That is no verdict on the servers: the pass waits for the
// window in its own state, without candidates_unverified, penalties or
// back-off, and connects once slots have aged out.
TEST(RunLoop, ProbesRefusedByTheAttemptBudgetWaitForTheWindowWithoutBlaming) {
  Rig<> rig;
  rig.Plan({rig.P("a"), rig.P("b"), rig.P("c")});
  Latencies(rig, {{"a", 50ms}, {"b", 80ms}, {"c", 90ms}});
  rig.Make();
  const Instant t0 = rig.clock.Now();
  for (int connect = 1; connect <= 3; ++connect) {
    SCOPED_TRACE(connect);
    const int probesBefore = rig.log.Count("Probe");
    ASSERT_TRUE(rig.ctl->Connect(Auto()));
    std::vector<Duration> waits;
    for (;;) {
      const auto wait = rig.clock.AwaitPause();
      ASSERT_TRUE(wait);
      const State s = rig.S();
      if (s.Name == "Connected") break;
      // Waiting for the attempt window: the pass's own state, no error.
      EXPECT_EQ(*wait, 10s);
      EXPECT_TRUE(s.Name == "Preparing" || s.Name == "Reconnecting") << s.Name;
      EXPECT_TRUE(s.Error.empty()) << s.Error;
      ASSERT_LT(waits.size(), 10u) << "never connected";
      waits.push_back(*wait);
      rig.clock.Release();
    }
    // Nothing was penalised: the fastest server is still the one chosen.
    EXPECT_EQ(rig.S().ServerID, "a");
    EXPECT_GT(rig.log.Count("Probe"), probesBefore);
    if (connect < 3) {
      EXPECT_TRUE(waits.empty());
    }
    ASSERT_TRUE(rig.ctl->Disconnect());
    rig.clock.Advance(5s);
  }
  // The third connect waited only until the first connect's attempts left
  // the rolling minute.
  EXPECT_LE(rig.clock.Now() - t0, 90s);
}

TEST(RunLoop, AfterAFailedStartTheNextStandbyWaitsForAnAttemptSlotInsteadOfBlocking) {
  Rig<testing::FakeSpeedEngine> rig;
  rig.Plan({rig.P("a"), rig.P("b"), rig.P("c")});
  Latencies(rig, {{"a", 50ms}, {"b", 80ms}, {"c", 90ms}});
  rig.engine.start.ThenReturn(Fail("core_start_timeout"));
  rig.Make();
  const Instant t0 = rig.clock.Now();
  ASSERT_TRUE(rig.ctl->Connect(Auto()));

  // The first pass used the minute's six attempt slots: three light probes,
  // two throughput tests and the start of a, which failed.
  ASSERT_EQ(rig.clock.AwaitPause(), 5s);
  ASSERT_EQ(rig.log.Count("Probe"), 3);
  ASSERT_EQ(rig.log.Count("MeasureSpeed"), 2);
  ASSERT_EQ(ControllerTestPeer::Budget(*rig.ctl).Remaining(rig.clock.Now()), 0);
  rig.clock.Release();

  // b waits for a slot (t = 5 s ... 55 s), shown as reconnecting, never blocked.
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(rig.clock.AwaitPause(), 10s) << i;
    const State s = rig.S();
    EXPECT_EQ(s.Name, "Reconnecting") << i;
    EXPECT_TRUE(s.Error.empty()) << i;
    EXPECT_TRUE(s.Protected) << i;
    rig.clock.Release();
  }
  // At t = 65 s, the first pass after the slots aged out, b is connected
  // from its standby measurement.
  ASSERT_EQ(rig.clock.AwaitPause(), 10s);
  EXPECT_EQ(rig.S().Name, "Connected");
  EXPECT_EQ(rig.S().ServerID, "b");
  EXPECT_EQ(rig.log.Keys("Start"), (std::vector<std::string>{K("a"), K("b")}));
  EXPECT_EQ(rig.log.Count("Probe"), 3);
  const auto calls = rig.log.All();
  const auto start =
      std::find_if(calls.rbegin(), calls.rend(), [](const testing::Call& c) { return c.Op == "Start"; });
  EXPECT_EQ(start->At - t0, 65s);
}

// Automatic mode takes only camouflaged pairs; this one lets protocols differ alone.
Selection Compatibility() {
  Selection s = Auto();
  s.Mode = "compatibility";
  return s;
}

TEST(RunLoop, StandbyIsReusedOnlyWhenTheArmedTableReachesItsServer) {
  const auto hysteria2 = [](Profile& p) {
    p.Protocol = "hysteria2";
    p.Camouflage = "http3_masquerade";
    p.RequiresUDP = true;
  };
  const auto openvpn = [](Profile& p) {
    p.Protocol = "openvpn";
    p.Transport = "udp";
    p.TLS.ServerName = "";
    p.OVPN =
        "client\ndev tun\nremote 93.184.216.34 1194\nverify-x509-name vpn.example.com name\n<ca>\nMIIBCA\n</ca>\n";
  };
  struct Case {
    const char* name;
    bool bSharesCsAddress;  // b's address is c's, one of the second pass's candidates
    std::function<void(Profile& b, Profile& c)> differ;  // what else of b differs from c
    bool reused;
  };
  // The table opens an address for one port and transport: the same address
  // with any of the fields that decide them different is not reached.
  const Case cases[] = {
      {"server not armed", false, [](Profile&, Profile&) {}, false},
      {"same server and port armed", true, [](Profile&, Profile&) {}, true},
      {"other port", true, [](Profile& b, Profile&) { b.Port = 8443; }, false},
      {"other protocol", true, [](Profile& b, Profile&) { b.Protocol = "trojan"; }, false},
      {"other transport", true,
       [&](Profile& b, Profile& c) {
         hysteria2(b);
         hysteria2(c);
         b.Transport = "udp";
       },
       false},
      // Only OpenVPN leaves the need of UDP free of the protocol.
      {"requires UDP", true,
       [&](Profile& b, Profile& c) {
         openvpn(b);
         openvpn(c);
         b.RequiresUDP = true;
       },
       false},
      {"supports UDP", true,
       [&](Profile& b, Profile& c) {
         hysteria2(b);
         hysteria2(c);
         b.SupportsUDP = true;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig<> rig;
    rig.policy.CandidateLimit = 2;
    std::vector<Profile> plan;
    int host = 1;
    for (const char* id : {"a", "b", "c", "d"}) {
      Profile p = rig.P(id);
      p.Address = "45.67.89." + std::to_string(host++);
      plan.push_back(p);
    }
    if (c.bSharesCsAddress) plan[1].Address = plan[2].Address;
    c.differ(plan[1], plan[2]);
    rig.Plan(plan);
    Latencies(rig, {{"a", 50ms}, {"b", 60ms}, {"c", 70ms}, {"d", 80ms}});
    rig.engine.start.ThenReturn(Fail("core_start_timeout"));
    rig.Make();
    ASSERT_TRUE(rig.ctl->Connect(Compatibility()));

    // a and b are measured; a fails to start and cools down; b is the standby.
    ASSERT_EQ(rig.clock.AwaitPause(), 5s);
    EXPECT_EQ(rig.log.Keys("Prepare"), (std::vector<std::string>{plan[0].Key() + "," + plan[1].Key()}));
    rig.clock.Release();

    // The next pass arms the table for c and d only.
    ASSERT_EQ(rig.clock.AwaitPause(), 10s);
    EXPECT_EQ(rig.S().Name, "Connected");
    EXPECT_EQ(rig.log.Keys("Prepare").back(), plan[2].Key() + "," + plan[3].Key());
    if (c.reused) {
      EXPECT_EQ(rig.log.Keys("Start"), (std::vector<std::string>{plan[0].Key(), plan[1].Key()}));
      EXPECT_EQ(rig.log.Count("Probe"), 2);
    } else {
      EXPECT_EQ(rig.log.Keys("Start"), (std::vector<std::string>{plan[0].Key(), plan[2].Key()}));
      EXPECT_EQ(rig.log.Count("Probe"), 4);
    }
  }
}

TEST(RunLoop, StopFailureBeforeStartEndsTheRunButKeepsItCounted) {
  Rig<> rig;
  rig.Plan({rig.P("a")});
  rig.engine.stop.ThenReturn(Fail("core_kill_failed"));
  rig.Make();
  const Selection s = Auto();
  ASSERT_TRUE(rig.ctl->Connect(s));

  // The run ends with its final Stop (fresh 6 s deadline) and no wait.
  ASSERT_TRUE(WaitUntil([&] { return rig.log.Count("Stop") == 2; }));
  const auto stops = rig.log.All();
  EXPECT_EQ(stops.back().Op, "Stop");
  ASSERT_TRUE(stops.back().Remaining.has_value());
  EXPECT_GT(*stops.back().Remaining, 5s);
  State st = rig.S();
  EXPECT_EQ(st.Name, "Blocked");
  EXPECT_EQ(st.Error, "core_stop_failed");
  EXPECT_TRUE(st.Protected);
  EXPECT_EQ(rig.log.Count("Start"), 0);
  EXPECT_TRUE(rig.clock.Pauses().empty());

  // The ended run still holds the kill switch: Connect starts nothing and
  // says that recovery is needed, for the same selection or another.
  Selection other;
  other.Mode = "compatibility";
  for (const Selection& again : {s, other}) {
    auto connect = rig.ctl->Connect(again);
    ASSERT_FALSE(connect);
    EXPECT_EQ(connect.error().Code(), "network_recovery_required");
  }
  EXPECT_EQ(rig.S().Generation, 1u);
  EXPECT_EQ(rig.S().Error, "core_stop_failed");
  EXPECT_EQ(rig.log.Count("Plans"), 1);

  ASSERT_TRUE(rig.ctl->Disconnect());
  st = rig.S();
  EXPECT_EQ(st.Name, "Disconnected");
  EXPECT_FALSE(st.Protected);
  EXPECT_EQ(rig.log.Count("Release"), 1);
}

TEST(RunLoop, FailedVerificationPenalisesAndBacksOff) {
  struct Case {
    const char* name;
    HealthResult health;
    bool exhaustBudget;
    const char* stateName;
    const char* error;
  };
  const Case cases[] = {
      {"google failed", GoogleFailed(), false, "Reconnecting", "google_unreachable"},
      {"dns failed", PartlyWorking(), false, "Verifying", ""},
      {"google not checked",
       [] {
         HealthResult h = testing::VerifiedHealth();
         h.GoogleChecked = false;
         return h;
       }(),
       false, "Verifying", ""},
      {"health budget exhausted", testing::VerifiedHealth(), true, "Verifying", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig<> rig;
    rig.Plan({rig.P("a")});
    rig.engine.health.AlwaysReturn(c.health);
    rig.Make();
    Controller* ctl = rig.ctl.get();
    if (c.exhaustBudget) {
      // The payload allowance runs out between the start and the check.
      rig.engine.start.Then([&rig, ctl](const Context&, const Profile&) {
        auto& budget = ControllerTestPeer::Budget(*ctl);
        while (budget.Reserve(rig.clock.Now(), 1 << 20, true)) {
        }
        while (budget.Reserve(rig.clock.Now(), 1024, true)) {
        }
        return Ok();
      });
    }
    ASSERT_TRUE(rig.ctl->Connect(Auto()));
    ASSERT_EQ(rig.clock.AwaitPause(), 5s);
    const State s = rig.S();
    EXPECT_EQ(s.Name, c.stateName);
    EXPECT_EQ(s.Error, c.error);
    EXPECT_FALSE(s.Verified);
    EXPECT_FALSE(s.GoogleVerified);
    EXPECT_EQ(rig.log.Count("Health"), c.exhaustBudget ? 0 : 1);
    rig.clock.Release();
    // The profile was penalised.
    ASSERT_EQ(rig.clock.AwaitPause(), 60s);
    EXPECT_EQ(rig.S().Error, "candidates_cooldown");
  }
}

TEST(RunLoop, VerifiedTunnelReportsProfileExitAndSince) {
  Rig<> rig;
  Profile a = rig.P("a");
  a.Country = "NL";
  a.Protocol = "naive";
  a.Camouflage = "naive";
  rig.Plan({a});
  rig.engine.health.ThenReturn(testing::VerifiedHealth("45.67.89.77"));
  rig.clock.Advance(1500ms);
  const Instant verifiedAt = rig.clock.Now();
  rig.Make();
  ASSERT_TRUE(rig.ctl->Connect(Auto()));
  ASSERT_EQ(rig.clock.AwaitPause(), 10s);
  const State s = rig.S();
  EXPECT_EQ(s.Name, "Connected");
  EXPECT_EQ(s.Health, "Healthy");
  EXPECT_TRUE(s.Verified);
  EXPECT_TRUE(s.GoogleVerified);
  EXPECT_TRUE(s.Protected);
  EXPECT_TRUE(s.Error.empty());
  EXPECT_EQ(s.ServerID, "a");
  EXPECT_EQ(s.Country, "NL");
  EXPECT_EQ(s.Protocol, "naive");
  EXPECT_EQ(s.Camouflage, "naive");
  EXPECT_EQ(s.ExitIP, "45.67.89.77");
  ASSERT_TRUE(s.Since.has_value());
  EXPECT_TRUE(s.Since->Equal(verifiedAt));
  EXPECT_EQ(StateToJson(s)["since"], "2026-03-01T12:00:01.5+03:00");
  EXPECT_EQ(rig.log.Ops(), (std::vector<std::string>{"Plans", "Prepare", "Probe", "Stop", "Start", "Health"}));
}

// ---------------------------------------------------------------------------
// Monitoring

TEST(Monitoring, SingleCheckOutcomes) {
  HealthResult offline = testing::VerifiedHealth();
  offline.Offline = true;
  offline.Successes = 0;
  HealthResult dead = testing::VerifiedHealth();
  dead.CoreDead = true;
  struct Case {
    const char* name;
    HealthResult health;
    const char* stateName;
    const char* healthValue;
    const char* error;
    const char* next;  // a new pass starts and connects this server; null: the tunnel stays
  };
  const Case cases[] = {
      {"offline", offline, "Offline", "Healthy", "network_offline", nullptr},
      {"verified", testing::VerifiedHealth(), "Connected", "Healthy", "", nullptr},
      {"partly working", PartlyWorking(), "Connected", "Degraded", "verification_unavailable", nullptr},
      {"one origin, one failure",
       [] {
         HealthResult h = NoOrigin();
         h.Failures = 1;
         return h;
       }(),
       "Connected", "Degraded", "verification_unavailable", nullptr},
      // Its server had passed the check before: the same server starts again.
      {"core dead", dead, "Reconnecting", "Suspect", "", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig<> rig;
    ConnectToA(rig);
    if (::testing::Test::HasFatalFailure()) return;
    rig.engine.health.ThenReturn(c.health);
    Gate prepare;
    rig.engine.prepare.Then([&](const Context& ctx, const std::vector<Profile>&) {
      prepare.Wait(ctx);
      return Ok();
    });
    rig.clock.Release();
    if (c.next) {
      // The next pass shows Reconnecting while Suspect stays visible.
      ASSERT_TRUE(prepare.AwaitEntered(1));
      const State s = rig.S();
      EXPECT_EQ(s.Name, c.stateName);
      EXPECT_EQ(s.Health, c.healthValue);
      EXPECT_FALSE(s.Verified);
      prepare.Open();
      ASSERT_EQ(rig.clock.AwaitPause(), 10s);
      EXPECT_EQ(rig.S().ServerID, c.next);
      EXPECT_EQ(rig.S().Health, "Healthy");
      continue;
    }
    ASSERT_EQ(rig.clock.AwaitPause(), 10s);
    const State s = rig.S();
    EXPECT_EQ(s.Name, c.stateName);
    EXPECT_EQ(s.Health, c.healthValue);
    EXPECT_EQ(s.Error, c.error);
    EXPECT_EQ(s.Verified, std::string(c.name) == "verified");
    EXPECT_EQ(rig.log.Count("Start"), 1);
    prepare.Open();
  }
}

// A kill switch whose table went and could not be loaded again: the state
// stops claiming protection at once, the server is not penalised (the only
// one is connected again, not left cooling down), and the pass's Prepare
// decides whether protection is back.
TEST(Monitoring, LostKillSwitchStopsClaimingProtectionUntilItIsLoadedAgain) {
  HealthResult lost;
  lost.CoreDead = true;
  lost.ProtectionLost = true;
  for (const bool reloads : {true, false}) {
    SCOPED_TRACE(reloads ? "the table loads again" : "it does not");
    Rig<> rig;
    rig.Plan({rig.P("a")});
    Latencies(rig, {{"a", 50ms}});
    rig.Make();
    ASSERT_TRUE(rig.ctl->Connect(Auto()));
    ASSERT_EQ(rig.clock.AwaitPause(), 10s);
    ASSERT_EQ(rig.S().Name, "Connected");
    ASSERT_TRUE(rig.S().Protected);
    rig.engine.health.ThenReturn(lost);
    Gate prepare;
    rig.engine.prepare.Then([&](const Context& ctx, const std::vector<Profile>&) -> Status {
      prepare.Wait(ctx);
      if (reloads) return Ok();
      return Fail("firewall_apply_failed");
    });
    rig.clock.Release();
    ASSERT_TRUE(prepare.AwaitEntered(1));
    State s = rig.S();
    EXPECT_FALSE(s.Protected);
    EXPECT_EQ(s.Name, "Preparing");
    EXPECT_EQ(s.Error, "protection_unavailable");
    prepare.Open();
    ASSERT_TRUE(rig.clock.AwaitPause());
    s = rig.S();
    if (reloads) {
      EXPECT_TRUE(s.Protected);
      EXPECT_EQ(s.Name, "Connected");
      EXPECT_EQ(s.ServerID, "a") << "the server was penalised for the kill switch";
    } else {
      EXPECT_FALSE(s.Protected);
      EXPECT_EQ(s.Name, "Blocked");
      EXPECT_EQ(s.Error, "protection_unavailable");
    }
  }
}

TEST(Monitoring, OfflineThenVerifiedReturnsToConnected) {
  Rig<> rig;
  ConnectToA(rig);
  HealthResult offline;
  offline.Offline = true;
  rig.engine.health.ThenReturn(offline);
  rig.clock.Release();
  ASSERT_EQ(rig.clock.AwaitPause(), 10s);
  EXPECT_EQ(rig.S().Name, "Offline");
  rig.clock.Release();
  ASSERT_EQ(rig.clock.AwaitPause(), 10s);
  const State s = rig.S();
  EXPECT_EQ(s.Name, "Connected");
  EXPECT_TRUE(s.Verified);
  EXPECT_TRUE(s.Error.empty());
  EXPECT_EQ(rig.log.Count("Start"), 1);
}

TEST(Monitoring, ExhaustedHealthBudgetShowsDegradedWithoutCallingEngine) {
  Rig<> rig;
  ConnectToA(rig);
  auto& budget = ControllerTestPeer::Budget(*rig.ctl);
  while (budget.Reserve(rig.clock.Now(), 1 << 20, true)) {
  }
  while (budget.Reserve(rig.clock.Now(), 1024, true)) {
  }
  const int healthCalls = rig.log.Count("Health");
  rig.clock.Release();
  ASSERT_EQ(rig.clock.AwaitPause(), 10s);
  EXPECT_EQ(rig.S().Health, "Degraded");
  EXPECT_EQ(rig.S().Error, "verification_unavailable");
  EXPECT_EQ(rig.log.Count("Health"), healthCalls);
}

// A pinned server whose tunnel core is killed: the death ends the wait
// between checks, and since the server had passed its last check the same
// profile starts again at once, with no probe, penalty or wait. Once per
// tunnel: dying again within a minute of that restart penalises the server.
TEST(Monitoring, ACoreThatDiesWhileHealthyStartsTheSameServerAgainAtOnce) {
  Rig<testing::FakeTunnelEngine> rig;
  rig.Plan({rig.P("a")});
  rig.Make();
  Selection pinned = Auto();
  pinned.Server = "a";
  ASSERT_TRUE(rig.ctl->Connect(pinned));
  ASSERT_EQ(rig.clock.AwaitPause(), 10s);
  ASSERT_EQ(rig.S().Name, "Connected");
  const int probes = rig.log.Count("Probe");

  auto killAndAwaitStart = [&rig](int starts) {
    rig.engine.KillTunnel();
    return WaitUntil([&rig, starts] { return rig.log.Count("Start") == starts; });
  };

  // Killed while the loop waits between checks.
  Instant killedAt = rig.clock.Now();
  ASSERT_TRUE(killAndAwaitStart(2));
  ASSERT_EQ(rig.clock.AwaitPause(), 10s);
  EXPECT_EQ(rig.S().Name, "Connected");
  EXPECT_EQ(rig.S().ServerID, "a");
  EXPECT_EQ(rig.log.Keys("Start"), (std::vector<std::string>{K("a"), K("a")}));
  EXPECT_EQ(rig.log.Count("Probe"), probes);
  EXPECT_EQ(rig.clock.Now() - killedAt, 0s);  // no wait of the loop's in between

  // A check passes; the core dies again well within a minute of the restart:
  // now the server is penalised as any dead core's is.
  rig.clock.Release();
  ASSERT_EQ(rig.clock.AwaitPause(), 10s);
  ASSERT_EQ(rig.S().Name, "Connected");
  rig.engine.KillTunnel();
  ASSERT_TRUE(WaitUntil([&rig] { return rig.S().Error == "candidates_cooldown"; }));
  ASSERT_EQ(rig.clock.AwaitPause(), 60s);
  EXPECT_EQ(rig.S().Name, "Reconnecting");
  EXPECT_EQ(rig.log.Count("Start"), 2);

  // After the penalty a is connected again; a minute of passing checks later
  // a death is again the core's first.
  rig.clock.Release();
  ASSERT_TRUE(WaitUntil([&rig] { return rig.log.Count("Start") == 3; }));
  for (int i = 0; i < 7; ++i) {
    ASSERT_EQ(rig.clock.AwaitPause(), 10s) << i;
    ASSERT_EQ(rig.S().Name, "Connected") << i;
    if (i < 6) rig.clock.Release();
  }
  killedAt = rig.clock.Now();
  ASSERT_TRUE(killAndAwaitStart(4));
  ASSERT_EQ(rig.clock.AwaitPause(), 10s);
  EXPECT_EQ(rig.S().Name, "Connected");
  EXPECT_EQ(rig.clock.Now() - killedAt, 0s);
}

// A core that dies after a check its tunnel failed is the server's failure
// as before: the server is penalised and the next pass goes elsewhere.
TEST(Monitoring, ACoreThatDiesAfterAFailedCheckPenalisesItsServer) {
  Rig<testing::FakeTunnelEngine> rig;
  rig.Plan({rig.P("a"), rig.P("b")});
  Latencies(rig, {{"a", 50ms}, {"b", 80ms}});
  rig.Make();
  ASSERT_TRUE(rig.ctl->Connect(Auto()));
  ASSERT_EQ(rig.clock.AwaitPause(), 10s);
  ASSERT_EQ(rig.S().ServerID, "a");
  rig.engine.health.ThenReturn(PartlyWorking());
  rig.clock.Release();
  ASSERT_EQ(rig.clock.AwaitPause(), 10s);
  ASSERT_EQ(rig.S().Health, "Degraded");

  rig.engine.KillTunnel();
  ASSERT_TRUE(WaitUntil([&rig] { return rig.log.Count("Start") == 2; }));
  ASSERT_EQ(rig.clock.AwaitPause(), 10s);
  EXPECT_EQ(rig.S().Name, "Connected");
  EXPECT_EQ(rig.S().ServerID, "b");
}

TEST(Monitoring, GoogleFailuresLeaveTheTunnelOnlyWhenConsecutive) {
  struct Case {
    const char* name;
    std::vector<HealthResult> checks;
    bool leaves;  // after the last check
  };
  HealthResult notChecked = PartlyWorking();
  notChecked.GoogleChecked = false;
  const Case cases[] = {
      {"one failure", {GoogleFailed()}, false},
      {"two in a row", {GoogleFailed(), GoogleFailed()}, true},
      {"verified between", {GoogleFailed(), testing::VerifiedHealth(), GoogleFailed()}, false},
      {"passing but unverified check between", {GoogleFailed(), PartlyWorking(), GoogleFailed()}, false},
      {"unchecked check between keeps the count", {GoogleFailed(), notChecked, GoogleFailed()}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig<> rig;
    ConnectToA(rig);
    if (::testing::Test::HasFatalFailure()) return;
    for (size_t i = 0; i < c.checks.size(); ++i) {
      rig.engine.health.ThenReturn(c.checks[i]);
      rig.clock.Release();
      ASSERT_EQ(rig.clock.AwaitPause(), 10s);
    }
    const State s = rig.S();
    if (c.leaves) {
      EXPECT_EQ(rig.log.Keys("Start"), (std::vector<std::string>{K("a"), K("b")}));
      EXPECT_EQ(s.ServerID, "b");
      EXPECT_EQ(s.Name, "Connected");
    } else {
      EXPECT_EQ(rig.log.Count("Start"), 1);
      EXPECT_EQ(s.Name, "Reconnecting");
      EXPECT_EQ(s.Error, "google_unreachable");
      EXPECT_EQ(s.Health, "Suspect");
      EXPECT_FALSE(s.Verified);
    }
  }
}

TEST(Monitoring, OneGoogleFailureThenVerifiedClearsTheError) {
  Rig<> rig;
  ConnectToA(rig);
  rig.engine.health.ThenReturn(GoogleFailed());
  rig.clock.Release();
  ASSERT_EQ(rig.clock.AwaitPause(), 10s);
  EXPECT_EQ(rig.S().Error, "google_unreachable");
  rig.clock.Release();
  ASSERT_EQ(rig.clock.AwaitPause(), 10s);
  const State s = rig.S();
  EXPECT_EQ(s.Name, "Connected");
  EXPECT_EQ(s.Health, "Healthy");
  EXPECT_TRUE(s.Error.empty());
  EXPECT_TRUE(s.GoogleVerified);
}

TEST(Monitoring, LostOriginsReconnectOnceThenReportInfrastructure) {
  Rig<> rig;
  ConnectToA(rig);
  auto check = [&](const HealthResult& h, Duration nextWait) {
    rig.engine.health.ThenReturn(h);
    rig.clock.Release();
    EXPECT_EQ(rig.clock.AwaitPause(), nextWait);
  };

  check(NoOrigin(), 10s);  // first: only suspect
  EXPECT_EQ(rig.S().Health, "Suspect");
  EXPECT_EQ(rig.S().Name, "Connected");
  EXPECT_EQ(rig.log.Count("Start"), 1);

  check(NoOrigin(), 10s);  // second: the tunnel is taken as broken; b is verified
  EXPECT_EQ(rig.log.Keys("Start"), (std::vector<std::string>{K("a"), K("b")}));
  EXPECT_EQ(rig.S().ServerID, "b");
  EXPECT_EQ(rig.S().Health, "Healthy");

  check(NoOrigin(), 10s);  // suspect again on the new tunnel
  EXPECT_EQ(rig.S().Health, "Suspect");
  check(NoOrigin(), 60s);  // again before any verified monitoring check
  State s = rig.S();
  EXPECT_EQ(s.Health, "ProbeInfrastructureUnavailable");
  EXPECT_EQ(s.Error, "probe_infrastructure_unavailable");
  EXPECT_EQ(rig.log.Count("Start"), 2);

  rig.clock.Release();  // the 60 s wait, then the next monitoring wait
  ASSERT_EQ(rig.clock.AwaitPause(), 10s);
  check(NoOrigin(), 60s);  // still suspect: infrastructure again at once
  EXPECT_EQ(rig.log.Count("Start"), 2);
  rig.clock.Release();
  ASSERT_EQ(rig.clock.AwaitPause(), 10s);

  check(testing::VerifiedHealth(), 10s);  // a verified check resets the count
  s = rig.S();
  EXPECT_EQ(s.Health, "Healthy");
  EXPECT_TRUE(s.Error.empty());
  check(NoOrigin(), 10s);
  const int prepares = rig.log.Count("Prepare");
  check(NoOrigin(), 10s);  // treated as broken again: a new pass
  EXPECT_EQ(rig.log.Count("Prepare"), prepares + 1);
}

TEST(Monitoring, OfflineOrDegradedCheckEndsTheSuspicionOfLostOrigins) {
  HealthResult offline;
  offline.Offline = true;
  struct Case {
    const char* name;
    HealthResult between;
  };
  for (const Case& c : {Case{"offline", offline}, Case{"degraded", PartlyWorking()}}) {
    SCOPED_TRACE(c.name);
    Rig<> rig;
    ConnectToA(rig);
    if (::testing::Test::HasFatalFailure()) return;
    // no origin, then the check between, then no origin again: the last one
    // is a first loss again, so the tunnel stays up and is only suspect.
    for (const HealthResult& h : {NoOrigin(), c.between, NoOrigin()}) {
      rig.engine.health.ThenReturn(h);
      rig.clock.Release();
      ASSERT_EQ(rig.clock.AwaitPause(), 10s);
    }
    EXPECT_EQ(rig.log.Keys("Start"), (std::vector<std::string>{K("a")}));
    EXPECT_EQ(rig.log.Count("Prepare"), 1);
    EXPECT_EQ(rig.S().Health, "Suspect");
    EXPECT_EQ(rig.S().ServerID, "a");
  }
}

TEST(Monitoring, AnHourWithFiveNetworkMovesKeepsEveryHealthCheckAndStopsThroughputFirst) {
  Rig<testing::FakeSpeedEngine> rig;
  std::vector<Profile> plan;
  std::map<std::string, Duration> latency;
  for (int i = 0; i < 12; ++i) {  // a full candidate list: twelve light probes a pass
    const std::string id = "p" + std::to_string(i);
    plan.push_back(rig.P(id));
    latency[id] = std::chrono::milliseconds(10 * (i + 1));
  }
  rig.Plan(plan);
  Latencies(rig, latency);
  const Instant t0 = rig.clock.Now();
  // The laptop moves to another network every ten minutes, five times.
  int moves = 0;
  rig.engine.health.Always([&rig, &moves, t0](const Context&) {
    HealthResult h = testing::VerifiedHealth();
    if (moves < 5 && rig.clock.Now() - t0 >= (moves + 1) * 10min) {
      ++moves;
      h.NetworkChanged = true;
      h.NetworkID = "net-" + std::to_string(moves);
    }
    return h;
  });
  rig.Make();
  ASSERT_TRUE(rig.ctl->Connect(Auto()));

  int monitoringWaits = 0;
  std::vector<int> speedTestsPerPass;
  int starts = 0;
  int speedTests = 0;
  for (;;) {
    ASSERT_EQ(rig.clock.AwaitPause(), 10s) << "at " << (rig.clock.Now() - t0).count();
    const State s = rig.S();
    ASSERT_EQ(s.Name, "Connected") << "at " << (rig.clock.Now() - t0).count();
    ASSERT_EQ(s.Health, "Healthy") << "at " << (rig.clock.Now() - t0).count();
    if (const int n = rig.log.Count("Start"); n != starts) {
      starts = n;
      const int m = rig.log.Count("MeasureSpeed");
      speedTestsPerPass.push_back(m - speedTests);
      speedTests = m;
    }
    if (rig.clock.Now() - t0 >= 60min) break;
    ++monitoringWaits;
    rig.clock.Release();
  }
  EXPECT_EQ(moves, 5);
  EXPECT_EQ(starts, 6);
  // Every monitoring wait was followed by a real check, and so was every start.
  EXPECT_EQ(monitoringWaits, 360);
  EXPECT_EQ(rig.log.Count("Health"), monitoringWaits + starts);
  // The first two passes test two candidates' throughput each (probes the
  // attempt window held back were not charged); what stops once the hour's
  // room is needed for monitoring is throughput testing.
  EXPECT_EQ(speedTestsPerPass, (std::vector<int>{2, 2, 0, 0, 0, 0}));
  EXPECT_EQ(rig.log.Count("Probe"), 6 * 3);
}

TEST(Monitoring, ExpiredCredentialsArePermanentAndNetworkChangeClearsTimedPenalties) {
  Rig<> rig;
  rig.policy.AttemptsPerMinute = 1000;  // keep the attempt budget out of the way
  Profile a = rig.P("a");
  a.CredentialExpiry = rig.clock.Now().StripMonotonic().Add(15s);
  rig.catalog.plans.ThenReturn(std::vector<Profile>{a});
  // Later plans renew a's credentials (same key) and add b and c.
  Profile renewed = rig.P("a");
  rig.Plan({renewed, rig.P("b"), rig.P("c")});
  rig.engine.probe.Always([&rig](const Context&, const Profile& p) -> Result<Measurement> {
    if (p.ServerID == "c") return Fail("core_start_timeout");
    return rig.engine.HealthyMeasurement(p, 50ms);
  });
  rig.Make();
  ASSERT_TRUE(rig.ctl->Connect(Auto()));
  ASSERT_EQ(rig.clock.AwaitPause(), 10s);
  ASSERT_EQ(rig.S().ServerID, "a");

  rig.clock.Release();  // t = 10 s: still valid
  ASSERT_EQ(rig.clock.AwaitPause(), 10s);
  const int stops = rig.log.Count("Stop");
  rig.clock.Release();  // t = 20 s: expired; stop, then the cached a is invalid
  ASSERT_EQ(rig.clock.AwaitPause(), 60s);
  EXPECT_EQ(rig.log.Count("Stop"), stops + 1);
  EXPECT_EQ(rig.S().Error, "no_eligible_profiles");

  // The renewed a keeps its permanent penalty; c fails its probe; b connects.
  rig.clock.Release();
  ASSERT_EQ(rig.clock.AwaitPause(), 10s);
  EXPECT_EQ(rig.log.Keys("Prepare").back(), K("b") + "," + K("c"));
  ASSERT_EQ(rig.S().ServerID, "b");

  // A network change: c's timed penalty goes, a's permanent one stays.
  HealthResult moved = testing::VerifiedHealth();
  moved.NetworkChanged = true;
  moved.NetworkID = "net-2";
  rig.engine.health.ThenReturn(moved);
  rig.clock.Release();
  ASSERT_EQ(rig.clock.AwaitPause(), 10s);
  EXPECT_EQ(rig.log.Keys("Prepare").back(), K("b") + "," + K("c"));
  EXPECT_EQ(rig.S().Name, "Connected");

  // The same network id again clears nothing: c, failing again, stays out.
  rig.engine.health.ThenReturn(moved);
  rig.clock.Release();
  ASSERT_EQ(rig.clock.AwaitPause(), 10s);
  EXPECT_EQ(rig.log.Keys("Prepare").back(), K("b"));
}

}  // namespace
}  // namespace orv::vpn
