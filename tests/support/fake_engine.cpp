/*
 * Implements a virtual clock, gates, a shared call log and scripted engine and catalog fakes, so
 * that a test can drive a controller step by step without real delays. A faked call first records
 * itself in the log with the virtual time and the state of its context, then runs its script, so
 * the entry exists even while the script blocks or after it fails. Virtual time moves only through
 * Advance or a pause that passes, while waits on other threads are bounded by real time. The
 * clock, gate and log each guard their state with their own mutex, and the fakes keep references
 * to the clock and log, which must outlive them.
 */
#include "tests/support/fake_engine.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace orv::vpn::testing {

namespace {

// 2026-03-01T09:00:00Z, shown at +03:00.
constexpr int64_t kStartUnix = 1772355600;
constexpr int32_t kStartOffset = 3 * 3600;
constexpr int64_t kStartMono = 1'000'000'000'000;  // an arbitrary monotonic origin

std::string JoinKeys(const std::vector<Profile>& profiles) {
  std::string out;
  for (const Profile& p : profiles) {
    if (!out.empty()) out += ",";
    out += p.Key();
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// VirtualClock

VirtualClock::VirtualClock() = default;

// Wall and monotonic time both derive from mono_ns_, so they cannot drift apart. After 1.5 s of
// virtual time, sec is kStartUnix + 1, nsec is 500,000,000 and the monotonic reading is
// 1,001,500,000,000.
Instant VirtualClock::Now() const {
  std::lock_guard lock(mu_);
  const int64_t sec = kStartUnix + mono_ns_ / 1'000'000'000;
  const auto nsec = static_cast<int32_t>(mono_ns_ % 1'000'000'000);
  return Instant::WithMonotonic(sec, nsec, kStartOffset, kStartMono + mono_ns_);
}

// Does not wake or shorten a parked pause, which still adds its full duration when it passes.
void VirtualClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  mono_ns_ += d.count();
}

// The returned function captures this object, so the clock must outlive whoever holds it.
Clock VirtualClock::AsClock() {
  return [this] { return Now(); };
}

PauseFunc VirtualClock::AsPause() {
  return [this](const Context& ctx, Duration d) { return Pause(ctx, d); };
}

bool VirtualClock::Pause(const Context& ctx, Duration d) {
  std::unique_lock lock(mu_);
  // Numbering starts at 1, which leaves 0 free to mean that nothing is parked. The duration is
  // stored under the same lock, so pause number seq sits at pauses_[seq - 1].
  const uint64_t seq = ++entered_;
  pauses_.push_back(d);
  bool passed = true;
  if (allowance_ > 0) {
    --allowance_;
  } else {
    parked_ = seq;
    cv_.notify_all();
    // The run's context only ends by cancellation; poll it beside the condition.
    while (allowance_ == 0 && !ctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(2));
    // A cancelled pause leaves the allowance untouched for a later one.
    if (allowance_ > 0 && !ctx.Done()) {
      --allowance_;
    } else {
      passed = false;
    }
    parked_ = 0;
  }
  // The context is checked again because the allowance path above never looked at it. An ended
  // context must not move the clock, though on that path it has already used up one allowance.
  if (passed && !ctx.Done()) {
    mono_ns_ += d.count();
  } else {
    passed = false;
  }
  // Taking the maximum keeps left_ from going backwards when pauses return out of order.
  left_ = std::max(left_, seq);
  cv_.notify_all();
  return passed;
}

std::optional<Duration> VirtualClock::AwaitPause() {
  std::unique_lock lock(mu_);
  // The predicate also catches a pause that parked before this call, so no wakeup can be missed.
  if (!cv_.wait_for(lock, kRealTimeLimit, [this] { return parked_ != 0; })) return std::nullopt;
  return pauses_[parked_ - 1];
}

void VirtualClock::Release() {
  std::unique_lock lock(mu_);
  const uint64_t seq = parked_;
  // With nothing parked no allowance is added, as it would let a later pause slip through unseen.
  if (seq == 0) return;
  ++allowance_;
  cv_.notify_all();
  // Waiting for the pause to leave means the clock has already moved when this returns. If pause 3
  // is parked for 5 s, the allowance goes from 0 to 1, the pause takes it back to 0, adds 5 s and
  // sets left_ to 3, which ends this wait.
  cv_.wait_for(lock, kRealTimeLimit, [this, seq] { return left_ >= seq; });
}

// A pause already parked takes one of the n: with one parked, a call with 3 leaves 2 for later
// pauses.
void VirtualClock::AllowPauses(int64_t n) {
  std::lock_guard lock(mu_);
  allowance_ += n;
  cv_.notify_all();
}

std::vector<Duration> VirtualClock::Pauses() const {
  std::lock_guard lock(mu_);
  return pauses_;
}

// ---------------------------------------------------------------------------
// Gate

bool Gate::Wait(const Context& ctx, bool honorCancel) {
  std::unique_lock lock(mu_);
  // Counted before blocking and never decremented, so AwaitEntered sees the total of calls so far,
  // including those that have left or found the gate open.
  ++entered_;
  cv_.notify_all();
  const auto limit = std::chrono::steady_clock::now() + kRealTimeLimit;
  while (!open_ && !(honorCancel && ctx.Done())) {
    if (std::chrono::steady_clock::now() >= limit) return false;
    // Cancelling the context does not signal cv_, so the wait wakes every 2 ms to look at it
    // again.
    cv_.wait_for(lock, std::chrono::milliseconds(2));
  }
  // An open gate wins over a context that ended at the same moment.
  return open_;
}

// Nothing closes the gate again, so later waits pass at once.
void Gate::Open() {
  std::lock_guard lock(mu_);
  open_ = true;
  cv_.notify_all();
}

bool Gate::AwaitEntered(int n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kRealTimeLimit, [this, n] { return entered_ >= n; });
}

// ---------------------------------------------------------------------------
// CallLog

void CallLog::Add(Call c) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(c));
}

std::vector<Call> CallLog::All() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> CallLog::Ops() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ops;
  for (const Call& c : calls_) ops.push_back(c.Op);
  return ops;
}

int CallLog::Count(std::string_view op) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [op](const Call& c) { return c.Op == op; }));
}

std::vector<std::string> CallLog::Keys(std::string_view op) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  for (const Call& c : calls_)
    if (c.Op == op) keys.push_back(c.Key);
  return keys;
}

// ---------------------------------------------------------------------------
// FakeCatalog

FakeCatalog::FakeCatalog(VirtualClock& clock, CallLog& log)
    : plans([](const Context&, const Selection&) -> Result<std::vector<Profile>> { return std::vector<Profile>{}; }),
      clock_(clock),
      log_(log) {}

Result<std::vector<Profile>> FakeCatalog::Plans(const Context& ctx, const Selection& selection) {
  log_.Add(Call{"Plans", selection.Mode, clock_.Now(), ctx.Done(), ctx.Remaining()});
  return plans(ctx, selection);
}

// ---------------------------------------------------------------------------
// FakeEngine

FakeEngine::FakeEngine(VirtualClock& clock, CallLog& log)
    : health([](const Context&) { return VerifiedHealth(); }),
      prepare([](const Context&, const std::vector<Profile>&) { return Ok(); }),
      probe([this](const Context&, const Profile& p) -> Result<Measurement> { return HealthyMeasurement(p, 100ms); }),
      release([](const Context&) { return Ok(); }),
      start([](const Context&, const Profile&) { return Ok(); }),
      stop([](const Context&) { return Ok(); }),
      clock_(clock),
      log_(log) {}

void FakeEngine::Record(std::string op, std::string key, const Context& ctx) {
  log_.Add(Call{std::move(op), std::move(key), clock_.Now(), ctx.Done(), ctx.Remaining()});
}

Measurement FakeEngine::HealthyMeasurement(const Profile& p, Duration latency) const {
  Measurement m;
  m.Profile = p;
  m.Healthy = true;
  m.Latency = latency;
  m.Reliability = 1.0;
  m.Confidence = 0.5;
  m.At = clock_.Now();
  return m;
}

HealthResult FakeEngine::Health(const Context& ctx) {
  Record("Health", "", ctx);
  return health(ctx);
}

Status FakeEngine::Prepare(const Context& ctx, const std::vector<Profile>& candidates) {
  Record("Prepare", JoinKeys(candidates), ctx);
  return prepare(ctx, candidates);
}

Result<Measurement> FakeEngine::Probe(const Context& ctx, const Profile& profile) {
  Record("Probe", profile.Key(), ctx);
  const int running = ++probes_running_;
  int seen = max_probes_.load();
  // Raises the maximum without a lock. A failed exchange reloads seen: with running 3 and seen 1,
  // if another thread has just stored 2, the loop retries against 2. It stops once the stored
  // value is at least running.
  while (running > seen && !max_probes_.compare_exchange_weak(seen, running)) {
  }
  auto result = probe(ctx, profile);
  // Lowered only after the script returns, so a probe held at a gate counts as running.
  --probes_running_;
  return result;
}

Status FakeEngine::Release(const Context& ctx) {
  Record("Release", "", ctx);
  return release(ctx);
}

Status FakeEngine::Start(const Context& ctx, const Profile& profile) {
  Record("Start", profile.Key(), ctx);
  return start(ctx, profile);
}

Status FakeEngine::Stop(const Context& ctx) {
  Record("Stop", "", ctx);
  return stop(ctx);
}

FakeTunnelEngine::FakeTunnelEngine(VirtualClock& clock, CallLog& log) : FakeEngine(clock, log) {}

Status FakeTunnelEngine::Start(const Context& ctx, const Profile& profile) {
  // Runs before mu_ is taken, so a start script that blocks does not hold up KillTunnel or
  // TunnelExit. A failed start leaves the previous event and dead flag as they were.
  Status st = FakeEngine::Start(ctx, profile);
  if (st) {
    std::lock_guard lock(mu_);
    // A new event is made instead of resetting the old one, so holders of the old pointer still
    // see the earlier tunnel's exit.
    exit_ = std::make_shared<Event>();
    dead_ = false;
  }
  return st;
}

HealthResult FakeTunnelEngine::Health(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (dead_) {
      Record("Health", "", ctx);
      HealthResult h;
      h.CoreDead = true;
      return h;
    }
  }
  // Called after the lock is released, so a blocking health script cannot stall KillTunnel.
  return FakeEngine::Health(ctx);
}

// Null until the first successful start. The event belongs to the tunnel current at the time of
// the call, so it must be fetched again after a restart.
std::shared_ptr<const Event> FakeTunnelEngine::TunnelExit() {
  std::lock_guard lock(mu_);
  return exit_;
}

void FakeTunnelEngine::KillTunnel() {
  std::lock_guard lock(mu_);
  // Set before the event and under the same lock, so a watcher woken by the exit finds the core
  // dead in its next health check.
  dead_ = true;
  if (exit_) exit_->Set();
}

FakeSpeedEngine::FakeSpeedEngine(VirtualClock& clock, CallLog& log)
    : FakeEngine(clock, log),
      speedAvailable([] { return true; }),
      measureSpeed([](const Context&, const Profile&) -> Result<double> { return 50.0; }) {}

bool FakeSpeedEngine::SpeedAvailable() {
  // The interface passes no context here, so the entry is made with the background one.
  Record("SpeedAvailable", "", Context::Background());
  return speedAvailable();
}

Result<double> FakeSpeedEngine::MeasureSpeed(const Context& ctx, const Profile& profile) {
  Record("MeasureSpeed", profile.Key(), ctx);
  return measureSpeed(ctx, profile);
}

void FakeSpeedEngine::EndMeasurement() { Record("EndMeasurement", "", Context::Background()); }

// ---------------------------------------------------------------------------
// Fixtures

HealthResult VerifiedHealth(std::string exitIP) {
  HealthResult h;
  h.Successes = 2;
  h.ExitIP = std::move(exitIP);
  h.System = true;
  h.DNS = true;
  h.GoogleChecked = true;
  h.Google = true;
  return h;
}

// Only the server ID, endpoint ID and password depend on id: "a" gives "a", "ep-a" and "secret-a".
// Profiles with different ids still share the address, port and group.
Profile TestProfile(const std::string& id, const Instant& now) {
  Profile p;
  p.Source = "plan";
  p.ConfigAvailable = true;
  p.ExitCountry = "DE";
  p.SupportsTCP = true;
  p.CamouflageValidation = "verified";
  p.SchemaVersion = 1;
  p.ServerID = id;
  p.EndpointID = "ep-" + id;
  p.GroupID = "group-1";
  p.Protocol = "naive";
  p.TransportID = "tp-1";
  p.Version = "v1";
  p.Hash = "0000";
  p.Address = "45.67.89.1";
  p.Port = 443;
  p.Country = "DE";
  p.Transport = "tcp";
  p.TLS.ServerName = "edge.example.net";
  p.Credentials.Username = "user";
  p.Credentials.Password = "secret-" + id;
  p.Camouflage = "naive";
  p.CamouflageVerified = true;
  p.Eligible = true;
  p.SecurityEligible = true;
  p.Redistribution = true;
  // The timestamps carry wall time only and are relative to now, so advancing the virtual clock by
  // more than 24 h takes it past both expiries.
  p.CheckedAt = now.StripMonotonic().Add(-1h);
  p.ExpiresAt = now.StripMonotonic().Add(24h);
  p.CredentialExpiry = now.StripMonotonic().Add(24h);
  return p;
}

Profile InvalidProfile(const std::string& id, const Instant& now) {
  Profile p = TestProfile(id, now);
  // The schema version, 2 instead of 1, is the single difference from TestProfile.
  p.SchemaVersion = 2;
  return p;
}

}  // namespace orv::vpn::testing

namespace orv::vpn::testing {

// Measures real time, not virtual time. The predicate runs repeatedly on the calling thread and is
// tested before the deadline, so a condition that already holds returns without sleeping.
bool WaitUntil(const std::function<bool()>& pred) {
  const auto limit = std::chrono::steady_clock::now() + kRealTimeLimit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace orv::vpn::testing
