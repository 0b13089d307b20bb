#include "helper/vpn/daemon/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <ostream>

#include "helper/vpn/control/controller.h"
#include "helper/vpn/control/policy.h"
#include "helper/vpn/core/core_process.h"
#include "helper/vpn/core/runtime.h"
#include "helper/vpn/daemon/always_on.h"
#include "helper/vpn/daemon/ipc.h"
#include "helper/vpn/daemon/journal.h"
#include "helper/vpn/daemon/notify.h"
#include "helper/vpn/daemon/settings.h"
#include "helper/vpn/model/build.h"
#include "helper/vpn/model/errors.h"
#include "helper/vpn/model/paths.h"
#include "helper/vpn/net/network_linux.h"
#include "helper/vpn/service/api.h"

namespace orv::vpn {
namespace {

// Stops every core process the runtime still tracks when the entry returns.
class StopOnReturn {
 public:
  explicit StopOnReturn(Runtime& runtime) : runtime_(runtime) {}
  ~StopOnReturn() { [[maybe_unused]] auto s = runtime_.Stop(orv::Context::Background()); }
  StopOnReturn(const StopOnReturn&) = delete;
  StopOnReturn& operator=(const StopOnReturn&) = delete;

 private:
  Runtime& runtime_;
};

}  // namespace

std::string VersionLine() {
  return std::string("Orvane helper ") + kAppVersion + "; sing-box " + kCoreVersion + "; Linux experimental";
}

Result<std::unique_ptr<SignalContext>> SignalContext::Create() {
  std::unique_ptr<SignalContext> sc(new SignalContext());
  // Its fd wakes every wait of the server; without one, cancellation would go unseen.
  sc->ctx_ = orv::Context::Background().WithCancel();
  if (sc->ctx_.Fd() < 0) return Fail(kSignalSubscriptionFailed, errno);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &sc->previous_);
  sc->signals_.Reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  sc->stop_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!sc->signals_ || !sc->stop_) {
    const int err = errno;
    pthread_sigmask(SIG_SETMASK, &sc->previous_, nullptr);
    return Fail(kSignalSubscriptionFailed, err);
  }
  SignalContext* self = sc.get();
  sc->watcher_.emplace([self] {
    for (;;) {
      pollfd fds[2] = {{self->signals_.Get(), POLLIN, 0}, {self->stop_.Get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      signalfd_siginfo info{};
      if (fds[0].revents != 0 && ::read(self->signals_.Get(), &info, sizeof info) == sizeof info) {
        self->ctx_.Cancel();
        return;
      }
    }
  });
  return sc;
}

SignalContext::~SignalContext() {
  if (watcher_) {
    uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(stop_.Get(), &one, sizeof one);
    watcher_.reset();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
}

Result<Startup> LoadStartup() {
  auto s = LoadConfiguration();
  if (!s) return s;
  const config& c = s->Loaded.Config;
  if (!CheckBinary(c.CorePath, c.CoreSHA256)) return Fail(kCoreIntegrityFailed);
  return s;
}

Result<Startup> LoadConfiguration() {
  if (!CheckRootOwned(kConfigPath)) return Fail(kConfigurationUntrusted);
  Startup s;
  s.File.Reset(::open(kConfigPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!s.File) return FailErrno(kConfigurationUnreadable);
  auto loaded = readConfig(s.File.Get());
  if (!loaded) return Fail(loaded.error());
  s.Loaded = std::move(*loaded);
  const config& c = s.Loaded.Config;
  s.Network.BootstrapIPs = c.APIAddresses;
  s.Network.CoreUID = c.CoreUID;
  s.Network.NftPath = kNftPath;
  s.Network.Armed = false;
  return s;
}

Status ServeDaemon(const Startup& startup, const std::string& notify_socket) {
  const config& c = startup.Loaded.Config;
  // Declared before the controller, which tells it of every change of the
  // state's name from its own threads until it is destroyed.
  JournalWriter journal(STDERR_FILENO);
  if (!CleanConfigs(kCoreConfigDir)) return Fail(kRuntimeDirectoryUnavailable);
  // Cores of an earlier run that was killed left their tunnel's routing; no
  // core runs now. A failure here leaves it in place and is not fatal.
  (void)ClearCoreRouting(orv::Context::Background().WithTimeout(kRecoveryLimit));

  Runtime runtime(RuntimeSettings{c.CorePath, c.CoreSHA256, kCoreConfigDir, startup.Network});
  auto api = NewAPI(c.APIOrigin, startup.Loaded.Keys, c.APIAddresses, runtime);
  if (!api) return Fail(kAPIConfigurationInvalid);
  ControllerOptions options;
  options.nameChanged = [&journal](const State& s) { journal.Post(StateLine(s)); };
  options.traffic = std::make_shared<TrafficMeter>(kTunnelStatisticsDir, SystemNow);
  auto controller = NewController(**api, runtime, DefaultPolicy(), std::move(options));
  SettingsStore settings(kSettingsPath);
  if (settings.Current().Unreadable)
    journal.Post("orvd: " + std::string(kSettingsUnreadable) + ": " + settings.Problem() +
                 "; always-on is taken as set until the settings are changed");

  // A table left by an earlier run that ended while protected keeps the host
  // blocked until a client disconnects or an administrator recovers; with
  // always-on the daemon reconnects instead, once its socket serves.
  auto present = startup.Network.ProtectionStatus(orv::Context::Background());
  if (!present) return Fail(present.error());
  auto resume = [&controller, &journal, table_present = *present, at_start = settings.Current()] {
    if (auto s = ResumeAtStart(*controller, table_present, at_start); !s)
      journal.Post("orvd: always-on connect refused: " + s.error().Code());
  };

  // Destroyed in reverse order: the signal subscription ends first, then
  // every core process is stopped, then the controller, API and runtime go.
  StopOnReturn stopper(runtime);
  // Without its signal subscription the daemon could not shut down in order.
  auto signals = SignalContext::Create();
  if (!signals) return Fail(Error(kIPCUnavailable).SetDetail(signals.error().Text()));
  API& client = **api;
  ControllerTarget target(
      *controller, [&client](const orv::Context& ctx) { return client.Catalog(ctx); }, &settings);
  // The local network follows its setting from the start and on every change;
  // a table that cannot be loaded again is the kill switch's to retry.
  auto openLocalNetwork = [&runtime, &journal](bool open) {
    if (auto s = runtime.SetLocalNetwork(orv::Context::Background().WithTimeout(kSettingsApplyLimit), open); !s)
      journal.Post("orvd: local network: " + s.error().Code());
  };
  openLocalNetwork(settings.Current().Values.LocalNetwork);
  target.OnSettingsChanged([openLocalNetwork](const Settings& s) { openLocalNetwork(s.LocalNetwork); });
  // systemd's start of the unit (Type=notify) returns once the socket is there
  // and the state of an earlier session is restored.
  auto ready = [&journal, &notify_socket, &resume] {
    resume();
    if (notify_socket.empty()) return;
    if (auto s = NotifySystemd(notify_socket, "READY=1"); !s)
      journal.Post("orvd: cannot tell systemd that the service is ready (" + s.error().Text() + ")");
  };
  auto served = Serve((*signals)->Context(), kControlSocketPath, c.UserUID, target, ServeLimits{}, ready);
  if (!served) return Fail(Error(kIPCUnavailable).SetDetail(served.error().Text()));
  return Ok();
}

Status RecoverNetwork(std::ostream& err, const RoutingTools& routing) {
  if (::geteuid() != 0) return Fail(kAdministratorRequired);
  err << kRecoveryWarning << "\n" << std::flush;
  NetworkPolicy policy;
  policy.CoreUID = 0;
  policy.NftPath = kNftPath;
  policy.Armed = false;
  const Context ctx = orv::Context::Background().WithTimeout(kRecoveryLimit);
  auto present = policy.ProtectionStatus(ctx);
  if (!present) return Fail(Error(kNetworkRecoveryFailed).SetDetail(present.error().Detail()));
  if (auto s = policy.Release(ctx); !s) return Fail(Error(kNetworkRecoveryFailed).SetDetail(s.error().Detail()));
  // With the daemon gone, a killed core's routing is the rest of the block.
  if (auto s = ClearCoreRouting(orv::Context::Background().WithTimeout(kRecoveryLimit), routing); !s)
    return Fail(Error(kNetworkRecoveryFailed).SetDetail("the tunnel's routing: " + s.error().Text()));
  err << (*present ? kRecoveryRemoved : kRecoveryNothingToRemove) << "\n" << std::flush;
  return Ok();
}

Status BlockNetworkAtBoot() {
  if (::geteuid() != 0) return Fail(kAdministratorRequired);
  const SettingsStore settings(kSettingsPath);
  return BlockAtBoot(settings.Current(), []() -> Result<NetworkPolicy> {
    auto loaded = LoadConfiguration();
    if (!loaded) return Fail(loaded.error());
    return loaded->Network;
  });
}

int OrvdMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // A peer or a child that goes away mid-write must never end the daemon:
  // every write reports EPIPE instead. Children get the default back before exec.
  ::signal(SIGPIPE, SIG_IGN);
  // Taken out of the environment while the process has one thread, so that
  // no child (nft, the core) sees systemd's socket.
  std::string notify_socket;
  if (const char* v = ::getenv(kNotifySocketVariable)) notify_socket = v;
  ::unsetenv(kNotifySocketVariable);
  // The code's line first, as callers read it; then, for the journal and the
  // administrator, what to check.
  auto failed = [&](const Error& e) {
    err << "orvd: " << e.Code() << "\n";
    if (const std::string advice = FailureAdvice(e); !advice.empty()) err << "orvd: " << advice << "\n";
    err << std::flush;
    return 1;
  };
  // "systemctl status" shows only the journal lines of the unit's latest run,
  // which once systemd stops restarting it has none of the daemon's; the
  // status text of the last run that reported one it shows.
  auto failed_serving = [&](const Error& e) {
    if (!notify_socket.empty()) {
      const std::string advice = FailureAdvice(e);
      (void)NotifySystemd(notify_socket, "STATUS=" + e.Code() + (advice.empty() ? "" : ": " + advice));
    }
    return failed(e);
  };
  if (args.size() > 1) return failed(Error(kUsage));
  const std::string command = args.empty() ? "serve" : args[0];

  if (command == "version") {
    out << VersionLine() << "\n" << std::flush;
    return 0;
  }
  if (command == "recover-network") {
    auto s = RecoverNetwork(err);
    return s ? 0 : failed(s.error());
  }
  if (command == "block-at-boot") {
    auto s = BlockNetworkAtBoot();
    return s ? 0 : failed(s.error());
  }
  if (command != "serve" && command != "check-config") return failed(Error(kUsage));

  auto startup = LoadStartup();
  if (!startup) return command == "serve" ? failed_serving(startup.error()) : failed(startup.error());
  if (command == "check-config") {
    out << kCheckConfigConfirmation << "\n" << std::flush;
    return 0;
  }
  auto served = ServeDaemon(*startup, notify_socket);
  return served ? 0 : failed_serving(served.error());
}

}  // namespace orv::vpn
