// The connection controller: the state record that clients see, the commands
// that start and stop a connection run, and the run loop that turns a
// selection into a verified, monitored tunnel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "helper/base/context.h"
#include "helper/base/error.h"
#include "helper/base/json.h"
#include "helper/base/poll.h"
#include "helper/base/time.h"
#include "helper/vpn/control/policy.h"
#include "helper/vpn/model/engine.h"
#include "helper/vpn/model/errors.h"
#include "helper/vpn/model/profile.h"
#include "helper/vpn/model/selection.h"

namespace orv::vpn {

// State names.
inline constexpr char kDisconnected[] = "Disconnected";
inline constexpr char kPreparing[] = "Preparing";
inline constexpr char kReconnecting[] = "Reconnecting";
inline constexpr char kConnecting[] = "Connecting";
inline constexpr char kVerifying[] = "Verifying";
inline constexpr char kConnected[] = "Connected";
inline constexpr char kOffline[] = "Offline";
inline constexpr char kBlocked[] = "Blocked";
inline constexpr char kDisconnecting[] = "Disconnecting";

// Health values.
inline constexpr char kHealthy[] = "Healthy";
inline constexpr char kSuspect[] = "Suspect";
inline constexpr char kDegraded[] = "Degraded";
inline constexpr char kProbeInfrastructureUnavailable[] = "ProbeInfrastructureUnavailable";

// The record that "status" returns.
struct State {
  std::string Name = kDisconnected;
  std::string Health = kHealthy;
  uint64_t Generation = 0;
  bool Protected = false;
  bool Verified = false;
  bool GoogleVerified = false;
  std::string Error;
  std::string ServerID;
  std::string Country;
  std::string Protocol;
  std::string Camouflage;
  std::string ExitIP;
  std::optional<Instant> Since;
  vpn::Selection Selection;
  std::optional<uint64_t> BytesDown;  // never filled in
  std::optional<uint64_t> BytesUp;    // never filled in
  std::optional<double> SpeedMbps;    // never filled in
};

// The state as a JSON object: keys in the record's order, empty texts and an
// unset Since left out, the three traffic fields written even when null.
OrderedJson StateToJson(const State& s);
// The same, as one line of compact JSON.
std::string EncodeState(const State& s);

// The error's code if it is one that may reach a client, else `fallback`. An
// error with an empty code counts as no error and also gives `fallback`.
std::string PublicError(const Error& err, std::string_view fallback);

// A wait of `d` that returns true when it has passed and false when `ctx`
// ended first.
using PauseFunc = std::function<bool(const Context& ctx, Duration d)>;

// `d` scaled by (1 - jitter) + 2 * jitter * r, truncated to whole nanoseconds.
Duration JitteredDuration(Duration d, double jitter, double r);
// A uniform random number in [0, 1) with 53 bits of precision.
double UniformUnit();
// The production pause: waits JitteredDuration(d, jitter, UniformUnit()).
PauseFunc JitteredPause(double jitter);

// What tests replace: the clock, the pause and how long Disconnect waits for
// the run loop. Empty members take the production values.
struct ControllerOptions {
  Clock now;
  PauseFunc pause;
  std::optional<Duration> shutdownTimeout;
  // Told of every change of the state's name, with the new record. It runs
  // under the controller's `mu`, so it must return at once and never call the
  // controller (the daemon hands the line to its journal writer). Options
  // written in braces may leave it out.
  std::function<void(const vpn::State&)> nameChanged = {};
};

class Controller {
 public:
  // Use NewController.
  Controller(Catalog& catalog, Engine& engine, const AutoPolicy& policy, ControllerOptions options);
  // Cancels a run that still exists and waits for every run task to end.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // A snapshot of the state; GoogleVerified is reported only with Verified.
  vpn::State State() const;

  // Starts a run for the selection. "invalid_selection" for a bad selection;
  // while a run exists, success without change for the same selection and
  // "disconnect_before_changing_selection" for another.
  Status Connect(const vpn::Selection& selection);

  // Stops the run, the core and the kill switch. Fails with
  // "network_recovery_required" if the run does not end in time (the run then
  // still counts as existing), or with the engine's error.
  Status Disconnect();

  // Reports the kill switch found in place at start-up.
  void RestoreProtection();

 private:
  friend class ControllerTestPeer;

  struct RunTask {
    std::shared_ptr<Event> done;
    std::jthread thread;
  };

  // Applies `fn` to the state only while `generation` is current.
  void update(uint64_t generation, const std::function<void(vpn::State&)>& fn);
  // Under `mu`, after a change of the state: tells `nameChanged` when the
  // name is no longer `before`.
  void announce(std::string_view before) const;

  // One run: its context, generation and selection, and the working state
  // that lives only in the run task.
  struct Run;
  // What the steps of one pass hand on to the next.
  struct Pass;

  // What the run loop does after a step of a pass.
  struct Next {
    enum class Kind {
      Step,       // go on to the pass's next step
      NewPass,    // start the next pass at once
      PassAfter,  // wait `wait` (jittered), then start the next pass
      EndRun,     // the run is over
    };
    Kind kind;
    Duration wait{};

    static Next Step() { return {Kind::Step}; }
    static Next NewPass() { return {Kind::NewPass}; }
    static Next PassAfter(Duration wait) { return {Kind::PassAfter, wait}; }
    static Next EndRun() { return {Kind::EndRun}; }
  };
  using PassStep = Next (Controller::*)(Run&, Pass&);

  // The run loop: passes of the steps below until the run's context ends or
  // a step ends the run.
  void run(const Context& ctx, uint64_t generation, const vpn::Selection& selection);
  // Shows the pass begun and fetches a plan unless one is cached.
  Next plan(Run& r, Pass& p);
  // The cached plan's valid profiles that are not cooling down.
  Next pickCandidates(Run& r, Pass& p);
  // Arms the kill switch for exactly those candidates.
  Next arm(Run& r, Pass& p);
  // Selects a tunnel whose core died while healthy again; else reuses recent
  // standby measurements or probes the candidates, penalizes the unhealthy
  // ones and selects the best healthy one. Waits for the attempt window when
  // the budget held every probe back.
  Next measureAndRank(Run& r, Pass& p);
  // Starts the selected profile in place of any earlier core and verifies it.
  Next startAndVerify(Run& r, Pass& p);
  // Watches the verified tunnel until it has to be rebuilt; a core that dies
  // is met at once when the engine reports its exit.
  Next monitor(Run& r, Pass& p);
  // Shows "Blocked" with `code` while the run is current.
  void setBlocked(const Run& r, std::string code);

  // `budgetRefused`, when given, is set when the budget held back at least
  // one light probe.
  std::vector<Measurement> measure(const Context& ctx, const std::vector<Profile>& profiles, bool metered,
                                   bool* budgetRefused = nullptr);
  HealthResult health(const Context& ctx);

  Duration backoff(int64_t n) const;
  // Joins run tasks whose loop has finished.
  void reapFinishedRuns();

  // Lock order: `action`, then `mu`. Under `mu` nothing is waited for or
  // called on the engine or catalog, and only `nameChanged` runs (the
  // daemon's journal writer takes its own leaf lock there); the run task is
  // started under it and blocks on it at its first update.
  mutable std::mutex mu;  // state, cancel, done, runs
  // Serializes Connect and Disconnect and is held across Disconnect's wait
  // for the run and its engine calls, so the engine's locks come after it.
  // The run task never takes it.
  std::mutex action;
  vpn::State state;
  std::optional<Context> cancel;
  std::shared_ptr<Event> done;
  Catalog& catalog;
  Engine& engine;
  const AutoPolicy policy;
  const std::shared_ptr<Budget> budget;
  const Clock now;
  const PauseFunc pause;
  const Duration shutdownTimeout;
  const std::function<void(const vpn::State&)> nameChanged;

  // Every run task started and not yet joined; guarded by `mu`.
  std::vector<RunTask> runs;
};

std::unique_ptr<Controller> NewController(Catalog& catalog, Engine& engine, const AutoPolicy& policy,
                                          ControllerOptions options = {});

}  // namespace orv::vpn
