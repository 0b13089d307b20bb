#include "helper/vpn/core/core_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>

#include "helper/vpn/core/coreconfig.h"
#include "helper/vpn/model/errors.h"
#include "helper/vpn/net/network_linux.h"

namespace orv::vpn {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string Hex(const unsigned char* data, size_t n) {
  // sodium_bin2hex also writes a terminating NUL, hence the extra byte that pop_back drops again:
  // 32 bytes need a buffer of 65 and give 64 characters.
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data, n);
  out.pop_back();
  return out;
}

// The argument counts bytes, not characters: 8 gives the 16 digits of a file name, 24 the 48
// digits of a password.
Result<std::string> RandomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(bytes)) != 1) return Fail(kRandomFailed);
  return Hex(buf.data(), bytes);
}

// SHA-256 of everything `fd` reads, as lowercase hexadecimal.
Result<std::string> SHA256Hex(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Fail(kCoreIntegrityFailed);
  std::array<unsigned char, 64 * 1024> buf;
  for (;;) {
    // Reading starts at the descriptor's current offset, so the caller must pass one that has not
    // been read from yet. An interrupted read is repeated; an end of file is the only way out of
    // the loop that leads to a digest.
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(kCoreIntegrityFailed, errno);
    if (n == 0) break;
    if (EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n)) != 1) return Fail(kCoreIntegrityFailed);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) return Fail(kCoreIntegrityFailed);
  return Hex(digest, len);
}

// The readiness check found someone else listening on the port too; never
// leaves the launcher.
constexpr char kForeignListener[] = "core_port_foreign";

}  // namespace

Result<uint16_t> ReserveLoopbackPort() {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return FailErrno(kSocketFailed);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return FailErrno(kBindFailed);
  if (::listen(s.Get(), 1) != 0) return FailErrno(kListenFailed);
  socklen_t len = sizeof addr;
  if (::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return FailErrno(kGetsocknameFailed);
  return ntohs(addr.sin_port);
}

namespace {

// One connection attempt to 127.0.0.1:port within `limit`; true if accepted.
bool ConnectOnce(const Context& ctx, uint16_t port, Duration limit) {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  // A non-blocking connect normally reports EINPROGRESS and finishes later; any other error is
  // final.
  if (errno != EINPROGRESS) return false;
  if (!WaitFd(ctx, s.Get(), POLLOUT, limit)) return false;
  // Writable only means that the attempt has ended, not that it succeeded. SO_ERROR holds the
  // outcome, with 0 for a connection.
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(s.Get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// The name form of a configuration file: config-<random>.json.
bool IsConfigName(const std::string& name) {
  // The last dot decides the suffix: "config-a.json" passes, while "config-a.json.bak" yields
  // ".bak" and does not.
  const auto dot = name.rfind('.');
  return name.size() > 7 && name.starts_with("config-") && dot != std::string::npos && name.substr(dot) == ".json";
}

// Waits for the first of `done`, the context, or `until`. Returns which.
enum class Wake { Done, Context, Time };
// When several conditions hold at once, `done` wins over the context and the context over the
// time, so an exit is never reported as a timeout. The result of poll is not used to decide: each
// round tests the conditions afresh.
Wake WaitFor(const Event& done, const Context& ctx, SteadyClock::time_point until) {
  for (;;) {
    if (done.IsSet()) return Wake::Done;
    if (ctx.Done()) return Wake::Context;
    const auto now = SteadyClock::now();
    if (now >= until) return Wake::Time;
    // Rounded up, so that a remainder of 0.4 ms sleeps 1 ms instead of polling with a zero timeout
    // in a tight loop.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    pollfd fds[2] = {{done.Fd(), POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
    // The cap keeps a far `until`, such as time_point::max(), within poll's int; when the capped
    // wait runs out, the loop simply goes round again.
    if (::poll(fds, 2, static_cast<int>(std::min<long long>(ms, 1 << 30))) < 0 && errno != EINTR) {
      // poll on two valid fds only fails for lack of memory; do not spin.
      ::usleep(1000);
    }
  }
}

// True for a signal error that means the child has already gone.
bool SignalFailed(const Status& s) { return !s && !s.error().Is(kProcessFinished); }

// The file whose content last matched its pinned digest, as fstat saw it
// before and after it was read.
struct HashedFile {
  std::string Path;
  std::string Hash;
  struct stat Stat {};
};

bool SameFile(const struct stat& a, const struct stat& b) {
  const auto same_time = [](const timespec& x, const timespec& y) {
    return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
  };
  // The change time matters besides the modification time: a rewrite of equal length whose
  // modification time was set back still differs here.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && same_time(a.st_mtim, b.st_mtim) &&
         same_time(a.st_ctim, b.st_ctim);
}

// The cache has one entry for the whole process, so a successful check of another path or digest
// replaces it.
std::mutex hashedMu;
std::optional<HashedFile> hashed;  // guarded by hashedMu

}  // namespace

Status CheckBinary(const std::string& path, const std::string& expected_hash) {
  auto fd = OpenVerifiedBinary(path, expected_hash);
  if (!fd) return Fail(fd.error());
  return Ok();
}

Result<UniqueFd> OpenVerifiedBinary(const std::string& path, const std::string& expected_hash) {
  if (auto s = CheckRootOwned(path); !s) return Fail(s.error());
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return FailErrno(kOpenFailed);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return FailErrno(kOpenFailed);
  {
    std::lock_guard lock(hashedMu);
    if (hashed && hashed->Path == path && hashed->Hash == expected_hash && SameFile(hashed->Stat, st)) return fd;
  }
  auto digest = SHA256Hex(fd.Get());
  struct stat after {};
  const bool unchanged = ::fstat(fd.Get(), &after) == 0 && SameFile(st, after);
  std::lock_guard lock(hashedMu);
  if (!digest || *digest != expected_hash) {
    hashed.reset();
    return Fail(kCoreIntegrityFailed);
  }
  // Written to while it was read: this descriptor cannot be trusted to run
  // what matched, and the next check reads it again.
  if (!unchanged) {
    hashed.reset();
    return Fail(kCoreIntegrityFailed);
  }
  hashed = HashedFile{path, expected_hash, st};
  return fd;
}

Status CleanConfigs(const std::string& dir) {
  if (auto s = CheckRootOwned(dir); !s) return s;
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!dfd) return FailErrno(kOpenFailed);
  // fdopendir takes the descriptor over; the listing ends with closedir.
  const int dup_fd = ::fcntl(dfd.Get(), F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return FailErrno(kOpenFailed);
  DIR* d = ::fdopendir(dup_fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(dup_fd);
    return Fail(kReaddirFailed, err);
  }
  // Names are collected before anything is removed, so the deletions cannot disturb the running
  // readdir.
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
  for (;;) {
    // readdir returns null both at the end and on error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return Fail(kReaddirFailed, err);
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report a type, so it is looked up without following symlinks. If
    // the lookup fails, the entry counts as no directory, and a matching name is left to unlinkat
    // to remove or report.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(dfd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.emplace_back(std::move(name), is_dir);
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, is_dir] : entries) {
    if (is_dir || !IsConfigName(name)) continue;
    if (::unlinkat(dfd.Get(), name.c_str(), 0) != 0) return FailErrno(kRemoveFailed);
  }
  return Ok();
}

void CoreIdentity(ChildSpec& cmd, uid_t uid) {
  // The group takes the same number as the user. writeConfig gives its files to this same pair,
  // which is how the core can read a file of mode 0600.
  cmd.Identity = ProcessIdentity{uid, static_cast<gid_t>(uid), {CAP_NET_ADMIN, CAP_NET_RAW}};
  cmd.NewProcessGroup = true;
}

Status stopProcess(const Context& ctx, const Event& done, const SignalSender& signal) {
  if (done.IsSet()) return Ok();
  // A child that has already exited is no failure here: the sequence goes on to wait for `done`,
  // because the watcher may still be cleaning up.
  if (SignalFailed(signal(SIGINT))) return Fail(kCoreStopFailed);
  switch (WaitFor(done, ctx, SteadyClock::now() + kCoreInterruptGrace)) {
    case Wake::Done:
      return Ok();
    case Wake::Context:
      return Fail(kCoreStopTimeout);
    case Wake::Time:
      break;
  }
  if (SignalFailed(signal(SIGKILL))) return Fail(kCoreStopFailed);
  // No time limit of its own: only `done` or the context ends this wait, so callers need a context
  // that ends. stopContext provides one.
  if (WaitFor(done, ctx, SteadyClock::time_point::max()) == Wake::Done) return Ok();
  return Fail(kCoreStopTimeout);
}

CoreProcess::CoreProcess(std::unique_ptr<Process> cmd, std::string file, uint16_t port, std::string password)
    : cmd_(std::move(cmd)), file_(std::move(file)), port_(port), password_(std::move(password)) {}

Status CoreProcess::stopContext(const Context& ctx) {
  std::lock_guard lock(stopMu_);
  const Context bounded = ctx.WithTimeout(kCoreStopLimit);
  return stopProcess(bounded, done_, [this](int sig) {
    auto sent = cmd_->Signal(sig);
    if (sent && sig == SIGINT) interrupted_.store(true);
    if (sent && sig == SIGKILL) killed_.store(true);
    return sent;
  });
}

bool CoreProcess::EndedOnRequest() const {
  return Exited() && interrupted_.load() && !killed_.load() && exitSignal_.load() == 0;
}

Status CoreProcess::stop() { return stopContext(Context::Background()); }

CoreLauncher::CoreLauncher(CoreSettings settings) : settings_(std::move(settings)) {}

CoreLauncher::~CoreLauncher() {
  // Stop everything still running at once, then wait for every watcher.
  std::vector<std::jthread> stoppers;
  for (auto& proc : Processes()) {
    stoppers.emplace_back([proc] { [[maybe_unused]] auto s = proc->stop(); });
  }
  // Joins the stopper threads. The stop sequences overlap, so several stubborn instances take
  // about as long as one.
  stoppers.clear();
  std::list<Watcher> watchers;
  {
    std::lock_guard lock(mu_);
    // Moved out so that the joins below run without mu_, which each watcher needs to deregister
    // its instance. The joins must finish before the members go, as the threads use `this`.
    watchers.swap(watchers_);
  }
  watchers.clear();
}

void CoreLauncher::SetInterface(std::string name, std::vector<IPPrefix> local_network) {
  std::lock_guard lock(mu_);
  interface_ = std::move(name);
  localNetwork_ = std::move(local_network);
}

std::string CoreLauncher::Interface() const {
  std::lock_guard lock(mu_);
  return interface_;
}

std::vector<std::shared_ptr<CoreProcess>> CoreLauncher::Processes() const {
  std::lock_guard lock(mu_);
  // Returns shared copies, so a caller can stop the instances without holding mu_; one of them may
  // exit in the meantime.
  return {processes_.begin(), processes_.end()};
}

Result<std::string> CoreLauncher::writeConfig(const std::string& document) const {
  if (auto s = CheckRootOwned(settings_.Directory); !s) return Fail(s.error());
  UniqueFd fd;
  std::string path;
  // A clash of 64 random bits is not expected; a few tries cover it anyway.
  for (int attempt = 0; attempt < 4 && !fd; ++attempt) {
    auto random = RandomHex(8);
    if (!random) return Fail(random.error());
    path = settings_.Directory + "/config-" + *random + ".json";
    // O_EXCL makes a name that is already taken fail with EEXIST, which only leads to another try
    // with a new name; other errors end the function.
    fd.Reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return FailErrno(kCreateFailed);
  }
  if (!fd) return Fail(kCreateFailed, EEXIST);

  // Takes the error as an argument, since closing and unlinking may overwrite errno before Fail is
  // built.
  auto give_up = [&](const char* code, int err) {
    fd.Reset();
    ::unlink(path.c_str());
    return Fail(code, err);
  };
  // The mode given to open is narrowed by the umask; this sets exactly 0600.
  if (::fchmod(fd.Get(), 0600) != 0) return give_up(kChmodFailed, errno);
  if (::fchown(fd.Get(), settings_.CoreUID, static_cast<gid_t>(settings_.CoreUID)) != 0) {
    return give_up(kChownFailed, errno);
  }
  size_t written = 0;
  while (written < document.size()) {
    ssize_t n = ::write(fd.Get(), document.data() + written, document.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A write may store only part of the data, so the loop continues from `written`. A result of 0
    // sets no errno and is reported as EIO, which also prevents an endless loop.
    if (n <= 0) return give_up(kWriteFailed, n < 0 ? errno : EIO);
    written += static_cast<size_t>(n);
  }
  // A delayed write error can surface at close. Release gives up ownership first, so give_up does
  // not close the descriptor a second time.
  if (::close(fd.Release()) != 0) return give_up(kWriteFailed, errno);
  return path;
}

Result<ExitStatus> CoreLauncher::runCheck(const Context& ctx, int binary, const std::string& file) const {
  ChildSpec cmd{settings_.Binary, {"check", "-c", file}, std::nullopt, false};
  cmd.ExecFd = binary;
  CoreIdentity(cmd, settings_.CoreUID);
  return RunProcess(ctx.WithTimeout(kCoreCheckLimit), cmd);
}

Result<bool> CoreLauncher::accepts(const Context& ctx, const Profile& p) {
  auto password = RandomHex(24);
  if (!password) return Fail(password.error());
  // Check binds nothing: any valid interface name and port will do before the
  // uplink is known.
  const std::string interface = Interface().empty() ? "lo" : Interface();
  auto document = CoreConfig(p, CoreConfigOptions{false, interface, 1080, kCoreUser, *password, {}});
  if (!document) return Fail(document.error());
  auto binary = OpenVerifiedBinary(settings_.Binary, settings_.BinaryHash);
  if (!binary) return Fail(binary.error());
  auto file = writeConfig(*document);
  if (!file) return Fail(file.error());
  auto status = runCheck(ctx, binary->Get(), *file);
  ::unlink(file->c_str());
  if (!status) return Fail(status.error());
  if (status->Success()) return true;
  if (status->Code > 0) return false;
  return Fail(kCoreConfigRejected);  // ended by a signal: the limit, or a crash
}

void CoreLauncher::watch(const std::shared_ptr<CoreProcess>& proc) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  processes_.insert(proc);
  watchers_.push_back(Watcher{std::jthread([this, proc, finished] {
                                // Blocks until the child exits: only the stop sequence ends it.
                                auto st = proc->cmd_->Wait(Context::Background());
                                if (st) proc->exitCode_.store(st->Code, std::memory_order_release);
                                proc->exitSignal_.store(st ? st->Signal : SIGKILL);
                                ::unlink(proc->file_.c_str());
                                {
                                  std::lock_guard l(mu_);
                                  processes_.erase(proc);
                                }
                                proc->done_.Set();
                                finished->store(true);
                              }),
                              finished});
}

void CoreLauncher::joinFinishedWatchers() {
  std::list<Watcher> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = watchers_.begin(); it != watchers_.end();) {
      // Fetched before the splice, which moves the node to the other list; advancing `it`
      // afterwards would walk that list instead.
      auto next = std::next(it);
      if (it->finished->load()) finished.splice(finished.end(), watchers_, it);
      it = next;
    }
  }
  finished.clear();  // joins; each of them is past its last step
}

bool TunnelRouted(const std::string& device) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return false;
  if (::setsockopt(fd.Get(), SOL_SOCKET, SO_BINDTODEVICE, device.data(), static_cast<socklen_t>(device.size())) !=
      0) {
    return false;  // no such interface (yet)
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  ::inet_pton(AF_INET, "1.1.1.1", &to.sin_addr);
  return ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
}

CoreLauncher::Listener CoreLauncher::listenerOf(uint16_t port) const {
  auto owners = LoopbackListenerOwners(port);
  // Must come before all_of, which is true for an empty list and would report Core with nobody
  // listening.
  if (!owners || owners->empty()) return Listener::Unknown;
  const auto core = [&](uid_t uid) { return uid == settings_.CoreUID; };
  // One other owner is enough for Foreign: the core's user together with uid 1000 on the same port
  // does not count as the core.
  return std::all_of(owners->begin(), owners->end(), core) ? Listener::Core : Listener::Foreign;
}

Status CoreLauncher::waitReady(const Context& ctx, CoreProcess& proc, bool tun) {
  const auto start = SteadyClock::now();
  const auto deadline = start + kCoreReadyLimit;
  auto tick = start + kCoreReadyTick;
  for (;;) {
    switch (WaitFor(proc.done_, ctx, std::min(tick, deadline))) {
      case Wake::Done:
        // "run" refuses a document it cannot use with an exit status of its
        // own before it listens; a signal (a crash, a kill) is no verdict.
        return Fail(proc.exitCode_.load(std::memory_order_acquire) > 0 ? kCoreConfigRejected : kCoreExited);
      case Wake::Context: {
        [[maybe_unused]] auto s = proc.stop();
        return Fail(ctx.Err());
      }
      case Wake::Time:
        break;
    }
    const auto now = SteadyClock::now();
    if (now >= deadline) {
      [[maybe_unused]] auto s = proc.stop();
      return Fail(kCoreStartTimeout);
    }
    if (now >= tick && ConnectOnce(ctx, proc.port_, kCoreReadyConnect)) {
      // Any local user may listen on a loopback port, and whoever does would
      // be handed the SOCKS credentials: only the core's own listener counts.
      switch (listenerOf(proc.port_)) {
        case Listener::Core:
          // A tunnel instance also needs its interface routed: the core
          // listens before it brings its TUN up.
          if (!tun || settings_.TunnelReady()) return Ok();
          break;
        case Listener::Foreign: {
          [[maybe_unused]] auto s = proc.stop();
          return Fail(kForeignListener);
        }
        case Listener::Unknown:
          break;
      }
    }
    if (now >= tick) {
      // Like a ticker: ticks missed during a slow attempt are dropped.
      const auto after = SteadyClock::now();
      while (tick <= after) tick += kCoreReadyTick;
    }
  }
}

Result<std::shared_ptr<CoreProcess>> CoreLauncher::launch(const Context& ctx, const Profile& p, bool tun) {
  joinFinishedWatchers();
  // Any local user may listen on a loopback port (an IPv6-only socket on
  // [::] does not even clash with the core's), so a foreign listener fails
  // one start; a fresh port makes another one unlikely.
  auto proc = launchOnce(ctx, p, tun);
  if (!proc && proc.error().Is(kForeignListener)) proc = launchOnce(ctx, p, tun);
  if (!proc && proc.error().Is(kForeignListener)) return Fail(kCoreStartTimeout);
  return proc;
}

Result<std::shared_ptr<CoreProcess>> CoreLauncher::launchOnce(const Context& ctx, const Profile& p, bool tun) {
  std::string interface;
  std::vector<IPPrefix> local_network;
  {
    std::lock_guard lock(mu_);
    interface = interface_;
    local_network = localNetwork_;
  }

  auto port = settings_.ReservePort();
  if (!port) return Fail(port.error());
  auto password = RandomHex(24);
  if (!password) return Fail(password.error());
  auto document =
      CoreConfig(p, CoreConfigOptions{tun, interface, *port, kCoreUser, *password, std::move(local_network)});
  if (!document) return Fail(document.error());
  // Both children run the file whose content matched the pin, through this
  // descriptor, whatever the path names by the time they start.
  auto binary = OpenVerifiedBinary(settings_.Binary, settings_.BinaryHash);
  if (!binary) return Fail(binary.error());

  // No separate check: "run" refuses every document "check" refuses, before
  // it listens, and waitReady reports that exit as a rejected document.
  auto file = writeConfig(*document);
  if (!file) return Fail(file.error());
  if (ctx.Done()) {
    ::unlink(file->c_str());
    return Fail(ctx.Err());
  }

  // Not tied to ctx: only the stop sequence ends the instance.
  ChildSpec cmd{settings_.Binary, {"run", "-c", *file}, std::nullopt, false};
  cmd.ExecFd = binary->Get();
  CoreIdentity(cmd, settings_.CoreUID);
  auto child = Process::Start(cmd);
  if (!child) {
    ::unlink(file->c_str());
    return Fail(kCoreStartFailed, child.error().Errno());
  }

  auto proc = std::make_shared<CoreProcess>(std::move(*child), *file, *port, *password);
  watch(proc);
  if (auto s = waitReady(ctx, *proc, tun); !s) return Fail(s.error());
  return proc;
}

}  // namespace orv::vpn
