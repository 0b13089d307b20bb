// The start-up decision with always-on (on the controller's virtual clock,
// with the fake catalog and engine) and `orvd block-at-boot`'s choice of
// what to load.
#include "helper/vpn/daemon/always_on.h"

#include <gtest/gtest.h>

#include "helper/vpn/control/controller.h"
#include "tests/support/fake_engine.h"

namespace orv::vpn {
namespace {

using testing::Gate;
using testing::Rig;
using testing::WaitUntil;

// Builds the settings as a test wants them seen at start-up. The defaults stand for readable
// settings with no stored selection, so `View(false)` is plain always-on off.
SettingsView View(bool always_on, Selection last = {}, bool unreadable = false) {
  SettingsView v;
  v.Values.AlwaysOn = always_on;
  v.Values.LastSelection = std::move(last);
  v.Unreadable = unreadable;
  return v;
}

// A stored selection (auto, DE) is passed in on purpose: with always-on off it must not start a
// run, and only the table flag decides between "Disconnected" and "Blocked".
TEST(ResumeAtStart, WithoutAlwaysOnTheStartIsAsBefore) {
  struct Case {
    const char* name;
    bool table;
    const char* state;
    bool is_protected;
    const char* error;
  };
  const Case cases[] = {
      {"no table", false, "Disconnected", false, ""},
      {"table from an earlier run", true, "Blocked", true, "network_recovery_required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig per case, so the generation, the call log and the clock's pauses checked below
    // belong to this case alone.
    Rig<> rig;
    rig.Plan({rig.P("a")});
    rig.Make();
    ASSERT_TRUE(ResumeAtStart(*rig.ctl, c.table, View(false, Selection{"auto", "DE", "", "", false})));
    const State s = rig.S();
    EXPECT_EQ(s.Name, c.state);
    EXPECT_EQ(s.Protected, c.is_protected);
    EXPECT_EQ(s.Error, c.error);
    EXPECT_EQ(s.Generation, 0u) << "no run was started";
    EXPECT_TRUE(rig.log.All().empty());
    EXPECT_TRUE(rig.clock.Pauses().empty());
  }
}

TEST(ResumeAtStart, WithAlwaysOnTheDaemonConnectsWithTheLastSelection) {
  struct Case {
    const char* name;
    bool table;
    SettingsView settings;
    Selection expected;
    // The state's name while the first plan request is still held: "Reconnecting" when a table
    // already protects the host, "Preparing" when none does.
    const char* first_pass;
    bool protected_at_first_pass;
  };
  const Selection de{"compatibility", "DE", "", "", true};
  const Case cases[] = {
      {"table in place (after block-at-boot or a crash)", true, View(true, de), de, "Reconnecting", true},
      {"no table", false, View(true, de), de, "Preparing", false},
      {"unreadable settings count as always-on", true, View(true, {}, true), Selection{}, "Reconnecting", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig<> rig;
    Gate firstPlan;
    // Holds the run inside its first plan request, so that the state between start and arming can
    // be read without a race.
    rig.catalog.plans.Then([&](const Context& ctx, const Selection&) -> Result<std::vector<Profile>> {
      firstPlan.Wait(ctx);
      return std::vector<Profile>{rig.P("a")};
    });
    rig.Plan({rig.P("a")});
    rig.Make();
    ASSERT_TRUE(ResumeAtStart(*rig.ctl, c.table, c.settings));

    // The state is read only after the run has entered the request, and the gate opens only after
    // the checks; in any other order the run could be in another state by then.
    ASSERT_TRUE(firstPlan.AwaitEntered(1));
    State s = rig.S();
    EXPECT_EQ(s.Name, c.first_pass);
    EXPECT_EQ(s.Protected, c.protected_at_first_pass);
    EXPECT_EQ(s.Error, "") << "the recovery error is gone once the run begins";
    EXPECT_EQ(s.Selection, c.expected);
    firstPlan.Open();

    ASSERT_TRUE(WaitUntil([&] { return rig.S().Name == "Connected"; })) << rig.S().Name;
    s = rig.S();
    EXPECT_TRUE(s.Protected);
    EXPECT_TRUE(s.Verified);
    EXPECT_EQ(s.Selection, c.expected);
    const auto ops = rig.log.Ops();
    // Fatal, because the next lines index the first two entries.
    ASSERT_GE(ops.size(), 2u);
    EXPECT_EQ(ops[0], "Plans");
    EXPECT_EQ(ops[1], "Prepare") << "the run's arming replaces the table before any probe";
    EXPECT_EQ(rig.log.Count("Release"), 0) << "the block is never lifted on the way";

    // The user stays in control: a disconnect ends the session and lifts the block.
    ASSERT_TRUE(rig.ctl->Disconnect());
    EXPECT_EQ(rig.S().Name, "Disconnected");
    EXPECT_FALSE(rig.S().Protected);
    // The count was 0 before the disconnect, so this one release is the disconnect's own.
    EXPECT_EQ(rig.log.Count("Release"), 1);
  }
}

// A policy that must never be asked for: always-on off reads no configuration.
Result<NetworkPolicy> NotAsked() {
  // Records a failure without returning, which a fatal assertion could not do in a function that
  // returns a value; the error below then gives the caller a result.
  ADD_FAILURE() << "the configuration was read";
  return Fail("configuration_unreadable");
}

TEST(BlockAtBoot, WithAlwaysOnOffNothingIsReadOrLoaded) { EXPECT_TRUE(BlockAtBoot(View(false), NotAsked)); }

TEST(BlockAtBoot, AConfigurationThatCannotBeReadIsReportedWithItsCode) {
  // The configuration reader fails, so there is no policy to load, and its code must reach the
  // caller unchanged.
  auto s =
      BlockAtBoot(View(true), []() -> Result<NetworkPolicy> { return Fail("configuration_missing_or_untrusted"); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Code(), "configuration_missing_or_untrusted");
}

}  // namespace
}  // namespace orv::vpn
