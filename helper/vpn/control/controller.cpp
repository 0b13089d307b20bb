#include "helper/vpn/control/controller.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <random>
#include <set>
#include <utility>

#include "helper/base/fd.h"
#include "helper/vpn/model/errors.h"

namespace orv::vpn {

namespace {

// Payload charged to the budget for one light probe or one health check.
constexpr int64_t kLightProbeBytes = Budget::kLightProbeBytes;
// Confidence of a measurement that received a throughput value.
constexpr double kThroughputConfidence = 0.6;
// A standby measurement is reused for at most this long after it was taken.
constexpr Duration kStandbyMaxAge = 120s;
constexpr Duration kDefaultShutdownTimeout = 6s;
// Fresh deadlines for clean-up calls.
constexpr Duration kFinalStopTimeout = 6s;
constexpr Duration kDisconnectCleanupTimeout = 10s;

// Nominal waits of the run loop.
constexpr Duration kPlanFailedWait = 30s;
constexpr Duration kNoCandidateWait = 60s;
constexpr Duration kPrepareFailedWait = 30s;
constexpr Duration kAttemptBudgetWait = 10s;
constexpr Duration kProbeInfrastructureWait = 60s;
// A tunnel restarted after its core died is penalised if its core dies again
// within this time of the restart.
constexpr Duration kCoreRestartWindow = 60s;

constexpr std::array<std::string_view, 9> kPublicCodes = {
    kAPIRateLimited,      kAppAPIDisabled,       kProfileRejected,
    kSnapshotExpired,     kSignatureRejected,    kNoEligibleProfiles,
    kPlatformNotVerified, kSigningNotConfigured, kControlInfrastructureMissing,
};

// A counting pool of slots whose wait can be polled beside a context's fd.
class SlotPool {
 public:
  explicit SlotPool(int64_t slots)
      : fd_(eventfd(static_cast<unsigned>(std::clamp<int64_t>(slots, 1, 1 << 16)),
                    EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)) {}

  // Takes one slot; false if the context ended first (or the pool is unusable).
  // A slot freed by a probe that the ending context cut short is given back,
  // so nothing is launched after the end.
  bool Take(const Context& ctx) {
    if (!fd_) return false;
    for (;;) {
      uint64_t one;
      if (::read(fd_.Get(), &one, sizeof one) == static_cast<ssize_t>(sizeof one)) {
        if (!ctx.Done()) return true;
        Give();
        return false;
      }
      if (errno != EAGAIN && errno != EINTR) return false;
      if (!WaitFd(ctx, fd_.Get(), POLLIN)) return false;
    }
  }

  void Give() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_.Get(), &one, sizeof one);
  }

 private:
  UniqueFd fd_;
};

// Whether the kill switch armed for `candidates` lets the core reach
// `profile`'s server: some candidate has the same address and port and the
// same fields that decide the transport the table opens for them.
bool armedFor(const std::vector<Profile>& candidates, const Profile& profile) {
  return std::any_of(candidates.begin(), candidates.end(), [&profile](const Profile& c) {
    return c.Address == profile.Address && c.Port == profile.Port && c.Protocol == profile.Protocol &&
           c.Transport == profile.Transport && c.RequiresUDP == profile.RequiresUDP &&
           c.SupportsUDP == profile.SupportsUDP;
  });
}

// A child of the run's context that also ends once the tunnel core exits, so
// a wait between health checks ends with the core.
class CoreExitAlarm {
 public:
  CoreExitAlarm(const Context& ctx, std::shared_ptr<const Event> exit) : wake_(ctx.WithCancel()) {
    if (exit)
      thread_ = std::jthread([wake = wake_, exit = std::move(exit)] {
        if (exit->Wait(wake)) wake.Cancel();
      });
  }
  ~CoreExitAlarm() {
    wake_.Cancel();  // ends the watching thread, which the jthread then joins
  }
  CoreExitAlarm(const CoreExitAlarm&) = delete;
  CoreExitAlarm& operator=(const CoreExitAlarm&) = delete;

  const Context& Wake() const { return wake_; }

 private:
  Context wake_;
  std::jthread thread_;
};

}  // namespace

// ---------------------------------------------------------------------------
// State encoding and helpers

OrderedJson StateToJson(const State& s) {
  OrderedJson j = OrderedJson::object();
  j["state"] = s.Name;
  j["health"] = s.Health;
  j["generation"] = s.Generation;
  j["protected"] = s.Protected;
  j["verified"] = s.Verified;
  j["google_verified"] = s.GoogleVerified;
  auto optional_text = [&j](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  optional_text("error", s.Error);
  optional_text("server_id", s.ServerID);
  optional_text("country", s.Country);
  optional_text("protocol", s.Protocol);
  optional_text("camouflage", s.Camouflage);
  optional_text("exit_ip", s.ExitIP);
  if (s.Since) j["since"] = FormatRFC3339(*s.Since);
  j["selection"] = SelectionToJson(s.Selection);
  j["bytes_down"] = s.BytesDown ? OrderedJson(*s.BytesDown) : OrderedJson(nullptr);
  j["bytes_up"] = s.BytesUp ? OrderedJson(*s.BytesUp) : OrderedJson(nullptr);
  j["speed_mbps"] = s.SpeedMbps ? OrderedJson(*s.SpeedMbps) : OrderedJson(nullptr);
  return j;
}

std::string EncodeState(const State& s) {
  // Replacing invalid UTF-8 keeps the writer from failing on odd bytes.
  return StateToJson(s).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

OrderedJson SelectionToJson(const Selection& s) {
  OrderedJson j = OrderedJson::object();
  j["mode"] = s.Mode;
  j["country"] = s.Country;
  j["protocol"] = s.Protocol;
  j["server"] = s.Server;
  j["metered"] = s.Metered;
  return j;
}

Result<Selection> DecodeSelection(const Json& value, const std::string& code) {
  auto reader = ObjectReader::Open(value, {"mode", "country", "protocol", "server", "metered"}, code);
  if (!reader) return Fail(reader.error());
  Selection s;
  s.Mode.clear();
  for (auto st :
       {reader->String("mode", s.Mode), reader->String("country", s.Country), reader->String("protocol", s.Protocol),
        reader->String("server", s.Server), reader->Bool("metered", s.Metered)})
    if (!st) return Fail(st.error());
  return s;
}

std::string PublicError(const Error& err, std::string_view fallback) {
  const std::string& code = err.Code();
  if (!code.empty() && std::find(kPublicCodes.begin(), kPublicCodes.end(), code) != kPublicCodes.end()) return code;
  return std::string(fallback);
}

Duration JitteredDuration(Duration d, double jitter, double r) {
  const double factor = (1.0 - jitter) + 2.0 * jitter * r;
  const double scaled = static_cast<double>(d.count()) * factor;
  // Saturate rather than overflow on absurd inputs.
  if (!(scaled < 9.2e18)) return Duration::max();
  if (scaled <= 0) return Duration::zero();
  return Duration(static_cast<int64_t>(scaled));
}

double UniformUnit() {
  static std::mutex mu;  // a leaf
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

PauseFunc JitteredPause(double jitter) {
  return [jitter](const Context& ctx, Duration d) { return ctx.Sleep(JitteredDuration(d, jitter, UniformUnit())); };
}

// ---------------------------------------------------------------------------
// Construction, snapshot and commands

Controller::Controller(Catalog& catalog_, Engine& engine_, const AutoPolicy& policy_, ControllerOptions options)
    : catalog(catalog_),
      engine(engine_),
      policy(policy_),
      budget(std::make_shared<Budget>(policy_, options.now ? options.now() : SystemNow())),
      now(options.now ? std::move(options.now) : Clock(SystemNow)),
      pause(options.pause ? std::move(options.pause) : JitteredPause(policy_.Jitter)),
      shutdownTimeout(options.shutdownTimeout.value_or(kDefaultShutdownTimeout)),
      nameChanged(std::move(options.nameChanged)),
      traffic(std::move(options.traffic)) {
  state.Name = kDisconnected;
  state.Health = kHealthy;
  state.Selection.Mode = "auto";
}

std::unique_ptr<Controller> NewController(Catalog& catalog, Engine& engine, const AutoPolicy& policy,
                                          ControllerOptions options) {
  return std::make_unique<Controller>(catalog, engine, policy, std::move(options));
}

Controller::~Controller() {
  std::vector<RunTask> tasks;
  {
    std::lock_guard lock(mu);
    if (cancel) cancel->Cancel();
    tasks = std::move(runs);
    runs.clear();
  }
  // Joining (jthread's destructor) waits for each run's final Stop.
  tasks.clear();
}

State Controller::State() const {
  vpn::State copy;
  {
    std::lock_guard lock(mu);
    copy = state;
  }
  copy.GoogleVerified = copy.Verified && copy.GoogleVerified;
  if (traffic) traffic->Fill(copy);
  return copy;
}

void Controller::update(uint64_t generation, const std::function<void(vpn::State&)>& fn) {
  std::optional<vpn::State> connected;
  {
    std::lock_guard lock(mu);
    if (generation != state.Generation) return;
    const std::string before = state.Name;
    fn(state);
    announce(before);
    if (traffic && state.Name == kConnected) connected = state;
  }
  // The traffic counts from the moment of verification, not from the next status call.
  if (connected) traffic->Fill(*connected);
}

void Controller::announce(std::string_view before) const {
  if (nameChanged && state.Name != before) nameChanged(state);
}

void Controller::RestoreProtection() {
  std::lock_guard lock(mu);
  const std::string before = state.Name;
  state.Name = kBlocked;
  state.Protected = true;
  state.Error = kNetworkRecoveryRequired;
  announce(before);
}

void Controller::reapFinishedRuns() {
  std::vector<RunTask> finished;
  {
    std::lock_guard lock(mu);
    auto split = std::stable_partition(runs.begin(), runs.end(), [](const RunTask& t) { return !t.done->IsSet(); });
    std::move(split, runs.end(), std::back_inserter(finished));
    runs.erase(split, runs.end());
  }
  // A finished task has only to return from its function; joining is brief.
  finished.clear();
}

Status Controller::Connect(const vpn::Selection& selection) {
  std::lock_guard serialize(action);
  if (!selection.Valid()) return Fail(kInvalidSelection);
  reapFinishedRuns();

  std::lock_guard lock(mu);
  if (cancel) {
    // A run that has ended on its own (a core that would not stop) or was
    // cancelled by a Disconnect that timed out holds the kill switch and does
    // nothing more: only a Disconnect recovers from there.
    if (cancel->Done() || done->IsSet()) return Fail(kNetworkRecoveryRequired);
    if (selection == state.Selection) return Ok();
    return Fail(kDisconnectBeforeChangingSelection);
  }
  Context ctx = Context::Background().WithCancel();
  auto runDone = std::make_shared<Event>();
  cancel = ctx;
  done = runDone;
  const uint64_t generation = state.Generation + 1;
  vpn::State fresh;
  fresh.Name = kPreparing;
  fresh.Health = kHealthy;
  fresh.Generation = generation;
  fresh.Protected = state.Protected;
  fresh.Selection = selection;
  const std::string before = state.Name;
  state = std::move(fresh);
  announce(before);

  // The task blocks on `mu` at its first update until this returns.
  runs.push_back(RunTask{runDone, std::jthread([this, ctx, generation, selection, runDone] {
                           run(ctx, generation, selection);
                           // However the run ended: stop every core, then signal the end.
                           (void)engine.Stop(Context::Background().WithTimeout(kFinalStopTimeout));
                           runDone->Set();
                         })});
  return Ok();
}

Status Controller::Disconnect() {
  std::lock_guard serialize(action);
  std::optional<Context> runCancel;
  std::shared_ptr<Event> runDone;
  {
    std::lock_guard lock(mu);
    if (!cancel && state.Name == kDisconnected) return Ok();
    runCancel = cancel;
    runDone = done;
    ++state.Generation;
    const std::string before = state.Name;
    state.Name = kDisconnecting;
    state.Verified = false;
    announce(before);
  }

  if (runCancel) {
    runCancel->Cancel();
    if (!runDone->Wait(Context::Background().WithTimeout(shutdownTimeout))) {
      std::lock_guard lock(mu);
      const std::string before = state.Name;
      state.Name = kBlocked;
      state.Error = kNetworkRecoveryRequired;
      announce(before);
      return Fail(kNetworkRecoveryRequired);
    }
  }

  const Context cleanup = Context::Background().WithTimeout(kDisconnectCleanupTimeout);
  Status result = engine.Stop(cleanup);
  if (result) result = engine.Release(cleanup);

  std::lock_guard lock(mu);
  cancel.reset();
  done.reset();
  const std::string before = state.Name;
  if (!result) {
    state.Name = kBlocked;
    state.Error = kNetworkRecoveryRequired;
    announce(before);
    return result;
  }
  vpn::State fresh;
  fresh.Name = kDisconnected;
  fresh.Health = kHealthy;
  fresh.Generation = state.Generation;
  fresh.Selection = state.Selection;
  state = std::move(fresh);
  announce(before);
  return Ok();
}

// ---------------------------------------------------------------------------
// Measurement and health sampling

std::vector<Measurement> Controller::measure(const Context& ctx, const std::vector<Profile>& profiles, bool metered,
                                             bool* budgetRefused) {
  const int64_t reserved = (!metered && budget->Remaining(now()) >= policy.AttemptsPerMinute) ? 3 : 1;

  std::mutex resultsMu;  // a leaf
  std::vector<Measurement> results;
  bool refused = false;
  SlotPool slots(policy.ParallelLight);
  {
    std::vector<std::jthread> tasks;  // joined when this scope ends: the wait group
    for (const Profile& profile : profiles) {
      if (ctx.Done()) break;
      if (!slots.Take(ctx)) break;
      // Admitted here, in the candidates' order, so that when the budget has
      // room for only some probes the better-placed candidates get them.
      if (!budget->AdmitProbe(now(), kLightProbeBytes, true, reserved)) {
        refused = true;
        slots.Give();
        continue;
      }
      tasks.emplace_back([this, &ctx, &profile, &slots, &resultsMu, &results] {
        auto probed = engine.Probe(ctx, profile);
        Measurement m;
        if (probed) {
          m = std::move(*probed);
        } else {
          m.Profile = profile;
          m.At = now();
        }
        {
          std::lock_guard lock(resultsMu);
          results.push_back(std::move(m));
        }
        slots.Give();
      });
    }
  }

  if (budgetRefused) *budgetRefused = refused;

  auto* meter = dynamic_cast<SpeedMeter*>(&engine);
  if (!meter) return results;
  struct StageEnd {
    SpeedMeter* meter;
    ~StageEnd() { meter->EndMeasurement(); }
  } stageEnd{meter};
  if (!meter->SpeedAvailable() || metered) return results;

  std::vector<Measurement> ranked = Rank(results);
  int64_t tested = 0;
  for (Measurement& entry : ranked) {
    if (tested >= policy.ThroughputCandidates) break;
    if (!entry.Healthy) continue;
    if (!budget->AdmitProbe(now(), policy.ThroughputBytes, false, 1)) break;
    auto rate = meter->MeasureSpeed(ctx, entry.Profile);
    if (rate) {
      entry.Throughput = *rate;
      entry.Confidence = kThroughputConfidence;
    }
    ++tested;
  }
  return ranked;
}

HealthResult Controller::health(const Context& ctx) {
  if (!budget->Reserve(now(), kLightProbeBytes, true)) return HealthResult{};
  return engine.Health(ctx);
}

// ---------------------------------------------------------------------------
// The run loop

struct Controller::Run {
  Run(const Context& ctx_, uint64_t generation_, const vpn::Selection& selection_, const AutoPolicy& policy)
      : ctx(ctx_), generation(generation_), selection(selection_), cooldowns(NewCooldowns(policy)) {}

  const Context& ctx;
  const uint64_t generation;
  const vpn::Selection& selection;

  Cooldowns cooldowns;
  std::vector<Profile> cached;           // the plan; when empty, the next pass fetches one
  std::set<std::string> batchAttempted;  // keys measured since the plan was fetched
  std::vector<Measurement> standby;      // healthy ones of the last pass, best first, not the one started
  int64_t failures = 0;                  // consecutive failed passes, for the back-off
  int64_t infraFailures = 0;             // losses of every origin since the last verified monitoring check
  bool suspect = false;                  // this tunnel's last check reached no origin
  int64_t googleFailures = 0;            // this tunnel's consecutive failed Google checks
  // A tunnel whose core died while it was healthy, to start again at once.
  std::optional<Measurement> restart;
  std::string restartedKey;  // the profile last started again that way, and when
  Instant restartedAt;

  // The engine's optional protocol capability, or null.
  ProtocolSupport* protocols = nullptr;

  // Usable now: valid, and of a protocol the engine's core can run at all.
  bool usable(const Profile& p, const Instant& t) const {
    return p.Validate(t, selection) && (!protocols || protocols->Runs(ctx, p));
  }
};

struct Controller::Pass {
  std::vector<Profile> candidates;
  // The best healthy measurement, which the pass starts.
  Measurement selected;
};

Duration Controller::backoff(int64_t n) const {
  const auto& steps = policy.BackoffSeconds;
  // The policy guarantees at least one step; a missing list waits like the last default step.
  if (steps.empty()) return 60s;
  const int64_t k = std::clamp<int64_t>(n, 1, static_cast<int64_t>(steps.size()));
  return steps[static_cast<size_t>(k - 1)];
}

void Controller::setBlocked(const Run& r, std::string code) {
  update(r.generation, [&code](vpn::State& st) {
    st.Name = kBlocked;
    st.Error = std::move(code);
  });
}

void Controller::run(const Context& ctx, uint64_t g, const vpn::Selection& s) {
  // Each step of a pass either hands on to the next one or says how the pass
  // ends. Only the monitoring step pauses inside itself; every other wait
  // ends a pass.
  static constexpr PassStep kPass[] = {
      &Controller::plan,           &Controller::pickCandidates, &Controller::arm,
      &Controller::measureAndRank, &Controller::startAndVerify, &Controller::monitor,
  };

  Run r(ctx, g, s, policy);
  r.protocols = dynamic_cast<ProtocolSupport*>(&engine);
  while (!ctx.Done()) {
    Pass p;
    Next next = Next::NewPass();
    for (const PassStep step : kPass) {
      next = (this->*step)(r, p);
      if (next.kind != Next::Kind::Step) break;
    }
    switch (next.kind) {
      case Next::Kind::EndRun:
        return;
      case Next::Kind::PassAfter:
        if (!pause(ctx, next.wait)) return;
        break;
      case Next::Kind::Step:  // the monitoring step never hands on
      case Next::Kind::NewPass:
        break;
    }
  }
}

Controller::Next Controller::plan(Run& r, Pass&) {
  update(r.generation, [](vpn::State& st) {
    st.Name = st.Protected ? kReconnecting : kPreparing;
    st.Verified = false;
  });
  if (!r.cached.empty()) return Next::Step();

  auto fetched = catalog.Plans(r.ctx, r.selection);
  if (!fetched) {
    setBlocked(r, PublicError(fetched.error(), kAPIUnavailable));
    return Next::PassAfter(kPlanFailedWait);
  }
  r.cached = std::move(*fetched);
  r.batchAttempted.clear();
  return Next::Step();
}

Controller::Next Controller::pickCandidates(Run& r, Pass& p) {
  const size_t candidateLimit = static_cast<size_t>(std::max<int64_t>(policy.CandidateLimit, 0));
  int64_t validProfiles = 0;
  const Instant t = now();
  for (const Profile& profile : r.cached) {
    if (p.candidates.size() >= candidateLimit) break;
    if (!r.usable(profile, t)) continue;
    ++validProfiles;
    if (r.cooldowns.Allowed(profile, t)) p.candidates.push_back(profile);
  }
  if (!p.candidates.empty()) return Next::Step();

  if (validProfiles == 0) {
    setBlocked(r, kNoEligibleProfiles);
  } else {
    update(r.generation, [](vpn::State& st) {
      st.Name = kReconnecting;
      st.Error = kCandidatesCooldown;
    });
  }
  // The next pass asks for a new plan.
  r.cached.clear();
  return Next::PassAfter(kNoCandidateWait);
}

Controller::Next Controller::arm(Run& r, Pass& p) {
  if (auto armed = engine.Prepare(r.ctx, p.candidates); !armed) {
    setBlocked(r, kProtectionUnavailable);
    return Next::PassAfter(kPrepareFailedWait);
  }
  update(r.generation, [](vpn::State& st) {
    st.Protected = true;
    st.Error.clear();
  });
  return Next::Step();
}

Controller::Next Controller::measureAndRank(Run& r, Pass& p) {
  const vpn::Selection& s = r.selection;

  // A tunnel whose core died while healthy is started again at once, with
  // no probes, when it is still usable and the table just armed reaches it.
  if (r.restart) {
    Measurement again = std::move(*r.restart);
    r.restart.reset();
    const Instant t = now();
    if (again.Profile.Validate(t, s) && r.cooldowns.Allowed(again.Profile, t) &&
        armedFor(p.candidates, again.Profile)) {
      again.At = t;
      p.selected = std::move(again);
      return Next::Step();
    }
  }

  // Reuse recent healthy standby measurements, else probe the candidates.
  // A standby from an earlier pass is reused only when the table just armed
  // lets its core reach the server: otherwise its traffic is dropped and a
  // healthy server fails verification.
  std::vector<Measurement> measured;
  {
    const Instant t = now();
    for (const Measurement& m : r.standby) {
      if (t - m.At <= kStandbyMaxAge && m.Profile.Validate(t, s) && r.cooldowns.Allowed(m.Profile, t) &&
          armedFor(p.candidates, m.Profile))
        measured.push_back(m);
    }
    r.standby.clear();
  }
  if (measured.empty()) {
    bool refused = false;
    measured = measure(r.ctx, p.candidates, s.Metered, &refused);
    if (measured.empty() && refused) {
      // Nothing was checked: the budget held every probe back. That is no
      // verdict on the servers, so the pass keeps its state, gives no
      // penalty and no back-off step, and is tried again once attempts have
      // left the rolling window, as a refused start is.
      return Next::PassAfter(kAttemptBudgetWait);
    }
  }

  // Bookkeeping: measured profiles move to the back of the plan.
  std::set<std::string> attempted;
  for (const Measurement& m : measured) attempted.insert(m.Profile.Key());
  r.batchAttempted.insert(attempted.begin(), attempted.end());
  {
    std::vector<Profile> next;
    next.reserve(r.cached.size());
    for (const Profile& profile : r.cached)
      if (!attempted.contains(profile.Key())) next.push_back(profile);
    for (const Profile& profile : r.cached)
      if (attempted.contains(profile.Key())) next.push_back(profile);
    r.cached = std::move(next);
  }

  // Penalties for unhealthy measurements.
  {
    const Instant t = now();
    for (const Measurement& m : measured)
      if (!m.Healthy) r.cooldowns.Fail(m.Profile, t, false);
  }

  // Ranking: the healthy entries, best first, are the new standbys.
  const size_t standbyLimit = static_cast<size_t>(std::max<int64_t>(policy.StandbyCount + 1, 0));
  const std::vector<Measurement> ranked = Rank(measured);
  std::vector<Measurement> newStandby;
  for (const Measurement& m : ranked) {
    if (newStandby.size() >= standbyLimit) break;
    if (m.Healthy) newStandby.push_back(m);
  }
  const auto selected = std::find_if(ranked.begin(), ranked.end(), [](const Measurement& m) { return m.Healthy; });

  if (selected == ranked.end()) {
    bool untested = false;
    {
      const Instant t = now();
      for (const Profile& profile : r.cached) {
        if (!r.batchAttempted.contains(profile.Key()) && r.usable(profile, t)) {
          untested = true;
          break;
        }
      }
    }
    setBlocked(r, kCandidatesUnverified);
    const int64_t n = r.failures + 1;
    r.failures = n;
    // Untried profiles are at the front of the plan now; without any, the
    // next pass asks for a new plan.
    if (!untested) r.cached.clear();
    r.standby = std::move(newStandby);
    return Next::PassAfter(backoff(n));
  }

  p.selected = *selected;
  const std::string selectedKey = p.selected.Profile.Key();
  r.standby.clear();
  for (Measurement& m : newStandby)
    if (m.Profile.Key() != selectedKey) r.standby.push_back(std::move(m));
  return Next::Step();
}

Controller::Next Controller::startAndVerify(Run& r, Pass& p) {
  const Profile& d = p.selected.Profile;
  if (!d.Validate(now(), r.selection)) {
    r.cached.clear();
    return Next::NewPass();
  }
  if (!budget->Attempt(now())) {
    // Try the same selection again after the wait (while its measurement
    // is still young enough) instead of discarding healthy standbys one by
    // one until nothing is left to start.
    r.standby.insert(r.standby.begin(), p.selected);
    return Next::PassAfter(kAttemptBudgetWait);
  }

  update(r.generation, [](vpn::State& st) { st.Name = kConnecting; });
  const int64_t n = r.failures + 1;
  r.failures = n;

  if (!engine.Stop(r.ctx)) {
    // The kill switch stays armed; only a Disconnect recovers from here.
    setBlocked(r, kCoreStopFailed);
    return Next::EndRun();
  }
  if (!engine.Start(r.ctx, d)) {
    r.cooldowns.Fail(d, now(), false);
    return Next::PassAfter(backoff(n));
  }

  update(r.generation, [](vpn::State& st) { st.Name = kVerifying; });
  const HealthResult h = health(r.ctx);
  if (!h.Verified()) {
    if (h.GoogleChecked && !h.Google) {
      update(r.generation, [](vpn::State& st) {
        st.Name = kReconnecting;
        st.Error = kGoogleUnreachable;
      });
    }
    r.cooldowns.Fail(d, now(), false);
    return Next::PassAfter(backoff(n));
  }

  const Instant since = now();
  update(r.generation, [&](vpn::State& st) {
    st.Name = kConnected;
    st.Health = kHealthy;
    st.Verified = true;
    st.GoogleVerified = h.Google;
    st.ServerID = d.ServerID;
    st.Country = d.Country;
    st.Protocol = d.Protocol;
    st.Camouflage = d.Camouflage;
    st.ExitIP = h.ExitIP;
    st.Since = since;
    st.Error.clear();
  });
  r.suspect = false;
  r.googleFailures = 0;
  return Next::Step();
}

Controller::Next Controller::monitor(Run& r, Pass& p) {
  const Context& ctx = r.ctx;
  const uint64_t g = r.generation;
  const Profile& d = p.selected.Profile;
  // Leaving the loop for a new pass: the tunnel had been verified, so the
  // back-off starts over.
  auto rebuild = [&r] {
    r.failures = 0;
    return Next::NewPass();
  };
  // The wait between checks ends early when the tunnel core exits; once it
  // has, the waits are the run's own again.
  auto* watch = dynamic_cast<TunnelWatch*>(&engine);
  const CoreExitAlarm alarm(ctx, watch ? watch->TunnelExit() : nullptr);
  bool coreExited = false;
  // Whether the tunnel passed its last check (the verification, at first).
  bool lastVerified = true;

  while (!ctx.Done()) {
    if (!pause(coreExited ? ctx : alarm.Wake(), policy.ActiveSeconds)) {
      if (ctx.Done()) return Next::EndRun();
      coreExited = true;  // check at once
    }

    if (const Instant t = now(); !t.Before(d.CredentialExpiry)) {
      r.cooldowns.Fail(d, t, true);
      (void)engine.Stop(ctx);
      return rebuild();
    }

    const HealthResult h = health(ctx);
    if (h.NetworkChanged) {
      r.cooldowns.ChangeNetwork(h.NetworkID);
      return rebuild();
    }
    if (h.Offline) {
      update(g, [](vpn::State& st) {
        st.Name = kOffline;
        st.Verified = false;
        st.Error = kNetworkOffline;
      });
      r.suspect = false;
      lastVerified = false;
      continue;
    }
    if (h.Verified()) {
      update(g, [&h](vpn::State& st) {
        st.Name = kConnected;
        st.Health = kHealthy;
        st.Verified = true;
        st.GoogleVerified = h.Google;
        st.Error.clear();
      });
      r.infraFailures = 0;
      r.suspect = false;
      r.googleFailures = 0;
      lastVerified = true;
      continue;
    }

    update(g, [](vpn::State& st) {
      st.Health = kSuspect;
      st.Verified = false;
    });
    const bool wasVerified = std::exchange(lastVerified, false);
    if (h.ProtectionLost) {
      // Not the server's fault: no penalty. The new pass loads the table
      // again, or reports that protection is unavailable.
      update(g, [](vpn::State& st) {
        st.Protected = false;
        st.Error = kProtectionUnavailable;
      });
      return rebuild();
    }
    if (h.CoreDead) {
      // A core that dies while its server passed the last check is taken
      // first for a failure of the local core: the same profile starts again
      // at once, unpenalised. Dying again within a minute of such a restart
      // is the server's failure.
      const Instant t = now();
      const bool restartedLately = r.restartedKey == d.Key() && t - r.restartedAt < kCoreRestartWindow;
      if (wasVerified && !restartedLately) {
        r.restart = p.selected;
        r.restartedKey = d.Key();
        r.restartedAt = t;
        return rebuild();
      }
      r.cooldowns.Fail(d, t, false);
      return rebuild();
    }
    if (h.GoogleChecked && !h.Google) {
      update(g, [](vpn::State& st) {
        st.Name = kReconnecting;
        st.Error = kGoogleUnreachable;
      });
      if (++r.googleFailures >= 2) {
        r.cooldowns.Fail(d, now(), false);
        return rebuild();
      }
      continue;
    }
    if (h.GoogleChecked) r.googleFailures = 0;

    if (h.Successes == 0 && h.Failures >= 2) {
      if (!r.suspect) {
        r.suspect = true;
        continue;
      }
      if (++r.infraFailures < 2) {
        r.cooldowns.Fail(d, now(), false);
        return rebuild();
      }
      // Lost again before any verified check: the origins themselves are down.
      update(g, [](vpn::State& st) {
        st.Health = kProbeInfrastructureUnavailable;
        st.Error = kProbeInfrastructureUnavailableCode;
      });
      if (!pause(ctx, kProbeInfrastructureWait)) return Next::EndRun();
      continue;
    }

    update(g, [](vpn::State& st) {
      st.Health = kDegraded;
      st.Error = kVerificationUnavailable;
    });
    r.suspect = false;
  }
  return Next::EndRun();
}

}  // namespace orv::vpn
