/*
 * Turns a selection into a running tunnel and keeps it up. Connect starts one background task,
 * whose passes fetch a plan, arm the kill switch, measure candidates, start the best one and hand
 * over to monitor until the tunnel has to be rebuilt. The task and the commands share the state
 * record under `mu`; the task writes it through update, which drops writes of an outdated
 * generation. Disconnect therefore raises the generation first, then cancels the context, waits
 * for the task, and after that stops the engine and releases the kill switch. Probes, speed tests,
 * starts and health checks draw on one budget that outlives the single run.
 */
#include "helper/vpn/controller.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <random>
#include <set>
#include <utility>

#include "helper/base/fd.h"

namespace orv::vpn {

namespace {

// Payload charged to the budget for one light probe or one health check.
constexpr int64_t kLightProbeBytes = Budget::kLightProbeBytes;
// Confidence of a measurement that received a throughput value.
constexpr double kThroughputConfidence = 0.6;
// A standby measurement is reused for at most this long after it was taken.
constexpr Duration kStandbyMaxAge = 120s;
// Covers the run's unwinding and its own final Stop, because the end signal that Disconnect waits
// for is set after both.
constexpr Duration kDefaultShutdownTimeout = 6s;
// Fresh deadlines for clean-up calls.
constexpr Duration kFinalStopTimeout = 6s;
// One deadline shared by Stop and Release: time that Stop uses up is no longer there for Release.
constexpr Duration kDisconnectCleanupTimeout = 10s;

// Nominal waits of the run loop.
constexpr Duration kPlanFailedWait = 30s;
constexpr Duration kNoCandidateWait = 60s;
constexpr Duration kPrepareFailedWait = 30s;
// Well below kStandbyMaxAge, so a selection refused by the budget can be retried with the
// measurement it already has.
constexpr Duration kAttemptBudgetWait = 10s;
constexpr Duration kProbeInfrastructureWait = 60s;

// A code not listed here is replaced by the caller's fallback in PublicError, so a new code that
// clients should see has to be added.
constexpr std::array<std::string_view, 9> kPublicCodes = {
    "api_rate_limited",       "app_api_disabled",         "profile_rejected",
    "snapshot_expired",       "signature_rejected",       "no_eligible_profiles",
    "platform_not_verified",  "signing_not_configured",   "control_infrastructure_missing",
};

// A counting pool of slots whose wait can be polled beside a context's fd.
class SlotPool {
 public:
  // The eventfd's counter holds the free slots. Semaphore mode makes each read take exactly one,
  // and non-blocking mode makes an empty pool return at once, so that the wait can watch the
  // context too. A slot count of 0 or less becomes 1; otherwise Take could wait for a slot that
  // nobody gives back.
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
      // EAGAIN means no slot is free and EINTR that a signal cut the read short. Both lead to the
      // wait and then to another read, since readiness alone does not take a slot.
      if (errno != EAGAIN && errno != EINTR) return false;
      if (!WaitFd(ctx, fd_.Get(), POLLIN)) return false;
    }
  }

  // Raises the counter by one, which wakes a Take waiting on the descriptor. Probe tasks call it
  // from their own threads; eventfd writes are atomic, so no lock is needed.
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
  // One single candidate has to match in all fields. An address from one and a port from another
  // do not add up to an opening in the table.
  return std::any_of(candidates.begin(), candidates.end(), [&profile](const Profile& c) {
    return c.Address == profile.Address && c.Port == profile.Port && c.Protocol == profile.Protocol &&
           c.Transport == profile.Transport && c.RequiresUDP == profile.RequiresUDP &&
           c.SupportsUDP == profile.SupportsUDP;
  });
}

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

// Writes all five keys, even for empty values. DecodeSelection accepts the same names, so a new
// field has to be added in both places.
OrderedJson SelectionToJson(const Selection& s) {
  OrderedJson j = OrderedJson::object();
  j["mode"] = s.Mode;
  j["country"] = s.Country;
  j["protocol"] = s.Protocol;
  j["server"] = s.Server;
  j["metered"] = s.Metered;
  return j;
}

// Reads the fields without judging the combination; Connect checks that with Valid().
Result<Selection> DecodeSelection(const Json& value, const std::string& code) {
  auto reader = ObjectReader::Open(value, {"mode", "country", "protocol", "server", "metered"}, code);
  if (!reader) return Fail(reader.error());
  Selection s;
  // Cleared so that a default mode cannot pass for one that the input gave.
  s.Mode.clear();
  // The braced list performs all five reads, left to right, before the loop looks at a result.
  // With several bad fields, the error of the first one in this order is returned.
  for (auto st : {reader->String("mode", s.Mode), reader->String("country", s.Country),
                  reader->String("protocol", s.Protocol), reader->String("server", s.Server),
                  reader->Bool("metered", s.Metered)})
    if (!st) return Fail(st.error());
  return s;
}

std::string PublicError(const Error& err, std::string_view fallback) {
  const std::string& code = err.Code();
  if (!code.empty() && std::find(kPublicCodes.begin(), kPublicCodes.end(), code) != kPublicCodes.end())
    return code;
  return std::string(fallback);
}

// With d = 60 s, jitter = 0.2 and r = 0.25 the factor is 0.8 + 0.4 * 0.25 = 0.9, which gives 54 s.
// The limit below lies just under the largest int64_t, so the cast cannot overflow, and its
// negated comparison also sends NaN to the maximum.
Duration JitteredDuration(Duration d, double jitter, double r) {
  const double factor = (1.0 - jitter) + 2.0 * jitter * r;
  const double scaled = static_cast<double>(d.count()) * factor;
  // Saturate rather than overflow on absurd inputs.
  if (!(scaled < 9.2e18)) return Duration::max();
  // A jitter above 1 can make the factor negative: 1.5 with r = 0 gives -0.5. Such a wait becomes
  // zero.
  if (scaled <= 0) return Duration::zero();
  return Duration(static_cast<int64_t>(scaled));
}

double UniformUnit() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  // The generator is shared by all callers in the process, and drawing from it changes its state.
  std::lock_guard lock(mu);
  // Dropping 11 of the 64 bits leaves an integer below 2^53, which a double holds exactly. The
  // largest result is 1 - 2^-53, so 1.0 is not reached.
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
      shutdownTimeout(options.shutdownTimeout.value_or(kDefaultShutdownTimeout)) {
  // The initializers above run in the header's declaration order. `budget` reads options.now
  // before `now` moves it away, so those two members must not swap places.
  state.Name = kDisconnected;
  state.Health = kHealthy;
  state.Selection.Mode = "auto";
}

std::unique_ptr<Controller> NewController(Catalog& catalog, Engine& engine, const AutoPolicy& policy,
                                          ControllerOptions options) {
  // The controller keeps references to the catalog and the engine, and its destructor waits for
  // tasks that use them, so both must outlive it.
  return std::make_unique<Controller>(catalog, engine, policy, std::move(options));
}

Controller::~Controller() {
  std::vector<RunTask> tasks;
  {
    std::lock_guard lock(mu);
    if (cancel) cancel->Cancel();
    // Moved out so that the join happens without `mu`. A run that still calls update would
    // otherwise wait for the lock held by the thread that is waiting for it.
    tasks = std::move(runs);
    runs.clear();
  }
  // Joining (jthread's destructor) waits for each run's final Stop.
  tasks.clear();
}

State Controller::State() const {
  std::lock_guard lock(mu);
  vpn::State copy = state;
  // Steps that lose verification clear Verified and leave GoogleVerified as it was; masking the
  // copy keeps the two consistent for clients.
  copy.GoogleVerified = copy.Verified && copy.GoogleVerified;
  return copy;
}

// `fn` runs with `mu` held, so it must neither lock it again nor call the engine. If run 4 is
// active and Disconnect raises the generation to 5, later writes of run 4 are dropped silently.
void Controller::update(uint64_t generation, const std::function<void(vpn::State&)>& fn) {
  std::lock_guard lock(mu);
  if (generation == state.Generation) fn(state);
}

// Sets no `cancel`, so no run counts as existing: Connect may start one, which inherits Protected,
// and Disconnect does not return early but goes on to release the kill switch.
void Controller::RestoreProtection() {
  std::lock_guard lock(mu);
  state.Name = kBlocked;
  state.Protected = true;
  state.Error = kNetworkRecoveryRequired;
}

void Controller::reapFinishedRuns() {
  std::vector<RunTask> finished;
  {
    std::lock_guard lock(mu);
    // Unfinished tasks stay at the front in their order; the finished ones behind `split` are
    // moved out, to be joined after the lock is gone.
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
  // Has to come before `mu` is taken below, because it locks `mu` itself.
  reapFinishedRuns();

  std::lock_guard lock(mu);
  // A set `cancel` means that a run exists, even one that has already ended; it stays set until
  // Disconnect clears it.
  if (cancel) {
    // A run that has ended on its own (a core that would not stop) or was
    // cancelled by a Disconnect that timed out holds the kill switch and does
    // nothing more: only a Disconnect recovers from there.
    if (cancel->Done() || done->IsSet()) return Fail(kNetworkRecoveryRequired);
    if (selection == state.Selection) return Ok();
    return Fail(kDisconnectBeforeChangingSelection);
  }
  // Derived from the background context, so the run outlives the command that started it.
  Context ctx = Context::Background().WithCancel();
  auto runDone = std::make_shared<Event>();
  cancel = ctx;
  done = runDone;
  const uint64_t generation = state.Generation + 1;
  // A fresh record drops the server, exit address and error of the last run. Protected is carried
  // over, because a kill switch that is in place stays there until it is released.
  vpn::State fresh;
  fresh.Name = kPreparing;
  fresh.Health = kHealthy;
  fresh.Generation = generation;
  fresh.Protected = state.Protected;
  fresh.Selection = selection;
  state = std::move(fresh);

  // The task blocks on `mu` at its first update until this returns.
  runs.push_back(RunTask{runDone, std::jthread([this, ctx, generation, selection, runDone] {
                           run(ctx, generation, selection);
                           // However the run ended: stop every core, then signal the end.
                           (void)engine.Stop(Context::Background().WithTimeout(kFinalStopTimeout));
                           // Set last: Disconnect makes its own engine calls after seeing this,
                           // and they must not overlap with those of the run.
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
    // Raised before the run is cancelled, so a step still under way cannot overwrite
    // "Disconnecting" with its own state.
    ++state.Generation;
    state.Name = kDisconnecting;
    state.Verified = false;
  }

  if (runCancel) {
    runCancel->Cancel();
    // On a timeout `cancel` and `done` stay set. Connect then keeps refusing, and another
    // Disconnect waits for the same run again.
    if (!runDone->Wait(Context::Background().WithTimeout(shutdownTimeout))) {
      std::lock_guard lock(mu);
      state.Name = kBlocked;
      state.Error = kNetworkRecoveryRequired;
      return Fail(kNetworkRecoveryRequired);
    }
  }

  const Context cleanup = Context::Background().WithTimeout(kDisconnectCleanupTimeout);
  Status result = engine.Stop(cleanup);
  // The kill switch is released only after a successful Stop; otherwise a core might still be
  // running without its protection.
  if (result) result = engine.Release(cleanup);

  std::lock_guard lock(mu);
  // The run is over even if the engine calls failed, so it no longer counts as existing. The
  // record then stays "Blocked" with Protected unchanged.
  cancel.reset();
  done.reset();
  if (!result) {
    state.Name = kBlocked;
    state.Error = kNetworkRecoveryRequired;
    return result;
  }
  vpn::State fresh;
  fresh.Name = kDisconnected;
  fresh.Health = kHealthy;
  // Keeping the number lets the next Connect count on from it, so an old run's generation does not
  // become current again.
  fresh.Generation = state.Generation;
  fresh.Selection = state.Selection;
  state = std::move(fresh);
  return Ok();
}

// ---------------------------------------------------------------------------
// Measurement and health sampling

std::vector<Measurement> Controller::measure(const Context& ctx, const std::vector<Profile>& profiles,
                                             bool metered) {
  // Remaining equals the full limit only when the last minute saw no attempt. With a limit of 10,
  // an unmetered first pass then probes up to 7 candidates, leaving 3 slots for two speed tests
  // and one start; otherwise probes leave 1 slot.
  const int64_t reserved = (!metered && budget->Remaining(now()) >= policy.AttemptsPerMinute) ? 3 : 1;

  // These live outside the scope below because the tasks hold references to them until they are
  // joined.
  std::mutex resultsMu;
  std::vector<Measurement> results;
  SlotPool slots(policy.ParallelLight);
  {
    std::vector<std::jthread> tasks;  // joined when this scope ends: the wait group
    for (const Profile& profile : profiles) {
      if (ctx.Done()) break;
      if (!slots.Take(ctx)) break;
      tasks.emplace_back([this, &ctx, &profile, &slots, &resultsMu, &results, reserved] {
        // A probe refused by the budget adds no measurement, so run neither penalizes its profile
        // nor counts it as attempted.
        if (budget->Reserve(now(), kLightProbeBytes, true) && budget->AttemptReserved(now(), reserved)) {
          auto probed = engine.Probe(ctx, profile);
          Measurement m;
          if (probed) {
            m = std::move(*probed);
          } else {
            // A probe that failed with an error still yields a measurement, so run counts the
            // profile as attempted and moves it back in the plan.
            m.Profile = profile;
            m.At = now();
          }
          std::lock_guard lock(resultsMu);
          results.push_back(std::move(m));
        }
        slots.Give();
      });
    }
  }

  auto* meter = dynamic_cast<SpeedMeter*>(&engine);
  // Without speed tests the results go back in the order the probes finished; run ranks them
  // itself.
  if (!meter || !meter->SpeedAvailable() || metered) return results;

  // Ranked by the light probes first, so the few speed tests go to the most promising candidates.
  std::vector<Measurement> ranked = Rank(results);
  int64_t tested = 0;
  for (Measurement& entry : ranked) {
    if (tested >= policy.ThroughputCandidates) break;
    if (!entry.Healthy) continue;
    // A refusal ends the speed tests but not the pass: the remaining entries are returned without
    // a throughput.
    if (!budget->Reserve(now(), policy.ThroughputBytes, false) || !budget->AttemptReserved(now(), 1)) break;
    auto rate = meter->MeasureSpeed(ctx, entry.Profile);
    if (rate) {
      entry.Throughput = *rate;
      // Lies above the confidence threshold in Rank, so a measured speed takes part in the
      // comparison there.
      entry.Confidence = kThroughputConfidence;
    }
    // Failed tests count too, which bounds the time and payload that one pass spends here.
    ++tested;
  }
  return ranked;
}

HealthResult Controller::health(const Context& ctx) {
  // Charged as health traffic, so it may use the share that throughput tests must leave free. With
  // no budget left, the engine is not asked and the caller gets a default result.
  if (!budget->Reserve(now(), kLightProbeBytes, true)) return HealthResult{};
  return engine.Health(ctx);
}

// ---------------------------------------------------------------------------
// The run loop

struct Controller::RunState {
  explicit RunState(const AutoPolicy& policy) : cooldowns(NewCooldowns(policy)) {}

  Cooldowns cooldowns;
  // The current plan, with measured profiles moved to the back. Emptying it makes the next pass
  // fetch a new one.
  std::vector<Profile> cached;
  // Keys measured since this plan was fetched; they show whether it still holds something untried.
  std::set<std::string> batchAttempted;
  // Healthy measurements kept for the next pass, which may use them in place of new probes.
  std::vector<Measurement> standby;
  int64_t failures = 0;
  // Tunnels lost to failed probes since monitor last saw a verified check. A successful start does
  // not reset it.
  int64_t infraFailures = 0;
  bool suspect = false;
  int64_t googleFailures = 0;
};

Duration Controller::backoff(int64_t n) const {
  const auto& steps = policy.BackoffSeconds;
  // The policy guarantees at least one step; a missing list waits like the last default step.
  if (steps.empty()) return 60s;
  // `n` counts from 1 and stays on the last step once past the end: with steps of 5, 15 and 30 s,
  // n = 1 waits 5 s and n = 7 waits 30 s.
  const int64_t k = std::clamp<int64_t>(n, 1, static_cast<int64_t>(steps.size()));
  return steps[static_cast<size_t>(k - 1)];
}

void Controller::run(const Context& ctx, uint64_t g, const vpn::Selection& s) {
  RunState rs(policy);
  const size_t candidateLimit = static_cast<size_t>(std::max<int64_t>(policy.CandidateLimit, 0));
  // One more than StandbyCount, because the list also holds the selected profile until it is taken
  // out below.
  const size_t standbyLimit = static_cast<size_t>(std::max<int64_t>(policy.StandbyCount + 1, 0));

  // Usable now: valid, and of a protocol the engine's core can run at all.
  auto* protocols = dynamic_cast<ProtocolSupport*>(&engine);
  auto usable = [&](const Profile& p, const Instant& t) {
    return p.Validate(t, s) && (!protocols || protocols->Runs(ctx, p));
  };

  auto setBlocked = [this, g](std::string code) {
    update(g, [&code](vpn::State& st) {
      st.Name = kBlocked;
      st.Error = std::move(code);
    });
  };

  while (!ctx.Done()) {
    update(g, [](vpn::State& st) {
      // A run that inherited a kill switch shows "Reconnecting" from its first pass on.
      st.Name = st.Protected ? kReconnecting : kPreparing;
      st.Verified = false;
    });

    // Plan.
    if (rs.cached.empty()) {
      auto plan = catalog.Plans(ctx, s);
      if (!plan) {
        setBlocked(PublicError(plan.error(), kApiUnavailable));
        if (!pause(ctx, kPlanFailedWait)) return;
        continue;
      }
      rs.cached = std::move(*plan);
      rs.batchAttempted.clear();
    }

    // Candidates: usable and not cooling down, in plan order.
    std::vector<Profile> candidates;
    int64_t validProfiles = 0;
    {
      const Instant t = now();
      for (const Profile& p : rs.cached) {
        // Profiles that are cooling down take up no place under the limit. The count of valid ones
        // may stop early here, but it is read only when no candidate was found.
        if (candidates.size() >= candidateLimit) break;
        if (!usable(p, t)) continue;
        ++validProfiles;
        if (rs.cooldowns.Allowed(p, t)) candidates.push_back(p);
      }
    }
    if (candidates.empty()) {
      if (validProfiles == 0) {
        setBlocked(kNoEligibleProfiles);
      } else {
        update(g, [](vpn::State& st) {
          st.Name = kReconnecting;
          st.Error = kCandidatesCooldown;
        });
      }
      if (!pause(ctx, kNoCandidateWait)) return;
      // Dropped after the wait, so the next pass asks the catalog again; the cooldowns survive.
      rs.cached.clear();
      continue;
    }

    // Kill switch for exactly these candidates.
    if (auto armed = engine.Prepare(ctx, candidates); !armed) {
      setBlocked(kProtectionUnavailable);
      if (!pause(ctx, kPrepareFailedWait)) return;
      continue;
    }
    update(g, [](vpn::State& st) {
      // Set only once the table is armed, and kept through later passes until a Disconnect
      // succeeds.
      st.Protected = true;
      st.Error.clear();
    });

    // Reuse recent healthy standby measurements, else probe the candidates.
    // A standby from an earlier pass is reused only when the table just armed
    // lets its core reach the server: otherwise its traffic is dropped and a
    // healthy server fails verification.
    std::vector<Measurement> measured;
    {
      const Instant t = now();
      for (const Measurement& m : rs.standby) {
        if (t - m.At <= kStandbyMaxAge && m.Profile.Validate(t, s) && rs.cooldowns.Allowed(m.Profile, t) &&
            armedFor(candidates, m.Profile))
          measured.push_back(m);
      }
      rs.standby.clear();
    }
    // A single reusable standby is enough to skip probing for this pass.
    if (measured.empty()) measured = measure(ctx, candidates, s.Metered);

    // Bookkeeping: measured profiles move to the back of the plan.
    std::set<std::string> attempted;
    for (const Measurement& m : measured) attempted.insert(m.Profile.Key());
    rs.batchAttempted.insert(attempted.begin(), attempted.end());
    {
      // If the plan is A B C D and A and B were measured, it becomes C D A B, so the next pass
      // reaches C and D first.
      std::vector<Profile> next;
      next.reserve(rs.cached.size());
      for (const Profile& p : rs.cached)
        if (!attempted.contains(p.Key())) next.push_back(p);
      for (const Profile& p : rs.cached)
        if (attempted.contains(p.Key())) next.push_back(p);
      rs.cached = std::move(next);
    }

    // Penalties for unhealthy measurements.
    {
      const Instant t = now();
      for (const Measurement& m : measured)
        if (!m.Healthy) rs.cooldowns.Fail(m.Profile, t, false);
    }

    // Ranking.
    const std::vector<Measurement> ranked = Rank(measured);
    std::vector<Measurement> newStandby;
    for (const Measurement& m : ranked) {
      if (newStandby.size() >= standbyLimit) break;
      if (m.Healthy) newStandby.push_back(m);
    }
    const Measurement* selected = nullptr;
    for (const Measurement& m : ranked) {
      if (m.Healthy) {
        selected = &m;
        break;
      }
    }
    const int64_t n = rs.failures + 1;

    if (!selected) {
      // While the plan holds a usable profile that was not measured yet, it is kept for the next
      // pass; once exhausted, it is fetched anew after the wait.
      bool untested = false;
      {
        const Instant t = now();
        for (const Profile& p : rs.cached) {
          if (!rs.batchAttempted.contains(p.Key()) && usable(p, t)) {
            untested = true;
            break;
          }
        }
      }
      setBlocked(kCandidatesUnverified);
      if (!pause(ctx, backoff(n))) return;
      rs.failures = n;
      if (!untested) rs.cached.clear();
      rs.standby = std::move(newStandby);
      continue;
    }

    const Profile d = selected->Profile;
    const std::string dKey = d.Key();
    rs.standby.clear();
    for (Measurement& m : newStandby)
      if (m.Profile.Key() != dKey) rs.standby.push_back(std::move(m));

    // Measuring takes time, so the profile may have become invalid since the candidates were
    // picked.
    if (!d.Validate(now(), s)) {
      rs.cached.clear();
      continue;
    }
    if (!budget->Attempt(now())) {
      // Try the same selection again after the wait (while its measurement
      // is still young enough) instead of discarding healthy standbys one by
      // one until nothing is left to start.
      rs.standby.insert(rs.standby.begin(), *selected);
      if (!pause(ctx, kAttemptBudgetWait)) return;
      continue;
    }

    update(g, [](vpn::State& st) { st.Name = kConnecting; });
    // Recorded before the start, so each failure below lengthens the next backoff; a tunnel that
    // reached monitoring sets it back to zero.
    rs.failures = n;

    // The earlier core must be gone before a new one starts. If it will not stop, the run ends,
    // and Connect then refuses until a Disconnect has cleaned up.
    if (!engine.Stop(ctx)) {
      setBlocked(kCoreStopFailed);
      return;
    }
    if (!engine.Start(ctx, d)) {
      rs.cooldowns.Fail(d, now(), false);
      if (!pause(ctx, backoff(n))) return;
      continue;
    }

    update(g, [](vpn::State& st) { st.Name = kVerifying; });
    const HealthResult h = health(ctx);
    if (!h.Verified()) {
      if (h.GoogleChecked && !h.Google) {
        update(g, [](vpn::State& st) {
          st.Name = kReconnecting;
          st.Error = kGoogleUnreachable;
        });
      }
      // The core is left running during the wait; the Stop before the next start replaces it.
      rs.cooldowns.Fail(d, now(), false);
      if (!pause(ctx, backoff(n))) return;
      continue;
    }

    const Instant since = now();
    update(g, [&](vpn::State& st) {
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
    rs.suspect = false;
    rs.googleFailures = 0;

    if (monitor(ctx, g, d, rs) == MonitorExit::EndRun) return;
    rs.failures = 0;
  }
}

// NextPass asks for a rebuild and, except for an expired credential, leaves the core running until
// the next pass stops it. EndRun means that the context ended.
Controller::MonitorExit Controller::monitor(const Context& ctx, uint64_t g, const Profile& d, RunState& rs) {
  while (!ctx.Done()) {
    if (!pause(ctx, policy.ActiveSeconds)) return MonitorExit::EndRun;

    // The expiry instant itself already counts as expired. The penalty is permanent, so a network
    // change does not lift it.
    if (const Instant t = now(); !t.Before(d.CredentialExpiry)) {
      rs.cooldowns.Fail(d, t, true);
      (void)engine.Stop(ctx);
      return MonitorExit::NextPass;
    }

    const HealthResult h = health(ctx);
    if (h.NetworkChanged) {
      // The server is not to blame, so it gets no penalty, and a new network identifier also
      // clears the timed penalties of others.
      rs.cooldowns.ChangeNetwork(h.NetworkID);
      return MonitorExit::NextPass;
    }
    if (h.Offline) {
      update(g, [](vpn::State& st) {
        st.Name = kOffline;
        st.Verified = false;
        st.Error = kNetworkOffline;
      });
      // A missing network says nothing about the server, so the next failed check counts as a
      // first one again.
      rs.suspect = false;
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
      // Reset here and not after a start, so that a rebuilt tunnel lost before its first good
      // check counts as a second loss.
      rs.infraFailures = 0;
      rs.suspect = false;
      rs.googleFailures = 0;
      continue;
    }

    // Provisional: the branches below either keep this value, replace it or leave for a new pass.
    update(g, [](vpn::State& st) {
      st.Health = kSuspect;
      st.Verified = false;
    });
    if (h.CoreDead) {
      rs.cooldowns.Fail(d, now(), false);
      return MonitorExit::NextPass;
    }
    if (h.GoogleChecked && !h.Google) {
      update(g, [](vpn::State& st) {
        st.Name = kReconnecting;
        st.Error = kGoogleUnreachable;
      });
      // The first failure only changes the state shown; the second one since Google last answered
      // gives up this server.
      if (++rs.googleFailures >= 2) {
        rs.cooldowns.Fail(d, now(), false);
        return MonitorExit::NextPass;
      }
      continue;
    }
    if (h.GoogleChecked) rs.googleFailures = 0;

    // The first check without any success only raises suspicion. The second penalizes the server
    // and rebuilds. If the new tunnel fails twice as well, without a verified check in between,
    // the tunnel is kept and the probe origins are reported instead. `suspect` stays set then, so
    // further failures come straight back to that report.
    if (h.Successes == 0 && h.Failures >= 2) {
      if (!rs.suspect) {
        rs.suspect = true;
        continue;
      }
      if (++rs.infraFailures < 2) {
        rs.cooldowns.Fail(d, now(), false);
        return MonitorExit::NextPass;
      }
      // Lost again before any verified check: the origins themselves are down.
      update(g, [](vpn::State& st) {
        st.Health = kProbeInfrastructureUnavailable;
        st.Error = kProbeInfrastructureUnavailableCode;
      });
      if (!pause(ctx, kProbeInfrastructureWait)) return MonitorExit::EndRun;
      continue;
    }

    update(g, [](vpn::State& st) {
      st.Health = kDegraded;
      st.Error = kVerificationUnavailable;
    });
    // A mixed result keeps the tunnel and breaks the row of complete failures.
    rs.suspect = false;
  }
  return MonitorExit::EndRun;
}

}  // namespace orv::vpn
