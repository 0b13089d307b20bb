// The daemon as a process. Every run that reads the installation happens in a
// private mount namespace whose /etc/orvane and /run/orvane are a temporary
// tree (the rest of /etc and /run sit under a throwaway overlay), and nft
// runs in a throwaway network namespace.
#include "helper/vpn/daemon/daemon.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "helper/vpn/model/paths.h"
#include "helper/vpn/net/firewall.h"
#include "tests/support/fd_pressure.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"

namespace orv::vpn {
namespace {

namespace fs = std::filesystem;
using test::NetNamespace;
using SteadyClock = std::chrono::steady_clock;

// The real program, found one directory above the test binaries.
const std::string kOrvd = std::string(ORV_TEST_BIN_DIR) + "/../orvd";
const std::string kFakeCore = std::string(ORV_TEST_BIN_DIR) + "/rt_socks_core";
// The daemon requires two different non-zero identities, so these must not be made equal; one
// start-up case does so on purpose.
constexpr uid_t kCoreUID = 65534;
constexpr uid_t kUserUID = 65533;

using testing::ReadFile;
using testing::Sha256File;

// A root-owned tree under /run whose ancestors pass the trusted-path check:
//   etc/            becomes /etc/orvane (helper.json)
//   run/            becomes /run/orvane (control.sock, core/)
//   var/            becomes /var/lib/orvane (settings.json)
//   bin/sing-box    the core executable the configuration pins
class Installation {
 public:
  Installation() {
    char tmpl[] = "/run/orv-orvd-test.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    root_ = tmpl;
    for (const auto& dir : {root_, Etc(), Run(), Run() + "/core", Var(), root_ + "/bin"}) {
      fs::create_directories(dir);
      chmod(dir.c_str(), 0755);
    }
    chmod(Var().c_str(), 0700);
    fs::copy_file(kFakeCore, Core());
    chmod(Core().c_str(), 0755);
    WriteConfig(Config());
  }
  ~Installation() {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  bool Ok() const { return !root_.empty() && fs::exists(Core()); }

  std::string Etc() const { return root_ + "/etc"; }
  std::string Run() const { return root_ + "/run"; }
  std::string Var() const { return root_ + "/var"; }
  std::string Settings() const { return Var() + "/settings.json"; }
  std::string Core() const { return root_ + "/bin/sing-box"; }
  std::string Socket() const { return Run() + "/control.sock"; }

  // The hash is computed at each call. A test that wants a mismatch must therefore change the core
  // after the configuration was written and not write it again.
  nlohmann::json Config() const {
    return {{"api_addresses", {"45.10.20.5"}},
            {"core_path", Core()},
            {"core_sha256", Sha256File(Core())},
            {"core_uid", kCoreUID},
            {"user_uid", kUserUID},
            {"api_origin", BuildAPIOrigin()},
            {"signing_keys", {{"k1", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}}}};
  }
  void WriteConfig(const nlohmann::json& config) const { WriteConfigText(config.dump()); }
  void WriteConfigText(const std::string& text) const {
    const std::string path = Etc() + "/helper.json";
    // The temporary stream is flushed and closed at the end of this statement, so the whole text
    // is on disk before the mode is set.
    std::ofstream(path) << text;
    chmod(path.c_str(), 0644);
  }

 private:
  std::string root_;
};

struct Outcome {
  // Stays -1 when the process was ended by a signal, so it cannot be confused with an exit code.
  int Code = -1;
  std::string Out;
  std::string Err;
};

// Reads everything from both pipes until the child closes them.
void Drain(int out, int err, std::string& out_text, std::string& err_text, Duration limit) {
  const auto end = SteadyClock::now() + limit;
  // A negative descriptor counts as already closed, which lets a caller with a single pipe pass -1
  // for the other.
  bool out_open = out >= 0, err_open = err >= 0;
  // Both pipes are served in one loop, so a child that fills one of them is not stuck while the
  // other is being read.
  while ((out_open || err_open) && SteadyClock::now() < end) {
    // poll skips negative descriptors and reports no events for them, so a finished pipe drops out
    // while its index stays the same.
    pollfd fds[2] = {{out_open ? out : -1, POLLIN, 0}, {err_open ? err : -1, POLLIN, 0}};
    // The short timeout brings the loop back to its deadline check when nothing arrives.
    if (::poll(fds, 2, 100) <= 0) continue;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: when the writer has gone, a hang-up may come
      // alone, and it is the read returning 0 that closes the slot.
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
      } else {
        (i == 0 ? out_text : err_text).append(buf, static_cast<size_t>(n));
      }
    }
  }
}

struct SandboxOptions {
  const Installation* installation = nullptr;  // none: run without the mount namespace
  const NetNamespace* network = nullptr;        // none: the test's own network namespace
  std::optional<uid_t> uid;                     // run as this user instead of root
  std::vector<std::string> env = {};            // "NAME=value" added to the test's environment
  bool without_net_admin = false;               // CAP_NET_ADMIN out of the bounding set, as in a container
};

// One orvd process. Destroying it kills and reaps the child if it still runs.
class Orvd {
 public:
  Orvd(const std::vector<std::string>& args, const SandboxOptions& options) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    // Everything the child needs is prepared before fork.
    std::vector<std::string> argv_text{kOrvd};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = options.env;
    // systemd's socket reaches the daemon only where a test gives it one.
    for (char** e = environ; *e != nullptr; ++e)
      if (!std::string_view(*e).starts_with("NOTIFY_SOCKET=")) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The binary is opened now and executed through its fd: the child's
    // scratch mount over /tmp may hide the build tree (a checkout under /tmp).
    UniqueFd binary(::open(kOrvd.c_str(), O_PATH | O_CLOEXEC));
    UniqueFd netfd;
    if (options.network != nullptr) netfd.Reset(::open(options.network->Path().c_str(), O_RDONLY | O_CLOEXEC));
    // The tree is opened by the child inside its own mount namespace (a bind
    // source must belong to it) and reached through these fd numbers, which
    // stay free because nothing else is opened in between.
    std::string etc_path, run_path, var_path;
    if (options.installation != nullptr) {
      etc_path = options.installation->Etc();
      run_path = options.installation->Run();
      var_path = options.installation->Var();
    }
    constexpr int kEtcFd = 100, kRunFd = 101, kVarFd = 102;
    const std::string etc_source = "/proc/self/fd/" + std::to_string(kEtcFd);
    const std::string run_source = "/proc/self/fd/" + std::to_string(kRunFd);
    const std::string var_source = "/proc/self/fd/" + std::to_string(kVarFd);

    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      auto fail = [](const char* step) {
        const std::string line = std::string("sandbox: ") + step + "\n";
        [[maybe_unused]] auto w = ::write(2, line.data(), line.size());
        ::_exit(120);
      };
      if (options.installation != nullptr) {
        if (::unshare(CLONE_NEWNS) != 0) fail("unshare");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private");
        const int etc = ::open(etc_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int run = ::open(run_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int var = ::open(var_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (etc < 0 || run < 0 || var < 0 || ::dup3(etc, kEtcFd, O_CLOEXEC) < 0 ||
            ::dup3(run, kRunFd, O_CLOEXEC) < 0 || ::dup3(var, kVarFd, O_CLOEXEC) < 0)
          fail("open tree");
        if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=0700") != 0) fail("scratch");
        for (const char* d : {"/tmp/eu", "/tmp/ew", "/tmp/ru", "/tmp/rw", "/tmp/vu", "/tmp/vw"}) ::mkdir(d, 0755);
        if (::mount("overlay", "/etc", "overlay", 0, "lowerdir=/etc,upperdir=/tmp/eu,workdir=/tmp/ew") != 0)
          fail("overlay /etc");
        if (::mount("overlay", "/run", "overlay", 0, "lowerdir=/run,upperdir=/tmp/ru,workdir=/tmp/rw") != 0)
          fail("overlay /run");
        if (::mount("overlay", "/var/lib", "overlay", 0, "lowerdir=/var/lib,upperdir=/tmp/vu,workdir=/tmp/vw") != 0)
          fail("overlay /var/lib");
        ::mkdir(kConfigDir, 0755);
        ::mkdir(kRunDir, 0755);
        ::mkdir(kStateDir, 0700);
        if (::mount(etc_source.c_str(), kConfigDir, nullptr, MS_BIND, nullptr) != 0) fail("bind /etc/orvane");
        if (::mount(run_source.c_str(), kRunDir, nullptr, MS_BIND, nullptr) != 0) fail("bind /run/orvane");
        if (::mount(var_source.c_str(), kStateDir, nullptr, MS_BIND, nullptr) != 0) fail("bind /var/lib/orvane");
      }
      if (netfd && ::setns(netfd.Get(), CLONE_NEWNET) != 0) fail("setns");
      if (options.without_net_admin && ::prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN, 0, 0, 0) != 0) fail("capability");
      // What the daemon does with SIGPIPE must not come from the test process.
      ::signal(SIGPIPE, SIG_DFL);
      if (options.uid) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(*options.uid, *options.uid, *options.uid) != 0 ||
            ::setresuid(*options.uid, *options.uid, *options.uid) != 0)
          fail("setuid");
      }
      ::execveat(binary.Get(), "", argv.data(), envp.data(), AT_EMPTY_PATH);
      fail("exec");
    }
    ::close(out[1]);
    ::close(err[1]);
    out_.Reset(out[0]);
    err_.Reset(err[0]);
  }
  ~Orvd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // Meant for the time before Wait, which clears pid_.
  void Signal(int sig) const { ::kill(pid_, sig); }

  // Waits for the process to end and collects what it wrote.
  Outcome Wait(Duration limit = 20s) {
    Outcome o;
    // Output is read before the exit is awaited, because a child blocked on a full pipe would
    // never end.
    Drain(out_.Get(), err_.Get(), o.Out, o.Err, limit);
    // A second period of the same length starts here, so with the default of 20 s the call can
    // take about 40 s in all.
    const auto end = SteadyClock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      // A process that outstays the limit is killed, and its status then yields code -1.
      if (SteadyClock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
    o.Code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd out_, err_;
};

Outcome RunOrvd(const std::vector<std::string>& args, const SandboxOptions& options = {}) {
  Orvd orvd(args, options);
  EXPECT_TRUE(orvd.Started());
  return orvd.Wait();
}

bool WaitForPath(const std::string& path, Duration limit = 20s) {
  const auto end = SteadyClock::now() + limit;
  while (SteadyClock::now() < end) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Asks the daemon for its state as the configured desktop user would.
std::string StatusAs(uid_t uid, const std::string& socket) {
  // The result is empty when the daemon closes without an answer and also when the child cannot
  // connect.
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return "";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // copy adds no terminator. The zeroed address and the reserved last byte provide it.
  socket.copy(addr.sun_path, sizeof addr.sun_path - 1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The switch happens in a child because the test itself must stay root, and before connect
    // because the kernel records the peer's credentials at that point.
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    const char request[] = "{\"command\":\"status\"}\n";
    // The array includes a terminating zero that is not part of the request, hence one byte less.
    if (::write(s, request, sizeof request - 1) != static_cast<ssize_t>(sizeof request - 1)) ::_exit(3);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(s, buf, sizeof buf)) > 0) {
      if (::write(pipefd[1], buf, static_cast<size_t>(n)) != n) ::_exit(4);
    }
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string reply, ignored;
  Drain(pipefd[0], -1, reply, ignored, 10s);
  ::close(pipefd[0]);
  ::waitpid(pid, nullptr, 0);
  return reply;
}

Result<bool> TableLoaded(const NetNamespace& ns) {
  // The query goes through Within, as the loading in LoadTable does, so both concern the namespace
  // the daemon joins.
  return ns.Within([&] { return NetworkPolicy{}.ProtectionStatus(Context::Background().WithTimeout(10s)); });
}

// Time left on each armed CLOCK_MONOTONIC timerfd of process `pid`, as the
// kernel reports it in /proc/<pid>/fdinfo.
std::vector<Duration> ArmedTimers(pid_t pid) {
  std::vector<Duration> out;
  const std::string proc = "/proc/" + std::to_string(pid);
  // With an error code, a process that has already gone gives an empty list and no exception here,
  // and a descriptor that closes meanwhile is skipped.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(proc + "/fd", ec)) {
    if (fs::read_symlink(entry.path(), ec) != "anon_inode:[timerfd]") continue;
    std::ifstream info(proc + "/fdinfo/" + entry.path().filename().string());
    std::string line;
    bool monotonic = false;
    // A disarmed timer reports zero in both fields and is left out below. A value of (14,
    // 950000000) means 14.95 s left.
    long long sec = 0, nsec = 0;
    while (std::getline(info, line)) {
      if (line.starts_with("clockid:")) monotonic = std::stoi(line.substr(8)) == CLOCK_MONOTONIC;
      if (line.starts_with("it_value:")) std::sscanf(line.c_str(), "it_value: (%lld, %lld)", &sec, &nsec);
    }
    if (monotonic && (sec > 0 || nsec > 0)) out.push_back(std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec));
  }
  return out;
}

// The signals process `pid` ignores, from /proc/<pid>/status.
uint64_t IgnoredSignals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The field is a hexadecimal mask in which signal n has bit n-1. The mask 1000 has bit 12 set,
  // which is signal 13, SIGPIPE.
  while (std::getline(status, line))
    if (line.starts_with("SigIgn:")) return std::stoull(line.substr(7), nullptr, 16);
  return 0;
}

// Puts the rules in place without a daemon, as if an earlier run had left them, using the address
// and core uid that the test configuration also has.
Status LoadTable(const NetNamespace& ns) {
  NetworkPolicy policy;
  policy.BootstrapIPs = {"45.10.20.5"};
  policy.CoreUID = kCoreUID;
  return ns.Within([&] { return policy.Apply(Context::Background().WithTimeout(10s), {}); });
}

// ---------------------------------------------------------------------------

TEST(OrvdTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int code;
  };
  const std::string usage = std::string("orvd: ") + kUsage + "\n";
  // These runs have no sandbox, so their results must not depend on an installation being present.
  // An empty word is an unknown command here, whereas no argument at all means serve.
  const std::vector<Case> cases = {
      {{"version"}, "Orvane helper 0.1.8; sing-box 1.14.1; Linux experimental\n", "", 0},
      {{"version", "extra"}, "", usage, 1},
      {{"serve", "now"}, "", usage, 1},
      {{"check-config", "twice"}, "", usage, 1},
      {{"status"}, "", usage, 1},
      {{""}, "", usage, 1},
  };
  for (const auto& c : cases) {
    const auto o = RunOrvd(c.args);
    EXPECT_EQ(o.Out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.Err, c.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.Code, c.code) << ::testing::PrintToString(c.args);
  }
}

class OrvdInstallationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // install_ is built before this check. Without root its mkdtemp under /run fails and leaves an
    // empty object, which does no harm in a skipped test.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for mount and network namespaces";
    ASSERT_TRUE(install_.Ok());
    auto ns = NetNamespace::Create("orvd");
    ASSERT_TRUE(ns) << ns.error().Text();
    // Optional because the namespace can only be created after the root check.
    ns_.emplace(std::move(*ns));
  }
  // The pointers lead to fixture members, which outlive a daemon declared in a test body.
  SandboxOptions Sandbox(std::optional<uid_t> uid = std::nullopt) { return {&install_, &*ns_, uid}; }

  Installation install_;
  std::optional<NetNamespace> ns_;
};

TEST_F(OrvdInstallationTest, CheckConfigWithAMatchingCore) {
  // A stale core file shows that check-config leaves the runtime directory alone.
  const std::string stale = install_.Run() + "/core/config-old.json";
  std::ofstream(stale) << "{}";
  const auto o = RunOrvd({"check-config"}, Sandbox());
  EXPECT_EQ(o.Code, 0) << o.Err;
  EXPECT_EQ(o.Out, std::string(kCheckConfigConfirmation) + "\n");
  EXPECT_EQ(o.Err, "");
  EXPECT_TRUE(fs::exists(stale));
  // No socket file means that the command ended without starting to serve.
  EXPECT_FALSE(fs::exists(install_.Socket()));
}

// The two lines of a failed start: the code, then what to check.
void ExpectFailureLines(const std::string& err, const std::string& code, const std::string& advice) {
  const std::string first = "orvd: " + code + "\n";
  ASSERT_TRUE(err.starts_with(first)) << err;
  const std::string second = err.substr(first.size());
  EXPECT_TRUE(second.starts_with("orvd: ")) << err;
  EXPECT_NE(second.find(advice), std::string::npos) << err;
  EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 1) << err;
  EXPECT_TRUE(second.ends_with("\n")) << err;
}

TEST_F(OrvdInstallationTest, StartUpFailures) {
  struct Case {
    std::string name;
    std::function<void(const Installation&)> damage;
    std::string command;
    std::string code;
    std::string advice;  // part of the line that follows the code
  };
  const std::vector<Case> cases = {
      {"group-writable configuration directory", [](const Installation& i) { chmod(i.Etc().c_str(), 0775); },
       "check-config", "configuration_missing_or_untrusted", "run the setup"},
      {"configuration file of another user",
       [](const Installation& i) { chown((i.Etc() + "/helper.json").c_str(), kCoreUID, 0); }, "serve",
       "configuration_missing_or_untrusted", "not root's"},
      {"no configuration file", [](const Installation& i) { fs::remove(i.Etc() + "/helper.json"); }, "check-config",
       "configuration_missing_or_untrusted", "/etc/orvane/helper.json is missing"},
      {"not JSON", [](const Installation& i) { i.WriteConfigText("{"); }, "check-config", "configuration_invalid",
       "run the setup again"},
      {"shared identities",
       [](const Installation& i) {
         auto c = i.Config();
         c["user_uid"] = kCoreUID;
         i.WriteConfig(c);
       },
       "serve", "dedicated_identities_required", "run the setup again"},
      {"another core", [](const Installation& i) { std::ofstream(i.Core(), std::ios::app) << "x"; }, "check-config",
       "core_integrity_failed", "differs from its recorded digest (core_sha256)"},
      {"no runtime directory", [](const Installation& i) { fs::remove_all(i.Run() + "/core"); }, "serve",
       "runtime_directory_unavailable", "/run/orvane/core is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installation damaged;
    ASSERT_TRUE(damaged.Ok());
    c.damage(damaged);
    const auto o = RunOrvd({c.command}, SandboxOptions{&damaged, &*ns_, std::nullopt});
    EXPECT_EQ(o.Code, 1);
    EXPECT_EQ(o.Out, "");
    ExpectFailureLines(o.Err, c.code, c.advice);
    EXPECT_FALSE(fs::exists(damaged.Socket()));
  }
}

TEST_F(OrvdInstallationTest, AFirewallThatCannotBeReadSaysWhy) {
  // As in a container without CAP_NET_ADMIN: nft is refused.
  SandboxOptions sandbox = Sandbox();
  sandbox.without_net_admin = true;
  const auto o = RunOrvd({"serve"}, sandbox);
  EXPECT_EQ(o.Code, 1);
  ExpectFailureLines(o.Err, "firewall_inspection_failed", "the firewall cannot be read (nft: ");
  EXPECT_NE(o.Err.find("Operation not permitted"), std::string::npos) << "nft's own reason is missing: " << o.Err;
  EXPECT_NE(o.Err.find("CAP_NET_ADMIN"), std::string::npos) << o.Err;
  EXPECT_FALSE(fs::exists(install_.Socket()));

  // The same refusal ends a recovery, with the same reason.
  const auto recovery = RunOrvd({"recover-network"}, sandbox);
  EXPECT_EQ(recovery.Code, 1);
  const std::string warning = std::string(kRecoveryWarning) + "\n";
  ASSERT_TRUE(recovery.Err.starts_with(warning)) << recovery.Err;
  ExpectFailureLines(recovery.Err.substr(warning.size()), "network_recovery_failed", "Operation not permitted");
}

TEST_F(OrvdInstallationTest, RecoverNetwork) {
  // Not root: refused before the warning.
  auto refused = RunOrvd({"recover-network"}, Sandbox(kUserUID));
  EXPECT_EQ(refused.Code, 1);
  ExpectFailureLines(refused.Err, "administrator_required", "run it as root");
  EXPECT_EQ(refused.Out, "");

  const std::string warning = std::string(kRecoveryWarning) + "\n";
  // No table: nothing to remove, still a success.
  auto nothing = RunOrvd({"recover-network"}, Sandbox());
  EXPECT_EQ(nothing.Code, 0);
  EXPECT_EQ(nothing.Err, warning + kRecoveryNothingToRemove + "\n");
  EXPECT_EQ(nothing.Out, "");

  ASSERT_TRUE(LoadTable(*ns_));
  ASSERT_EQ(TableLoaded(*ns_), true);
  // The configuration is not read: a broken one does not matter.
  install_.WriteConfigText("{");
  auto removed = RunOrvd({"recover-network"}, Sandbox());
  EXPECT_EQ(removed.Code, 0);
  EXPECT_EQ(removed.Err, warning + kRecoveryRemoved + "\n");
  EXPECT_EQ(TableLoaded(*ns_), false);
}

// On a kernel booted without IPv6 the ip tool's "-6" commands fail: recovery
// leaves IPv6 routing alone there and reports success once the table and a
// killed core's IPv4 rules are gone.
TEST_F(OrvdInstallationTest, RecoverNetworkWithoutIPv6) {
  const std::string ip = install_.Run() + "/ip-without-ipv6";
  ASSERT_TRUE(test::WriteIpToolWithoutIPv6(ip));
  ASSERT_TRUE(LoadTable(*ns_));
  ASSERT_TRUE(ns_->Ip({"-4", "rule", "add", "priority", "9002", "lookup", "2022"}));
  std::ostringstream err;
  auto recovered = ns_->Within([&] { return RecoverNetwork(err, RoutingTools{ip, [] { return false; }}); });
  EXPECT_TRUE(recovered) << recovered.error().Text();
  EXPECT_EQ(err.str(), std::string(kRecoveryWarning) + "\n" + kRecoveryRemoved + "\n");
  EXPECT_EQ(TableLoaded(*ns_), false);
  auto rules = ns_->Exec(Context::Background(), {kIpTool, "-4", "rule", "show"});
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->Stdout.find("9002:"), std::string::npos) << rules->Stdout;
}

TEST_F(OrvdInstallationTest, ServeWithTheTableFromAnEarlierRun) {
  const std::string stale = install_.Run() + "/core/config-old.json";
  std::ofstream(stale) << "{}";
  ASSERT_TRUE(LoadTable(*ns_));

  // No argument means serve.
  Orvd daemon({}, Sandbox());
  ASSERT_TRUE(daemon.Started());
  ASSERT_TRUE(WaitForPath(install_.Socket())) << daemon.Wait(1s).Err;
  EXPECT_FALSE(fs::exists(stale)) << "start-up sweeps stale core files";

  const auto reply = nlohmann::json::parse(StatusAs(kUserUID, install_.Socket()), nullptr, false);
  ASSERT_TRUE(reply.is_object()) << reply;
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["state"]["state"], "Blocked") << reply;
  EXPECT_EQ(reply["state"]["protected"], true);
  EXPECT_EQ(reply["state"]["error"], "network_recovery_required");
  // Any other peer, root included, gets no answer.
  EXPECT_EQ(StatusAs(0, install_.Socket()), "");

  // A second daemon finds the socket in use.
  auto second = RunOrvd({"serve"}, Sandbox());
  EXPECT_EQ(second.Code, 1);
  // It restores nothing (that waits for a socket of its own): its journal has
  // only the failure and its cause.
  ExpectFailureLines(second.Err, "ipc_unavailable", "cannot be served (ipc_");
  EXPECT_TRUE(fs::exists(install_.Socket()));

  daemon.Signal(SIGTERM);
  const auto o = daemon.Wait();
  EXPECT_EQ(o.Code, 0) << o.Err;
  EXPECT_EQ(o.Err, "orvd: state Blocked, health Healthy, error network_recovery_required\n")
      << "the journal has the one change of state";
  EXPECT_FALSE(fs::exists(install_.Socket()));
  EXPECT_EQ(TableLoaded(*ns_), true) << "shutdown leaves the kill switch in place";
}

TEST_F(OrvdInstallationTest, ServeWithoutATableStartsDisconnected) {
  Orvd daemon({"serve"}, Sandbox());
  ASSERT_TRUE(daemon.Started());
  ASSERT_TRUE(WaitForPath(install_.Socket())) << daemon.Wait(1s).Err;
  const auto reply = nlohmann::json::parse(StatusAs(kUserUID, install_.Socket()), nullptr, false);
  ASSERT_TRUE(reply.is_object()) << reply;
  EXPECT_EQ(reply["state"]["state"], "Disconnected");
  EXPECT_EQ(reply["state"]["protected"], false);

  daemon.Signal(SIGINT);
  const auto o = daemon.Wait();
  EXPECT_EQ(o.Code, 0) << o.Err;
  EXPECT_EQ(o.Err, "") << "nothing changed, nothing is written";
  EXPECT_FALSE(fs::exists(install_.Socket()));
  EXPECT_EQ(TableLoaded(*ns_), false);
}

// What systemd reads from its notification socket: one datagram and the
// credentials the kernel attached to it.
struct Notification {
  std::string Text;
  pid_t Sender = -1;
  bool SocketThere = false;  // the control socket existed when it arrived
};

std::optional<Notification> ReceiveNotification(int fd, const std::string& control_socket, Duration limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())) != 1)
    return std::nullopt;
  Notification n;
  n.SocketThere = fs::exists(control_socket);
  char buf[256];
  iovec iov{buf, sizeof buf};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t got = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  if (got < 0) return std::nullopt;
  n.Text.assign(buf, static_cast<size_t>(got));
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
      ucred cred{};
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      n.Sender = cred.pid;
    }
  }
  return n;
}

// A datagram socket bound to `address` (a path, or "@name" in the abstract namespace).
UniqueFd BindNotifySocket(const std::string& address) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  const int on = 1;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  address.copy(sa.sun_path, sizeof sa.sun_path - 1);
  socklen_t length = sizeof sa;
  if (address.starts_with('@')) {
    sa.sun_path[0] = '\0';
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  }
  if (::setsockopt(fd.Get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), length) != 0)
    return UniqueFd();
  return fd;
}

TEST_F(OrvdInstallationTest, ServeTellsSystemdOnceTheSocketListens) {
  struct Case {
    std::string name;
    std::string bound;         // where the test listens, as the test sees it ("" for nowhere)
    std::string notifySocket;  // $NOTIFY_SOCKET, as the daemon sees it
  };
  const std::string abstract = "@orvd-test-notify-" + std::to_string(::getpid());
  const std::vector<Case> cases = {
      {"a path", install_.Run() + "/notify.sock", std::string(kRunDir) + "/notify.sock"},
      // Abstract names belong to the network namespace the daemon runs in.
      {"an abstract name", abstract, abstract},
      {"nobody listening", "", std::string(kRunDir) + "/nobody.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd listener;
    if (c.bound.starts_with('@')) {
      auto made = ns_->Within([&] { return BindNotifySocket(c.bound); });
      ASSERT_TRUE(made);
      listener = std::move(*made);
    } else if (!c.bound.empty()) {
      listener = BindNotifySocket(c.bound);
    }
    ASSERT_TRUE(c.bound.empty() || listener) << std::strerror(errno);

    SandboxOptions sandbox = Sandbox();
    sandbox.env = {"NOTIFY_SOCKET=" + c.notifySocket};
    Orvd daemon({"serve"}, sandbox);
    ASSERT_TRUE(daemon.Started());
    if (listener) {
      const auto n = ReceiveNotification(listener.Get(), install_.Socket(), 20s);
      ASSERT_TRUE(n) << "no notification; " << daemon.Wait(1s).Err;
      EXPECT_EQ(n->Text, "READY=1");
      EXPECT_EQ(n->Sender, daemon.Pid()) << "systemd accepts only its main process (NotifyAccess=main)";
      EXPECT_TRUE(n->SocketThere) << "ready before the control socket was there";
      EXPECT_FALSE(ReceiveNotification(listener.Get(), install_.Socket(), 200ms)) << "told twice";
    } else {
      ASSERT_TRUE(WaitForPath(install_.Socket())) << daemon.Wait(1s).Err;
    }
    const auto reply = nlohmann::json::parse(StatusAs(kUserUID, install_.Socket()), nullptr, false);
    EXPECT_TRUE(reply.is_object() && reply["ok"] == true) << reply;

    daemon.Signal(SIGTERM);
    const auto o = daemon.Wait();
    EXPECT_EQ(o.Code, 0) << o.Err;
    if (listener) {
      EXPECT_EQ(o.Err, "");
    } else {
      // Without systemd listening the daemon serves on, and says so.
      EXPECT_NE(o.Err.find("orvd: cannot tell systemd that the service is ready (write_failed: "), std::string::npos)
          << o.Err;
    }
    if (!c.bound.empty() && !c.bound.starts_with('@')) fs::remove(c.bound);
  }
}

TEST_F(OrvdInstallationTest, AFailedStartLeavesItsReasonAsTheServiceStatus) {
  // systemd shows the status text even once it has stopped restarting the unit.
  struct Case {
    std::string name;
    std::string command;
    bool withoutNetAdmin;
    std::string status;  // the datagram's start; empty: none is sent
  };
  const std::vector<Case> cases = {
      {"a replaced core", "serve", false, "STATUS=core_integrity_failed: the core executable"},
      {"a firewall that cannot be read", "serve", true,
       "STATUS=firewall_inspection_failed: the firewall cannot be read (nft: "},
      {"check-config, which is not the service", "check-config", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installation install;
    ASSERT_TRUE(install.Ok());
    if (!c.withoutNetAdmin) std::ofstream(install.Core(), std::ios::app) << "x";
    UniqueFd listener = BindNotifySocket(install.Run() + "/notify.sock");
    ASSERT_TRUE(listener);
    SandboxOptions sandbox{&install, &*ns_, std::nullopt};
    sandbox.env = {std::string("NOTIFY_SOCKET=") + kRunDir + "/notify.sock"};
    sandbox.without_net_admin = c.withoutNetAdmin;
    const auto o = RunOrvd({c.command}, sandbox);
    EXPECT_EQ(o.Code, 1);
    const auto n = ReceiveNotification(listener.Get(), install.Socket(), 100ms);
    if (c.status.empty()) {
      EXPECT_FALSE(n) << n->Text;
      continue;
    }
    ASSERT_TRUE(n) << o.Err;
    EXPECT_TRUE(n->Text.starts_with(c.status)) << n->Text;
    EXPECT_EQ(n->Text.find('\n'), std::string::npos) << n->Text;
  }
}

// The kill-switch table as nft lists it in the namespace; empty when absent.
std::string TableText(const NetNamespace& ns) {
  auto r = ns.Exec(Context::Background().WithTimeout(10s), {kNftPath, "list", "table", "inet", "orv_vpn"});
  return r && r->ExitCode == 0 ? r->Stdout : "";
}

TEST_F(OrvdInstallationTest, BlockAtBootLoadsTheBlockingTableOnlyWithAlwaysOn) {
  struct Case {
    const char* name;
    std::optional<std::string> settings;  // the file's text; none: no file
    std::string err;
    bool table;
  };
  const Case cases[] = {
      {"never set", std::nullopt, "", false},
      {"off", R"({"always_on":false})", "", false},
      {"on", R"({"always_on":true})", "", true},
      {"damaged: blocks, and says so", R"({"always_on":fa)", "orvd: settings_unreadable\norvd: the settings file",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ns_->Within([] { return NetworkPolicy{}.Release(Context::Background().WithTimeout(10s)); }));
    fs::remove(install_.Settings());
    if (c.settings) std::ofstream(install_.Settings()) << *c.settings;
    const auto o = RunOrvd({"block-at-boot"}, Sandbox());
    EXPECT_EQ(o.Code, c.err.empty() ? 0 : 1);
    EXPECT_EQ(o.Out, "");
    EXPECT_TRUE(o.Err.starts_with(c.err) && (c.err.empty() == o.Err.empty())) << o.Err;
    EXPECT_EQ(TableLoaded(*ns_), c.table);
    if (!c.table) continue;
    // The kill switch with no candidates: only root to the bootstrap address,
    // nothing for the core's user.
    const std::string text = TableText(*ns_);
    EXPECT_NE(text.find("meta skuid 0 ip daddr 45.10.20.5 tcp dport 443 accept"), std::string::npos) << text;
    EXPECT_EQ(text.find("skuid " + std::to_string(kCoreUID)), std::string::npos) << text;
    EXPECT_NE(text.find("policy drop"), std::string::npos) << text;
  }

  // A table in place (a running daemon's, with its candidates) is left as it is.
  std::ofstream(install_.Settings()) << R"({"always_on":true})";
  ASSERT_TRUE(ns_->Exec(Context::Background().WithTimeout(10s), {kNftPath, "add", "rule", "inet", "orv_vpn", "output",
                                                                 "ip", "daddr", "45.83.104.11", "accept"}));
  const auto again = RunOrvd({"block-at-boot"}, Sandbox());
  EXPECT_EQ(again.Code, 0) << again.Err;
  EXPECT_NE(TableText(*ns_).find("45.83.104.11"), std::string::npos);

  // Its failures: one line, status 1, and no table.
  ASSERT_TRUE(ns_->Within([] { return NetworkPolicy{}.Release(Context::Background().WithTimeout(10s)); }));
  const auto refused = RunOrvd({"block-at-boot"}, Sandbox(kUserUID));
  EXPECT_EQ(refused.Code, 1);
  EXPECT_TRUE(refused.Err.starts_with("orvd: administrator_required\norvd: ")) << refused.Err;
  install_.WriteConfigText("{");
  const auto broken = RunOrvd({"block-at-boot"}, Sandbox());
  EXPECT_EQ(broken.Code, 1);
  EXPECT_TRUE(broken.Err.starts_with("orvd: configuration_invalid\norvd: ")) << broken.Err;
  EXPECT_EQ(TableLoaded(*ns_), false);
  // With always-on off the configuration is not even read.
  std::ofstream(install_.Settings()) << R"({"always_on":false})";
  EXPECT_EQ(RunOrvd({"block-at-boot"}, Sandbox()).Code, 0);
}

// With always-on the daemon connects by itself with the last selection; here
// the service cannot be reached (the namespace has no network), so the run
// goes on to "Blocked" with "api_unavailable" while the table stays.
TEST_F(OrvdInstallationTest, ServeWithAlwaysOnConnectsWithoutAClient) {
  struct Case {
    const char* name;
    std::string settings;
    bool table;
    std::string err;
    std::string mode;
  };
  const Case cases[] = {
      {"table in place", R"({"always_on":true,"last_selection":{"mode":"compatibility","country":"DE"}})", true, "",
       "compatibility"},
      {"damaged settings", "{", false, "orvd: settings_unreadable", "auto"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ns_->Within([] { return NetworkPolicy{}.Release(Context::Background().WithTimeout(10s)); }));
    if (c.table) {
      ASSERT_TRUE(LoadTable(*ns_));
    }
    std::ofstream(install_.Settings()) << c.settings;
    Orvd daemon({"serve"}, Sandbox());
    ASSERT_TRUE(daemon.Started());
    ASSERT_TRUE(WaitForPath(install_.Socket())) << daemon.Wait(1s).Err;
    nlohmann::json state;
    const auto end = SteadyClock::now() + 20s;
    while (SteadyClock::now() < end) {
      const auto reply = nlohmann::json::parse(StatusAs(kUserUID, install_.Socket()), nullptr, false);
      if (reply.is_object()) state = reply["state"];
      if (state.value("error", "") == "api_unavailable") break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(state["state"], "Blocked") << state;
    EXPECT_EQ(state["error"], "api_unavailable") << state;
    EXPECT_EQ(state["protected"], c.table) << state;
    EXPECT_EQ(state["generation"], 1) << "one run, started by the daemon itself";
    EXPECT_EQ(state["selection"]["mode"], c.mode);
    daemon.Signal(SIGTERM);
    const auto o = daemon.Wait();
    EXPECT_EQ(o.Code, 0) << o.Err;
    // The journal has the run the daemon started by itself, and the settings' problem.
    EXPECT_NE(o.Err.find("orvd: state Blocked, health Healthy, error api_unavailable\n"), std::string::npos) << o.Err;
    if (!c.err.empty()) {
      EXPECT_NE(o.Err.find(c.err), std::string::npos) << o.Err;
    }
    EXPECT_EQ(TableLoaded(*ns_), c.table);
  }
}

TEST_F(OrvdInstallationTest, SigtermWithIdleClientsEndsAtOnceAndKeepsTheKillSwitch) {
  ASSERT_TRUE(LoadTable(*ns_));
  Orvd daemon({"serve"}, Sandbox());
  ASSERT_TRUE(daemon.Started());
  ASSERT_TRUE(WaitForPath(install_.Socket())) << daemon.Wait(1s).Err;
  // Orvd resets SIGPIPE to its default before the exec, so a set bit here is the daemon's own
  // doing.
  EXPECT_NE(IgnoredSignals(daemon.Pid()) & (uint64_t{1} << (SIGPIPE - 1)), 0u) << "SIGPIPE is not ignored";

  // Eight connections of the desktop user that never send a line, held by
  // one child; it reports how many of them the daemon closed.
  int ready[2], closed[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(closed, O_CLOEXEC), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  install_.Socket().copy(addr.sun_path, sizeof addr.sun_path - 1);
  // Taken before the fork, so it is earlier than the start of any handler's deadline.
  const auto connecting = SteadyClock::now();
  const pid_t holder = ::fork();
  if (holder == 0) {
    if (::setresgid(kUserUID, kUserUID, kUserUID) != 0 || ::setresuid(kUserUID, kUserUID, kUserUID) != 0) ::_exit(1);
    std::vector<pollfd> conns;
    for (int i = 0; i < 8; ++i) {
      const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
      conns.push_back({s, POLLIN, 0});
    }
    // Sent after the eighth connect, so the parent goes on only when all the clients are
    // connected.
    if (::write(ready[1], "r", 1) != 1) ::_exit(3);
    char eof_count = 0;
    // Bounds the child's life if the daemon never closes the connections.
    const auto end = SteadyClock::now() + 30s;
    while (eof_count < 8 && SteadyClock::now() < end) {
      if (::poll(conns.data(), conns.size(), 100) <= 0) continue;
      for (auto& c : conns) {
        char b;
        // Only an orderly end of file counts. Setting the descriptor to -1 makes poll ignore the
        // entry, so no connection is counted twice.
        if (c.fd >= 0 && c.revents != 0 && ::read(c.fd, &b, 1) == 0) {
          ++eof_count;
          c.fd = -1;
        }
      }
    }
    if (::write(closed[1], &eof_count, 1) != 1) ::_exit(4);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(closed[1]);
  char b = 0;
  // If the holder exits early, its write end closes, read returns 0 and the test stops here
  // instead of hanging.
  ASSERT_EQ(::read(ready[0], &b, 1), 1);

  // Each handler waits for its line under the production deadline of 15 s
  // from the credential check: the kernel shows its timer counting down.
  std::vector<Duration> deadlines;
  // Connecting does not mean that the handlers have started, so the timers are sampled every 50 ms
  // for about 5 s.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(50ms);
    deadlines.clear();
    // A 15 s timer started after connecting has between 15 s minus this time and 15 s left. After
    // 200 ms the window is 14.75 s to 15 s, including 50 ms of slack, which filters out timers
    // with other deadlines.
    const auto since_connect = SteadyClock::now() - connecting;
    for (Duration left : ArmedTimers(daemon.Pid()))
      if (left <= 15s && left >= 15s - since_connect - 50ms) deadlines.push_back(left);
    if (deadlines.size() >= 8) break;
  }
  EXPECT_EQ(deadlines.size(), 8u) << "timers left: " << ::testing::PrintToString(ArmedTimers(daemon.Pid()));

  const auto signalled = SteadyClock::now();
  daemon.Signal(SIGTERM);
  const auto o = daemon.Wait();
  const auto took = SteadyClock::now() - signalled;
  EXPECT_EQ(o.Code, 0) << o.Err;
  // Far below the 15 s the handlers would otherwise wait (the goal is 1 s).
  EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  char eof_count = 0;
  // The holder writes its count after the eighth close, or after its 30 s limit with a lower
  // number.
  EXPECT_EQ(::read(closed[0], &eof_count, 1), 1);
  EXPECT_EQ(eof_count, 8) << "idle clients still connected";
  ::close(ready[0]);
  ::close(closed[0]);
  ::waitpid(holder, nullptr, 0);
  EXPECT_FALSE(fs::exists(install_.Socket()));
  EXPECT_EQ(TableLoaded(*ns_), true) << "shutdown leaves the kill switch in place";
}

TEST(SignalContextTest, ChecksItsDescriptors) {
  sigset_t before;
  // With a null new set the call changes nothing and just returns the current mask.
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  // With none, one or two descriptors to spare: the cancellation timer, the
  // signalfd or the eventfd cannot be made.
  for (size_t spare : {0u, 1u, 2u}) {
    SCOPED_TRACE(spare);
    // Lives for one round only, so its descriptors are free again before the next round and before
    // the successful creation below.
    orv::testing::DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.Exhausted());
    exhausted.Release(spare);
    auto signals = SignalContext::Create();
    ASSERT_FALSE(signals);
    EXPECT_EQ(signals.error().Code(), "signal_subscription_failed");
    sigset_t after;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    // A failed creation must restore the mask, or SIGTERM would stay blocked in a program that has
    // no reader for it.
    EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM)) << "the mask was left changed";
  }

  auto signals = SignalContext::Create();
  ASSERT_TRUE(signals) << signals.error().Text();
  // With the default action this signal would end the test process, so reaching the next line
  // already shows that it is held for the context.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  // The signal is turned into a cancellation asynchronously, so the test polls for up to 10 s.
  const auto end = SteadyClock::now() + 10s;
  while (!(*signals)->Context().Done() && SteadyClock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE((*signals)->Context().Done());
}

}  // namespace
}  // namespace orv::vpn
