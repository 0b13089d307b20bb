// Core processes: the pinned executable's check, configuration files, and
// instances started, watched until they exit and stopped with a bounded
// signal sequence.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "helper/base/context.h"
#include "helper/base/error.h"
#include "helper/base/poll.h"
#include "helper/base/process.h"
#include "helper/vpn/model/errors.h"
#include "helper/vpn/model/paths.h"
#include "helper/vpn/model/profile.h"
#include "helper/vpn/net/network_linux.h"

namespace orv::vpn {

// Limits of the core's command lines.
inline constexpr Duration kCoreCheckLimit = 5s;
inline constexpr Duration kCoreReadyLimit = 5s;
// The core listens 10 to 50 ms after its start; a connect to a port nobody
// listens on is refused at once, so a short tick costs little and notices the
// listener within a few milliseconds.
inline constexpr Duration kCoreReadyTick = 5ms;
inline constexpr Duration kCoreReadyConnect = 100ms;
inline constexpr Duration kCoreStopLimit = 4s;
inline constexpr Duration kCoreInterruptGrace = 2s;

// The SOCKS5 user every instance gets.
inline constexpr char kCoreUser[] = "probe";

// Verifies the pinned core: trusted path, then the SHA-256 of the whole file
// as 64 lowercase hexadecimal characters, compared exactly with
// `expected_hash` (an upper-case digest never matches). The path check's and
// the open's errors pass through; anything else fails with kCoreIntegrityFailed.
//
// The file is hashed once: while the path still names the very file whose
// content matched (same device and inode, size, modification and status
// change times, the latter set by the kernel on every write and not settable
// by any program), a later check of the same path and digest passes without
// reading it again. Any change to the file, or another file put in its place,
// is hashed anew.
Status CheckBinary(const std::string& path, const std::string& expected_hash);

// CheckBinary's check, keeping the descriptor through which the content was
// verified (or found unchanged since): a child started from it
// (ChildSpec::ExecFd) runs that very file, whatever the path names by then.
Result<UniqueFd> OpenVerifiedBinary(const std::string& path, const std::string& expected_hash);

// Removes the configuration files an earlier run left in `dir`: every entry
// that is not a directory, is named config-*.json and is longer than 7
// characters. Entries are visited in name order; the first removal error
// stops the walk and is returned, as are the path check's and listing errors.
Status CleanConfigs(const std::string& dir);

// Gives a core command its identity: user and group `uid`, no supplementary
// groups, ambient CAP_NET_ADMIN and CAP_NET_RAW, a process group of its own.
void CoreIdentity(ChildSpec& cmd, uid_t uid);

// Sends one signal to the child; kProcessFinished when it has already exited.
using SignalSender = std::function<Status(int)>;

// The stop sequence: nothing if `done` is already set; else SIGINT, up to
// kCoreInterruptGrace for `done`, then SIGKILL and a wait for `done`. A send
// error other than kProcessFinished fails with kCoreStopFailed; the context
// ending before `done` fails with kCoreStopTimeout.
Status stopProcess(const Context& ctx, const Event& done, const SignalSender& signal);

class CoreLauncher;

// One running core instance. Shared by its launcher's caller, its watcher and
// any stopper; the watcher alone sets `done`, after it has reaped the child,
// removed the configuration file and deregistered the instance.
class CoreProcess {
 public:
  CoreProcess(std::unique_ptr<Process> cmd, std::string file, uint16_t port, std::string password);

  uint16_t Port() const { return port_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  const std::string& File() const { return file_; }
  pid_t Pid() const { return cmd_->Pid(); }

  // Set once the instance has exited and been cleaned up.
  const Event& Done() const { return done_; }
  bool Exited() const { return done_.IsSet(); }
  // Whether the instance has exited in answer to a stop's SIGINT, without a
  // SIGKILL and not ended by a signal: the core then removed what it had set
  // up. False for one that died by itself (a crash, a kill from outside),
  // even when a stop came while it was dying.
  bool EndedOnRequest() const;

  // Stops the instance within kCoreStopLimit of `ctx`; concurrent stops take
  // turns, and a stop of an exited instance succeeds without a signal.
  // Success means the file is gone and the instance deregistered.
  Status stopContext(const Context& ctx);
  Status stop();

 private:
  friend class CoreLauncher;

  // Held across the whole stop sequence, which waits for the watcher, and
  // the watcher takes the launcher's lock: never taken with that lock (or
  // the runtime's) held.
  std::mutex stopMu_;
  std::unique_ptr<Process> cmd_;
  Event done_;
  // Set by a stop whose SIGINT reached the child / whose SIGKILL was sent.
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> killed_{false};
  // The signal that ended the child, -1 while it runs; set by the watcher
  // before `done_`.
  std::atomic<int> exitSignal_{-1};
  // The child's exit status, -1 until it exited by itself (a signal leaves
  // -1); stored by the watcher before it sets done_.
  std::atomic<int> exitCode_{-1};
  std::string file_;
  uint16_t port_;
  std::string user_ = kCoreUser;
  std::string password_;
};

// True once a socket bound to `device` can be routed to the public internet
// (a UDP connect to 1.1.1.1:53 from such a socket: the kernel's route lookup,
// nothing is sent): the interface exists, is up and has its address. The core
// opens its SOCKS5 port before it brings its TUN interface up and routes it, so
// a tunnel instance is ready only when this holds too.
bool TunnelRouted(const std::string& device);

// A port the system has just handed out on 127.0.0.1 (IPv4 only), free again.
Result<uint16_t> ReserveLoopbackPort();

// Where the launcher finds the core and puts its files.
struct CoreSettings {
  std::string Binary = kInstalledCore;      // core_path of the configuration
  std::string Directory = kCoreConfigDir;
  uid_t CoreUID = 0;
  // Whether the tunnel interface carries routes yet; tests replace it.
  std::function<bool()> TunnelReady = [] { return TunnelRouted(kTunnelInterface); };
  // The core's pinned digest. Every check and run child is started from a
  // descriptor that OpenVerifiedBinary verified against it.
  std::string BinaryHash;
  // Where each instance's SOCKS5 port comes from; tests replace it.
  std::function<Result<uint16_t>()> ReservePort = ReserveLoopbackPort;
};

// Starts core instances and keeps the registry of those that have not exited.
// Its lock guards the uplink name and the registry and is never held while
// waiting. Destroying it stops every instance still running and joins every
// watcher; no launch may be in progress then.
class CoreLauncher {
 public:
  explicit CoreLauncher(CoreSettings settings);
  CoreLauncher(const CoreLauncher&) = delete;
  CoreLauncher& operator=(const CoreLauncher&) = delete;
  ~CoreLauncher();

  const CoreSettings& Settings() const { return settings_; }

  // The physical uplink the server sockets are bound to, and the prefixes of
  // its local network that tunnel documents open (none: closed).
  void SetInterface(std::string name, std::vector<IPPrefix> local_network = {});
  std::string Interface() const;

  // Writes a fresh configuration for `p`, starts the instance (a probe, or the
  // tunnel when `tun`) and waits until its SOCKS5 port accepts connections
  // and, for the tunnel, until the tunnel interface is routed (TunnelReady).
  // The core's "run" validates the document as its check does: an instance
  // that exits with a status of its own before it is ready fails with
  // kCoreConfigRejected, one ended by a signal with kCoreExited. Every
  // failure leaves no file and no process behind.
  // Another user listening on the instance's port fails that start only: it
  // is tried once more on a fresh port before the launch fails.
  Result<std::shared_ptr<CoreProcess>> launch(const Context& ctx, const Profile& p, bool tun);

  // Asks the core's check about the probe document of `p` and starts nothing:
  // true when it accepts it, false when check exits refusing it; any other
  // outcome (check killed at its limit, not started, no file) is an error,
  // for no answer was had.
  Result<bool> accepts(const Context& ctx, const Profile& p);

  // Every started instance that has not exited yet.
  std::vector<std::shared_ptr<CoreProcess>> Processes() const;

 private:
  struct Watcher {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  Result<std::shared_ptr<CoreProcess>> launchOnce(const Context& ctx, const Profile& p, bool tun);
  Result<std::string> writeConfig(const std::string& document) const;
  Result<ExitStatus> runCheck(const Context& ctx, int binary, const std::string& file) const;
  void watch(const std::shared_ptr<CoreProcess>& proc);
  void joinFinishedWatchers();
  Status waitReady(const Context& ctx, CoreProcess& proc, bool tun);
  // Who listens on 127.0.0.1 at `port`: only the core's user, someone else
  // (too), or unknown (no listener seen, or the socket tables unreadable).
  enum class Listener { Core, Foreign, Unknown };
  Listener listenerOf(uint16_t port) const;

  const CoreSettings settings_;
  // A leaf, taken under the runtime's lock and by the watchers. A watcher is
  // started under it and takes it only when its child has exited.
  mutable std::mutex mu_;
  std::string interface_;
  std::vector<IPPrefix> localNetwork_;
  std::set<std::shared_ptr<CoreProcess>> processes_;
  std::list<Watcher> watchers_;
};

}  // namespace orv::vpn
