#include "helper/vpn/core/runtime.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/https_server.h"
#include "tests/support/netns.h"

namespace orv::vpn {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using test::HttpRequest;
using test::HttpResponse;
using test::HttpsServer;
using test::NetNamespace;
using test::TestPKI;
using test::WriteIpToolWithoutIPv6;
using ::testing::HasSubstr;
using ::testing::Not;

// The user the core runs as. The record directory is handed to this id, because the core could not
// write into a directory owned by root.
constexpr uid_t kCoreUID = 65534;
const std::string kFakeCore = std::string(ORV_TEST_BIN_DIR) + "/rt_socks_core";

// Gives equal profiles on each call, so a test can compare the key of a measurement with that of a
// new one.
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

using testing::ReadFile;
using testing::Sha256File;

// The temporary stream is closed at the end of the statement, so the text is in the file when this
// returns. An existing file is replaced, and an empty text still creates one.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A directory that cannot be opened gives an empty list instead of an exception. The order is that
// of the file system, so callers look at the number of names or at emptiness.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  return names;
}

// A routing table in the kernel's text form with one default route.
std::string RouteTable(const std::string& interface, const std::string& gateway_hex) {
  std::string table = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  // An empty interface name leaves the default route out, which is how the tests make the machine
  // look offline.
  if (!interface.empty()) {
    // Addresses are hex with the lowest byte last, as on a little-endian machine: "0102000A" is
    // 10.0.2.1. A zero destination and a zero mask make this the default route.
    table += interface + "\t00000000\t" + gateway_hex + "\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  }
  table += "eth0\t0002000A\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
  return table;
}

// A root-owned tree under /run (whose ancestors pass the trusted-path check):
//   bin/sing-box   a copy of the relaying fake core
//   core/          the configuration directory
//   record/        the fake core's record file, writable by the core user
//   route          the routing-table fixture
class RuntimeTree {
 public:
  RuntimeTree() {
    char tmpl[] = "/run/orv-rt-test.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    root_ = tmpl;
    chmod(root_.c_str(), 0755);
    fs::create_directory(root_ + "/bin");
    fs::create_directory(Dir());
    fs::create_directory(root_ + "/record");
    chmod((root_ + "/bin").c_str(), 0755);
    chmod(Dir().c_str(), 0755);
    chown((root_ + "/record").c_str(), kCoreUID, kCoreUID);
    fs::copy_file(kFakeCore, Binary());
    chmod(Binary().c_str(), 0755);
    SetRoutes(RouteTable("eth0", "0102000A"));
  }
  ~RuntimeTree() {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  bool Ok() const { return !root_.empty() && fs::exists(Binary()); }
  std::string Binary() const { return root_ + "/bin/sing-box"; }
  std::string Dir() const { return root_ + "/core"; }
  std::string Record() const { return root_ + "/record/log"; }
  std::string Routes() const { return root_ + "/route"; }
  void SetRoutes(const std::string& table) const { WriteFile(Routes(), table); }
  // The IPv6 routing table; none unless a test writes one (IPv6 disabled).
  std::string Routes6() const { return root_ + "/ipv6_route"; }
  // Lines the fake core recorded ("check", "run", "connect host:port").
  std::vector<std::string> Recorded() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(Record()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string root_;
};

ProbeOrigin Origin(const std::string& id, const std::string& host, const std::string& path,
                   const std::string& throughput = "") {
  // The "nonce" format makes the probe demand its nonce in the answer, which OriginAnswer
  // supplies.
  return ProbeOrigin{id, "https://" + host + path, "nonce", throughput};
}

// Takes the 32 characters after "nonce=", which is 6 long. It does no parsing of the query, which
// is enough for the targets used here.
std::string QueryNonce(const std::string& target) {
  const auto at = target.find("nonce=");
  return at == std::string::npos ? "" : target.substr(at + 6, 32);
}

HttpResponse OriginAnswer(const HttpRequest& r, const std::string& ip) {
  return HttpResponse::Json(200, "{\"ip\":\"" + ip + "\",\"nonce\":\"" + QueryNonce(r.Target) + "\"}");
}

// What the scripted server answers, per path.
struct Script {
  // The statuses are atomic because tests change them while the server answers on its own threads.
  // The delay is a plain value and has to be set before the request that reads it.
  std::atomic<int> google_status{204};
  std::atomic<int> o1_status{200};
  std::atomic<int> o2_status{200};
  Duration o2_delay{};
};

HttpResponse Answer(const Script& s, const HttpRequest& r) {
  // Without a '?' find gives npos and substr takes the whole target, so "/payload" works as well
  // as "/o1?nonce=...".
  const std::string path = r.Target.substr(0, r.Target.find('?'));
  if (path == "/generate_204") {
    HttpResponse g;
    g.Status = s.google_status.load();
    return g;
  }
  if (path == "/o1")
    return s.o1_status == 200 ? OriginAnswer(r, "45.10.20.99") : HttpResponse::Json(s.o1_status, "{}");
  if (path == "/o2") {
    HttpResponse o = s.o2_status == 200 ? OriginAnswer(r, "45.10.20.98") : HttpResponse::Json(s.o2_status, "{}");
    o.Delay = s.o2_delay;
    return o;
  }
  if (path == "/payload") {
    HttpResponse p;
    // 1 MiB is enough for a throughput measurement and stays below the default byte limit of
    // 4194304.
    p.Body = std::string(1 << 20, 'x');
    return p;
  }
  return HttpResponse::Json(404, "{}");
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start the core as another user";
    ASSERT_TRUE(tree_.Ok());
    auto pki = TestPKI::Create({kGoogleCheckHost, "origin.test", "origin2.test"});
    ASSERT_TRUE(pki) << pki.error().Text();
    pki_ = std::move(*pki);
    server_ = std::make_unique<HttpsServer>(*pki_, [this](const HttpRequest& r) { return Answer(script_, r); });
    ASSERT_TRUE(server_->Start());
    setenv("RT_RELAY_TO", ("127.0.0.1:" + std::to_string(server_->Port())).c_str(), 1);
    setenv("RT_RECORD", tree_.Record().c_str(), 1);
    unsetenv("RT_STUBBORN");
    runtime_ = MakeRuntime(Sha256File(tree_.Binary()));
    // Every pass begins with Prepare, which records the uplink the cores
    // bind to; its kill switch goes into a throwaway namespace.
    auto ns = NetNamespace::Create("rt");
    ASSERT_TRUE(ns) << ns.error().Text();
    ns_.emplace(std::move(*ns));
    runtime_->StoreProbeOrigins({Origin("o1", "origin.test", "/o1"), Origin("o2", "origin.test", "/o2")});
    auto prepared =
        ns_->Within([&] { return runtime_->Prepare(Context::Background().WithTimeout(10s), {VlessProfile()}); });
    ASSERT_TRUE(prepared) << prepared.error().Text();
  }
  void TearDown() override {
    if (runtime_) {
      EXPECT_TRUE(runtime_->Stop(Context::Background()));
    }
    runtime_.reset();
    unsetenv("RT_RELAY_TO");
    unsetenv("RT_RECORD");
    unsetenv("RT_STUBBORN");
    unsetenv("RT_REFUSE");
    unsetenv("RT_SESSION_MS");
    EXPECT_EQ(Entries(tree_.Dir()), std::vector<std::string>{}) << "a core instance or its file was left behind";
  }

  std::unique_ptr<Runtime> MakeRuntime(const std::string& hash) {
    NetworkPolicy network;
    network.BootstrapIPs = {"45.10.20.5"};
    network.CoreUID = kCoreUID;
    RuntimeHooks hooks;
    hooks.RouteTable = tree_.Routes();
    hooks.IPv6RouteTable = tree_.Routes6();
    hooks.Transport.CAFile = pki_->CAFile();
    hooks.TunnelReady = [] { return true; };  // the fake core makes no tunnel interface
    hooks.ClearRouting = [this](const Context&) {
      ++routing_cleared_;
      return Ok();
    };
    return std::make_unique<Runtime>(RuntimeSettings{tree_.Binary(), hash, tree_.Dir(), network}, hooks);
  }

  // Compares whole lines, so "run" does not count a "connect" line, and the host and port have to
  // match exactly.
  int Count(const std::string& line) {
    const auto lines = tree_.Recorded();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }

  // Kills the running "run" instance of the fake core abruptly, as a crash
  // would; returns the ids it killed.
  std::vector<pid_t> CrashTunnel() {
    std::vector<pid_t> killed;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      // A process of another test may end while it is read: that reads as empty.
      const std::string cmdline = ReadFile(entry.path() / "cmdline");
      if (cmdline.find(tree_.Binary()) != std::string::npos &&
          cmdline.find(std::string("run\0", 4)) != std::string::npos) {
        if (::kill(std::stoi(pid), SIGKILL) == 0) killed.push_back(std::stoi(pid));
      }
    }
    return killed;
  }

  // Whether the process has exited: gone, or a zombie not reaped yet.
  static bool HasExited(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 4, ") Z ") == 0;
  }

  std::atomic<int> routing_cleared_{0};
  RuntimeTree tree_;
  // Declared before server_, so the server, whose handler reads it, is destroyed first.
  Script script_;
  std::unique_ptr<TestPKI> pki_;
  std::unique_ptr<HttpsServer> server_;
  std::unique_ptr<Runtime> runtime_;
  // Optional because the namespace is created in SetUp, which can fail, and not with the fixture.
  std::optional<NetNamespace> ns_;
};

TEST_F(RuntimeTest, ProbeWhoseGoogleCheckFails) {
  // A 200 is as good as a failure here: the Google check accepts 204 and nothing else.
  script_.google_status = 200;
  runtime_->StoreProbeOrigins({Origin("o1", "origin.test", "/o1"), Origin("o2", "origin.test", "/o2")});
  auto m = runtime_->Probe(Context::Background(), VlessProfile());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Code(), kGoogleUnreachable);
  EXPECT_EQ(Entries(tree_.Dir()), std::vector<std::string>{}) << "the probe instance must be stopped";
  // One connection shows that the check was made through the core and not repeated.
  EXPECT_EQ(Count("connect " + std::string(kGoogleCheckHost) + ":443"), 1);
  EXPECT_EQ(Count("connect origin.test:443"), 0) << "no origin is tried after a failed Google check";
}

TEST_F(RuntimeTest, ProbeWhoseFirstOriginFailsAndSecondSucceeds) {
  // The two origins have different hosts, so the record can tell their connections apart. The
  // delay of 300 ms marks the second one in the measured latency.
  script_.o1_status = 500;
  script_.o2_delay = 300ms;
  runtime_->StoreProbeOrigins({Origin("o1", "origin.test", "/o1"), Origin("o2", "origin2.test", "/o2")});
  const auto before = SystemNow();
  auto m = runtime_->Probe(Context::Background(), VlessProfile());
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE(m->Healthy);
  // A failed first origin does not lower the reliability as long as the next one succeeds, and a
  // single probe gives a confidence of 0.5.
  EXPECT_EQ(m->Reliability, 1.0);
  EXPECT_EQ(m->Confidence, 0.5);
  EXPECT_FALSE(m->Throughput);
  EXPECT_GE(m->Latency, 300ms) << "the latency is the second origin's";
  EXPECT_FALSE(m->At.Before(before));
  EXPECT_EQ(m->Profile.Key(), VlessProfile().Key());
  // Every check went through the core's SOCKS entry by name.
  EXPECT_EQ(Count("connect origin.test:443"), 1);
  EXPECT_EQ(Count("connect origin2.test:443"), 1);
  EXPECT_EQ(Entries(tree_.Dir()), std::vector<std::string>{});
}

// The core's OpenVPN endpoint builds its session only after the SOCKS port
// is open and refuses CONNECTs until then: the probe waits for the session,
// within its context, instead of failing the server at once.
TEST_F(RuntimeTest, ProbeOfAnOpenVPNInstanceWaitsForItsSession) {
  Profile openvpn = VlessProfile();
  openvpn.Protocol = "openvpn";
  openvpn.Port = 1194;
  openvpn.OVPN =
      "client\ndev tun\nproto tcp-client\nremote 185.10.20.30 1194\nverify-x509-name vpn.example.com name\n"
      "<ca>\n-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUe\n-----END CERTIFICATE-----\n</ca>\n";
  struct Case {
    const char* name;
    const char* session_ms;
    Duration limit;
    bool healthy;
  };
  for (const Case& c : {Case{"session up after 300 ms", "300", 20s, true},
                        Case{"no session within the probe's context", "60000", 1s, false}}) {
    SCOPED_TRACE(c.name);
    const std::string refusedLine = "refused " + std::string(kGoogleCheckHost) + ":443";
    const std::string connectLine = "connect " + std::string(kGoogleCheckHost) + ":443";
    const int refusedBefore = Count(refusedLine);
    const int connectedBefore = Count(connectLine);
    setenv("RT_SESSION_MS", c.session_ms, 1);
    auto m = runtime_->Probe(Context::Background().WithTimeout(c.limit), openvpn);
    unsetenv("RT_SESSION_MS");
    ASSERT_EQ(m.has_value(), c.healthy) << (m ? "" : m.error().Text());
    EXPECT_GE(Count(refusedLine) - refusedBefore, 1) << "the fake core refused no CONNECT: the case shows nothing";
    EXPECT_EQ(Count(connectLine) - connectedBefore, c.healthy ? 1 : 0);
    if (c.healthy) {
      EXPECT_TRUE(m->Healthy);
    } else {
      EXPECT_EQ(m.error().Code(), kGoogleUnreachable);
    }
    ASSERT_TRUE(runtime_->Stop(Context::Background()));
  }
}

// A probe runs the core once: the document the core refuses fails at "run".
TEST_F(RuntimeTest, ProbeOfADocumentTheCoreRefuses) {
  runtime_->StoreProbeOrigins({Origin("o1", "origin.test", "/o1"), Origin("o2", "origin.test", "/o2")});
  setenv("RT_REFUSE", "vless", 1);
  auto m = runtime_->Probe(Context::Background(), VlessProfile());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Code(), kCoreConfigRejected);
  EXPECT_EQ(Count("check"), 0);
  EXPECT_EQ(Count("run"), 1);
  EXPECT_EQ(Entries(tree_.Dir()), std::vector<std::string>{});
}

TEST_F(RuntimeTest, ProbeWithoutAReachableOrigin) {
  // Google answers 204, so the probe does get to the origins. With both failing the result is one
  // common code rather than the error of either origin.
  script_.o1_status = 500;
  script_.o2_status = 503;
  runtime_->StoreProbeOrigins({Origin("o1", "origin.test", "/o1"), Origin("o2", "origin.test", "/o2")});
  auto m = runtime_->Probe(Context::Background(), VlessProfile());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Code(), kCandidateUnverified);
}

TEST_F(RuntimeTest, StartWhileActiveThenStopAndStartAgain) {
  ASSERT_TRUE(runtime_->Start(Context::Background(), VlessProfile()));
  EXPECT_TRUE(runtime_->TunnelActive());
  auto second = runtime_->Start(Context::Background(), VlessProfile());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Code(), kTunnelAlreadyActive);
  EXPECT_EQ(Entries(tree_.Dir()).size(), 1u) << "the refused instance must be stopped";
  // The second core was really started and recorded "run" before the runtime refused it, so the
  // refusal includes stopping it. The one entry left belongs to the first tunnel.
  EXPECT_EQ(Count("run"), 2);

  ASSERT_TRUE(runtime_->Stop(Context::Background()));
  EXPECT_FALSE(runtime_->TunnelActive());
  EXPECT_EQ(Entries(tree_.Dir()), std::vector<std::string>{});
  // A stop has to clear the active state completely, or this start would be refused like the
  // second one above.
  ASSERT_TRUE(runtime_->Start(Context::Background(), VlessProfile()));
  EXPECT_TRUE(runtime_->TunnelActive());
}

// A tunnel core that died leaves the routing its TUN installed: the next Stop
// clears it, whether it comes at once after the death (before the watcher has
// marked the exit) or once the core has exited; an orderly stop (the core
// clears its own) does not.
TEST_F(RuntimeTest, StopAfterTheTunnelCoreDiedClearsItsRouting) {
  ASSERT_TRUE(runtime_->Start(Context::Background(), VlessProfile()));
  ASSERT_TRUE(runtime_->Stop(Context::Background()));
  EXPECT_EQ(routing_cleared_.load(), 0);

  for (const bool waitForExit : {false, true}) {
    SCOPED_TRACE(waitForExit ? "stop once the core has exited" : "stop at once");
    routing_cleared_ = 0;
    ASSERT_TRUE(runtime_->Start(Context::Background(), VlessProfile()));
    const auto killed = CrashTunnel();
    ASSERT_EQ(killed.size(), 1u);
    if (waitForExit) {
      const auto deadline = SteadyClock::now() + 5s;
      while (!HasExited(killed[0]) && SteadyClock::now() < deadline) std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(HasExited(killed[0])) << "the core did not die";
    }
    ASSERT_TRUE(runtime_->Stop(Context::Background()));
    EXPECT_EQ(routing_cleared_.load(), 1);
    EXPECT_FALSE(runtime_->TunnelActive());
  }
}

// A core that ignores SIGINT is killed by the stop, so it removed nothing of
// its own either.
TEST_F(RuntimeTest, StopThatHadToKillTheTunnelCoreClearsItsRouting) {
  setenv("RT_STUBBORN", "1", 1);
  ASSERT_TRUE(runtime_->Start(Context::Background(), VlessProfile()));
  ASSERT_TRUE(runtime_->Stop(Context::Background()));
  EXPECT_EQ(routing_cleared_.load(), 1);
}

// The run loop's wait between checks ends on the tunnel core's exit: the
// event is handed out only while a tunnel is held, is set when that core
// dies, and stays valid after the instance is gone.
TEST_F(RuntimeTest, TunnelExitIsSetWhenTheTunnelCoreDies) {
  EXPECT_EQ(runtime_->TunnelExit(), nullptr);
  ASSERT_TRUE(runtime_->Start(Context::Background(), VlessProfile()));
  const std::shared_ptr<const Event> exit = runtime_->TunnelExit();
  ASSERT_NE(exit, nullptr);
  EXPECT_FALSE(exit->IsSet());
  CrashTunnel();
  EXPECT_TRUE(exit->Wait(Context::Background().WithTimeout(5s))) << "the exit was never signalled";
  ASSERT_TRUE(runtime_->Stop(Context::Background()));
  EXPECT_EQ(runtime_->TunnelExit(), nullptr);
  EXPECT_TRUE(exit->IsSet());
}

TEST(CoreRoutingTest, ClearsOnlyTheCoresRulePriorities) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  auto ns = NetNamespace::Create("corerules");
  ASSERT_TRUE(ns) << ns.error().Text();
  // Two rules share 9000, as after a crash and a new core.
  for (const char* priority : {"8999", "9000", "9005", "9010", "9011"}) {
    // 9000 and 9010 are the ends of the range that must be cleared, 8999 and 9011 their neighbours
    // that must stay.
    ASSERT_TRUE(ns->Ip({"-4", "rule", "add", "priority", priority, "lookup", "2022"}));
  }
  // The extra selector makes this a different rule at the same priority. Deleting by priority
  // removes one rule at a time, so clearing once per number would leave the other behind.
  ASSERT_TRUE(ns->Ip({"-4", "rule", "add", "priority", "9000", "to", "172.29.253.0/30", "lookup", "2022"}));
  // Another family and an action without a table: the clearing must go by priority alone and has
  // to cover IPv6 as well.
  ASSERT_TRUE(ns->Ip({"-6", "rule", "add", "priority", "9003", "unreachable"}));
  auto cleared = ns->Within([] { return ClearCoreRouting(Context::Background().WithTimeout(10s)); });
  ASSERT_TRUE(cleared) << cleared.error().Text();
  auto listed = ns->Exec(Context::Background(), {kIpTool, "rule", "show"});
  ASSERT_TRUE(listed);
  auto listed6 = ns->Exec(Context::Background(), {kIpTool, "-6", "rule", "show"});
  ASSERT_TRUE(listed6);
  // The two listings are joined, so a priority that should be gone is looked for in both families
  // with one search.
  const std::string rules = listed->Stdout + listed6->Stdout;
  for (const char* gone : {"9000:", "9003:", "9005:", "9010:"})
    EXPECT_EQ(rules.find(gone), std::string::npos) << rules;
  for (const char* kept : {"8999:", "9011:", "32766:"}) EXPECT_NE(rules.find(kept), std::string::npos) << rules;
}

// On a kernel booted without IPv6 every "-6" command of the ip tool fails:
// the clean-up leaves IPv6 alone there and still clears the IPv4 rules, while
// on a kernel with IPv6 that failure is one.
TEST(CoreRoutingTest, LeavesIPv6AloneWhenTheKernelHasNone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  char dir[] = "/tmp/orv-noip6-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string ip = std::string(dir) + "/ip";
  ASSERT_TRUE(WriteIpToolWithoutIPv6(ip));
  struct Case {
    bool kernelHasIPv6;
    bool succeeds;
  };
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.kernelHasIPv6 ? "IPv6 said to be there" : "no IPv6");
    auto ns = NetNamespace::Create("corerules6");
    ASSERT_TRUE(ns) << ns.error().Text();
    ASSERT_TRUE(ns->Ip({"-4", "rule", "add", "priority", "9001", "lookup", "2022"}));
    const RoutingTools tools{ip, [&] { return c.kernelHasIPv6; }};
    auto cleared = ns->Within([&] { return ClearCoreRouting(Context::Background().WithTimeout(10s), tools); });
    EXPECT_EQ(cleared.has_value(), c.succeeds) << (cleared ? "" : cleared.error().Text());
    auto listed = ns->Exec(Context::Background(), {kIpTool, "-4", "rule", "show"});
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->Stdout.find("9001:"), std::string::npos) << listed->Stdout;
  }
  fs::remove_all(dir);
}

TEST_F(RuntimeTest, NaiveRunsOnlyWhenTheVerifiedCoresCheckAcceptsItAndTheAnswerIsKept) {
  Profile naive = VlessProfile();
  naive.Protocol = "naive";
  // Drops the UUID that came with the VLESS profile, so that just the user name and password are
  // set.
  naive.Credentials = Credentials{};
  naive.Credentials.Username = "u";
  naive.Credentials.Password = "p";
  const auto ctx = Context::Background();

  setenv("RT_REFUSE", "naive", 1);
  EXPECT_FALSE(runtime_->Runs(ctx, naive));
  // The refusal concerns naive alone; this profile is accepted without a run of the core, which is
  // why the count below is still 1.
  EXPECT_TRUE(runtime_->Runs(ctx, VlessProfile()));
  EXPECT_EQ(Count("check"), 1) << "only naive asks the core";
  unsetenv("RT_REFUSE");
  EXPECT_FALSE(runtime_->Runs(ctx, naive)) << "the answer holds for the pinned core";
  // The core would accept now, yet the count has not moved: the first answer came from memory.
  EXPECT_EQ(Count("check"), 1);

  // A core that accepts naive, and one that fails its pin: never run, the
  // profile is left to its probe.
  auto accepting = MakeRuntime(Sha256File(tree_.Binary()));
  EXPECT_TRUE(accepting->Runs(ctx, naive));
  EXPECT_EQ(Count("check"), 2);
  auto unpinned = MakeRuntime(std::string(64, '0'));
  EXPECT_TRUE(unpinned->Runs(ctx, naive));
  // Still 2: the core was not started for this question, and the answer was yes all the same.
  EXPECT_EQ(Count("check"), 2);
  EXPECT_EQ(Entries(tree_.Dir()), std::vector<std::string>{});
}

TEST_F(RuntimeTest, StopWithNothingRunning) {
  const auto start = SteadyClock::now();
  EXPECT_TRUE(runtime_->Stop(Context::Background()));
  EXPECT_LT(SteadyClock::now() - start, 1s);
}

TEST_F(RuntimeTest, StopThatCannotFinishInTimeKeepsTheTunnel) {
  // Set before Start, as a core that is already running would not see the change.
  setenv("RT_STUBBORN", "1", 1);
  ASSERT_TRUE(runtime_->Start(Context::Background(), VlessProfile()));
  // The core ignores SIGINT; the deadline comes before the SIGKILL step.
  auto s = runtime_->Stop(Context::Background().WithTimeout(1s));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Code(), kCoreStopTimeout);
  // A stop that timed out must not forget the tunnel. The core is still running, and the next Stop
  // has to be able to find it.
  EXPECT_TRUE(runtime_->TunnelActive());
  // Without a deadline the stop sequence reaches SIGKILL.
  EXPECT_TRUE(runtime_->Stop(Context::Background()));
  EXPECT_FALSE(runtime_->TunnelActive());
}

TEST_F(RuntimeTest, StopEndsProbeInstancesToo) {
  runtime_->StoreProbeOrigins({Origin("o1", "origin.test", "/o1"), Origin("o2", "origin.test", "/o2")});
  ASSERT_TRUE(runtime_->Start(Context::Background(), VlessProfile()));
  // A probe whose Google check is held up by the server while Stop runs.
  server_->SetHandler([this](const HttpRequest& r) {
    // The usual answer is kept and just held back by 3 s, so without the Stop the Google check
    // would have succeeded. The failure asserted below therefore comes from the stopped core.
    HttpResponse a = Answer(script_, r);
    if (r.Target.starts_with("/generate_204")) a.Delay = 3s;
    return a;
  });
  // Starts as a failure and is overwritten by the thread, so it may be read again only after the
  // join.
  Result<Measurement> probed = Fail("not_run");
  std::thread prober([&] { probed = runtime_->Probe(Context::Background(), VlessProfile()); });
  auto google_asked = [&] {
    const auto requests = server_->Requests();
    return std::any_of(requests.begin(), requests.end(),
                       [](const HttpRequest& r) { return r.Target.starts_with("/generate_204"); });
  };
  // Waits for the request to reach the server, in steps of 20 ms and for 10 seconds at most. From
  // then on the probe's core is known to be running and in use.
  for (int i = 0; i < 500 && !google_asked(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(google_asked());
  // One entry for the tunnel and one for the probe, so the Stop below really has two instances to
  // end.
  ASSERT_EQ(Entries(tree_.Dir()).size(), 2u);
  EXPECT_TRUE(runtime_->Stop(Context::Background()));
  EXPECT_FALSE(runtime_->TunnelActive());
  prober.join();
  EXPECT_FALSE(probed) << "the probe's core was stopped under it";
  EXPECT_EQ(Entries(tree_.Dir()), std::vector<std::string>{});
}

TEST_F(RuntimeTest, SpeedMeasurement) {
  runtime_->StoreProbeOrigins({Origin("o1", "origin.test", "/o1"), Origin("o2", "origin.test", "/o2")});
  EXPECT_FALSE(runtime_->SpeedAvailable());
  auto none = runtime_->MeasureSpeed(Context::Background(), VlessProfile());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Code(), kThroughputUnavailable);
  EXPECT_EQ(Count("run"), 0) << "no core may start without a throughput URL";

  runtime_->StoreProbeOrigins(
      {Origin("o1", "origin.test", "/o1"), Origin("o2", "origin.test", "/o2", "https://origin.test/payload")});
  EXPECT_TRUE(runtime_->SpeedAvailable());
  auto rate = runtime_->MeasureSpeed(Context::Background(), VlessProfile());
  ASSERT_TRUE(rate) << rate.error().Text();
  EXPECT_GT(*rate, 0.0);
  EXPECT_EQ(Count("run"), 1);
  EXPECT_EQ(Entries(tree_.Dir()), std::vector<std::string>{});
}

// A healthy probe's instance serves that candidate's throughput test; one
// that no test takes goes when the throughput stage ends or the tunnel starts.
TEST_F(RuntimeTest, ProbeInstanceIsKeptForItsThroughputTest) {
  runtime_->StoreProbeOrigins(
      {Origin("o1", "origin.test", "/o1"), Origin("o2", "origin.test", "/o2", "https://origin.test/payload")});
  Profile other = VlessProfile();
  other.ServerID = "other";
  other.Address = "185.10.20.31";
  const auto gone = [&] {
    for (int i = 0; i < 200 && !Entries(tree_.Dir()).empty(); ++i) std::this_thread::sleep_for(10ms);
    return Entries(tree_.Dir()).empty();
  };
  struct Case {
    const char* name;
    std::function<void()> after_test;  // with one instance still kept
    int runs;                           // core runs in all
  };
  const Case cases[] = {
      {"the stage ends", [&] { runtime_->EndMeasurement(); }, 3},
      {"the tunnel starts",
       [&] {
         ASSERT_TRUE(runtime_->Start(Context::Background(), VlessProfile()));
         ASSERT_TRUE(runtime_->Stop(Context::Background()));
       },
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(tree_.Record(), ec);
    ASSERT_TRUE(runtime_->Probe(Context::Background(), VlessProfile()));
    ASSERT_TRUE(runtime_->Probe(Context::Background(), other));
    EXPECT_EQ(Entries(tree_.Dir()).size(), 2u) << "both healthy instances are kept";
    auto rate = runtime_->MeasureSpeed(Context::Background(), VlessProfile());
    ASSERT_TRUE(rate) << rate.error().Text();
    EXPECT_GT(*rate, 0.0);
    EXPECT_EQ(Count("run"), 2) << "the throughput test ran through the probe's instance";
    EXPECT_EQ(Entries(tree_.Dir()).size(), 1u) << "the measured instance is stopped after its test";
    c.after_test();
    EXPECT_TRUE(gone()) << "the instance no test took was left running";
    ASSERT_TRUE(runtime_->MeasureSpeed(Context::Background(), other));
    EXPECT_EQ(Count("run"), c.runs) << "a test after that starts its own";
    EXPECT_EQ(Entries(tree_.Dir()), std::vector<std::string>{});
  }

  // The same candidate with another document (a new plan moved its port):
  // the kept instance is not used for it, and does not stay.
  std::error_code ec;
  fs::remove(tree_.Record(), ec);
  ASSERT_TRUE(runtime_->Probe(Context::Background(), VlessProfile()));
  Profile moved = VlessProfile();
  moved.Port = 8443;
  ASSERT_TRUE(runtime_->MeasureSpeed(Context::Background(), moved));
  EXPECT_EQ(Count("run"), 2);
  EXPECT_EQ(Entries(tree_.Dir()), std::vector<std::string>{});

  // Without a throughput URL nothing is kept.
  runtime_->StoreProbeOrigins({Origin("o1", "origin.test", "/o1"), Origin("o2", "origin.test", "/o2")});
  ASSERT_TRUE(runtime_->Probe(Context::Background(), VlessProfile()));
  EXPECT_EQ(Entries(tree_.Dir()), std::vector<std::string>{});
}

TEST_F(RuntimeTest, ProbeWithoutOrigins) {
  // No origins at all ends like all origins failing: the candidate is not verified, and it is not
  // an internal error.
  runtime_->StoreProbeOrigins({});
  auto m = runtime_->Probe(Context::Background(), VlessProfile());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Code(), kCandidateUnverified);
}

TEST_F(RuntimeTest, ProbeOriginsAreCopies) {
  runtime_->StoreProbeOrigins({Origin("o1", "origin.test", "/o1")});
  // The returned list belongs to the caller; changing it must not reach what the runtime has
  // stored.
  auto copy = runtime_->probeOrigins();
  copy[0].URL = "changed";
  EXPECT_EQ(runtime_->probeOrigins()[0].URL, "https://origin.test/o1");
}

TEST_F(RuntimeTest, PrepareChecksInOrder) {
  // A namespace of its own, because SetUp has already loaded the kill switch in the fixture's one
  // and table_loaded could not start from false there.
  auto ns = NetNamespace::Create("rtprep");
  ASSERT_TRUE(ns) << ns.error().Text();
  auto table_loaded = [&] {
    auto r = ns->Within([&] { return NetworkPolicy{}.ProtectionStatus(Context::Background().WithTimeout(10s)); });
    // A status that cannot be read counts as not loaded.
    return r && *r;
  };
  auto prepare = [&](Runtime& rt) {
    return ns->Within([&] { return rt.Prepare(Context::Background().WithTimeout(10s), {VlessProfile()}); });
  };

  // No default route: offline, before the core is even looked at.
  auto broken = MakeRuntime(std::string(64, '0'));
  tree_.SetRoutes(RouteTable("", ""));
  // Two things are wrong at this point, the missing route and the core's pin. The error that comes
  // back shows which is checked first.
  auto offline = prepare(*broken);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().Code(), "network_offline");

  // With the route back, the pin is the next check to fail.
  tree_.SetRoutes(RouteTable("eth0", "0102000A"));
  auto tampered = prepare(*broken);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().Code(), kCoreIntegrityFailed);

  // Fewer than two probe origins: the kill switch is not touched.
  runtime_->StoreProbeOrigins({Origin("o1", "origin.test", "/o1")});
  auto missing = prepare(*runtime_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code(), kProbeManifestMissing);
  // Checked after the failure, so a Prepare that loaded the table first and then noticed the
  // missing origins would be caught.
  EXPECT_FALSE(table_loaded());

  runtime_->StoreProbeOrigins({Origin("o1", "origin.test", "/o1"), Origin("o2", "origin.test", "/o2")});
  auto armed = prepare(*runtime_);
  ASSERT_TRUE(armed) << armed.error().Text();
  EXPECT_TRUE(table_loaded());
  // The name comes from the routing-table fixture, so no such interface has to exist in the
  // namespace.
  EXPECT_EQ(runtime_->Interface(), "eth0");

  // Release has to run in the same namespace, since that is where the table was loaded.
  auto released = ns->Within([&] { return runtime_->Release(Context::Background().WithTimeout(10s)); });
  ASSERT_TRUE(released) << released.error().Text();
  EXPECT_FALSE(table_loaded());
}

TEST_F(RuntimeTest, HealthEarlyFindings) {
  auto with_tun = NetNamespace::Create("rttun");
  ASSERT_TRUE(with_tun) << with_tun.error().Text();
  // A veth end stands in for the tunnel interface; these findings need it to exist under that name
  // and nothing more.
  ASSERT_TRUE(with_tun->Ip({"link", "add", "orv0", "type", "veth", "peer", "name", "orv0peer"}));
  auto without_tun = NetNamespace::Create("rtbare");
  ASSERT_TRUE(without_tun) << without_tun.error().Text();
  auto health = [&](const NetNamespace& ns) {
    auto h = ns.Within([&] { return runtime_->Health(Context::Background().WithTimeout(10s)); });
    EXPECT_TRUE(h) << h.error().Text();
    // A failed check has already been reported by the EXPECT, and the default value lets the test
    // go on.
    return h.value_or(HealthResult{});
  };
  // The named finding must be set and the rest untouched, which shows that the check ended there
  // and did not go on to DNS, Google or the origins.
  auto only = [](const HealthResult& h, const char* what) {
    HealthResult want;
    if (std::string(what) == "CoreDead") want.CoreDead = true;
    if (std::string(what) == "Offline") want.Offline = true;
    return h.CoreDead == want.CoreDead && h.Offline == want.Offline && !h.NetworkChanged && h.NetworkID.empty() &&
           h.Successes == 0 && h.Failures == 0 && !h.DNS && !h.System && !h.GoogleChecked && !h.Google;
  };

  // No tunnel at all.
  EXPECT_TRUE(only(health(*with_tun), "CoreDead"));

  runtime_->StoreProbeOrigins({Origin("o1", "origin.test", "/o1"), Origin("o2", "origin.test", "/o2")});
  // Prepared again in this namespace, so that the kill switch is loaded where Health is going to
  // look.
  auto armed =
      with_tun->Within([&] { return runtime_->Prepare(Context::Background().WithTimeout(10s), {VlessProfile()}); });
  ASSERT_TRUE(armed) << armed.error().Text();
  ASSERT_TRUE(runtime_->Start(Context::Background(), VlessProfile()));

  // The uplink's default route is gone.
  tree_.SetRoutes(RouteTable("", ""));
  EXPECT_TRUE(only(health(*with_tun), "Offline"));
  tree_.SetRoutes(RouteTable("eth0", "0102000A"));

  // No orv0 in this namespace.
  EXPECT_TRUE(only(health(*without_tun), "CoreDead"));

  // The default gateway changed: a new identifier every time.
  tree_.SetRoutes(RouteTable("eth0", "0202000A"));
  const HealthResult first = health(*with_tun);
  const HealthResult second = health(*with_tun);
  for (const auto& h : {first, second}) {
    EXPECT_TRUE(h.NetworkChanged);
    EXPECT_EQ(h.NetworkID.size(), 32u);
    EXPECT_EQ(h.NetworkID.find_first_not_of("0123456789abcdef"), std::string::npos);
    // A changed network ends the check as well: no query and no request is made after it.
    EXPECT_FALSE(h.CoreDead || h.Offline || h.GoogleChecked || h.DNS);
  }
  // The gateway is the same in both checks, so the identifier is made anew each time and not
  // derived from the network.
  EXPECT_NE(first.NetworkID, second.NetworkID);

  // Takes the kill switch out of the namespace again and has to run inside it.
  auto released = with_tun->Within([&] { return runtime_->Release(Context::Background().WithTimeout(10s)); });
  EXPECT_TRUE(released);
}

TEST_F(RuntimeTest, LocalNetworkFollowsTheSettingAndTheUplink) {
  auto ns = NetNamespace::Create("rtlan");
  ASSERT_TRUE(ns) << ns.error().Text();
  ASSERT_TRUE(ns->Ip({"link", "add", "orv0", "type", "veth", "peer", "name", "orv0peer"}));
  const auto ctx = [] { return Context::Background().WithTimeout(10s); };
  auto table = [&] {
    auto r = ns->Exec(ctx(), {kNftPath, "list", "table", "inet", "orv_vpn"});
    return r && r->Succeeded() ? r->Stdout : "<absent>";
  };
  auto prepare = [&] { return ns->Within([&] { return runtime_->Prepare(ctx(), {VlessProfile()}); }); };
  // 10.0.2.0/24 is on-link on eth0 in the fixture; IPv6 adds fd00:7::/64.
  WriteFile(tree_.Routes6(),
            "fd000007000000000000000000000000 40 00000000000000000000000000000000 00 "
            "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n");
  const std::string open_v4 = "oifname \"eth0\" ip daddr 10.0.2.0/24 rt ip nexthop 10.0.2.0/24 accept";

  ASSERT_TRUE(prepare());
  const std::string closed = table();
  EXPECT_FALSE(runtime_->LocalNetworkOpen());
  EXPECT_THAT(closed, Not(HasSubstr("10.0.2.0/24")));

  // Turned on while armed: the table opens the uplink's local network at once.
  auto on = ns->Within([&] { return runtime_->SetLocalNetwork(ctx(), true); });
  ASSERT_TRUE(on) << on.error().Text();
  EXPECT_TRUE(runtime_->LocalNetworkOpen());
  EXPECT_THAT(table(), HasSubstr(open_v4));
  EXPECT_THAT(table(), HasSubstr("oifname \"eth0\" ip6 daddr fd00:7::/64 rt ip6 nexthop fd00:7::/64 accept"));

  // The uplink renumbered behind the same gateway: a network change, and the
  // next pass opens the new prefix and nothing of the old.
  ASSERT_TRUE(runtime_->Start(Context::Background(), VlessProfile()));
  std::string renumbered = RouteTable("eth0", "0102000A");
  renumbered.replace(renumbered.find("0002000A"), 8, "0003000A");
  tree_.SetRoutes(renumbered);
  auto h = ns->Within([&] { return runtime_->Health(ctx()); });
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_TRUE(h->NetworkChanged);
  EXPECT_EQ(h->NetworkID.size(), 32u);
  EXPECT_FALSE(h->CoreDead || h->Offline || h->GoogleChecked);
  ASSERT_TRUE(runtime_->Stop(Context::Background()));
  ASSERT_TRUE(prepare());
  EXPECT_THAT(table(), HasSubstr("oifname \"eth0\" ip daddr 10.0.3.0/24 rt ip nexthop 10.0.3.0/24 accept"));
  EXPECT_THAT(table(), Not(HasSubstr("10.0.2.0/24")));

  // Turned off: exactly the table of a closed local network.
  auto off = ns->Within([&] { return runtime_->SetLocalNetwork(ctx(), false); });
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_EQ(table(), closed);
  ASSERT_TRUE(ns->Within([&] { return runtime_->Release(ctx()); }));

  // Set while nothing is armed, it is what the next Prepare opens.
  ASSERT_TRUE(ns->Within([&] { return runtime_->SetLocalNetwork(ctx(), true); }));
  EXPECT_EQ(table(), "<absent>");
  ASSERT_TRUE(prepare());
  EXPECT_THAT(table(), HasSubstr("ip daddr 10.0.3.0/24 rt ip nexthop"));
  ASSERT_TRUE(ns->Within([&] { return runtime_->Release(ctx()); }));
}

// The kill switch lost and not loadable again: the tunnel counts as dead, so
// the run takes a new pass (whose Prepare loads the table or reports that
// protection is unavailable) rather than carrying on unprotected.
TEST_F(RuntimeTest, HealthReportsAKillSwitchThatCouldNotBeLoadedAgain) {
  // A stand-in tool (no change events; the short look finds the loss).
  char tmpl[] = "/tmp/orv-rt-nft-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path nft_dir = tmpl;
  fs::create_symlink(std::string(ORV_TEST_BIN_DIR) + "/fw_fake_nft", nft_dir / "nft");
  WriteFile(nft_dir / "listing", R"({"nftables": []})");
  WriteFile(nft_dir / "table", "table inet orv_vpn { as loaded }\n");

  // The fixture's runtime cannot be used, because the tool's path and the poll interval are fixed
  // when a runtime is made.
  NetworkPolicy network;
  network.BootstrapIPs = {"45.10.20.5"};
  network.CoreUID = kCoreUID;
  network.NftPath = nft_dir / "nft";
  RuntimeHooks hooks;
  hooks.RouteTable = tree_.Routes();
  hooks.Transport.CAFile = pki_->CAFile();
  hooks.KillSwitchPoll = 20ms;
  hooks.TunnelReady = [] { return true; };  // the fake core makes no tunnel interface
  hooks.ClearRouting = [](const Context&) { return Ok(); };
  Runtime runtime(RuntimeSettings{tree_.Binary(), Sha256File(tree_.Binary()), tree_.Dir(), network}, hooks);
  runtime.StoreProbeOrigins({Origin("o1", "origin.test", "/o1"), Origin("o2", "origin.test", "/o2")});
  ASSERT_TRUE(runtime.Prepare(Context::Background().WithTimeout(10s), {VlessProfile()}));
  ASSERT_TRUE(runtime.Start(Context::Background(), VlessProfile()));
  // Without a default route the check ends at Offline, before any network step.
  tree_.SetRoutes(RouteTable("", ""));
  // Taken with the kill switch still in place, so that the CoreDead below can be put down to its
  // loss and not to the missing route.
  const HealthResult before = runtime.Health(Context::Background().WithTimeout(10s));
  EXPECT_TRUE(before.Offline);
  EXPECT_FALSE(before.CoreDead);

  // The order matters: loading must already fail when the table disappears. The other way round,
  // the runtime could load it again in between and nothing would be reported.
  WriteFile(nft_dir / "fail-load", "");
  fs::remove(nft_dir / "table");
  bool dead = false;
  // The loss is found in the background, so the check is repeated, with up to 1000 pauses of 20
  // ms. It ends at the first report.
  for (int i = 0; i < 1000 && !dead; ++i) {
    dead = runtime.Health(Context::Background().WithTimeout(10s)).CoreDead;
    if (!dead) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(dead) << "the lost kill switch was not reported";

  // This runtime shares the fixture's configuration directory, which TearDown expects to be empty.
  EXPECT_TRUE(runtime.Stop(Context::Background()));
  fs::remove_all(nft_dir);
}

// ---------------------------------------------------------------------------
// The whole health check through a stand-in tunnel: orv0 is one end of a veth
// pair whose far namespace holds the resolver 1.1.1.1 and the HTTPS servers.

// Answers A queries for the names it knows with one address; NXDOMAIN else.
class TinyDNS {
 public:
  // `silent`: names whose queries are never answered.
  TinyDNS(UniqueFd sock, std::map<std::string, std::string> names, std::set<std::string> silent = {})
      : sock_(std::move(sock)), names_(std::move(names)), silent_(std::move(silent)), thread_([this] { loop(); }) {}
  ~TinyDNS() {
    stop_ = true;
    thread_.join();
  }
  std::vector<std::string> Queried() {
    std::lock_guard lock(mu_);
    return queried_;
  }
  // Forgets when names were first asked for.
  void Forget() {
    std::lock_guard lock(mu_);
    first_.clear();
  }
  // When `name` was first asked for since Forget, if it was.
  std::optional<std::chrono::steady_clock::time_point> FirstAsked(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = first_.find(name);
    if (it == first_.end()) return std::nullopt;
    return it->second;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{sock_.Get(), POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      unsigned char q[512];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(sock_.Get(), q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 17) continue;
      // The question: labels from offset 12, then type and class.
      std::string name;
      size_t at = 12;
      while (at < static_cast<size_t>(n) && q[at] != 0) {
        if (!name.empty()) name += ".";
        name.append(reinterpret_cast<char*>(q + at + 1), q[at]);
        at += q[at] + 1u;
      }
      const size_t question_end = at + 5;
      if (question_end > static_cast<size_t>(n)) continue;
      const bool type_a = q[at + 1] == 0 && q[at + 2] == 1;
      {
        std::lock_guard lock(mu_);
        queried_.push_back(name);
        first_.emplace(name, std::chrono::steady_clock::now());
      }
      if (silent_.contains(name)) continue;
      std::string reply(reinterpret_cast<char*>(q), question_end);
      reply[2] = static_cast<char>(0x81);
      reply[3] = static_cast<char>(0x80);
      reply[6] = reply[7] = reply[8] = reply[9] = reply[10] = reply[11] = 0;
      auto known = names_.find(name);
      if (known == names_.end()) {
        reply[3] = static_cast<char>(0x83);  // NXDOMAIN
      } else if (type_a) {
        reply[7] = 1;
        in_addr addr{};
        inet_pton(AF_INET, known->second.c_str(), &addr);
        reply += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
        reply.append(reinterpret_cast<char*>(&addr), 4);
      }
      ::sendto(sock_.Get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  UniqueFd sock_;
  std::map<std::string, std::string> names_;
  std::set<std::string> silent_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> queried_;
  std::map<std::string, std::chrono::steady_clock::time_point> first_;
  // Declared last, since the thread starts in the constructor and uses the members above; they
  // have to be initialised by then.
  std::thread thread_;
};

TEST_F(RuntimeTest, HealthThroughTheTunnel) {
  auto client = NetNamespace::Create("rthc");
  ASSERT_TRUE(client) << client.error().Text();
  auto far = NetNamespace::Create("rthf");
  ASSERT_TRUE(far) << far.error().Text();
  ASSERT_TRUE(NetNamespace::LinkVeth(*client, "orv0", *far, "f0"));
  ASSERT_TRUE(client->Ip({"addr", "add", "10.77.0.2/24", "dev", "orv0"}));
  ASSERT_TRUE(client->Ip({"route", "add", "default", "via", "10.77.0.1", "dev", "orv0"}));
  ASSERT_TRUE(far->Ip({"addr", "add", "10.77.0.1/24", "dev", "f0"}));
  ASSERT_TRUE(far->Ip({"addr", "add", "1.1.1.1/32", "dev", "lo"}));
  ASSERT_TRUE(far->Ip({"addr", "add", "45.10.20.1/32", "dev", "lo"}));

  HttpsServer remote(*pki_, [this](const HttpRequest& r) { return Answer(script_, r); });
  auto started = far->Within([&] { return remote.Start("45.10.20.1", 443); });
  ASSERT_TRUE(started) << started.error().Text();
  auto dns_socket = far->Within([&]() -> Result<UniqueFd> {
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    inet_pton(AF_INET, "1.1.1.1", &addr.sin_addr);
    if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return FailErrno("bind_failed");
    return s;
  });
  ASSERT_TRUE(dns_socket) << dns_socket.error().Text();
  TinyDNS dns(std::move(*dns_socket),
              {{kGoogleCheckHost, "45.10.20.1"}, {"origin.test", "45.10.20.1"}, {"origin2.test", "45.10.20.1"}},
              {"mute.test"});

  script_.o2_status = 500;
  runtime_->StoreProbeOrigins({Origin("o1", "origin.test", "/o1"), Origin("o2", "origin2.test", "/o2")});
  ASSERT_TRUE(runtime_->Start(Context::Background(), VlessProfile()));

  auto h = client->Within([&] { return runtime_->Health(Context::Background().WithTimeout(20s)); });
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_FALSE(h->CoreDead);
  EXPECT_FALSE(h->Offline);
  EXPECT_FALSE(h->NetworkChanged);
  EXPECT_TRUE(h->DNS);
  EXPECT_TRUE(h->GoogleChecked);
  EXPECT_TRUE(h->Google);
  EXPECT_EQ(h->Successes, 1);
  EXPECT_EQ(h->Failures, 1);
  EXPECT_TRUE(h->System);
  EXPECT_EQ(h->ExitIP, "45.10.20.99");
  EXPECT_TRUE(h->Verified());
  const auto queried = dns.Queried();
  EXPECT_NE(std::find(queried.begin(), queried.end(), "origin.test"), queried.end());
  EXPECT_NE(std::find(queried.begin(), queried.end(), kGoogleCheckHost), queried.end());

  // The origins' hosts are looked up at once: a resolver that never answers
  // for the first does not hold up the second's lookup by its 4 s limit.
  runtime_->StoreProbeOrigins({Origin("o0", "mute.test", "/o1"), Origin("o1", "origin.test", "/o1")});
  dns.Forget();
  const auto asked = std::chrono::steady_clock::now();
  auto muted = client->Within([&] { return runtime_->Health(Context::Background().WithTimeout(20s)); });
  ASSERT_TRUE(muted);
  EXPECT_TRUE(muted->DNS);
  auto mute_asked = dns.FirstAsked("mute.test");
  ASSERT_TRUE(mute_asked);
  auto second = dns.FirstAsked("origin.test");
  ASSERT_TRUE(second);
  EXPECT_LT(*second, *mute_asked + 1s) << "the second origin's lookup waited for the first's";
  EXPECT_GE(*mute_asked, asked);
  EXPECT_EQ(muted->Successes, 1);
  EXPECT_EQ(muted->Failures, 1);

  // The DNS finding does not hold up the other checks: with no answer for
  // any origin's host, the Google check is under way long before the
  // lookups' 4 s limit.
  runtime_->StoreProbeOrigins({Origin("o0", "mute.test", "/o1")});
  dns.Forget();
  auto unresolved = client->Within([&] { return runtime_->Health(Context::Background().WithTimeout(20s)); });
  ASSERT_TRUE(unresolved);
  EXPECT_FALSE(unresolved->DNS);
  EXPECT_TRUE(unresolved->Google);
  mute_asked = dns.FirstAsked("mute.test");
  auto google_asked = dns.FirstAsked(kGoogleCheckHost);
  ASSERT_TRUE(mute_asked && google_asked);
  EXPECT_LT(*google_asked, *mute_asked + 1s) << "the Google check waited for the DNS finding";
  runtime_->StoreProbeOrigins({Origin("o1", "origin.test", "/o1"), Origin("o2", "origin2.test", "/o2")});

  // Google failing through the tunnel is reported, not fatal.
  script_.google_status = 200;
  auto failing = client->Within([&] { return runtime_->Health(Context::Background().WithTimeout(20s)); });
  ASSERT_TRUE(failing);
  EXPECT_TRUE(failing->GoogleChecked);
  EXPECT_FALSE(failing->Google);
  EXPECT_FALSE(failing->Verified());
  remote.Stop();
}

// The health check's resolver is bound to the tunnel strictly: with orv0
// missing or without a route, no query leaves through the uplink, where a
// resolver at the same address would answer it.
TEST(LookupHostTest, BoundQueriesNeverLeaveThroughAnotherInterface) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and SO_BINDTODEVICE";
  auto client = NetNamespace::Create("dnsc");
  ASSERT_TRUE(client) << client.error().Text();
  auto far = NetNamespace::Create("dnsf");
  ASSERT_TRUE(far) << far.error().Text();
  // Here the link is named up0 and acts as the uplink. orv0 does not exist at first, and the
  // resolver's address can be reached through up0.
  ASSERT_TRUE(NetNamespace::LinkVeth(*client, "up0", *far, "f0"));
  ASSERT_TRUE(client->Ip({"addr", "add", "10.78.0.2/24", "dev", "up0"}));
  ASSERT_TRUE(client->Ip({"route", "add", "default", "via", "10.78.0.1", "dev", "up0"}));
  ASSERT_TRUE(far->Ip({"addr", "add", "10.78.0.1/24", "dev", "f0"}));
  ASSERT_TRUE(far->Ip({"addr", "add", "1.1.1.1/32", "dev", "lo"}));
  auto dns_socket = far->Within([&]() -> Result<UniqueFd> {
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    inet_pton(AF_INET, "1.1.1.1", &addr.sin_addr);
    if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return FailErrno("bind_failed");
    return s;
  });
  ASSERT_TRUE(dns_socket) << dns_socket.error().Text();
  TinyDNS dns(std::move(*dns_socket), {{"origin.test", "45.10.20.1"}});

  // An empty device name leaves the socket unbound, so the ordinary default route applies.
  auto lookup = [&](const std::string& device) {
    return client->Within([&] {
      return LookupHost(Context::Background().WithTimeout(3s), "origin.test", true, device, kTunnelDNSServer);
    });
  };
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string device;
    bool answered;
  };
  // The order counts: the third case needs orv0 to be missing, and the fourth then creates it and
  // leaves it in place.
  const Case cases[] = {
      // The uplink carries a query that is bound to it, or not bound at all.
      {"unbound, through the default route", [] {}, "", true},
      {"bound to the uplink", [] {}, "up0", true},
      {"bound to an orv0 that does not exist", [] {}, "orv0", false},
      {"bound to an orv0 without a route",
       [&] {
         // The interface is up but has neither an address nor a route, so the sole way to the
         // resolver would still be up0.
         ASSERT_TRUE(client->Ip({"link", "add", "orv0", "type", "veth", "peer", "name", "orv0peer"}));
         ASSERT_TRUE(client->Ip({"link", "set", "orv0", "up"}));
         ASSERT_TRUE(client->Ip({"link", "set", "orv0peer", "up"}));
       },
       "orv0", false},
  };
  size_t queried = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto found = lookup(c.device);
    if (c.answered) {
      ASSERT_TRUE(found) << found.error().Text();
      EXPECT_EQ(*found, std::vector<std::string>{"45.10.20.1"});
      EXPECT_GT(dns.Queried().size(), queried);
    } else {
      // Refused at once, or sent into orv0 where nothing answers.
      ASSERT_FALSE(found);
      // A failed lookup alone would not prove enough, as a lost answer looks the same. The
      // unchanged count shows that no query reached the resolver.
      EXPECT_EQ(dns.Queried().size(), queried) << "a query bound to orv0 left through up0";
    }
    // Taken again after each case, so the next one is measured against its own start.
    queried = dns.Queried().size();
  }
}

TEST(LookupHostTest, LiteralsAndCancellation) {
  // An IPv4 literal is returned as it is, without a query: the resolver named here is not expected
  // to exist. With the same arguments an IPv6 literal fails.
  auto literal = LookupHost(Context::Background(), "45.10.20.1", true, "", "127.0.0.1:1");
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, std::vector<std::string>{"45.10.20.1"});
  EXPECT_FALSE(LookupHost(Context::Background(), "2001:db8::1", true, "", "127.0.0.1:1"));

  // A resolver that never answers: the context bounds the lookup.
  UniqueFd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // The socket is bound but never read. Because the port is open, the query is not rejected with
  // an ICMP error, and the lookup really has to wait.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel choose; getsockname then supplies the number for the resolver's
  // address.
  ASSERT_EQ(::bind(silent.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::getsockname(silent.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
  const auto start = SteadyClock::now();
  auto r = LookupHost(Context::Background().WithTimeout(300ms), "origin.test", true, "",
                      "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  ASSERT_FALSE(r);
  // The error is that of the context and not one of the resolver, and it comes well before the 2 s
  // below.
  EXPECT_EQ(r.error().Code(), kDeadlineExceeded);
  EXPECT_LT(SteadyClock::now() - start, 2s);
}

}  // namespace
}  // namespace orv::vpn
