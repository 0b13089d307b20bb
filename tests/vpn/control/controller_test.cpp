// The controller's records and commands: selection rules, the state's JSON
// form, public errors, the jittered pause, Connect, Disconnect and
// RestoreProtection.
#include "helper/vpn/control/controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "tests/support/fake_engine.h"

namespace orv::vpn {
namespace {

using testing::Call;
using testing::Gate;
using testing::Rig;
using testing::WaitUntil;

// Builds a Selection by position, so a case spells out the fields up to the one it cares about.
// With no arguments it gives the same values as Selection{}.
Selection Sel(std::string mode = "auto", std::string country = "", std::string protocol = "", std::string server = "",
              bool metered = false) {
  Selection s;
  s.Mode = std::move(mode);
  s.Country = std::move(country);
  s.Protocol = std::move(protocol);
  s.Server = std::move(server);
  s.Metered = metered;
  return s;
}

// ---------------------------------------------------------------------------
// Selection

TEST(Selection, ConnectRefusesInvalidSelectionsAndLeavesStateAlone) {
  struct Case {
    const char* name;
    Selection selection;
    bool valid;
  };
  // Lengths are in bytes and are tried on both sides of each limit: 23 and 24 for the protocol,
  // 128 and 129 for the server. A country is either empty or two bytes long.
  const Case cases[] = {
      {"auto", Sel("auto"), true},
      {"compatibility", Sel("compatibility", "DE", "vless", "srv-1", true), true},
      {"capitalised mode", Sel("Auto"), false},
      {"empty mode", Sel(""), false},
      {"one-letter country", Sel("auto", "D"), false},
      {"three-letter country", Sel("auto", "DEU"), false},
      {"two-byte country, content unchecked", Sel("auto", "??"), true},
      {"23-byte protocol", Sel("auto", "", std::string(23, 'p')), true},
      {"24-byte protocol", Sel("auto", "", std::string(24, 'p')), false},
      {"128-byte server", Sel("auto", "", "", std::string(128, 's')), true},
      {"129-byte server", Sel("auto", "", "", std::string(129, 's')), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.selection.Valid(), c.valid);
    // A valid selection would start a run in Connect; the rest of the loop is about refusal.
    if (c.valid) continue;
    // A fresh rig for each refused case keeps generation 0 and the empty log meaningful.
    Rig<> rig;
    rig.Make();
    auto st = rig.ctl->Connect(c.selection);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Code(), "invalid_selection");
    const State s = rig.S();
    EXPECT_EQ(s.Name, "Disconnected");
    EXPECT_EQ(s.Generation, 0u);
    // An empty log shows that the refusal comes before the catalog or the engine is called.
    EXPECT_EQ(rig.log.All().size(), 0u);
  }
}

// Each unequal case changes one field of the base, so a comparison that skipped a field would fail
// on that field's own line.
TEST(Selection, EqualityComparesAllFiveFields) {
  const Selection base = Sel("auto", "DE", "vless", "srv", false);
  EXPECT_EQ(base, Sel("auto", "DE", "vless", "srv", false));
  EXPECT_NE(base, Sel("compatibility", "DE", "vless", "srv", false));
  EXPECT_NE(base, Sel("auto", "NL", "vless", "srv", false));
  EXPECT_NE(base, Sel("auto", "DE", "trojan", "srv", false));
  EXPECT_NE(base, Sel("auto", "DE", "vless", "other", false));
  EXPECT_NE(base, Sel("auto", "DE", "vless", "srv", true));
}

TEST(Selection, JsonWritesAllKeysInOrderAndDecodesLeniently) {
  EXPECT_EQ(SelectionToJson(Selection{}).dump(),
            R"({"mode":"auto","country":"","protocol":"","server":"","metered":false})");

  // The second argument is the code that the error carries if decoding fails; the bad inputs below
  // check that it comes back unchanged.
  auto full = DecodeSelection(
      Json::parse(R"({"mode":"compatibility","country":"NL","protocol":"vless","server":"s-1","metered":true})"),
      "bad");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, Sel("compatibility", "NL", "vless", "s-1", true));

  // Absent keys give empty values; an absent mode is therefore not valid.
  auto empty = DecodeSelection(Json::parse("{}"), "bad");
  ASSERT_TRUE(empty);
  // The struct's default mode "auto" does not survive decoding: a missing key overwrites it with
  // an empty string, unlike Selection{} above.
  EXPECT_EQ(*empty, Sel(""));
  EXPECT_FALSE(empty->Valid());

  // Leniency covers missing keys and nothing more. An unknown key, a number for a string, a string
  // for a bool and a non-object are each refused.
  for (const char* text : {R"({"mode":"auto","extra":1})", R"({"mode":1})", R"({"metered":"yes"})", "[]"}) {
    SCOPED_TRACE(text);
    auto bad = DecodeSelection(Json::parse(text), "request_invalid");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Code(), "request_invalid");
  }
}

// ---------------------------------------------------------------------------
// State encoding

TEST(StateJson, FreshStateWritesOnlyTheAlwaysPresentKeys) {
  // Empty error, server, country, protocol, camouflage, exit address and start time leave their
  // keys out, whereas the three traffic figures are written as null.
  EXPECT_EQ(EncodeState(State{}),
            R"({"state":"Disconnected","health":"Healthy","generation":0,"protected":false,"verified":false,)"
            R"("google_verified":false,"selection":{"mode":"auto","country":"","protocol":"","server":"",)"
            R"("metered":false},"bytes_down":null,"bytes_up":null,"speed_mbps":null})");
}

TEST(StateJson, FullStateKeepsKeyOrderAndFormatsSinceWithOffsetAndFraction) {
  State s;
  s.Name = "Connected";
  s.Health = "Healthy";
  // This is 2^64 - 1, the largest 64-bit value. It must be printed digit for digit, which a detour
  // through a signed integer or a double would spoil.
  s.Generation = 18446744073709551615ull;
  s.Protected = true;
  s.Verified = true;
  s.GoogleVerified = true;
  s.Error = "google_unreachable";
  s.ServerID = "srv-1";
  s.Country = "DE";
  s.Protocol = "vless";
  s.Camouflage = "reality";
  s.ExitIP = "45.67.89.10";
  // 1772355600 is 09:00:00 UTC on 2026-03-01, so an offset of three hours prints 12:00:00 and
  // +03:00. The 120,000,000 ns become .12 because trailing zeros are dropped. The last argument,
  // 42, does not show in the text.
  s.Since = Instant::WithMonotonic(1772355600, 120'000'000, 3 * 3600, 42);
  s.Selection = Sel("compatibility", "DE", "vless", "srv-1", true);
  EXPECT_EQ(EncodeState(s),
            R"({"state":"Connected","health":"Healthy","generation":18446744073709551615,"protected":true,)"
            R"("verified":true,"google_verified":true,"error":"google_unreachable","server_id":"srv-1",)"
            R"("country":"DE","protocol":"vless","camouflage":"reality","exit_ip":"45.67.89.10",)"
            R"("since":"2026-03-01T12:00:00.12+03:00","selection":{"mode":"compatibility","country":"DE",)"
            R"("protocol":"vless","server":"srv-1","metered":true},"bytes_down":null,"bytes_up":null,)"
            R"("speed_mbps":null})");

  // The same second at minus five hours prints 04:00:00, and a fraction without trailing zeros
  // keeps its nine digits.
  s.Since = Instant::WithMonotonic(1772355600, 123456789, -5 * 3600, 42);
  EXPECT_EQ(StateToJson(s)["since"], "2026-03-01T04:00:00.123456789-05:00");
}

TEST(StateJson, InvalidUtf8DoesNotBreakTheWriter) {
  State s;
  // Neither 0xFF nor 0xFE can occur in UTF-8. Each is replaced by U+FFFD, the bytes EF BF BD, so
  // two bad bytes give two replacement characters.
  s.Selection.Country = "\xff\xfe";
  const std::string text = EncodeState(s);
  EXPECT_NE(text.find("\"country\":\"\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos) << text;
}

// ---------------------------------------------------------------------------
// PublicError

TEST(PublicError, PassesOnlyPublicCodes) {
  for (const char* code : {"api_rate_limited", "app_api_disabled", "profile_rejected", "snapshot_expired",
                           "signature_rejected", "no_eligible_profiles", "platform_not_verified",
                           "signing_not_configured", "control_infrastructure_missing"}) {
    EXPECT_EQ(PublicError(Error(code), "api_unavailable"), code);
  }
  // The fallback replaces any of these, including the empty code. "snapshot" is here because it is
  // a prefix of the public "snapshot_expired": the whole code has to match.
  for (const char* code : {"", "curl_failed", "context_canceled", "network_recovery_required", "snapshot"}) {
    EXPECT_EQ(PublicError(Error(code), "catalog_unavailable"), "catalog_unavailable") << code;
  }
  // An error that also carries an errno value is replaced in the same way, so the system detail
  // does not reach the caller.
  EXPECT_EQ(PublicError(Error("connect_failed", ECONNREFUSED), "api_unavailable"), "api_unavailable");
}

// ---------------------------------------------------------------------------
// Jittered pause

TEST(JitteredPause, ScalesBetweenEightyAndHundredTwentyPercent) {
  // The third argument places the factor between 1 - 0.2 and 1 + 0.2: 0.0 gives 0.8 and so 8s,
  // while 0.5 gives exactly 1 and leaves the 10s as they are.
  EXPECT_EQ(JitteredDuration(10s, 0.2, 0.0), 8s);
  EXPECT_EQ(JitteredDuration(10s, 0.2, 0.5), 10s);
  // Doubles just below 1 are 2^-53 apart, so this is the largest value that a draw from [0, 1) can
  // take.
  const double below_one = 1.0 - 0x1.0p-53;
  // The largest r rounds the factor to 1.2 in double arithmetic.
  EXPECT_LE(JitteredDuration(10s, 0.2, below_one), 12s);
  // The lower bound is 1000 ns short of 12s, which leaves room for rounding while still showing
  // that the top of the range is reached.
  EXPECT_GT(JitteredDuration(10s, 0.2, below_one), Duration(11'999'999'000));
  // Truncated to whole nanoseconds: 3 ns × 0.8 = 2.4 ns.
  EXPECT_EQ(JitteredDuration(Duration(3), 0.2, 0.0), Duration(2));
  // With a spread of zero the random value has no effect.
  EXPECT_EQ(JitteredDuration(10s, 0.0, 0.9), 10s);
}

TEST(JitteredPause, RandomUnitIsUniformOnHalfOpenInterval) {
  // The extremes start at the wrong ends so that the first sample replaces both.
  double lo = 1, hi = 0, sum = 0;
  constexpr int kSamples = 20000;
  for (int i = 0; i < kSamples; ++i) {
    const double r = UniformUnit();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
    lo = std::min(lo, r);
    hi = std::max(hi, r);
    sum += r;
  }
  // With 20000 samples, the chance that none falls in the lowest or highest hundredth is
  // negligible. The mean has a standard error of about 0.002, so a tolerance of 0.02 is some ten
  // times that and should not fail by chance.
  EXPECT_LT(lo, 0.01);
  EXPECT_GT(hi, 0.99);
  EXPECT_NEAR(sum / kSamples, 0.5, 0.02);
}

TEST(JitteredPause, EndsEarlyWhenContextEnds) {
  const PauseFunc pause = JitteredPause(0.2);
  // True means that the pause ran its full length, false that the context ended it.
  EXPECT_TRUE(pause(Context::Background(), 1ms));
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  const auto start = std::chrono::steady_clock::now();
  // A pause that ignored the context would hang here for an hour, so the one-second bound checks
  // that an already cancelled context returns at once.
  EXPECT_FALSE(pause(cancelled, 1h));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  Context later = Context::Background().WithCancel();
  // The thread captures a copy of the context, yet cancelling that copy must end the pause below:
  // copies share their cancellation. The short sleep lets the pause begin first, so that this
  // covers a wake-up in mid-wait.
  std::jthread canceller([later] {
    std::this_thread::sleep_for(20ms);
    later.Cancel();
  });
  EXPECT_FALSE(pause(later, 1h));
}

// ---------------------------------------------------------------------------
// Commands

TEST(Controller, StartsDisconnectedAndHealthy) {
  Rig<> rig;
  rig.Make();
  const State s = rig.S();
  EXPECT_EQ(s.Name, "Disconnected");
  EXPECT_EQ(s.Health, "Healthy");
  EXPECT_EQ(s.Selection, Sel("auto"));
  EXPECT_FALSE(s.Protected);
  EXPECT_FALSE(s.Since.has_value());
}

// With neither a run nor restored protection there is nothing to undo, so the generation does not
// advance and the engine is not called.
TEST(Controller, DisconnectWithoutRunIsANoOp) {
  Rig<> rig;
  rig.Make();
  ASSERT_TRUE(rig.ctl->Disconnect());
  EXPECT_EQ(rig.S().Generation, 0u);
  EXPECT_EQ(rig.S().Name, "Disconnected");
  EXPECT_TRUE(rig.log.All().empty());
}

TEST(Controller, ConnectStartsOneRunAndRefusesAnotherSelectionWhileItExists) {
  Rig<> rig;
  // The gate holds the run inside Plans, which keeps the state at Preparing while the commands
  // below are tried.
  Gate plan;
  rig.catalog.plans.Always([&](const Context& ctx, const Selection&) -> Result<std::vector<Profile>> {
    plan.Wait(ctx);
    return Fail("curl_failed");
  });
  rig.Make();
  const Selection s = Sel("auto", "DE");
  ASSERT_TRUE(rig.ctl->Connect(s));
  State st = rig.S();
  EXPECT_EQ(st.Name, "Preparing");
  EXPECT_EQ(st.Generation, 1u);
  EXPECT_EQ(st.Selection, s);
  // The run works on its own thread. Waiting until it is inside Plans makes the later count of one
  // call reliable.
  ASSERT_TRUE(plan.AwaitEntered(1));

  ASSERT_TRUE(rig.ctl->Connect(s));  // same selection: nothing happens
  EXPECT_EQ(rig.S().Generation, 1u);
  auto other = rig.ctl->Connect(Sel("auto", "NL"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Code(), "disconnect_before_changing_selection");
  EXPECT_EQ(rig.S().Selection, s);
  EXPECT_EQ(rig.log.Count("Plans"), 1);

  // The gate is not opened in this test: Disconnect cancels the run's context, and that lets Wait
  // return. The resulting curl_failed must not appear in the final state.
  ASSERT_TRUE(rig.ctl->Disconnect());
  st = rig.S();
  EXPECT_EQ(st.Name, "Disconnected");
  // Connect and Disconnect advance the generation by one each; the repeated and the refused
  // Connect do not.
  EXPECT_EQ(st.Generation, 2u);
  EXPECT_EQ(st.Selection, s);
  EXPECT_FALSE(st.Protected);
  EXPECT_TRUE(st.Error.empty());
}

TEST(Controller, DisconnectDuringRunStopsCoreThenReleasesWithFreshDeadlines) {
  Rig<> rig;
  rig.Plan({rig.P("a")});
  rig.Make();
  ASSERT_TRUE(rig.ctl->Connect(Sel()));
  // Connected and waiting in the monitoring loop.
  ASSERT_EQ(rig.clock.AwaitPause(), 10s);
  ASSERT_EQ(rig.S().Name, "Connected");
  ASSERT_TRUE(rig.S().Protected);

  ASSERT_TRUE(rig.ctl->Disconnect());
  const State s = rig.S();
  EXPECT_EQ(s.Name, "Disconnected");
  EXPECT_EQ(s.Health, "Healthy");
  EXPECT_EQ(s.Generation, 2u);
  EXPECT_FALSE(s.Protected);
  EXPECT_FALSE(s.Verified);
  EXPECT_TRUE(s.ServerID.empty());
  EXPECT_FALSE(s.Since.has_value());

  // The run's last two calls: Stop before Start, then its final Stop; then
  // Disconnect's Stop and Release.
  const auto calls = rig.log.All();
  ASSERT_GE(calls.size(), 4u);
  // Counting from the end keeps the check independent of how many calls the run made while
  // connecting.
  const Call& finalStop = calls[calls.size() - 3];
  const Call& stop = calls[calls.size() - 2];
  const Call& release = calls[calls.size() - 1];
  EXPECT_EQ(finalStop.Op, "Stop");
  EXPECT_EQ(stop.Op, "Stop");
  EXPECT_EQ(release.Op, "Release");
  // The run's context is already cancelled by now, so its final Stop needs a context of its own;
  // with the cancelled one the core might not be stopped.
  for (const Call* c : {&finalStop, &stop, &release}) {
    EXPECT_FALSE(c->ContextDone);
    ASSERT_TRUE(c->Remaining.has_value());
  }
  // The windows fit budgets of 6s for the run's final Stop and 10s for Disconnect's Stop, with up
  // to a second lost to scheduling. A budget already partly used by earlier work would fall below
  // them.
  EXPECT_GT(*finalStop.Remaining, 5s);
  EXPECT_LE(*finalStop.Remaining, 6s);
  EXPECT_GT(*stop.Remaining, 9s);
  EXPECT_LE(*stop.Remaining, 10s);
}

TEST(Controller, DisconnectTimingOutKeepsRunCountedAndIgnoresItsLateUpdates) {
  Rig<> rig;
  Gate plan;
  // A catalog that does not honour cancellation holds the run.
  rig.catalog.plans.Then([&](const Context& ctx, const Selection&) -> Result<std::vector<Profile>> {
    plan.Wait(ctx, /*honorCancel=*/false);
    return Fail("snapshot_expired");
  });
  // The short timeout makes Disconnect give up soon on a run that will not end.
  rig.Make(/*shutdownTimeout=*/100ms);
  const Selection s = Sel();
  ASSERT_TRUE(rig.ctl->Connect(s));
  ASSERT_TRUE(plan.AwaitEntered(1));

  auto st = rig.ctl->Disconnect();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Code(), "network_recovery_required");
  State blocked = rig.S();
  EXPECT_EQ(blocked.Name, "Blocked");
  EXPECT_EQ(blocked.Error, "network_recovery_required");
  EXPECT_EQ(blocked.Generation, 2u);
  // Protection stays in place because the run may still be working; releasing it now would let
  // traffic out during that time.
  EXPECT_EQ(rig.log.Count("Release"), 0);

  // The cancelled run still holds the kill switch: Connect starts nothing
  // and says that recovery is needed, whatever the selection.
  for (const Selection& again : {s, Sel("compatibility")}) {
    auto connect = rig.ctl->Connect(again);
    ASSERT_FALSE(connect);
    EXPECT_EQ(connect.error().Code(), "network_recovery_required");
  }
  // Both refusals happen before any state is touched, so the generation stays at Disconnect's 2
  // and the first selection is kept.
  EXPECT_EQ(rig.S().Generation, 2u);
  EXPECT_EQ(rig.S().Selection, s);
  EXPECT_EQ(rig.log.Count("Plans"), 1);

  // The run wakes, fails its plan and would report it: the superseded
  // generation keeps it from changing the state. Its final Stop follows.
  plan.Open();
  // The final Stop comes after the point where the run would have reported its error, so the state
  // can be checked from here on.
  ASSERT_TRUE(WaitUntil([&] { return rig.log.Count("Stop") >= 1; }));
  blocked = rig.S();
  EXPECT_EQ(blocked.Name, "Blocked");
  EXPECT_EQ(blocked.Error, "network_recovery_required");

  // A second Disconnect finds the run finished and recovers.
  ASSERT_TRUE(rig.ctl->Disconnect());
  EXPECT_EQ(rig.S().Name, "Disconnected");
  // Connect took 1, the timed-out Disconnect 2 and this one 3.
  EXPECT_EQ(rig.S().Generation, 3u);
  EXPECT_EQ(rig.log.Count("Release"), 1);
}

TEST(Controller, LateUpdateOfSupersededGenerationIsIgnored) {
  Rig<> rig;
  Gate plan;
  // The run waits at its plan, so the state cannot move on by itself.
  rig.catalog.plans.Then([&](const Context& ctx, const Selection&) -> Result<std::vector<Profile>> {
    plan.Wait(ctx, /*honorCancel=*/true);
    return Fail("snapshot_expired");
  });
  rig.Make();
  // Update applies a change when the given generation equals the current one. Before any Connect
  // that is 0, so this edit gets through and shows that the refusal further down is due to the
  // number.
  ControllerTestPeer::Update(*rig.ctl, 0, [](State& s) { s.Error = "first"; });
  EXPECT_EQ(rig.S().Error, "first");
  ASSERT_TRUE(rig.ctl->Connect(Sel()));  // generation 1
  ASSERT_TRUE(plan.AwaitEntered(1));
  const std::string before = rig.S().Name;
  // Connect has moved the generation on to 1, so an update still carrying 0 must be dropped.
  ControllerTestPeer::Update(*rig.ctl, 0, [](State& s) { s.Name = "Connected"; });
  EXPECT_EQ(rig.S().Name, before);
  EXPECT_NE(rig.S().Name, "Connected");
  plan.Open();
  EXPECT_TRUE(rig.ctl->Disconnect());
}

TEST(Controller, DisconnectEngineFailureBlocksAndClearsRun) {
  struct Case {
    const char* name;
    bool stopFails;
    bool releaseFails;
  };
  for (const Case c : {Case{"stop fails", true, false}, Case{"release fails", false, true}}) {
    SCOPED_TRACE(c.name);
    Rig<> rig;
    rig.Make();
    // Restored protection gives Disconnect something to undo; without it the call would be a no-op
    // and the scripted failures would not be reached.
    rig.ctl->RestoreProtection();
    if (c.stopFails) rig.engine.stop.ThenReturn(Fail("core_kill_failed"));
    if (c.releaseFails) rig.engine.release.ThenReturn(Fail("firewall_apply_failed"));
    auto st = rig.ctl->Disconnect();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Code(), c.stopFails ? "core_kill_failed" : "firewall_apply_failed");
    // Stop comes first, and its failure ends the command before Release: protection is not lifted
    // while the core may still be running.
    EXPECT_EQ(rig.log.Count("Release"), c.stopFails ? 0 : 1);
    State s = rig.S();
    EXPECT_EQ(s.Name, "Blocked");
    // The caller gets the engine's own code, while the state shows the general recovery code.
    EXPECT_EQ(s.Error, "network_recovery_required");
    EXPECT_TRUE(s.Protected);

    // The run is cleared: another selection may connect, and it keeps protection.
    rig.catalog.plans.AlwaysReturn(Fail("curl_failed"));
    ASSERT_TRUE(rig.ctl->Connect(Sel("compatibility")));
    // The failed plan sends the run into a 30s pause. Reaching it shows that the run was accepted
    // and has dealt with the failure, so the state can be read without a race.
    ASSERT_EQ(rig.clock.AwaitPause(), 30s);
    EXPECT_TRUE(rig.S().Protected);
  }
}

TEST(Controller, RestoreProtectionThenDisconnectRemovesKillSwitch) {
  Rig<> rig;
  rig.Make();
  rig.ctl->RestoreProtection();
  State s = rig.S();
  EXPECT_EQ(s.Name, "Blocked");
  EXPECT_EQ(s.Error, "network_recovery_required");
  EXPECT_TRUE(s.Protected);
  // RestoreProtection changes the state without starting a new generation; the Disconnect below is
  // what advances it to 1.
  EXPECT_EQ(s.Generation, 0u);

  ASSERT_TRUE(rig.ctl->Disconnect());
  s = rig.S();
  EXPECT_EQ(s.Name, "Disconnected");
  EXPECT_FALSE(s.Protected);
  EXPECT_TRUE(s.Error.empty());
  EXPECT_EQ(s.Generation, 1u);
  // RestoreProtection itself logs no call, so both entries belong to Disconnect. The order
  // matters: the core stops before the protection goes.
  EXPECT_EQ(rig.log.Ops(), (std::vector<std::string>{"Stop", "Release"}));
}

TEST(Controller, ConnectFromRestoredProtectionReportsReconnecting) {
  Rig<> rig;
  Gate plan;
  rig.catalog.plans.Always([&](const Context& ctx, const Selection&) -> Result<std::vector<Profile>> {
    plan.Wait(ctx);
    return Fail("curl_failed");
  });
  rig.Make();
  rig.ctl->RestoreProtection();
  ASSERT_TRUE(rig.ctl->Connect(Sel()));
  ASSERT_TRUE(plan.AwaitEntered(1));
  const State s = rig.S();
  // The same stage reads Preparing when nothing was protected beforehand. Here protection is
  // already on, so Connect keeps it, clears the recovery error and reports Reconnecting.
  EXPECT_EQ(s.Name, "Reconnecting");
  EXPECT_TRUE(s.Protected);
  EXPECT_TRUE(s.Error.empty());
  plan.Open();
}

TEST(Controller, TellsEachChangeOfTheStateNameOnceWithItsRecord) {
  Rig<> rig;
  rig.Plan({rig.P("a")});
  std::mutex mu;
  std::vector<State> seen;
  rig.nameChanged = [&](const State& s) {
    std::lock_guard lock(mu);
    seen.push_back(s);
  };
  rig.Make();
  rig.ctl->RestoreProtection();
  ASSERT_TRUE(rig.ctl->Connect(Sel()));
  ASSERT_EQ(rig.clock.AwaitPause(), 10s);  // connected and monitoring
  ASSERT_EQ(rig.S().Name, "Connected");
  ASSERT_TRUE(rig.ctl->Disconnect());

  std::lock_guard lock(mu);
  std::vector<std::string> names;
  for (const State& s : seen) names.push_back(s.Name);
  ASSERT_GE(names.size(), 5u) << ::testing::PrintToString(names);
  EXPECT_EQ(names.front(), "Blocked");
  EXPECT_EQ(seen.front().Error, "network_recovery_required");
  EXPECT_EQ(names[1], "Preparing");
  EXPECT_NE(std::find(names.begin(), names.end(), "Connected"), names.end()) << ::testing::PrintToString(names);
  EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
            (std::vector<std::string>{"Disconnecting", "Disconnected"}));
  // Changes of health, verification or the server within one name are not told.
  for (size_t i = 1; i < names.size(); ++i) EXPECT_NE(names[i], names[i - 1]) << ::testing::PrintToString(names);
}

TEST(Controller, GoogleVerifiedIsNeverReportedWithoutVerified) {
  Rig<> rig;
  rig.Plan({rig.P("a")});
  HealthResult offline = testing::VerifiedHealth();
  // The other fields stay those of a verified result, so the flags can drop only because of
  // Offline.
  offline.Offline = true;
  rig.Make();

  // Snapshots taken concurrently with the whole run must all keep the rule.
  std::atomic<bool> stop{false};
  std::atomic<int> violations{0};
  std::jthread reader([&] {
    while (!stop) {
      // Both checks use one snapshot. Reading the two flags through separate calls could straddle
      // an update and count a violation that did not happen.
      const State s = rig.ctl->State();
      if (s.GoogleVerified && !s.Verified) ++violations;
      const Json j = Json::parse(EncodeState(s));
      if (j["google_verified"].get<bool>() && !j["verified"].get<bool>()) ++violations;
    }
  });

  ASSERT_TRUE(rig.ctl->Connect(Sel()));
  ASSERT_EQ(rig.clock.AwaitPause(), 10s);
  State s = rig.S();
  EXPECT_TRUE(s.Verified);
  EXPECT_TRUE(s.GoogleVerified);

  // The result has to be queued before Release, because ending the pause lets the run go on to its
  // next health check.
  rig.engine.health.ThenReturn(offline);
  rig.clock.Release();
  // The next pause begins once the offline result has been handled, so the state below is settled.
  ASSERT_EQ(rig.clock.AwaitPause(), 10s);
  s = rig.S();
  EXPECT_EQ(s.Name, "Offline");
  EXPECT_FALSE(s.Verified);
  EXPECT_FALSE(s.GoogleVerified);

  ASSERT_TRUE(rig.ctl->Disconnect());
  // The reader loops until this flag is set, so the flag must come before the join, and the join
  // before the count is read.
  stop = true;
  reader.join();
  EXPECT_EQ(violations.load(), 0);
}

TEST(Controller, StatusAnswersWhileDisconnectWaitsForTheRun) {
  Rig<> rig;
  Gate plan;
  rig.catalog.plans.Then([&](const Context& ctx, const Selection&) -> Result<std::vector<Profile>> {
    // Ignoring cancellation keeps Disconnect waiting until the test opens the gate, well within
    // the 5s timeout.
    plan.Wait(ctx, /*honorCancel=*/false);
    return Fail("curl_failed");
  });
  rig.Make(/*shutdownTimeout=*/5s);
  ASSERT_TRUE(rig.ctl->Connect(Sel()));
  ASSERT_TRUE(plan.AwaitEntered(1));

  // Disconnect blocks, so it gets its own thread. The polling below succeeds only if the state can
  // be read during that wait.
  std::jthread disconnect([&] { EXPECT_TRUE(rig.ctl->Disconnect()); });
  ASSERT_TRUE(WaitUntil([&] { return rig.S().Name == "Disconnecting"; }));
  // The generation advances before the wait is over, so updates from the cancelled run are already
  // out of date.
  EXPECT_EQ(rig.S().Generation, 2u);
  plan.Open();
  disconnect.join();
  EXPECT_EQ(rig.S().Name, "Disconnected");
}

}  // namespace
}  // namespace orv::vpn
