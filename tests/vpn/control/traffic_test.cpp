// The tunnel's traffic in the state record, from counter files in a temporary
// directory laid out as the kernel's statistics directory of an interface.
#include "helper/vpn/control/traffic.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "helper/vpn/control/controller.h"
#include "tests/support/fake_engine.h"

namespace orv::vpn {
namespace {

using testing::VirtualClock;

class TrafficTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("orv-traffic-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    Counters(0, 0);
    since = clock.Now();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The interface's counters as the kernel writes them: a number and a newline.
  void Counters(uint64_t rx, uint64_t tx) {
    std::ofstream(dir / "rx_bytes") << rx << "\n";
    std::ofstream(dir / "tx_bytes") << tx << "\n";
  }
  std::unique_ptr<TrafficMeter> Meter() { return std::make_unique<TrafficMeter>(dir.string(), clock.AsClock()); }
  State Connected(uint64_t generation = 1) const {
    State s;
    s.Name = kConnected;
    s.Generation = generation;
    s.Verified = true;
    s.Since = since;
    return s;
  }
  static State Filled(TrafficMeter& m, State s) {
    m.Fill(s);
    return s;
  }

  std::filesystem::path dir;
  VirtualClock clock;
  Instant since;
};

TEST_F(TrafficTest, CountsFromTheFirstVerifiedReadingAndOnlyWhileConnected) {
  auto m = Meter();
  Counters(5000, 700);  // the verification's own traffic, and what came before
  State s = Filled(*m, Connected());
  EXPECT_EQ(s.BytesDown, 0u);
  EXPECT_EQ(s.BytesUp, 0u);
  EXPECT_FALSE(s.SpeedMbps) << "one reading has no rate";

  clock.Advance(2s);
  Counters(5000 + 2'000'000, 700 + 500'000);
  s = Filled(*m, Connected());
  EXPECT_EQ(s.BytesDown, 2'000'000u);
  EXPECT_EQ(s.BytesUp, 500'000u);
  ASSERT_TRUE(s.SpeedMbps);
  EXPECT_DOUBLE_EQ(*s.SpeedMbps, 10.0);  // 2.5 MB in 2 s

  // Every other state carries no traffic, even a record that held some.
  for (const char* name :
       {kDisconnected, kPreparing, kReconnecting, kVerifying, kOffline, kBlocked, kDisconnecting}) {
    State other = Connected();
    other.Name = name;
    other.BytesDown = 1;
    other.BytesUp = 1;
    other.SpeedMbps = 1;
    m->Fill(other);
    EXPECT_FALSE(other.BytesDown) << name;
    EXPECT_FALSE(other.BytesUp) << name;
    EXPECT_FALSE(other.SpeedMbps) << name;
  }
  // Connected without a Since (never verified) has nothing to count from.
  State unverified = Connected();
  unverified.Since.reset();
  EXPECT_FALSE(Filled(*m, unverified).BytesDown);
}

TEST_F(TrafficTest, ANewConnectionStartsFromZero) {
  auto m = Meter();
  Counters(1000, 1000);
  (void)Filled(*m, Connected());
  clock.Advance(3s);
  Counters(9000, 4000);
  EXPECT_EQ(Filled(*m, Connected()).BytesDown, 8000u);

  // Another profile verified: a new Since, and the count starts again.
  since = clock.Now();
  State next = Filled(*m, Connected());
  EXPECT_EQ(next.BytesDown, 0u);
  EXPECT_EQ(next.BytesUp, 0u);
  // So does a new generation (a new connect).
  Counters(12000, 4000);
  EXPECT_EQ(Filled(*m, Connected(2)).BytesDown, 0u);
}

TEST_F(TrafficTest, CountersThatGoBackKeepWhatWasCounted) {
  auto m = Meter();
  Counters(100, 10);
  (void)Filled(*m, Connected());
  Counters(600, 60);
  EXPECT_EQ(Filled(*m, Connected()).BytesDown, 500u);
  // The interface was made anew: its counters start over.
  Counters(40, 4);
  State s = Filled(*m, Connected());
  EXPECT_EQ(s.BytesDown, 540u);
  EXPECT_EQ(s.BytesUp, 54u);
  Counters(100, 10);
  s = Filled(*m, Connected());
  EXPECT_EQ(s.BytesDown, 600u);
  EXPECT_EQ(s.BytesUp, 60u);
}

TEST_F(TrafficTest, UnreadableCountersGiveNull) {
  const struct {
    const char* name;
    const char* rx;  // null: no file
  } cases[] = {{"missing", nullptr}, {"empty", ""}, {"text", "many\n"}, {"negative", "-5\n"}, {"unit", "12 kB\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Meter();
    std::filesystem::remove(dir / "rx_bytes");
    if (c.rx) std::ofstream(dir / "rx_bytes") << c.rx;
    State s = Connected();
    s.BytesDown = 7;
    m->Fill(s);
    EXPECT_FALSE(s.BytesDown);
    EXPECT_FALSE(s.BytesUp);
    EXPECT_FALSE(s.SpeedMbps);
  }
}

TEST_F(TrafficTest, RateFollowsTheLastFewSeconds) {
  auto m = Meter();
  uint64_t rx = 0;
  State s;
  // 1 MB/s for 10 s, read every 2 s (as the app polls) ...
  for (int i = 0; i <= 5; ++i) {
    Counters(rx, 0);
    s = Filled(*m, Connected());
    clock.Advance(2s);
    rx += 2'000'000;
  }
  ASSERT_TRUE(s.SpeedMbps);
  EXPECT_DOUBLE_EQ(*s.SpeedMbps, 8.0);
  // ... then idle: a window later the rate is zero, not the connection's average.
  for (int i = 0; i < 4; ++i) {
    s = Filled(*m, Connected());
    clock.Advance(2s);
  }
  ASSERT_TRUE(s.SpeedMbps);
  EXPECT_DOUBLE_EQ(*s.SpeedMbps, 0.0);
  EXPECT_EQ(s.BytesDown, 10'000'000u);

  // Readings in quick succession give no rate over less than a second.
  auto quick = Meter();
  Counters(0, 0);
  (void)Filled(*quick, Connected());
  clock.Advance(300ms);
  Counters(1'000'000, 0);
  s = Filled(*quick, Connected());
  EXPECT_FALSE(s.SpeedMbps);
  EXPECT_EQ(s.BytesDown, 1'000'000u);
}

// The controller counts from the moment the tunnel was verified, not from the
// first status call after it, and its snapshots carry the counts while Connected.
TEST_F(TrafficTest, ControllerCountsFromVerification) {
  testing::CallLog log;
  testing::FakeCatalog catalog{clock, log};
  testing::FakeEngine engine{clock, log};
  auto ctl = NewController(catalog, engine, DefaultPolicy(),
                           ControllerOptions{clock.AsClock(), clock.AsPause(), 5s, {}, Meter()});
  Counters(3000, 300);
  EXPECT_FALSE(ctl->State().BytesDown) << "Disconnected";
  EXPECT_NE(EncodeState(ctl->State()).find(R"("bytes_down":null,"bytes_up":null,"speed_mbps":null})"),
            std::string::npos);

  ControllerTestPeer::Update(*ctl, 0, [this](State& st) {
    st.Name = kConnected;
    st.Verified = true;
    st.Since = since;
  });
  clock.Advance(2s);
  Counters(3000 + 4000, 300 + 1000);
  const State s = ctl->State();
  EXPECT_EQ(s.BytesDown, 4000u);
  EXPECT_EQ(s.BytesUp, 1000u);
  ASSERT_TRUE(s.SpeedMbps);
  EXPECT_DOUBLE_EQ(*s.SpeedMbps, 0.02);
  EXPECT_NE(EncodeState(s).find("\"bytes_down\":4000,\"bytes_up\":1000,\"speed_mbps\":0.02}"), std::string::npos)
      << EncodeState(s);

  ControllerTestPeer::Update(*ctl, 0, [](State& st) { st.Name = kReconnecting; });
  EXPECT_FALSE(ctl->State().BytesDown);
}

}  // namespace
}  // namespace orv::vpn
