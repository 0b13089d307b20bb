#include "helper/vpn/daemon/ipc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "helper/base/poll.h"
#include "helper/base/stream.h"
#include "tests/support/fd_pressure.h"

namespace orv::vpn {
namespace {

namespace fs = std::filesystem;
constexpr uid_t kUser = 4321;

// Stands in for the controller and the API client behind the socket. The
// server's handler threads call it while the test reads and changes it, so
// every member is behind the mutex.
class ScriptedTarget : public ControlTarget {
 public:
  std::string StatusJSON() override { return R"({"state":"Disconnected"})"; }
  Status Connect(const Selection& s) override {
    std::lock_guard lock(mu_);
    connects_.push_back(s);
    if (!s.Valid()) return Fail("invalid_selection");
    return Ok();
  }
  Status Disconnect() override {
    const Event* gate = nullptr;
    {
      std::lock_guard lock(mu_);
      gate = disconnect_gate_;
    }
    if (gate) {
      in_disconnect_.Set();
      gate->Wait(Context::Background().WithTimeout(30s));
    }
    std::lock_guard lock(mu_);
    return disconnect_ok_ ? Ok() : Fail("core_stop_failed");
  }
  Result<std::string> Catalog(const Context&) override {
    std::lock_guard lock(mu_);
    if (catalog_error_.empty()) return catalog_body_;
    return Fail(catalog_error_);
  }

  std::vector<Selection> Connects() {
    std::lock_guard lock(mu_);
    return connects_;
  }
  void FailDisconnect() {
    std::lock_guard lock(mu_);
    disconnect_ok_ = false;
  }
  // Disconnects wait until `gate` is set; InDisconnect() is set once one waits.
  void HoldDisconnects(const Event* gate) {
    std::lock_guard lock(mu_);
    disconnect_gate_ = gate;
  }
  const Event& InDisconnect() const { return in_disconnect_; }
  // The catalog's answer: `error` when not empty, else `body`.
  void SetCatalog(std::string body, std::string error) {
    std::lock_guard lock(mu_);
    catalog_body_ = std::move(body);
    catalog_error_ = std::move(error);
  }

 private:
  std::mutex mu_;
  std::vector<Selection> connects_;
  bool disconnect_ok_ = true;
  const Event* disconnect_gate_ = nullptr;
  Event in_disconnect_;
  std::string catalog_body_ = "{ \"servers\" : [ 1, 2 ] }";
  std::string catalog_error_;
};

// Runs `fn` in a child process that has switched to `uid`; returns what it wrote.
std::string AsUser(uid_t uid, const std::function<std::string()>& fn) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(99);
    const std::string out = fn();
    (void)!::write(p[1], out.data(), out.size());
    _exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

// Sends raw bytes and returns everything the daemon wrote before closing;
// "<refused>" when the connection could not be made.
std::string Exchange(const std::string& path, const std::string& bytes) {
  auto conn = ConnectUnix(Context::Background(), path, 2s);
  if (!conn) return "<refused>";
  (void)WriteAll(Context::Background().WithTimeout(5s), conn->Get(), bytes);
  // End our side so a request without a newline is complete.
  ::shutdown(conn->Get(), SHUT_WR);
  std::string out;
  const Context ctx = Context::Background().WithTimeout(20s);
  for (;;) {
    auto chunk = ReadSome(ctx, conn->Get(), 1 << 16);
    if (!chunk) break;
    out += *chunk;
  }
  return out;
}

class Socket : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u);
    char tmpl[] = "/run/orv-ipc-XXXXXX";
    dir_ = mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0755);
    path_ = dir_ + "/control.sock";
  }
  void TearDown() override {
    Stop();
    fs::remove_all(dir_);
  }
  void Start(ServeLimits limits = {}) {
    ctx_ = Context::Background().WithCancel();
    server_ = std::jthread([this, limits] { result_ = Serve(ctx_, path_, kUser, target_, limits); });
    for (int i = 0; i < 200 && !fs::exists(path_); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(fs::exists(path_));
    // Wait until the owner is set, which comes after listening.
    struct stat st {};
    for (int i = 0; i < 200 && (::stat(path_.c_str(), &st) != 0 || st.st_uid != kUser); ++i)
      std::this_thread::sleep_for(5ms);
  }
  void Stop() {
    if (server_.joinable()) {
      ctx_.Cancel();
      server_.join();
    }
  }
  std::string AsClient(const std::string& bytes) {
    return AsUser(kUser, [&] { return Exchange(path_, bytes); });
  }

  std::string dir_, path_;
  ScriptedTarget target_;
  Context ctx_ = Context::Background();
  std::jthread server_;
  Status result_;
};

TEST_F(Socket, AnswersTheConfiguredUserAndProtectsTheFile) {
  Start();
  struct stat st;
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(AsClient("{\"command\":\"status\"}\n"), "{\"ok\":true,\"state\":{\"state\":\"Disconnected\"}}\n");
}

TEST_F(Socket, OtherPeersGetNoBytes) {
  Start();
  // Root may open the file but is not the configured user.
  EXPECT_EQ(Exchange(path_, "{\"command\":\"status\"}\n"), "");
  // Another ordinary user, with the file mode opened so only the peer check stands.
  ::chmod(path_.c_str(), 0666);
  EXPECT_EQ(AsUser(kUser + 1, [&] { return Exchange(path_, "{\"command\":\"status\"}\n"); }), "");
}

TEST_F(Socket, DispatchesCommands) {
  Start();
  struct Row {
    const char* request;
    const char* reply;
  } rows[] = {
      {"{\"command\":\"status\"}\r\n", "{\"ok\":true,\"state\":{\"state\":\"Disconnected\"}}\n"},
      {"{\"command\":\"bogus\"}\n", "{\"ok\":false,\"error\":\"unknown_command\"}\n"},
      {"{}\n", "{\"ok\":false,\"error\":\"unknown_command\"}\n"},
      {"{\"command\":\"connect\"}\n", "{\"ok\":false,\"error\":\"invalid_selection\"}\n"},
      {"{\"command\":\"connect\",\"selection\":{\"mode\":\"auto\",\"country\":\"DE\",\"metered\":true}}\n",
       "{\"ok\":true}\n"},
      {"{\"command\":\"disconnect\"}\n", "{\"ok\":true}\n"},
      {"{\"command\":\"catalog\"}\n", "{\"ok\":true,\"catalog\":{\"servers\":[1,2]}}\n"},
      // A target without a settings store does not know the command.
      {"{\"command\":\"settings\"}\n", "{\"ok\":false,\"error\":\"unknown_command\"}\n"},
      // Only the first line is read.
      {"{\"command\":\"status\"}\n{\"command\":\"disconnect\"}\n",
       "{\"ok\":true,\"state\":{\"state\":\"Disconnected\"}}\n"},
      // The stream may end without a newline.
      {"{\"command\":\"status\"}", "{\"ok\":true,\"state\":{\"state\":\"Disconnected\"}}\n"},
  };
  for (const auto& row : rows) EXPECT_EQ(AsClient(row.request), row.reply) << row.request;
  const auto connects = target_.Connects();
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(connects[1], (Selection{"auto", "DE", "", "", true}));
}

TEST_F(Socket, ErrorsOfTheTargetBecomeFixedCodes) {
  target_.FailDisconnect();
  target_.SetCatalog("", "api_rate_limited");
  Start();
  EXPECT_EQ(AsClient("{\"command\":\"disconnect\"}\n"), "{\"ok\":false,\"error\":\"network_recovery_required\"}\n");
  EXPECT_EQ(AsClient("{\"command\":\"catalog\"}\n"), "{\"ok\":false,\"error\":\"api_rate_limited\"}\n");
  target_.SetCatalog("not json", "");
  EXPECT_EQ(AsClient("{\"command\":\"catalog\"}\n"), "");
}

// The catalog reaches the client as the service wrote it: only the white space
// between tokens goes, and nothing is parsed into numbers or re-escaped.
TEST_F(Socket, CatalogPassesThroughAsTheServiceSentIt) {
  Start();
  const std::string ok = "{\"ok\":true,\"catalog\":";
  struct Row {
    const char* name;
    std::string body;
    std::string catalog;  // empty: closed without a reply
  } rows[] = {
      {"key order kept", "{ \"records\" : [ ], \"b\":1, \"a\" :2 }", R"({"records":[],"b":1,"a":2})"},
      {"numbers as written", "[1.50, 1e2, -0, 123456789012345678901234567890, 1E-7]",
       "[1.50,1e2,-0,123456789012345678901234567890,1E-7]"},
      {"escapes as written", R"([ "\u00e9", "\/", "\"", "\\" ])", R"(["\u00e9","\/","\"","\\"])"},
      {"white space inside strings", "{\"city\" : \"New  York \", \"q\\\" \": \" \\\\\" }",
       R"({"city":"New  York ","q\" ":" \\"})"},
      {"every kind of white space", "\r\n\t [\n\t1 ,\r\n2 ] \n", "[1,2]"},
      {"byte order mark", "\xEF\xBB\xBF{\"a\": \"\xC3\xA9\"}", "{\"a\":\"\xC3\xA9\"}"},
      {"scalar", " \"just text\" ", "\"just text\""},
      {"not JSON", "not json", ""},
      {"trailing comma", "[1,]", ""},
      {"second value", "[1] [2]", ""},
      {"unterminated", "[\"abc", ""},
      {"invalid UTF-8 in a string", "[\"\xC3\x28\"]", ""},
      {"raw control character in a string", "[\"a\tb\"]", ""},
      {"empty", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    target_.SetCatalog(row.body, "");
    const std::string want = row.catalog.empty() ? "" : ok + row.catalog + "}\n";
    EXPECT_EQ(AsClient("{\"command\":\"catalog\"}\n"), want);
  }
}

// Nesting costs the daemon no stack: a catalog of 200,000 nested arrays is
// checked and passed through, and the daemon keeps serving.
TEST_F(Socket, DeeplyNestedCatalogIsPassedThrough) {
  const size_t depth = 200000;
  const std::string body = std::string(depth, '[') + " " + std::string(depth, ']');
  target_.SetCatalog(body, "");
  Start();
  const std::string reply = AsClient("{\"command\":\"catalog\"}\n");
  EXPECT_EQ(reply.size(), 2 * depth + 23);
  EXPECT_TRUE(reply == "{\"ok\":true,\"catalog\":" + std::string(depth, '[') + std::string(depth, ']') + "}\n");
  target_.SetCatalog(std::string(depth, '[') + std::string(depth - 1, ']'), "");
  EXPECT_EQ(AsClient("{\"command\":\"catalog\"}\n"), "");
  EXPECT_EQ(AsClient("{\"command\":\"status\"}\n"), "{\"ok\":true,\"state\":{\"state\":\"Disconnected\"}}\n");
}

// The app takes replies of at most 1 MiB, line end included; the compact
// catalog must fit in that, white space left out of the count.
TEST_F(Socket, CatalogThatWouldNotFitTheAppsLimitIsUnavailable) {
  Start();
  const std::string head = "{\"ok\":true,\"catalog\":";
  const size_t app_limit = 1024 * 1024;
  const size_t room = app_limit - head.size() - 2;  // "}\n"
  auto text_of = [](size_t size) { return "\"" + std::string(size - 2, 'x') + "\""; };

  const std::string fits = text_of(room);
  target_.SetCatalog("\n" + fits + std::string(4096, ' '), "");
  const std::string reply = AsClient("{\"command\":\"catalog\"}\n");
  EXPECT_EQ(reply.size(), app_limit);
  EXPECT_TRUE(reply == head + fits + "}\n") << "a megabyte reply differs";

  target_.SetCatalog(text_of(room + 1), "");
  EXPECT_EQ(AsClient("{\"command\":\"catalog\"}\n"), "{\"ok\":false,\"error\":\"catalog_unavailable\"}\n");
}

TEST_F(Socket, MalformedRequestsAreClosedWithoutAReply) {
  Start();
  const std::string filler_key = "{\"command\":\"status\",\"selection\":{\"server\":\"";
  auto line_of = [&](size_t total_without_newline) {
    return filler_key + std::string(total_without_newline - filler_key.size() - 3, 'x') + "\"}}";
  };
  ASSERT_EQ(line_of(8191).size(), 8191u);
  EXPECT_EQ(AsClient(line_of(8191) + "\n"), "{\"ok\":true,\"state\":{\"state\":\"Disconnected\"}}\n");
  EXPECT_EQ(AsClient(line_of(8192) + "\n"), "");
  EXPECT_EQ(AsClient(line_of(9000) + "\n"), "");
  for (const char* bad :
       {"{\"command\":\"status\",\"extra\":1}\n",
        "{\"command\":\"status\",\"selection\":{\"mode\":\"auto\",\"colour\":\"red\"}}\n",
        "{\"command\":\"status\"} {\"command\":\"status\"}\n", "{\"command\":\"status\"}x\n", "[\"status\"]\n",
        "{\"command\":1}\n", "{\"command\":\"connect\",\"selection\":{\"metered\":\"yes\"}}\n", "\n", ""}) {
    EXPECT_EQ(AsClient(bad), "") << bad;
  }
}

TEST_F(Socket, ANinthConcurrentClientIsClosedAtOnce) {
  Start();
  // Eight clients of the configured user connect and stay silent until told
  // to send, holding every slot; then they must still be answered.
  int ready[2], go[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) _exit(99);
      auto c = ConnectUnix(Context::Background(), path_, 2s);
      if (!c) _exit(1);
      (void)!::write(ready[1], "r", 1);
      char b;
      if (::read(go[0], &b, 1) != 1) _exit(2);
      (void)WriteAll(Context::Background().WithTimeout(5s), c->Get(), "{\"command\":\"status\"}\n");
      auto line = ReadLine(Context::Background().WithTimeout(5s), c->Get(), 1 << 16);
      _exit(line && *line == "{\"ok\":true,\"state\":{\"state\":\"Disconnected\"}}" ? 0 : 3);
    }
    children.push_back(pid);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char b;
  for (int i = 0; i < 8; ++i) ASSERT_EQ(::read(ready[0], &b, 1), 1);
  std::this_thread::sleep_for(100ms);  // let the accept loop hand all eight to handlers

  // The ninth is closed at once: end of stream well before any deadline.
  const std::string ninth = AsUser(kUser, [&] {
    auto c = ConnectUnix(Context::Background(), path_, 2s);
    if (!c) return std::string("refused");
    auto r = ReadSome(Context::Background().WithTimeout(3s), c->Get(), 16);
    return r ? "data" : r.error().Code();
  });
  EXPECT_EQ(ninth, "eof");

  (void)!::write(go[1], "gggggggg", 8);
  ::close(go[1]);
  ::close(ready[0]);
  for (pid_t pid : children) {
    int status;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a held client was not answered";
  }
}

TEST_F(Socket, SlotsHeldBySlowClientsAreGivenBack) {
  ServeLimits limits;
  limits.ConnectionDeadline = 300ms;
  Start(limits);
  // Eight configured-user clients that never send a line hold the slots until their deadline.
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) _exit(99);
      auto c = ConnectUnix(Context::Background(), path_, 2s);
      if (!c) _exit(1);
      auto r = ReadSome(Context::Background().WithTimeout(5s), c->Get(), 16);
      _exit(!r && r.error().Code() == "eof" ? 0 : 2);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(AsClient("{\"command\":\"status\"}\n"), "{\"ok\":true,\"state\":{\"state\":\"Disconnected\"}}\n");
}

TEST(ServeLimits, DefaultsAreTheProductionValues) {
  // The daemon serves with the defaults; tests elsewhere shorten them.
  const ServeLimits limits;
  EXPECT_EQ(limits.Slots, 8u);
  EXPECT_EQ(limits.ConnectionDeadline, 15s);
  EXPECT_EQ(limits.StaleProbe, 200ms);
  EXPECT_EQ(limits.MaxLine, 8192u);
}

TEST_F(Socket, ShutdownEndsIdleClientsAtOnceAndAnswersADispatchedCommand) {
  ServeLimits limits;
  limits.ConnectionDeadline = 60s;  // far beyond the bound checked below
  Event release;
  target_.HoldDisconnects(&release);
  Start(limits);
  // One client whose disconnect is still running when the server stops...
  std::string reply;
  std::thread busy([&] { reply = AsClient("{\"command\":\"disconnect\"}\n"); });
  ASSERT_TRUE(target_.InDisconnect().Wait(Context::Background().WithTimeout(10s)));
  // ...and seven configured-user clients that never send a line. Each drops
  // the descriptors it inherited, among them the server's ends of the others.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  std::vector<pid_t> idle;
  for (int i = 0; i < 7; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != ready[1]) ::close(fd);
      if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) _exit(99);
      auto c = ConnectUnix(Context::Background(), path_, 2s);
      if (!c) _exit(1);
      (void)!::write(ready[1], "r", 1);
      auto r = ReadSome(Context::Background().WithTimeout(30s), c->Get(), 16);
      _exit(!r && r.error().Code() == "eof" ? 0 : 2);
    }
    idle.push_back(pid);
  }
  ::close(ready[1]);
  char b;
  for (int i = 0; i < 7; ++i) ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ::close(ready[0]);
  std::this_thread::sleep_for(100ms);  // let the accept loop hand every idle client over

  const auto start = std::chrono::steady_clock::now();
  ctx_.Cancel();
  for (pid_t pid : idle) {
    int status;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an idle client was not closed";
  }
  const auto idle_closed = std::chrono::steady_clock::now() - start;
  release.Set();
  busy.join();
  Stop();
  EXPECT_LT(idle_closed, 10s) << "idle clients were held after shutdown began";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(result_);
  EXPECT_EQ(reply, "{\"ok\":true}\n");
}

TEST_F(Socket, RunningOutOfDescriptorsPausesTheAcceptLoop) {
  Start();
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  // A client of the configured user that connects when told and then waits for its answer.
  pid_t client = ::fork();
  if (client == 0) {
    if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) _exit(99);
    char b;
    if (::read(go[0], &b, 1) != 1) _exit(1);
    auto c = ConnectUnix(Context::Background(), path_, 2s);
    if (!c) _exit(2);
    (void)WriteAll(Context::Background().WithTimeout(5s), c->Get(), "{\"command\":\"status\"}\n");
    auto line = ReadLine(Context::Background().WithTimeout(20s), c->Get(), 1 << 16);
    _exit(line && *line == "{\"ok\":true,\"state\":{\"state\":\"Disconnected\"}}" ? 0 : 3);
  }
  ::close(go[0]);
  {
    orv::testing::DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.Exhausted());
    (void)!::write(go[1], "g", 1);
    // accept4 fails with EMFILE while the connection waits in the queue.
    std::this_thread::sleep_for(500ms);
  }
  ::close(go[1]);
  int status;
  ::waitpid(client, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the queued client was not served";
  EXPECT_EQ(AsClient("{\"command\":\"status\"}\n"), "{\"ok\":true,\"state\":{\"state\":\"Disconnected\"}}\n");
}

TEST_F(Socket, StartUpChecksThePath) {
  // A stale socket from a crashed daemon is replaced.
  {
    UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(::bind(stale.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  Start();
  EXPECT_EQ(AsClient("{\"command\":\"status\"}\n"), "{\"ok\":true,\"state\":{\"state\":\"Disconnected\"}}\n");

  // A second server finds the first one answering.
  ScriptedTarget other;
  auto second = Serve(Context::Background(), path_, kUser, other);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Code(), "ipc_already_running");

  // After the context ends the file is gone.
  Stop();
  EXPECT_TRUE(result_);
  EXPECT_FALSE(fs::exists(path_));

  std::ofstream(path_) << "x";
  auto occupied = Serve(Context::Background(), path_, kUser, other);
  ASSERT_FALSE(occupied);
  EXPECT_EQ(occupied.error().Code(), "ipc_path_occupied");
  fs::remove(path_);

  ::chmod(dir_.c_str(), 0775);
  auto untrusted = Serve(Context::Background(), path_, kUser, other);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().Code(), "untrusted_installation_path");
}

}  // namespace
}  // namespace orv::vpn

#include "helper/vpn/control/controller.h"
#include "tests/support/fake_engine.h"

namespace orv::vpn {
namespace {

// The socket in front of a real controller (fake catalog and engine below it).
class SocketWithController : public Socket {
 protected:
  testing::VirtualClock clock_;
  testing::CallLog log_;
  testing::FakeCatalog catalog_{clock_, log_};
  testing::FakeEngine engine_{clock_, log_};
  std::unique_ptr<Controller> controller_ =
      NewController(catalog_, engine_, DefaultPolicy(), {clock_.AsClock(), clock_.AsPause(), std::nullopt});
  std::unique_ptr<SettingsStore> settings_;
  std::unique_ptr<ControllerTarget> wired_;

  std::string SettingsPath() const { return dir_ + "/settings.json"; }
  // `changed`, when given, is told of every written change (set before serving, as the daemon does).
  void StartWired(std::function<void(const Settings&)> changed = {}) {
    settings_ = std::make_unique<SettingsStore>(SettingsPath());
    wired_ = std::make_unique<ControllerTarget>(
        *controller_, [](const Context&) -> Result<std::string> { return Fail("api_rate_limited"); },
        settings_.get());
    if (changed) wired_->OnSettingsChanged(std::move(changed));
    ctx_ = Context::Background().WithCancel();
    server_ = std::jthread([this] { result_ = Serve(ctx_, path_, kUser, *wired_); });
    struct stat st {};
    for (int i = 0; i < 400 && (::stat(path_.c_str(), &st) != 0 || st.st_uid != kUser); ++i)
      std::this_thread::sleep_for(5ms);
  }
  std::string StateName() {
    const std::string reply = AsClient("{\"command\":\"status\"}\n");
    auto j = nlohmann::json::parse(reply, nullptr, false);
    if (j.is_discarded() || !j.contains("state")) return "<" + reply + ">";
    return j["state"]["state"].get<std::string>();
  }
  void TearDown() override {
    Stop();
    controller_.reset();
    Socket::TearDown();
  }
};

TEST_F(SocketWithController, ConnectDisconnectAndSelectionChanges) {
  StartWired();
  EXPECT_EQ(StateName(), "Disconnected");
  const std::string de = R"({"command":"connect","selection":{"mode":"auto","country":"DE"}})";
  const std::string at = R"({"command":"connect","selection":{"mode":"auto","country":"AT"}})";
  EXPECT_EQ(AsClient(de + "\n"), "{\"ok\":true}\n");
  // The empty plan keeps the run waiting for its next pass: still active.
  ASSERT_TRUE(clock_.AwaitPause());
  EXPECT_EQ(AsClient(de + "\n"), "{\"ok\":true}\n");
  EXPECT_EQ(AsClient(at + "\n"), "{\"ok\":false,\"error\":\"disconnect_before_changing_selection\"}\n");
  EXPECT_EQ(AsClient(R"({"command":"connect","selection":{"mode":"fast"}})"
                     "\n"),
            "{\"ok\":false,\"error\":\"invalid_selection\"}\n");
  EXPECT_EQ(AsClient("{\"command\":\"catalog\"}\n"), "{\"ok\":false,\"error\":\"api_rate_limited\"}\n");
  EXPECT_EQ(AsClient("{\"command\":\"disconnect\"}\n"), "{\"ok\":true}\n");
  EXPECT_EQ(StateName(), "Disconnected");
  EXPECT_EQ(AsClient(at + "\n"), "{\"ok\":true}\n");
  EXPECT_EQ(AsClient("{\"command\":\"disconnect\"}\n"), "{\"ok\":true}\n");
}

TEST_F(SocketWithController, SettingsAreReadAndChangedOnlyByTheDesktopUser) {
  StartWired();
  const std::string off = "{\"ok\":true,\"settings\":{\"always_on\":false,\"local_network\":false}}\n";
  const std::string on = "{\"ok\":true,\"settings\":{\"always_on\":true,\"local_network\":false}}\n";
  EXPECT_EQ(AsClient("{\"command\":\"settings\"}\n"), off);
  EXPECT_FALSE(fs::exists(SettingsPath())) << "a read writes nothing";
  // Another user, root included, is refused and changes nothing.
  const std::string set_on = R"({"command":"settings","settings":{"always_on":true}})"
                             "\n";
  EXPECT_EQ(Exchange(path_, set_on), "");
  ::chmod(path_.c_str(), 0666);
  EXPECT_EQ(AsUser(kUser + 1, [&] { return Exchange(path_, set_on); }), "");
  EXPECT_EQ(AsClient("{\"command\":\"settings\"}\n"), off);

  EXPECT_EQ(AsClient(set_on), on);
  EXPECT_TRUE(settings_->Current().Values.AlwaysOn);
  EXPECT_EQ(AsClient(R"({"command":"settings","settings":{}})"
                     "\n"),
            on);
  // Only "settings" reads the object; another command ignores it.
  EXPECT_EQ(StateName(), "Disconnected");
  EXPECT_TRUE(AsClient(R"({"command":"status","settings":{"always_on":false}})"
                       "\n")
                  .starts_with("{\"ok\":true,\"state\":{"));
  EXPECT_EQ(AsClient("{\"command\":\"settings\"}\n"), on);

  // Unknown keys at any depth and wrong types close without a reply.
  for (const char* bad :
       {R"({"command":"settings","settings":{"always_on":false,"local_net":true}})",
        R"({"command":"settings","settings":{"always_on":"off"}})",
        R"({"command":"settings","settings":{"always_on":0}})", R"({"command":"settings","settings":[]})",
        R"({"command":"settings","settings":"x"})", R"({"command":"settings","setting":{"always_on":false}})"}) {
    EXPECT_EQ(AsClient(std::string(bad) + "\n"), "") << bad;
  }
  EXPECT_EQ(AsClient("{\"command\":\"settings\"}\n"), on);
  EXPECT_EQ(AsClient(R"({"command":"settings","settings":{"always_on":false}})"
                     "\n"),
            off);
  EXPECT_FALSE(SettingsStore(SettingsPath()).Current().Values.AlwaysOn);
}

TEST_F(SocketWithController, AnAcceptedConnectIsRememberedWithTheSettings) {
  StartWired();
  EXPECT_EQ(AsClient(R"({"command":"connect","selection":{"mode":"compatibility","country":"DE"}})"
                     "\n"),
            "{\"ok\":true}\n");
  EXPECT_EQ(SettingsStore(SettingsPath()).Current().Values.LastSelection,
            (Selection{"compatibility", "DE", "", "", false}));
  // A refused one is not.
  ASSERT_TRUE(clock_.AwaitPause());
  EXPECT_NE(AsClient(R"({"command":"connect","selection":{"mode":"auto","country":"AT"}})"
                     "\n"),
            "{\"ok\":true}\n");
  EXPECT_EQ(SettingsStore(SettingsPath()).Current().Values.LastSelection.Country, "DE");
  EXPECT_EQ(AsClient("{\"command\":\"disconnect\"}\n"), "{\"ok\":true}\n");
}

TEST_F(SocketWithController, AnUnreadableSettingsFileIsReportedBesideTheValuesInUse) {
  std::ofstream(SettingsPath()) << R"({"always_on":tr)";
  StartWired();
  EXPECT_EQ(AsClient("{\"command\":\"settings\"}\n"),
            "{\"ok\":true,\"settings\":{\"always_on\":true,\"local_network\":false},\"error\":"
            "\"settings_unreadable\"}\n");
  // The next successful write replaces the file.
  EXPECT_EQ(AsClient(R"({"command":"settings","settings":{"always_on":false}})"
                     "\n"),
            "{\"ok\":true,\"settings\":{\"always_on\":false,\"local_network\":false}}\n");
  EXPECT_EQ(AsClient("{\"command\":\"settings\"}\n"),
            "{\"ok\":true,\"settings\":{\"always_on\":false,\"local_network\":false}}\n");
  EXPECT_FALSE(SettingsStore(SettingsPath()).Current().Unreadable);
}

TEST_F(SocketWithController, TheLocalNetworkSettingReachesItsUserOnlyWhenWritten) {
  std::mutex mu;
  std::vector<bool> seen;
  StartWired([&](const Settings& s) {
    std::lock_guard lock(mu);
    seen.push_back(s.LocalNetwork);
  });
  EXPECT_EQ(AsClient(R"({"command":"settings","settings":{"local_network":true}})"
                     "\n"),
            "{\"ok\":true,\"settings\":{\"always_on\":false,\"local_network\":true}}\n");
  EXPECT_TRUE(SettingsStore(SettingsPath()).Current().Values.LocalNetwork) << "persisted";
  EXPECT_EQ(AsClient("{\"command\":\"settings\"}\n"),
            "{\"ok\":true,\"settings\":{\"always_on\":false,\"local_network\":true}}\n")
      << "a read changes nothing";
  // A change that cannot be written is not applied.
  fs::remove(SettingsPath());
  fs::create_directory(SettingsPath());
  EXPECT_EQ(AsClient(R"({"command":"settings","settings":{"local_network":false}})"
                     "\n"),
            "{\"ok\":false,\"error\":\"settings_write_failed\"}\n");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, std::vector<bool>{true});
}

TEST_F(SocketWithController, AFailedSettingsWriteIsAnError) {
  StartWired();
  // A folder in the file's place: the rename cannot replace it.
  fs::create_directory(SettingsPath());
  EXPECT_EQ(AsClient(R"({"command":"settings","settings":{"always_on":true}})"
                     "\n"),
            "{\"ok\":false,\"error\":\"settings_write_failed\"}\n");
}

TEST_F(SocketWithController, StatusCarriesTheWholeStateRecord) {
  StartWired();
  EXPECT_EQ(AsClient("{\"command\":\"status\"}\n"),
            "{\"ok\":true,\"state\":{\"state\":\"Disconnected\",\"health\":\"Healthy\",\"generation\":0,"
            "\"protected\":false,\"verified\":false,\"google_verified\":false,\"selection\":{\"mode\":\"auto\","
            "\"country\":\"\",\"protocol\":\"\",\"server\":\"\",\"metered\":false},\"bytes_down\":null,"
            "\"bytes_up\":null,\"speed_mbps\":null}}\n");
}

}  // namespace
}  // namespace orv::vpn
