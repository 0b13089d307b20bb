// The daemon's entry: its command line, the start-up steps that each succeed
// or end the process with one fixed code, serving the control socket until
// SIGINT or SIGTERM, the installation check and emergency network recovery.
#pragma once

#include <signal.h>

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper/base/context.h"
#include "helper/base/error.h"
#include "helper/base/fd.h"
#include "helper/vpn/core/runtime.h"
#include "helper/vpn/daemon/daemon_config.h"
#include "helper/vpn/model/errors.h"
#include "helper/vpn/net/firewall.h"

namespace orv::vpn {

inline constexpr char kUsage[] = "usage: orvd [version|check-config|recover-network]";
inline constexpr char kCheckConfigConfirmation[] =
    "Configuration and installed core verified. Network connectivity has not been tested.";
inline constexpr char kRecoveryWarning[] =
    "Explicit recovery ends VPN protection and restores direct network access.";
inline constexpr Duration kRecoveryLimit = 5s;
// The bound of applying a changed setting to the engine (the kill switch's reload).
inline constexpr Duration kSettingsApplyLimit = 10s;
// The result of a recovery, on standard error after the warning.
inline constexpr char kRecoveryRemoved[] = "orvd: the VPN block was removed; traffic now goes directly.";
inline constexpr char kRecoveryNothingToRemove[] = "orvd: no VPN block was in place; traffic goes directly.";

// "Orvane helper <version>; sing-box <core version>; Linux experimental"
std::string VersionLine();

// Runs the command line (the arguments after the program name) and returns
// the exit status. Every failure is the line "orvd: <code>" on `err`,
// followed (except for the usage error) by a line "orvd: <what to check>".
// A failed "serve" also leaves both as systemd's status text when
// $NOTIFY_SOCKET names systemd's socket.
int OrvdMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// What the shared start-up steps leave behind. The configuration file stays
// open until the entry returns.
struct Startup {
  UniqueFd File;
  LoadedConfig Loaded;
  NetworkPolicy Network;
};

// Steps 1 to 5 shared by "serve" and "check-config": the path check, the
// open, the configuration's own checks, the core's integrity and the kill
// switch's descriptor.
Result<Startup> LoadStartup();
// The same without the core's integrity, which "block-at-boot" does not need.
Result<Startup> LoadConfiguration();

// The rest of "serve": the runtime directory, the runtime, API client and
// controller, the kill switch left by an earlier run, and the control socket
// until SIGINT or SIGTERM. Every core process is stopped before it returns.
// Each change of the state's name is a line on standard error. Once the
// socket listens, "READY=1" goes to `notify_socket` (systemd's, when set).
Status ServeDaemon(const Startup& startup, const std::string& notify_socket = "");

// Removes the kill switch and the routing a killed core left; requires an
// effective user id of 0. Writes the warning line to `err` before it acts, and
// its result after.
Status RecoverNetwork(std::ostream& err, const RoutingTools& routing = {});

// "block-at-boot": with always-on set, loads the blocking kill switch (see
// BlockAtBoot); requires an effective user id of 0.
Status BlockNetworkAtBoot();

// A context that ends when SIGINT or SIGTERM arrives. While it lives both
// signals are blocked in the creating thread (and threads started from it
// later) and read from a signalfd by a watcher thread.
class SignalContext {
 public:
  // Fails with "signal_subscription_failed" when a descriptor it needs cannot
  // be made; the signal mask is then left as it was.
  static Result<std::unique_ptr<SignalContext>> Create();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const orv::Context& Context() const { return ctx_; }

 private:
  SignalContext() = default;

  orv::Context ctx_ = orv::Context::Background();
  UniqueFd signals_;
  UniqueFd stop_;
  std::optional<std::jthread> watcher_;
  sigset_t previous_{};
};

}  // namespace orv::vpn
