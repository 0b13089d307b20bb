// Test doubles for the controller: a virtual clock whose pauses advance it
// instantly (and can be held so a test inspects the state mid-wait), a
// scriptable catalog and engine that record every call, and profile fixtures.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/context.h"
#include "helper/base/error.h"
#include "helper/base/time.h"
#include "helper/vpn/control/controller.h"
#include "helper/vpn/model/engine.h"
#include "helper/vpn/model/profile.h"
#include "helper/vpn/model/selection.h"

namespace orv::vpn::testing {

// How long a test waits in real time for the code under test to get somewhere.
inline constexpr Duration kRealTimeLimit = 10s;

// A clock that moves only when told to, and a pause that advances it.
//
// Every pause records its nominal duration. A pause passes at once while the
// allowance (AllowPauses) lasts; otherwise it parks until Release() or until
// its context ends, so the test can look at the state the loop is waiting in.
class VirtualClock {
 public:
  // 2026-03-01T12:00:00+03:00 with a monotonic reading.
  VirtualClock();

  Instant Now() const;
  void Advance(Duration d);

  Clock AsClock();
  PauseFunc AsPause();

  // The pause: records `d`; waits for the allowance or Release(); then
  // advances the clock by `d` and returns true. False if `ctx` ends first.
  bool Pause(const Context& ctx, Duration d);

  // Waits for a pause to be parked; its nominal duration, or nullopt when
  // none parks within kRealTimeLimit.
  std::optional<Duration> AwaitPause();
  // Lets the parked pause go and waits until it has returned.
  void Release();
  // Lets the next `n` pauses pass without parking.
  void AllowPauses(int64_t n);

  // Nominal durations of every pause so far, in order.
  std::vector<Duration> Pauses() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t mono_ns_ = 0;
  int64_t allowance_ = 0;
  uint64_t entered_ = 0;     // pauses begun
  uint64_t parked_ = 0;      // sequence number of the parked pause, 0 for none
  uint64_t left_ = 0;        // highest sequence number that has returned
  std::vector<Duration> pauses_;
};

// A blocking point for scripted calls.
class Gate {
 public:
  // Blocks until Open() or, when `honorCancel`, until `ctx` ends; true when
  // opened. Gives up after kRealTimeLimit so a broken test cannot hang.
  bool Wait(const Context& ctx, bool honorCancel = true);
  void Open();
  // Waits until `n` calls have entered Wait; false on the real-time limit.
  bool AwaitEntered(int n);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
};

// Per-call results: queued behaviours first, then the standing one.
template <class Sig>
class Script;

template <class R, class... A>
class Script<R(A...)> {
 public:
  using Fn = std::function<R(A...)>;

  explicit Script(Fn standing) : always_(std::move(standing)) {}

  // The next call runs `f`.
  void Then(Fn f) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(f));
  }
  void ThenReturn(R r) {
    Then([r](A...) { return r; });
  }
  // Every call after the queued ones runs `f`.
  void Always(Fn f) {
    std::lock_guard lock(mu_);
    always_ = std::move(f);
  }
  void AlwaysReturn(R r) {
    Always([r](A...) { return r; });
  }

  R operator()(A... args) {
    Fn f;
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty()) {
        f = std::move(queue_.front());
        queue_.pop_front();
      } else {
        f = always_;
      }
    }
    return f(args...);
  }

 private:
  std::mutex mu_;
  std::deque<Fn> queue_;
  Fn always_;
};

// One recorded call of the fakes.
struct Call {
  std::string Op;   // "Plans", "Prepare", "Probe", "Start", "Stop", "Health", "Release", "SpeedAvailable",
 // "MeasureSpeed", "EndMeasurement"
  std::string Key;  // the profile's key, or the candidates' keys joined by ","
  Instant At;       // virtual time of the call
  bool ContextDone = false;
  std::optional<Duration> Remaining;  // time left on the call's context
};

// A log of calls shared by the catalog and the engine, so order is visible.
class CallLog {
 public:
  void Add(Call c);
  std::vector<Call> All() const;
  std::vector<std::string> Ops() const;
  int Count(std::string_view op) const;
  // Keys of the calls of `op`, in order.
  std::vector<std::string> Keys(std::string_view op) const;

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

class FakeCatalog : public Catalog {
 public:
  FakeCatalog(VirtualClock& clock, CallLog& log);

  // Standing result: an empty plan.
  Script<Result<std::vector<Profile>>(const Context&, const Selection&)> plans;
  Result<std::vector<Profile>> Plans(const Context& ctx, const Selection& selection) override;

 private:
  VirtualClock& clock_;
  CallLog& log_;
};

// An engine without throughput capability.
class FakeEngine : public Engine {
 public:
  FakeEngine(VirtualClock& clock, CallLog& log);

  // Standing results: a verified health check, every other call succeeds and
  // every probe is healthy (latency from ProbeLatency, 100 ms otherwise).
  Script<HealthResult(const Context&)> health;
  Script<Status(const Context&, const std::vector<Profile>&)> prepare;
  Script<Result<Measurement>(const Context&, const Profile&)> probe;
  Script<Status(const Context&)> release;
  Script<Status(const Context&, const Profile&)> start;
  Script<Status(const Context&)> stop;

  HealthResult Health(const Context& ctx) override;
  Status Prepare(const Context& ctx, const std::vector<Profile>& candidates) override;
  Result<Measurement> Probe(const Context& ctx, const Profile& profile) override;
  Status Release(const Context& ctx) override;
  Status Start(const Context& ctx, const Profile& profile) override;
  Status Stop(const Context& ctx) override;

  // Highest number of Probe calls seen running at once.
  int MaxConcurrentProbes() const { return max_probes_.load(); }

  // A healthy measurement of `p` taken now.
  Measurement HealthyMeasurement(const Profile& p, Duration latency) const;

 protected:
  void Record(std::string op, std::string key, const Context& ctx);
  VirtualClock& clock_;
  CallLog& log_;

 private:
  std::atomic<int> probes_running_{0};
  std::atomic<int> max_probes_{0};
};

// An engine that also offers throughput measurements.
class FakeSpeedEngine : public FakeEngine, public SpeedMeter {
 public:
  FakeSpeedEngine(VirtualClock& clock, CallLog& log);

  // Standing results: available, 50 Mbit/s.
  Script<bool()> speedAvailable;
  Script<Result<double>(const Context&, const Profile&)> measureSpeed;

  bool SpeedAvailable() override;
  Result<double> MeasureSpeed(const Context& ctx, const Profile& profile) override;
  void EndMeasurement() override;
};

// An engine whose tunnel core can be killed, with the exit watched.
class FakeTunnelEngine : public FakeEngine, public TunnelWatch {
 public:
  FakeTunnelEngine(VirtualClock& clock, CallLog& log);

  // A successful start gives the new tunnel a fresh exit event.
  Status Start(const Context& ctx, const Profile& profile) override;
  // Reports a dead core, without asking the script, while the tunnel is killed.
  HealthResult Health(const Context& ctx) override;
  std::shared_ptr<const Event> TunnelExit() override;

  // Kills the running tunnel core: its exit is set and health checks report
  // it dead until the next successful start.
  void KillTunnel();

 private:
  std::mutex mu_;
  std::shared_ptr<Event> exit_;
  bool dead_ = false;
};

// A health result that passes every check.
HealthResult VerifiedHealth(std::string exitIP = "45.67.89.10");

// A "naive" profile that passes validation for an "auto" selection with any
// country, protocol and server, from `now` for a day. `id` names its server.
Profile TestProfile(const std::string& id, const Instant& now);
// The same profile made to fail validation.
Profile InvalidProfile(const std::string& id, const Instant& now);

}  // namespace orv::vpn::testing

namespace orv::vpn {

// Reaches the controller's internals that the tests drive directly.
class ControllerTestPeer {
 public:
  static std::vector<Measurement> Measure(Controller& c, const Context& ctx, const std::vector<Profile>& profiles,
                                          bool metered) {
    return c.measure(ctx, profiles, metered);
  }
  static HealthResult Health(Controller& c, const Context& ctx) { return c.health(ctx); }
  static vpn::Budget& Budget(Controller& c) { return *c.budget; }
  static void Update(Controller& c, uint64_t generation, const std::function<void(vpn::State&)>& fn) {
    c.update(generation, fn);
  }
  static Duration Backoff(const Controller& c, int64_t n) { return c.backoff(n); }
};

namespace testing {

// Polls `pred` until it holds or kRealTimeLimit passes.
bool WaitUntil(const std::function<bool()>& pred);

// A controller wired to a virtual clock and the fakes. The controller is
// declared last so it is destroyed (its run joined) before the fakes.
template <class EngineT = FakeEngine>
struct Rig {
  VirtualClock clock;
  CallLog log;
  FakeCatalog catalog{clock, log};
  EngineT engine{clock, log};
  AutoPolicy policy = DefaultPolicy();
  std::unique_ptr<Controller> ctl;
  // Given to the controller as its ControllerOptions::nameChanged.
  std::function<void(const vpn::State&)> nameChanged;

  Controller& Make(Duration shutdownTimeout = 5s) {
    ctl = NewController(catalog, engine, policy,
                        ControllerOptions{clock.AsClock(), clock.AsPause(), shutdownTimeout, nameChanged});
    return *ctl;
  }
  Profile P(const std::string& id) const { return TestProfile(id, clock.Now()); }
  // Every plan request returns `profiles`.
  void Plan(std::vector<Profile> profiles) { catalog.plans.AlwaysReturn(std::move(profiles)); }
  vpn::State S() const { return ctl->State(); }
};

}  // namespace testing
}  // namespace orv::vpn
