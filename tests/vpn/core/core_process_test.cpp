/*
 * Starts a fake core through CoreLauncher to check readiness, child identity, failure clean-up and
 * stopping, then calls stopProcess, TunnelRouted, CheckBinary and CleanConfigs directly. CoreTree
 * builds a fresh directory tree per test; the process fixture points a launcher at it, steers the
 * fake core with FAKECORE_* environment variables and reads back the status records the child
 * writes. Tunnel routes are simulated by a point in time that the test and the launcher's callback
 * share under a mutex. TearDown destroys the launcher before it looks for leftovers, so stopping
 * what still runs is part of each process test. The fixtures and the namespace test skip without
 * root.
 */
#include "helper/vpn/core/core_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "helper/base/fd.h"
#include "tests/support/files.h"
#include "tests/support/leak_check.h"
#include "tests/support/netns.h"
#include "tests/support/proc_status.h"

namespace orv::vpn {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// Serves as user and group ID alike. The expected "65534" status lines further down spell the
// value out as text, so they have to change with it.
constexpr uid_t kCoreUID = 65534;
// ORV_TEST_BIN_DIR comes from the build as a string literal. Each CoreTree copies this binary, so
// a test may replace or delete its copy without touching the built one.
const std::string kFakeCore = std::string(ORV_TEST_BIN_DIR) + "/fakecore_env";

// Launches share this one profile, so two configurations differ through what the launcher chooses
// itself, such as port, password and file name.
Profile VlessProfile() {
  Profile p;
  p.Protocol = "vless";
  p.Address = "185.10.20.30";
  p.Port = 443;
  p.Transport = "tcp";
  p.TLS.ServerName = "www.example.com";
  p.Credentials.UUID = "2f7b1c9e-4a63-4d0b-9f1e-6c2d8a5b3e71";
  return p;
}

// The error_code overload turns a missing directory into an empty list instead of an exception,
// which TearDown relies on after a skipped SetUp. Sorting is needed because directory order is
// unspecified and callers compare whole vectors.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A completed TCP handshake is enough for true; nothing is sent, so this says that somebody
// listens on the loopback port, not who it is.
bool AcceptsConnections(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(s);
  return ok;
}

// Uses the steady clock, so the time bounds in the tests hold even if the wall clock is set
// meanwhile.
double SecondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// A root-owned tree under /run (whose ancestors pass the trusted-path check):
//   bin/sing-box   a copy of the fake core
//   core/          the configuration directory
//   record/        where the fake core, running as the core user, records itself
class CoreTree {
 public:
  // A constructor cannot return an error, so a failed mkdtemp leaves root_ empty and Ok() reports
  // it. Modes are set with chmod after creation because the umask would otherwise have a say in
  // them.
  CoreTree() {
    char tmpl[] = "/run/orv-core-test.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    root_ = tmpl;
    // mkdtemp creates the directory with mode 0700; without the search bit for others the core
    // user could not reach record/ below it.
    chmod(root_.c_str(), 0755);
    fs::create_directory(Bin());
    fs::create_directory(Dir());
    fs::create_directory(Record());
    chmod(Bin().c_str(), 0755);
    chmod(Dir().c_str(), 0755);
    // The child writes its record after it has become the core user, so that user must own this
    // directory. The tests read it as root, which mode 0700 does not keep out.
    chown(Record().c_str(), kCoreUID, kCoreUID);
    chmod(Record().c_str(), 0700);
    fs::copy_file(kFakeCore, Binary());
    chmod(Binary().c_str(), 0755);
  }
  // With an empty root_ there is nothing to remove. The error_code overload keeps a failed removal
  // from throwing out of a destructor.
  ~CoreTree() {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  // Checks the binary too, since that is the last thing the constructor puts in place.
  bool Ok() const { return !root_.empty() && fs::exists(Binary()); }
  std::string Root() const { return root_; }
  std::string Bin() const { return root_ + "/bin"; }
  std::string Binary() const { return Bin() + "/sing-box"; }
  std::string Dir() const { return root_ + "/core"; }
  std::string Record() const { return root_ + "/record"; }

 private:
  std::string root_;
};

// Holds one launcher over one tree. Members are constructed in declaration order, so the leak
// snapshot comes before the tree, and the launcher is created only in SetUp.
class CoreProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start children as another user";
    ASSERT_TRUE(tree_.Ok());
    // The variables for check and run are cleared as well, so a value from the calling shell
    // cannot change how the fake core behaves; tests set them again before they launch.
    setenv("FAKECORE_RECORD", tree_.Record().c_str(), 1);
    unsetenv("FAKECORE_CHECK");
    unsetenv("FAKECORE_RUN");
    // The fake core makes no tunnel interface: its routes are a switch here.
    launcher_.emplace(CoreSettings{tree_.Binary(), tree_.Dir(), kCoreUID,
                                   [this] {
                                     // The launcher may ask from another thread than the one that
                                     // calls RoutesAfter, hence the lock. Counting the calls lets
                                     // a test prove that routes were not asked about at all.
                                     std::lock_guard lock(routed_mu_);
                                     ++routed_asked_;
                                     return SteadyClock::now() >= routed_at_;
                                   },
                                   vpn::testing::Sha256File(tree_.Binary())});
    // Without an interface a launch is refused with invalid_core_options, so the fixture records
    // one up front.
    launcher_->SetInterface("eth0");
  }
  // GoogleTest runs this after a skipped SetUp too: resetting an empty optional does nothing, and
  // with no tree Dir() is "/core", which lists as empty when it does not exist.
  void TearDown() override {
    // Must come first: destroying the launcher stops the instances a test left running and removes
    // their files, and the checks below would report both as leftovers.
    launcher_.reset();
    unsetenv("FAKECORE_RECORD");
    unsetenv("FAKECORE_CHECK");
    unsetenv("FAKECORE_RUN");
    EXPECT_EQ(Entries(tree_.Dir()), std::vector<std::string>{}) << "configuration files left behind";
    EXPECT_EQ(leaks_.Leaks(), "");
  }

  // What the last "check" or "run" child recorded about itself.
  std::map<std::string, std::string> Recorded(const std::string& verb) {
    return orv::testing::ReadStatusRecord(tree_.Record() + "/" + verb + ".status");
  }

  // The defaults give a probe instance with no deadline from the caller; passing tun = true asks
  // for the tunnel instance.
  Result<std::shared_ptr<CoreProcess>> Launch(const Context& ctx = Context::Background(), bool tun = false) {
    return launcher_->launch(ctx, VlessProfile(), tun);
  }

  // The tunnel's routes appear `after` from now (never when negative).
  void RoutesAfter(Duration after) {
    // Also restarts the count, so RoutedAsked() covers only the time since this call. A negative
    // delay maps to the largest time point, which the callback's comparison does not reach in
    // practice.
    std::lock_guard lock(routed_mu_);
    routed_at_ = after < Duration::zero() ? SteadyClock::time_point::max() : SteadyClock::now() + after;
    routed_asked_ = 0;
  }
  int RoutedAsked() {
    std::lock_guard lock(routed_mu_);
    return routed_asked_;
  }

  // Declared first so that its snapshot is taken before the other members exist; anything they
  // leave open then counts as a leak.
  orv::testing::LeakSnapshot leaks_;
  CoreTree tree_;
  std::mutex routed_mu_;
  // The smallest time point means "routed already", so tests that do not care about routes get a
  // tunnel instance without waiting.
  SteadyClock::time_point routed_at_ = SteadyClock::time_point::min();
  int routed_asked_ = 0;
  // Optional, so that SetUp can build it after checking the tree and TearDown can destroy it ahead
  // of its own checks.
  std::optional<CoreLauncher> launcher_;
};

TEST_F(CoreProcessTest, LaunchStartsAReadyInstanceUnderTheCoreIdentity) {
  auto proc = Launch();
  ASSERT_TRUE(proc) << proc.error().Text();
  const auto& p = **proc;
  EXPECT_TRUE(AcceptsConnections(p.Port()));
  EXPECT_EQ(p.User(), "probe");
  // 48 lower-case hex digits, that is 24 bytes of password.
  EXPECT_TRUE(std::regex_match(p.Password(), std::regex("[0-9a-f]{48}"))) << p.Password();
  // Compares shared pointers, so the launcher must list the very object it returned, not an equal
  // copy.
  EXPECT_EQ(launcher_->Processes(), std::vector<std::shared_ptr<CoreProcess>>{*proc});

  // The configuration file: random name, the core user's, 0600, this instance's document.
  EXPECT_EQ(fs::path(p.File()).parent_path(), tree_.Dir());
  EXPECT_TRUE(std::regex_match(fs::path(p.File()).filename().string(), std::regex("config-[0-9a-f]+\\.json")));
  struct stat st {};
  ASSERT_EQ(lstat(p.File().c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits along with the permissions, so a stray
  // special bit fails too. The file holds the password, which is why nobody but its owner may read
  // it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, kCoreUID);
  EXPECT_EQ(st.st_gid, kCoreUID);
  std::ifstream in(p.File());
  // Parsing without exceptions: a malformed document comes back as a discarded value, which the
  // next line turns into a test failure.
  auto doc = Json::parse(in, nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  EXPECT_EQ(doc["inbounds"][0]["listen_port"], p.Port());
  EXPECT_EQ(doc["inbounds"][0]["users"][0]["password"], p.Password());
  EXPECT_EQ(doc["outbounds"][0]["bind_interface"], "eth0");
  EXPECT_EQ(doc["inbounds"].size(), 1u);

  // One child, "run", as the core user, with no groups and exactly the two
  // ambient capabilities, in a process group of their own, on /dev/null; no
  // separate "check" (run validates its document itself).
  auto rec = Recorded("run");
  // The four columns are the real, effective, saved and file-system IDs. A saved ID still at 0
  // would let the child become root again, so the whole line is compared.
  EXPECT_EQ(rec["Uid"], "65534\t65534\t65534\t65534");
  EXPECT_EQ(rec["Gid"], "65534\t65534\t65534\t65534");
  EXPECT_EQ(rec["Groups"], "");
  // Hex 3000 has bits 12 and 13 set, which Linux defines as CAP_NET_ADMIN and CAP_NET_RAW. The
  // effective set must match, so that the core can use both and holds nothing more.
  EXPECT_EQ(rec["CapAmb"], "0000000000003000");
  EXPECT_EQ(rec["CapEff"], "0000000000003000");
  EXPECT_EQ(rec["Pgrp"], rec["Pid"]);
  EXPECT_EQ(rec["Fds"], "0:/dev/null 1:/dev/null 2:/dev/null");
  EXPECT_EQ(rec["Pid"], std::to_string(p.Pid()));
  EXPECT_FALSE(fs::exists(tree_.Record() + "/check.status")) << "a launch runs the core once";

  // Takes a copy of the path while the instance is running, to look for the file once stop() has
  // returned.
  const std::string file = p.File();
  ASSERT_TRUE((*proc)->stop());
  EXPECT_TRUE((*proc)->Exited());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(launcher_->Processes().empty());
}

// The tunnel inbound is appended: index 0 stays the inbound a probe instance has as well, and the
// second entry is the interface.
TEST_F(CoreProcessTest, TunnelInstanceGetsTheTunInbound) {
  auto proc = Launch(Context::Background(), true);
  ASSERT_TRUE(proc) << proc.error().Text();
  std::ifstream in((*proc)->File());
  auto doc = Json::parse(in, nullptr, false);
  ASSERT_EQ(doc["inbounds"].size(), 2u);
  EXPECT_EQ(doc["inbounds"][1]["interface_name"], "orv0");
  EXPECT_TRUE((*proc)->stop());
}

// The core listens before its tunnel is routed: the tunnel instance is ready
// only once both hold; a probe instance never waits for routes.
TEST_F(CoreProcessTest, TunnelInstanceIsReadyOnlyOnceTheTunnelIsRouted) {
  RoutesAfter(400ms);
  const auto start = SteadyClock::now();
  auto tunnel = Launch(Context::Background(), true);
  ASSERT_TRUE(tunnel) << tunnel.error().Text();
  EXPECT_GE(SecondsSince(start), 0.4);
  // At least one "not yet" and one "yes": the launcher has to keep asking rather than decide on
  // the first answer.
  EXPECT_GE(RoutedAsked(), 2);
  EXPECT_TRUE((*tunnel)->stop());

  // Routes are now set never to appear. The probe instance still becomes ready and has not asked
  // once; the tunnel launch further down runs under the same setting and must time out.
  RoutesAfter(-1s);
  auto probe = Launch();
  ASSERT_TRUE(probe) << probe.error().Text();
  EXPECT_EQ(RoutedAsked(), 0);
  EXPECT_TRUE((*probe)->stop());

  const auto again = SteadyClock::now();
  auto never = Launch(Context::Background(), true);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().Code(), kCoreStartTimeout);
  // Slightly below the readiness limit of about 5 s, to leave room for rounding while still
  // proving that the launch waited for it.
  EXPECT_GE(SecondsSince(again), 4.9);
  EXPECT_TRUE(launcher_->Processes().empty()) << "the unrouted instance must be stopped";
}

TEST(TunnelRoutedTest, FollowsTheInterfaceAndItsState) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  auto ns = orv::test::NetNamespace::Create("tunroute");
  ASSERT_TRUE(ns) << ns.error().Text();
  // Runs the query inside the namespace, so the host's own interfaces and routes cannot affect the
  // answer.
  auto routed = [&] { return *ns->Within([] { return TunnelRouted("orv0"); }); };
  EXPECT_FALSE(routed()) << "no such interface";
  ASSERT_TRUE(ns->Ip({"link", "add", "orv0", "type", "veth", "peer", "name", "orv0peer"}));
  // A veth end has carrier only while its peer is up. Raising the peer first leaves orv0's own
  // state as the one thing that changes between the checks.
  ASSERT_TRUE(ns->Ip({"link", "set", "orv0peer", "up"}));
  ASSERT_TRUE(ns->Ip({"addr", "add", "172.29.253.1/30", "dev", "orv0"}));
  EXPECT_FALSE(routed()) << "there, but still down";
  ASSERT_TRUE(ns->Ip({"link", "set", "orv0", "up"}));
  EXPECT_TRUE(routed());
  ASSERT_TRUE(ns->Ip({"route", "add", "0.0.0.0/1", "dev", "orv0"}));
  EXPECT_TRUE(routed());
}

// Every way a launch can fail before the instance is ready: the error, and
// (checked in TearDown) no file, no child, no fd and no thread left.
TEST_F(CoreProcessTest, FailedLaunchesLeaveNothingBehind) {
  // A null code means the launch must succeed. min_seconds serves as the lower bound and, with 4 s
  // added, as the upper one: the silent row has to fail between 5 s and 9 s, the exit and crash
  // rows within 4 s.
  struct Case {
    const char* name;
    const char* check;  // FAKECORE_CHECK
    const char* run;    // FAKECORE_RUN
    const char* code;
    double min_seconds;
    bool run_started;
  };
  // A core that exits by itself with status 3 is told apart from one killed by a signal, so the
  // first two rows expect different codes although both end before listening.
  const Case cases[] = {
      {"run refuses the document (exits 3)", "ok", "exit", "core_config_rejected", 0, true},
      {"run is killed by a signal before it listens", "ok", "crash", "core_exited", 0, true},
      {"run never opens its port", "ok", "silent", "core_start_timeout", 5, true},
      {"check would refuse: not asked", "fail", "serve", nullptr, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Removes the record of the row before; otherwise its presence below would not prove that this
    // row started a child.
    fs::remove(tree_.Record() + "/run.status", ec);
    setenv("FAKECORE_CHECK", c.check, 1);
    setenv("FAKECORE_RUN", c.run, 1);
    const auto start = SteadyClock::now();
    auto proc = Launch();
    const double took = SecondsSince(start);
    if (c.code == nullptr) {
      ASSERT_TRUE(proc) << proc.error().Text();
      EXPECT_TRUE((*proc)->stop());
      continue;
    }
    ASSERT_FALSE(proc);
    EXPECT_EQ(proc.error().Code(), c.code);
    EXPECT_GE(took, c.min_seconds);
    EXPECT_LT(took, c.min_seconds + 4) << "the limit is about 5 s, the stop a few ms";
    EXPECT_EQ(fs::exists(tree_.Record() + "/run.status"), c.run_started);
    EXPECT_EQ(Entries(tree_.Dir()), std::vector<std::string>{});
    EXPECT_TRUE(orv::testing::ChildPids().empty());
    EXPECT_TRUE(launcher_->Processes().empty());
  }
}

TEST_F(CoreProcessTest, LaunchFailuresBeforeAnyChild) {
  struct Case {
    const char* name;
    // Breaks one precondition just before the launch; the end of the loop body repairs it.
    std::function<void()> arrange;
    const char* code;
  };
  // The row that deletes the core has to stay last: the repair step restores the interface and the
  // configuration directory but does not bring the binary back.
  const Case cases[] = {
      {"no uplink recorded yet", [&] { launcher_->SetInterface(""); }, "invalid_core_options"},
      {"configuration directory writable by others", [&] { chmod(tree_.Dir().c_str(), 0777); },
       "untrusted_installation_path"},
      {"configuration directory missing", [&] { fs::remove(tree_.Dir()); }, "stat_failed"},
      {"core missing", [&] { fs::remove(tree_.Binary()); }, "stat_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto proc = Launch();
    ASSERT_FALSE(proc);
    EXPECT_EQ(proc.error().Code(), c.code);
    // Restore the tree for the next row.
    launcher_->SetInterface("eth0");
    // Does nothing when the directory still exists; the chmod after it then undoes the 0777 row.
    fs::create_directory(tree_.Dir());
    chmod(tree_.Dir().c_str(), 0755);
    EXPECT_EQ(Entries(tree_.Dir()), std::vector<std::string>{});
  }
}

// Every launch starts the core from a descriptor whose content matched the
// pin: a core replaced after the daemon pinned it is never run, and the pinned
// file put back runs again.
TEST_F(CoreProcessTest, LaunchRunsOnlyTheFileThatMatchesThePin) {
  // The pin was computed in SetUp from the binary in place at that time. This copy keeps the same
  // bytes at hand for the second half of the test.
  const std::string pinned = tree_.Bin() + "/pinned";
  fs::copy_file(tree_.Binary(), pinned);
  const std::string other = tree_.Binary() + ".new";
  {
    std::ofstream out(other);
    out << "#!/bin/sh\nexit 0\n";
  }
  chmod(other.c_str(), 0755);
  // Renaming puts a different file under the same path in one step, as an update would, so the
  // path and its mode still look right and only the content differs.
  fs::rename(other, tree_.Binary());
  fs::remove(tree_.Record() + "/check.status");
  auto refused = Launch();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code(), "core_integrity_failed");
  EXPECT_FALSE(fs::exists(tree_.Record() + "/check.status")) << "a child ran";
  EXPECT_EQ(Entries(tree_.Dir()), std::vector<std::string>{});

  // The restored file is a copy and thus a different inode from the one that was pinned. The
  // launch succeeds because the pin covers content, not file identity.
  fs::rename(pinned, tree_.Binary());
  auto proc = Launch();
  ASSERT_TRUE(proc) << proc.error().Text();
  EXPECT_TRUE((*proc)->stop());
}

// A listener of another user on the instance's port, here root's IPv6-only
// [::] socket beside the core's 127.0.0.1 one, is found among the core's
// listeners and fails that start at once (not at the readiness time-out);
// the launch tries once more on a fresh port before it gives up.
TEST_F(CoreProcessTest, ForeignListenerOnThePortGetsOneFreshPort) {
  struct Case {
    const char* name;
    int foreignPorts;  // how many reservations in a row come with a foreign listener
    const char* code;  // empty: the launch succeeds
  };
  const Case cases[] = {
      {"first port taken", 1, ""},
      {"both ports taken", 2, "core_start_timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These sockets must stay open until the launch has returned. Both vectors are declared before
    // the local launcher, whose callback refers to them, so they also outlive it.
    std::vector<UniqueFd> foreign;
    std::vector<uint16_t> handed;
    // ReservePort is part of the settings, so this test changes a copy and builds its own launcher
    // from it; the fixture's launcher stays as it was.
    CoreSettings settings = launcher_->Settings();
    settings.ReservePort = [&]() -> Result<uint16_t> {
      auto port = ReserveLoopbackPort();
      if (!port) return port;
      handed.push_back(*port);
      // Counted after the push: with foreignPorts = 1 the first call sees 1 > 1, false, and adds a
      // listener, while the second sees 2 > 1 and hands out its port unoccupied.
      if (static_cast<int>(handed.size()) > c.foreignPorts) return port;
      UniqueFd s(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const int on = 1;
      sockaddr_in6 any{};
      any.sin6_family = AF_INET6;
      any.sin6_port = htons(*port);
      if (!s || ::setsockopt(s.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 ||
          ::bind(s.Get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(s.Get(), 1) != 0)
        return Fail(Error("foreign_listener_failed", errno));
      foreign.push_back(std::move(s));
      return port;
    };
    CoreLauncher launcher(settings);
    launcher.SetInterface("eth0");
    auto proc = launcher.launch(Context::Background(), VlessProfile(), false);
    EXPECT_EQ(proc ? "" : proc.error().Code(), c.code);
    ASSERT_EQ(handed.size(), 2u) << "a foreign listener must cost one fresh port, and only one";
    if (proc) {
      // The instance must run on the second reserved port; the first was given up with its foreign
      // listener.
      EXPECT_EQ((*proc)->Port(), handed[1]);
      EXPECT_TRUE((*proc)->stop());
    }
    EXPECT_EQ(Entries(tree_.Dir()), std::vector<std::string>{});
  }
}

TEST_F(CoreProcessTest, CancellingDuringReadinessStopsTheInstance) {
  setenv("FAKECORE_RUN", "silent", 1);
  Context ctx = Context::Background().WithCancel();
  // Gives up waiting after 500 rounds of 10 ms, about 5 s, and cancels anyway, so the thread ends
  // even if no child appears.
  std::jthread canceller([&] {
    // Cancel once the run child is up, i.e. while readiness is being awaited.
    for (int i = 0; i < 500 && !fs::exists(tree_.Record() + "/run.status"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ctx.Cancel();
  });
  const auto start = SteadyClock::now();
  auto proc = Launch(ctx);
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().Code(), kContextCanceled);
  EXPECT_LT(SecondsSince(start), 4.5) << "must not wait for the readiness limit";
  EXPECT_TRUE(launcher_->Processes().empty());
}

// Another user listening on the instance's port first would be handed the
// SOCKS credentials and could fake every probe: such a listener is refused.
TEST_F(CoreProcessTest, ListenerOfAnotherUserOnThePortFailsTheLaunch) {
  struct Case {
    const char* name;
    int family;
    const char* address;
  };
  const Case cases[] = {
      {"on 127.0.0.1", AF_INET, "127.0.0.1"},
      {"on every IPv4 address", AF_INET, "0.0.0.0"},
      {"on every address, IPv6 and IPv4", AF_INET6, "::"},
  };
  // A silent core runs without opening its port, which leaves the port free for the socket this
  // test binds as root.
  setenv("FAKECORE_RUN", "silent", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(tree_.Record() + "/run.status", ec);
    // As root, not the core's user: listens on the instance's port once its
    // (silent) core runs, before readiness gives up.
    UniqueFd squatter;
    // Learns the port from the configuration file, as the launcher chooses it. Any early return
    // leaves squatter empty, which the assertion after the join reports. The wait is at most about
    // 4 s, to fit within the 5 s readiness limit.
    std::jthread squat([&] {
      for (int i = 0; i < 400 && !fs::exists(tree_.Record() + "/run.status"); ++i) std::this_thread::sleep_for(10ms);
      const auto files = Entries(tree_.Dir());
      if (files.size() != 1) return;
      std::smatch m;
      const std::string config = testing::ReadFile(tree_.Dir() + "/" + files[0]);
      if (!std::regex_search(config, m, std::regex("\"listen_port\":\\s*(\\d+)"))) return;
      const uint16_t port = static_cast<uint16_t>(std::stoi(m[1]));
      UniqueFd s(socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_storage addr{};
      socklen_t len = 0;
      if (c.family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        inet_pton(AF_INET, c.address, &v4->sin_addr);
        len = sizeof *v4;
      } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        inet_pton(AF_INET6, c.address, &v6->sin6_addr);
        len = sizeof *v6;
        int zero = 0;
        setsockopt(s.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      }
      if (bind(s.Get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(s.Get(), 8) == 0)
        squatter = std::move(s);
    });
    auto proc = Launch();
    // The thread writes squatter, so it may be read only after this join.
    squat.join();
    ASSERT_TRUE(squatter.Valid()) << "the test could not listen on the instance's port";
    ASSERT_FALSE(proc) << "the launch took another user's listener for the core";
    EXPECT_EQ(proc.error().Code(), "core_start_timeout");
    // A listening socket polls readable when a connection waits to be accepted. Nobody accepts
    // here, so a result of 1 shows that the launch did connect and then turned the listener down.
    pollfd p{squatter.Get(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1) << "readiness never reached the listener, so it was not what failed the launch";
    EXPECT_EQ(Entries(tree_.Dir()), std::vector<std::string>{});
    EXPECT_TRUE(launcher_->Processes().empty());
  }
}

TEST_F(CoreProcessTest, AcceptsAnswersWithCheckAloneAndOnlyWhenCheckEnded) {
  // Refusal and no answer are different outcomes: "fail" yields a value of false, while "hang"
  // outlasts the 300 ms context and yields an error with no value.
  struct Case {
    const char* check;  // FAKECORE_CHECK
    std::optional<bool> answer;  // nullopt: no answer
  };
  for (const Case& c : {Case{"ok", true}, Case{"fail", false}, Case{"hang", std::nullopt}}) {
    SCOPED_TRACE(c.check);
    std::error_code ec;
    fs::remove(tree_.Record() + "/check.status", ec);
    fs::remove(tree_.Record() + "/run.status", ec);
    setenv("FAKECORE_CHECK", c.check, 1);
    auto accepted = launcher_->accepts(Context::Background().WithTimeout(300ms), VlessProfile());
    ASSERT_EQ(accepted.has_value(), c.answer.has_value());
    if (c.answer) {
      EXPECT_EQ(*accepted, *c.answer);
    }
    // The record was deleted before the call, so finding it also proves that a check child
    // started, even in the row where it hangs.
    EXPECT_EQ(Recorded("check")["Uid"], "65534\t65534\t65534\t65534") << "check runs as the core user";
    EXPECT_FALSE(fs::exists(tree_.Record() + "/run.status"));
    EXPECT_EQ(Entries(tree_.Dir()), std::vector<std::string>{});
    EXPECT_TRUE(launcher_->Processes().empty());
  }
}

TEST_F(CoreProcessTest, StopOfAnInstanceIgnoringSIGINTKillsItAfterTheGrace) {
  setenv("FAKECORE_RUN", "stubborn", 1);
  auto proc = Launch();
  ASSERT_TRUE(proc) << proc.error().Text();
  const auto start = SteadyClock::now();
  ASSERT_TRUE((*proc)->stop());
  const double took = SecondsSince(start);
  // SIGINT has no effect on this core, so stop() waits out the 2 s grace before it kills. The
  // upper bound shows that the kill then takes effect without a second long wait.
  EXPECT_GE(took, 2.0);
  EXPECT_LT(took, 4.0);
  EXPECT_TRUE((*proc)->Exited());
  EXPECT_TRUE(launcher_->Processes().empty());
}

TEST_F(CoreProcessTest, InstanceThatDiesIsNoticedAndItsStopSucceeds) {
  auto proc = Launch();
  ASSERT_TRUE(proc) << proc.error().Text();
  const std::string file = (*proc)->File();
  ASSERT_EQ(kill((*proc)->Pid(), SIGKILL), 0);
  // The checks after this do not wait any further, so the file and the launcher's entry must
  // already be gone when Done() is set.
  ASSERT_TRUE((*proc)->Done().Wait(Context::Background().WithTimeout(5s)));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(launcher_->Processes().empty());
  const auto start = SteadyClock::now();
  EXPECT_TRUE((*proc)->stop());
  EXPECT_LT(SecondsSince(start), 0.5);
}

TEST_F(CoreProcessTest, ConcurrentStopsTakeTurnsAndBothSucceed) {
  auto proc = Launch();
  ASSERT_TRUE(proc) << proc.error().Text();
  Status first, second;
  {
    // Both threads are joined at the closing brace, so the two results are complete when they are
    // read below.
    std::jthread a([&] { first = (*proc)->stop(); });
    std::jthread b([&] { second = (*proc)->stop(); });
  }
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_TRUE((*proc)->Exited());
}

TEST_F(CoreProcessTest, ParallelLaunchesGetTheirOwnPortFileAndPassword) {
  // Starting from a failure means a launch that assigned nothing could not pass for a success.
  Result<std::shared_ptr<CoreProcess>> a = Fail("unset"), b = Fail("unset");
  {
    std::jthread ta([&] { a = Launch(); });
    std::jthread tb([&] { b = Launch(); });
  }
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_NE((*a)->Port(), (*b)->Port());
  EXPECT_NE((*a)->File(), (*b)->File());
  EXPECT_NE((*a)->Password(), (*b)->Password());
  EXPECT_EQ(launcher_->Processes().size(), 2u);
  EXPECT_EQ(Entries(tree_.Dir()).size(), 2u);
  // Left running on purpose: destroying the launcher must stop both.
}

// stopProcess with a recording sender: the sequence of signals and the result.
TEST(StopProcess, SignalSequence) {
  // How the pretended process answers a signal: Obey sets done at once, Ignore accepts the signal
  // without effect, Vanished reports a process that has already ended, and Refuse reports that the
  // signal could not be sent.
  enum Reaction { Obey, Ignore, Vanished, Refuse };
  struct Case {
    const char* name;
    bool already_done;
    Reaction on_int, on_kill;
    Duration ctx_limit;
    std::vector<int> want_signals;
    const char* want_code;  // empty for success
    double min_seconds;
  };
  // The timings follow from the 2 s grace. With a 2500 ms context, SIGINT goes out at 0 s, SIGKILL
  // at 2 s, and the wait ends at 2.5 s; with 300 ms the context ends inside the grace, so SIGKILL
  // is not sent. A refused SIGINT fails immediately and is not followed by SIGKILL.
  const Case cases[] = {
      {"already exited: no signal", true, Obey, Obey, 10s, {}, "", 0},
      {"exits on SIGINT", false, Obey, Obey, 10s, {SIGINT}, "", 0},
      {"ignores SIGINT, killed", false, Ignore, Obey, 10s, {SIGINT, SIGKILL}, "", 2},
      {"gone between check and signal", false, Vanished, Obey, 10s, {SIGINT}, "", 0},
      {"SIGINT refused", false, Refuse, Obey, 10s, {SIGINT}, "core_stop_failed", 0},
      {"SIGKILL refused", false, Ignore, Refuse, 10s, {SIGINT, SIGKILL}, "core_stop_failed", 2},
      {"context ends first", false, Ignore, Ignore, 300ms, {SIGINT}, "core_stop_timeout", 0.3},
      {"survives SIGKILL", false, Ignore, Ignore, 2500ms, {SIGINT, SIGKILL}, "core_stop_timeout", 2.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Event done;
    if (c.already_done) done.Set();
    std::vector<int> sent;
    // Declared after done, so it is destroyed and joined before it; the thread can still set the
    // event safely when the row ends.
    std::jthread late_exit;
    auto sender = [&](int sig) -> Status {
      // Recorded before the reaction, so a refused signal counts as an attempt in want_signals.
      sent.push_back(sig);
      switch (sig == SIGINT ? c.on_int : c.on_kill) {
        case Obey:
          done.Set();
          return Ok();
        case Ignore:
          return Ok();
        case Vanished:
          // Reaped already; the watcher signals done a moment later.
          late_exit = std::jthread([&] {
            std::this_thread::sleep_for(50ms);
            done.Set();
          });
          // An already finished process is not a failed stop: stopProcess has to wait for done,
          // which follows about 50 ms later, and report success without sending SIGKILL.
          return Fail(kProcessFinished);
        case Refuse:
          return Fail("signal_failed", EPERM);
      }
      return Ok();
    };
    const auto start = SteadyClock::now();
    auto s = stopProcess(Context::Background().WithTimeout(c.ctx_limit), done, sender);
    EXPECT_EQ(sent, c.want_signals);
    EXPECT_EQ(s ? std::string() : s.error().Code(), c.want_code);
    EXPECT_GE(SecondsSince(start), c.min_seconds);
  }
}

// For the functions that work on files alone. There is no launcher here, so TearDown only compares
// against the leak snapshot.
class CoreFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for root-owned trees";
    ASSERT_TRUE(tree_.Ok());
  }
  void TearDown() override { EXPECT_EQ(leaks_.Leaks(), ""); }

  orv::testing::LeakSnapshot leaks_;
  CoreTree tree_;
};

TEST_F(CoreFilesTest, CheckBinaryComparesTheExactLowercaseDigest) {
  // SHA-256 of "abc", from the standard's test vectors.
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // The same digest value in other letters; it must be refused because the comparison is on the
  // text, not on the bytes it denotes.
  std::string upper = abc;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const std::string core = tree_.Bin() + "/core";
  const std::string link = tree_.Bin() + "/link";
  { std::ofstream(core) << "abc"; }
  chmod(core.c_str(), 0755);
  fs::create_symlink(core, link);

  struct Case {
    const char* name;
    std::string path;
    std::string hash;
    std::function<void()> arrange;
    const char* code;  // empty for success
  };
  const Case cases[] = {
      {"matching digest", core, abc, [] {}, ""},
      {"upper-case digest", core, upper, [] {}, "core_integrity_failed"},
      {"other digest", core, std::string(64, '0'), [] {}, "core_integrity_failed"},
      {"empty digest", core, "", [] {}, "core_integrity_failed"},
      {"digest with a trailing newline", core, abc + "\n", [] {}, "core_integrity_failed"},
      {"symbolic link", link, abc, [] {}, "untrusted_installation_path"},
      {"group-writable file", core, abc, [&] { chmod(core.c_str(), 0775); }, "untrusted_installation_path"},
      {"file of another user", core, abc, [&] { chown(core.c_str(), kCoreUID, 0); }, "untrusted_installation_path"},
      {"directory writable by others", core, abc, [&] { chmod(tree_.Bin().c_str(), 0757); },
       "untrusted_installation_path"},
      {"missing file", tree_.Bin() + "/missing", abc, [] {}, "stat_failed"},
      {"relative path", "bin/core", abc, [] {}, "untrusted_installation_path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto s = CheckBinary(c.path, c.hash);
    EXPECT_EQ(s ? std::string() : s.error().Code(), c.code);
    // Undoes whatever a row arranged to the file's mode and owner and to the directory, so the
    // rows do not depend on their order.
    chmod(core.c_str(), 0755);
    chown(core.c_str(), 0, 0);
    chmod(tree_.Bin().c_str(), 0755);
  }
}

TEST_F(CoreFilesTest, CheckBinaryReadsTheFileAgainWheneverItMayHaveChanged) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";  // SHA-256 of "abc"
  const std::string core = tree_.Bin() + "/core";
  // Opening the stream truncates the existing file and keeps its inode, which makes this a rewrite
  // in place; on a new path it creates an executable file.
  const auto write = [](const std::string& path, const char* text) {
    std::ofstream(path) << text;
    chmod(path.c_str(), 0755);
  };
  const auto check = [&](const std::string& hash) {
    auto s = CheckBinary(core, hash);
    return s ? std::string() : s.error().Code();
  };
  // Each change follows a check that passed, so a result remembered from that check must not be
  // used for a different digest or changed content.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string hash;
    const char* code;
  };
  const Case cases[] = {
      {"unchanged", [] {}, abc, ""},
      {"another digest pinned", [] {}, std::string(64, '0'), "core_integrity_failed"},
      {"rewritten in place, same size", [&] { write(core, "abd"); }, abc, "core_integrity_failed"},
      {"rewritten in place, times put back",
       [&] {
         struct stat st {};
         stat(core.c_str(), &st);
         write(core, "abd");
         // Access and modification times can be put back, but doing so moves the change time
         // forward. With size and inode equal as well, a comparison of size and modification time
         // would miss this rewrite.
         const timespec times[2] = {st.st_atim, st.st_mtim};
         utimensat(AT_FDCWD, core.c_str(), times, 0);
       },
       abc, "core_integrity_failed"},
      {"another file renamed into its place",
       [&] {
         // The new file is written beside the old one and then takes over its path, so the path
         // leads to another inode.
         write(core + ".new", "abd");
         fs::rename(core + ".new", core);
       },
       abc, "core_integrity_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the right content back and has it accepted, so each row starts from a file that was
    // just checked.
    write(core, "abc");
    ASSERT_EQ(check(abc), "");
    // File times are kept in clock ticks of a few milliseconds: the change
    // comes in a later tick than the write the check saw, as any real one does.
    std::this_thread::sleep_for(20ms);
    c.change();
    EXPECT_EQ(check(c.hash), c.code);
  }
  // Put back as it was hashed, the file passes again.
  write(core, "abc");
  EXPECT_EQ(check(abc), "");
}

TEST_F(CoreFilesTest, CleanConfigsRemovesOnlyConfigurationFiles) {
  const std::string dir = tree_.Dir();
  // The names probe the edges of the pattern "config-" plus anything plus ".json". The middle may
  // be empty, so config-.json goes, while config.json lacks the dash and config-1.json.bak has the
  // wrong ending, so both stay.
  for (const char* name : {"config-1.json", "config-.json", "config-ab12.json", "config.json", "config-x.txt",
                           "other-config-1.json", "config-", "config-1.json.bak"}) {
    std::ofstream(dir + "/" + name) << "{}";
  }
  // A directory whose name fits the pattern has to survive, as only files and links are removed.
  fs::create_directory(dir + "/config-d.json");
  const std::string target = tree_.Root() + "/target";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, dir + "/config-link.json");

  ASSERT_TRUE(CleanConfigs(dir));
  EXPECT_EQ(Entries(dir), (std::vector<std::string>{"config-", "config-1.json.bak", "config-d.json", "config-x.txt",
                                                    "config.json", "other-config-1.json"}));
  EXPECT_TRUE(fs::exists(target)) << "a link is removed, never followed";
}

TEST_F(CoreFilesTest, CleanConfigsRefusesAnUntrustedDirectory) {
  const std::string dir = tree_.Dir();
  std::ofstream(dir + "/config-1.json") << "{}";
  // Group write permission is enough for a refusal. The directory is judged before anything is
  // deleted, so the matching file must still be there afterwards.
  chmod(dir.c_str(), 0775);
  auto s = CleanConfigs(dir);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Code(), "untrusted_installation_path");
  EXPECT_TRUE(fs::exists(dir + "/config-1.json"));

  auto missing = CleanConfigs(tree_.Root() + "/absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code(), "stat_failed");
  // The error keeps the system's errno, so a caller can tell an absent directory from one that
  // could not be examined.
  EXPECT_EQ(missing.error().Errno(), ENOENT);
}

}  // namespace
}  // namespace orv::vpn
