/*
 * Tests the API client against a real HTTPS server on loopback, over TLS with a test CA. The
 * fixture starts the server, maps a bootstrap address to its port and builds a client that reads
 * its time from a fake clock and its uplink from a temporary route table. A call on the client
 * runs through the connector to the server, whose handler answers with a test's own route or a
 * default, and the test then checks the result together with the recorded requests, dial attempts
 * and stored probe origins. Tests script the service by replacing routes or the plan between
 * calls, so the order of those steps matters. Token lifetimes and rate limits follow the fake
 * clock, while dial limits, delays and context timeouts run in real time.
 */
#include "helper/vpn/service/api.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "helper/vpn/model/errors.h"
#include "tests/support/https_server.h"
#include "tests/support/netns.h"
#include "tests/support/plan_fixture.h"

namespace orv::vpn {
namespace {

using test::HttpRequest;
using test::HttpResponse;
using namespace std::chrono_literals;

// Route and RequestsTo put this in front of the short paths that tests use, and Serve compares
// against full targets, so a change here moves them together.
constexpr char kPrefix[] = "/api/app/v1";

// Time stands still until a test calls Advance, which also takes negative durations to step back.
// The lock is needed because several caller threads can read the time through the client at once.
class FakeClock {
 public:
  Instant Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }

 private:
  mutable std::mutex mu_;
  // Some tests work out expiry times from PlanTestNow directly rather than from the clock, so both
  // must start at the same instant.
  Instant now_ = test::PlanTestNow();
};

// Keeps one entry per StoreProbeOrigins call, so the number of entries tells how many plans got as
// far as the sink.
class RecordingSink : public ProbeOriginSink {
 public:
  void StoreProbeOrigins(std::vector<ProbeOrigin> origins) override {
    std::lock_guard lock(mu_);
    stored_.push_back(std::move(origins));
  }
  // Returns a copy made under the lock, so a caller can inspect it while later plans are being
  // stored.
  std::vector<std::vector<ProbeOrigin>> Stored() const {
    std::lock_guard lock(mu_);
    return stored_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<ProbeOrigin>> stored_;
};

// Building the body through Json escapes control characters: a token containing CR LF travels as
// valid JSON and becomes a real CR LF only once the client has parsed it.
std::string TokenBody(const std::string& access, const std::string& refresh, const Instant& expires) {
  return Json({{"access_token", access}, {"refresh_token", refresh}, {"expires_at", FormatRFC3339(expires)}}).dump();
}

// One connect attempt made by the bootstrap dialer through the test hook.
struct Attempt {
  std::string Interface;
  std::string Address;
  // Measured with the steady clock, not the fake one, so it can be compared with real dial limits.
  Duration Took{};
  bool Connected = false;
};

// A temporary routing table whose only default route uses the loopback
// interface, so the uplink lookup is independent of the machine's routes.
class RouteTable {
 public:
  explicit RouteTable(bool with_default = true) {
    char templ[] = "/tmp/orv-route-XXXXXX";
    // mkstemp creates the file and opens it; only the unique name is needed, so the descriptor is
    // closed and Write reopens the file by path.
    const int fd = mkstemp(templ);
    if (fd >= 0) close(fd);
    path_ = templ;
    Write(with_default ? "0100007F" : "");
  }
  // Rewrites the table with its default route through `gateway` (the
  // table's hexadecimal form), or with none when it is empty.
  void Write(const std::string& gateway) const {
    // Truncating replaces the whole table, so a default route from an earlier Write does not
    // linger beside the new one. The stream is flushed and closed on return, before the client's
    // next lookup.
    std::ofstream out(path_, std::ios::trunc);
    out << "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    // The route to the loopback network itself has a non-zero destination and mask, so it does not
    // count as a default route. It is the only entry left when no gateway is given.
    out << "lo\t0000007F\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n";
    if (!gateway.empty()) out << "lo\t00000000\t" << gateway << "\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
  }
  ~RouteTable() { std::remove(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Maps bootstrap addresses to loopback ports and records every attempt.
class LoopbackConnector {
 public:
  void Map(const std::string& address, uint16_t port) {
    std::lock_guard lock(mu_);
    ports_[address.find(':') != std::string::npos ? "[" + address + "]:443" : address + ":443"] = port;
  }
  std::vector<Attempt> Attempts() const {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  BootstrapConnect Connector() {
    // The returned function holds a pointer to this connector, so the connector must outlive every
    // client or dialer that uses it. In the fixture connector_ is declared before api_ and is
    // therefore destroyed after it.
    return [this](const Context& ctx, const std::string& interface, const std::string& address,
                  Duration limit) -> Result<UniqueFd> {
      // Zero stands for an address nobody mapped. Such a dial fails at once but is still recorded
      // as an attempt.
      uint16_t port = 0;
      {
        // The lock covers only the lookup. Holding it through the dial would block Attempts and
        // other dials for as long as the limit allows.
        std::lock_guard lock(mu_);
        auto it = ports_.find(address);
        if (it != ports_.end()) port = it->second;
      }
      const auto start = std::chrono::steady_clock::now();
      Result<UniqueFd> conn =
          port == 0 ? Result<UniqueFd>(Fail("unmapped_address"))
                    : BindDialer(interface).Dial(ctx, "tcp", "127.0.0.1:" + std::to_string(port), limit);
      // Attempts are added when a dial ends, so the list is in order of completion, which for one
      // dialer trying addresses in turn is also the order of trying.
      std::lock_guard lock(mu_);
      attempts_.push_back({interface, address, std::chrono::steady_clock::now() - start, conn.has_value()});
      return conn;
    };
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, uint16_t> ports_;
  std::vector<Attempt> attempts_;
};

// Members are destroyed in reverse order, so api_ and server_ go first, while the clock, sink,
// signer and connector they refer to still exist. New members that the client or the handlers use
// belong above those two.
class APITest : public ::testing::Test {
 protected:
  // One CA and one server certificate for kAPIHost serve the whole suite. release() passes
  // ownership to the raw pointer, which TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    auto pki = test::TestPKI::Create({kAPIHost});
    ASSERT_TRUE(pki) << pki.error().Text();
    pki_ = std::move(*pki).release();
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // The order matters: the plan must exist before the server can answer, and the server must be
  // started before its port is mapped for the client.
  void SetUp() override {
    plan_ = test::GoodPlan(clock_.Now(), 3);
    server_ = std::make_unique<test::HttpsServer>(*pki_, [this](const HttpRequest& r) { return Serve(r); });
    ASSERT_TRUE(server_->Start());
    connector_.Map("11.0.0.1", server_->Port());
    api_ = MakeAPI({"11.0.0.1"});
    ASSERT_TRUE(api_);
  }

  // Returns null when NewAPI refuses, so callers assert on the result. Without a hook the client
  // gets the fixture's transport. Signatures are accepted for key id k1 only, and clients built
  // here share the fixture's sink and clock.
  std::unique_ptr<API> MakeAPI(std::vector<std::string> addresses, std::optional<TransportHook> hook = std::nullopt) {
    if (!hook) hook = Hook();
    auto api = NewAPI(
        kAPIOrigin, {{"k1", signer_.PublicKey()}}, std::move(addresses), sink_, [this] { return clock_.Now(); },
        std::move(hook));
    return api ? std::move(*api) : nullptr;
  }

  // Returns a fresh value each time, so a test can change one setting, such as ConnectLimit or
  // CAFile, without affecting other clients.
  TransportHook Hook() {
    TransportHook hook;
    hook.CAFile = pki_->CAFile();
    hook.Connect = connector_.Connector();
    hook.RouteTable = routes_.Path();
    return hook;
  }

  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  // Replaces an earlier handler for the same method and path, under a key such as "GET
  // /api/app/v1/servers". Passing nullptr brings back the default answer, because Serve skips an
  // empty handler.
  void Route(const std::string& method, const std::string& path, Handler h) {
    std::lock_guard lock(mu_);
    routes_map_[method + " " + kPrefix + path] = std::move(h);
  }
  void SetPlan(test::PlanText plan) {
    std::lock_guard lock(mu_);
    plan_ = std::move(plan);
  }

  // The scripted service: a test's own route first, else the default answer.
  HttpResponse Serve(const HttpRequest& r) {
    // The whole target is part of the key, so a request with a query string would not match a
    // route registered without one.
    const std::string key = r.Method + " " + r.Target;
    Handler handler;
    test::PlanText plan;
    {
      // Handler and plan are copied out under the lock, so a test may replace either of them while
      // a request is still being answered.
      std::lock_guard lock(mu_);
      auto it = routes_map_.find(key);
      if (it != routes_map_.end()) handler = it->second;
      plan = plan_;
    }
    if (handler) return handler(r);  // run unlocked: handlers may take their time
    // Default tokens last one hour from the fake time of the request, so advancing the clock by
    // two hours is enough to expire them.
    const Instant now = clock_.Now();
    if (key == std::string("POST ") + kPrefix + "/installations")
      return HttpResponse::Json(201, TokenBody("acc-1", "ref-1", now + 1h));
    if (key == std::string("POST ") + kPrefix + "/auth/refresh")
      return HttpResponse::Json(200, TokenBody("acc-2", "ref-2", now + 1h));
    // The plan is encoded and signed anew for each request, so a plan set with SetPlan takes
    // effect on the next call.
    if (key == std::string("POST ") + kPrefix + "/connection-plans")
      return HttpResponse::Json(200, signer_.Envelope("k1", test::EncodePlan(plan)));
    if (key == std::string("GET ") + kPrefix + "/servers") return HttpResponse::Json(200, R"({"records":[]})");
    return HttpResponse::Json(404, R"({"error":{"code":"not_found"}})");
  }

  // Requests whose target ends with `path`.
  std::vector<HttpRequest> RequestsTo(const std::string& path) const {
    std::vector<HttpRequest> out;
    // The target is compared as a whole, prefix included, so "/servers" does not pick up longer
    // targets that merely end in it.
    for (auto& r : server_->Requests())
      if (r.Target == kPrefix + path) out.push_back(r);
    return out;
  }

  static test::TestPKI* pki_;
  FakeClock clock_;
  RecordingSink sink_;
  test::TestSigner signer_;
  RouteTable routes_;
  LoopbackConnector connector_;
  // Taken around routes_map_ and plan_ by Route, SetPlan and Serve, since the test replaces them
  // while the server may be answering.
  std::mutex mu_;
  std::map<std::string, Handler> routes_map_;
  test::PlanText plan_;
  std::unique_ptr<test::HttpsServer> server_;
  std::unique_ptr<API> api_;
  Context ctx_ = Context::Background();
  // Left at its defaults, which the client sends as mode "auto" with empty filters and metered
  // false. Tests copy it and change single fields.
  Selection auto_{};
};

test::TestPKI* APITest::pki_ = nullptr;

// ---------------------------------------------------------------------------
// Construction

TEST(NewAPI, AcceptsOnlyTheBuildOrigin) {
  RecordingSink sink;
  const std::string host = kAPIHost;
  // Each entry departs from the accepted origin in one respect, except the empty one. Even an
  // explicit :443, which means the same to HTTPS, is refused, as are a trailing slash and a
  // different case in the path.
  const std::string bad[] = {
      "https://" + host + ":443/api/app/v1",
      "https://" + host + ":8443/api/app/v1",
      "https://" + host + "/API/app/v1",
      "https://" + host + "/api/app/v1/",
      "https://" + host + "/api/app/v1?x=1",
      "https://" + host + "/api/app/v1#top",
      "https://user@" + host + "/api/app/v1",
      "http://" + host + "/api/app/v1",
      "https://other.example/api/app/v1",
      "https://" + host + "/api/app/v2",
      "https://" + host,
      "",
  };
  for (const auto& origin : bad) {
    // No clock or transport hook is given, so this relies on the default arguments. The check
    // happens in construction, before any connection is made.
    auto api = NewAPI(origin, {}, {"11.0.0.1"}, sink);
    ASSERT_FALSE(api) << origin;
    EXPECT_EQ(api.error().Code(), "api_origin_rejected") << origin;
  }
  // An empty key list does not stop construction; only the origin decides the outcome here.
  auto api = NewAPI(std::string("https://") + kAPIHost + "/api/app/v1", {}, {"11.0.0.1"}, sink);
  ASSERT_TRUE(api);
  EXPECT_EQ((*api)->Origin(), kAPIOrigin);
}

// ---------------------------------------------------------------------------
// Authentication

TEST_F(APITest, InstallsThenRequestsAPlanWithTheAccessToken) {
  auto profiles = api_->Plans(ctx_, auto_);
  ASSERT_TRUE(profiles) << profiles.error().Text();
  ASSERT_EQ(profiles->size(), 3u);
  // Profiles come back in the plan's own order, which the continuation after the last server also
  // depends on.
  EXPECT_EQ((*profiles)[0], plan_.Profiles[0]);
  EXPECT_EQ((*profiles)[2].ServerID, "s3");

  const auto requests = server_->Requests();
  // One call made by a client without tokens costs exactly two requests: the installation and then
  // the plan.
  ASSERT_EQ(requests.size(), 2u);
  const auto& install = requests[0];
  EXPECT_EQ(install.Method, "POST");
  EXPECT_EQ(install.Target, std::string(kPrefix) + "/installations");
  // Compared as text, so key order and the version value are part of the expectation and must be
  // edited here when the client's own values change.
  EXPECT_EQ(install.Body, R"({"app_version":"0.1.8","architecture":"amd64","platform":"linux"})");
  EXPECT_EQ(install.Header("content-type"), "application/json");
  // No token exists yet, so the installation must go out without an authorization header.
  EXPECT_FALSE(install.Header("authorization"));
  // The connection leads to a loopback port, yet the Host header has to name the real API host
  // rather than the address dialed.
  EXPECT_EQ(install.Header("host"), kAPIHost);

  const auto& plan = requests[1];
  EXPECT_EQ(plan.Target, std::string(kPrefix) + "/connection-plans");
  EXPECT_EQ(plan.Header("authorization"), "Bearer acc-1");
  EXPECT_EQ(plan.Header("content-type"), "application/json");
  // after_server is empty because no plan has been accepted yet. This too is an exact text
  // comparison, including key order.
  EXPECT_EQ(plan.Body, R"({"after_server":"","architecture":"amd64","core_version":"1.14.1","platform":"linux",)"
                       R"("selection":{"mode":"auto","country":"","protocol":"","server":"","metered":false}})");

  // The connection went through the bootstrap address on the uplink.
  const auto attempts = connector_.Attempts();
  ASSERT_FALSE(attempts.empty());
  EXPECT_EQ(attempts[0].Address, "11.0.0.1:443");
  EXPECT_EQ(attempts[0].Interface, "lo");

  // An accepted plan hands its probe origins to the sink exactly once.
  ASSERT_EQ(sink_.Stored().size(), 1u);
  EXPECT_EQ(sink_.Stored()[0], plan_.Probes);
}

// Pins the renewal threshold from both sides. The token lasts 3600 s: after 3539 s there are 61 s
// left and it is still used, and one second later, with 60 s left, it is refreshed.
TEST_F(APITest, KeepsTheTokenUntilAMinuteBeforeExpiryThenRefreshes) {
  ASSERT_TRUE(api_->Plans(ctx_, auto_));
  clock_.Advance(58min + 59s);  // 61 s left
  ASSERT_TRUE(api_->Catalog(ctx_));
  EXPECT_EQ(RequestsTo("/installations").size(), 1u);
  EXPECT_TRUE(RequestsTo("/auth/refresh").empty());

  clock_.Advance(1s);  // 60 s left: renew
  ASSERT_TRUE(api_->Catalog(ctx_));
  const auto refresh = RequestsTo("/auth/refresh");
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ(refresh[0].Body, R"({"refresh_token":"ref-1"})");
  // The refresh token in the body is the only credential; the old access token is not sent along.
  EXPECT_FALSE(refresh[0].Header("authorization"));
  // The call that triggered the refresh already uses the new token.
  EXPECT_EQ(RequestsTo("/servers").back().Header("authorization"), "Bearer acc-2");
  EXPECT_EQ(RequestsTo("/installations").size(), 1u);
}

TEST_F(APITest, AFailedRefreshKeepsTheTokensAndDoesNotFallBackToInstallation) {
  ASSERT_TRUE(api_->Catalog(ctx_));
  clock_.Advance(2h);  // the access token has expired
  // A failure of the service, not a refusal of the tokens.
  Route("POST", "/auth/refresh", [](const HttpRequest&) { return HttpResponse::Json(500, ""); });
  auto first = api_->Catalog(ctx_);
  ASSERT_FALSE(first);
  // A 500 with an empty body is reported under the general code, and the stored tokens stay as
  // they were.
  EXPECT_EQ(first.error().Code(), "api_request_rejected");

  // A token response that has already expired is refused as well.
  Route("POST", "/auth/refresh", [this](const HttpRequest&) {
    return HttpResponse::Json(200, TokenBody("acc-new", "ref-new", clock_.Now().Add(-1s)));
  });
  auto second = api_->Catalog(ctx_);
  ASSERT_FALSE(second);
  // The refused response must not overwrite the stored tokens either; the body check below would
  // otherwise see ref-new.
  EXPECT_EQ(second.error().Code(), "api_auth_invalid");

  Route("POST", "/auth/refresh", [this](const HttpRequest&) {
    return HttpResponse::Json(200, TokenBody("acc-3", "ref-3", clock_.Now() + 1h));
  });
  ASSERT_TRUE(api_->Catalog(ctx_));

  const auto refresh = RequestsTo("/auth/refresh");
  ASSERT_EQ(refresh.size(), 3u);
  // Had either failure replaced or dropped the tokens, a later refresh would present another token
  // or be skipped in favour of an installation.
  for (const auto& r : refresh) EXPECT_EQ(r.Body, R"({"refresh_token":"ref-1"})");
  EXPECT_EQ(RequestsTo("/installations").size(), 1u);
  EXPECT_EQ(RequestsTo("/servers").back().Header("authorization"), "Bearer acc-3");
  // Only the first and the last call reached the catalog. The two between ended at the refresh.
  EXPECT_EQ(RequestsTo("/servers").size(), 2u);
}

// Separates a refusal of the tokens, which is a 401 or a 403 without a pass-through code, from
// other failures. A refusal drops the tokens, installs anew and repeats the call, at most once per
// call. With servers {401, 401} the bearers are acc-1 and acc-2, then the call fails and ref-2
// stays held.
TEST_F(APITest, RefusedTokensAreDroppedAndInstalledAfreshOnce) {
  // Installation n hands out acc-n/ref-n; a refresh hands out acc-r/ref-r.
  // refresh/servers: the statuses the service first gives to the refresh and
  // to the catalog call (200 after them); a negative one carries the
  // pass-through code "platform_not_verified".
  struct Case {
    std::string name;
    bool expired;  // the access token has run out, so the call begins with a refresh
    std::vector<int> refresh, servers;
    std::string want;  // "" for success
    size_t installs;   // installations after the first
    std::vector<std::string> bearers;  // of the catalog calls, in order
    std::string kept_refresh;          // what the next refresh presents
  } cases[] = {
      {"refresh refused with 401", true, {401}, {}, "", 1, {"Bearer acc-2"}, "ref-2"},
      {"refresh refused with 403", true, {403}, {}, "", 1, {"Bearer acc-2"}, "ref-2"},
      {"call refused with 401", false, {}, {401}, "", 1, {"Bearer acc-1", "Bearer acc-2"}, "ref-2"},
      {"call refused with 403", false, {}, {403}, "", 1, {"Bearer acc-1", "Bearer acc-2"}, "ref-2"},
      {"refresh and then the call refused", true, {401}, {401}, "api_request_rejected", 1, {"Bearer acc-2"}, "ref-2"},
      {"call refused twice",
       false,
       {},
       {401, 401},
       "api_request_rejected",
       1,
       {"Bearer acc-1", "Bearer acc-2"},
       "ref-2"},
      {"installation refused after the drop", false, {}, {401}, "api_request_rejected", 1, {"Bearer acc-1"}, ""},
      {"a failed refresh keeps the tokens", true, {500}, {}, "api_request_rejected", 0, {}, "ref-1"},
      {"a verdict on the platform keeps the tokens",
       false,
       {},
       {-403},
       "platform_not_verified",
       0,
       {"Bearer acc-1"},
       "ref-1"},
      {"a failed call keeps the tokens", false, {}, {500}, "api_request_rejected", 0, {"Bearer acc-1"}, "ref-1"},
  };
  // Builds a handler that gives the listed statuses one by one and from then on whatever "then"
  // returns. An empty list means the normal answer from the first request.
  auto scripted = [](std::vector<int> statuses, std::function<HttpResponse()> then) {
    // Serve copies the handler for every request. The counter is shared between those copies, so
    // the script moves forward instead of starting again each time.
    auto next = std::make_shared<size_t>(0);
    return [statuses, then, next](const HttpRequest&) {
      if (*next < statuses.size()) {
        const int status = statuses[(*next)++];
        // A negative entry is sent as its positive status, so -403 arrives as a 403 carrying the
        // platform code.
        if (status < 0) return HttpResponse::Json(-status, R"({"error":{"code":"platform_not_verified"}})");
        return HttpResponse::Json(status, R"({"error":{"code":"x"}})");
      }
      return then();
    };
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto installs = std::make_shared<int>(0);
    // This case is recognised by its name, so renaming the table entry means changing this string
    // as well.
    const bool refuse_reinstall = c.name == "installation refused after the drop";
    // The count is shared and captured by value because the route stays registered after this loop
    // iteration ends.
    Route("POST", "/installations", [this, installs, refuse_reinstall](const HttpRequest&) {
      const int n = ++*installs;
      if (n > 1 && refuse_reinstall) return HttpResponse::Json(403, "");
      const std::string id = std::to_string(n);
      return HttpResponse::Json(201, TokenBody("acc-" + id, "ref-" + id, clock_.Now() + 1h));
    });
    // Scripts left over from the previous case would disturb the first installation and catalog
    // call, so the defaults are put back first.
    Route("POST", "/auth/refresh", nullptr);
    Route("GET", "/servers", nullptr);
    // A new client per case holds no tokens from the case before.
    auto api = MakeAPI({"11.0.0.1"});
    ASSERT_TRUE(api);
    ASSERT_TRUE(api->Catalog(ctx_));  // installation 1
    if (c.expired) clock_.Advance(2h);
    // The setup requests are cleared, so the counts below cover only the call under test and
    // exclude installation 1.
    server_->ClearRequests();
    Route("POST", "/auth/refresh", scripted(c.refresh, [this] {
            return HttpResponse::Json(200, TokenBody("acc-r", "ref-r", clock_.Now() + 1h));
          }));
    Route("GET", "/servers", scripted(c.servers, [] { return HttpResponse::Json(200, "{}"); }));

    auto r = api->Catalog(ctx_);
    EXPECT_EQ(r ? "" : r.error().Code(), c.want);
    EXPECT_EQ(RequestsTo("/installations").size(), c.installs);
    // The expected count is the length of the script: each scripted refresh status is used once
    // and a refused refresh is not tried again.
    EXPECT_EQ(RequestsTo("/auth/refresh").size(), c.refresh.size());
    std::vector<std::string> bearers;
    for (const auto& call : RequestsTo("/servers")) bearers.push_back(call.Header("authorization").value_or(""));
    EXPECT_EQ(bearers, c.bearers);

    // The next renewal presents what is now held: never a refused token.
    clock_.Advance(2h);
    // Cleared again so that the next refresh found can only come from the renewal below.
    server_->ClearRequests();
    Route("POST", "/auth/refresh", nullptr);
    Route("GET", "/servers", nullptr);
    (void)api->Catalog(ctx_);
    const auto refresh = RequestsTo("/auth/refresh");
    if (c.kept_refresh.empty()) {
      // The tokens were dropped and the new installation was refused, so the client can only try
      // to install again. That fails too, which is why the result of the call is ignored.
      EXPECT_TRUE(refresh.empty()) << "nothing is held, so nothing is refreshed";
    } else {
      ASSERT_EQ(refresh.size(), 1u);
      EXPECT_EQ(refresh[0].Body, R"({"refresh_token":")" + c.kept_refresh + R"("})");
    }
    // Undoes this case's advances: two hours for the renewal and two more if the case began with
    // an expired token. The clock is then back at the time plan_ was built for, which the plan
    // requests after the loop need.
    clock_.Advance(c.expired ? -4h : -2h);
  }
  Route("POST", "/installations", nullptr);

  // A plan request refused once is made again after a new installation.
  ASSERT_TRUE(api_->Plans(ctx_, auto_));
  // From here one refused and one repeated plan request are expected, with a single installation
  // between them.
  server_->ClearRequests();
  Route("POST", "/connection-plans",
        scripted({401}, [this] { return HttpResponse::Json(200, signer_.Envelope("k1", test::EncodePlan(plan_))); }));
  EXPECT_TRUE(api_->Plans(ctx_, auto_));
  EXPECT_EQ(RequestsTo("/installations").size(), 1u);
  EXPECT_EQ(RequestsTo("/connection-plans").size(), 2u);
}

TEST_F(APITest, RefusesUnusableTokenResponses) {
  // An expiry equal to the current time is already too late; it must lie ahead. The token with a
  // NUL is built with its explicit length of 8 (3 + 1 + 4), since a plain literal would end at the
  // NUL.
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      TokenBody("", "ref", test::PlanTestNow() + 1h),
      TokenBody("acc", "", test::PlanTestNow() + 1h),
      TokenBody("acc", "ref", test::PlanTestNow()),
      TokenBody("acc", "ref", test::PlanTestNow().Add(-1s)),
      R"({"access_token":"acc","refresh_token":"ref","expires_at":"tomorrow"})",
      R"({"access_token":"acc","refresh_token":"ref"})",
      R"({"access_token":7,"refresh_token":"ref","expires_at":"2026-07-15T00:00:00Z"})",
      // Tokens go into header lines: nothing that would end or cut one.
      TokenBody("acc\r\nX-Injected: 1", "ref", test::PlanTestNow() + 1h),
      TokenBody("acc\nX-Injected: 1", "ref", test::PlanTestNow() + 1h),
      TokenBody("acc", "ref\r", test::PlanTestNow() + 1h),
      TokenBody(std::string("acc\0tail", 8), "ref", test::PlanTestNow() + 1h),
  };
  for (const auto& body : cases) {
    // Nothing is kept from a refused response, so each round makes the client install again and
    // meet the next body.
    Route("POST", "/installations", [body](const HttpRequest&) { return HttpResponse::Json(201, body); });
    auto r = api_->Catalog(ctx_);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().Code(), "api_auth_invalid") << body;
  }
  // Without a usable token the catalog request is not sent at all.
  EXPECT_TRUE(RequestsTo("/servers").empty());

  // Unknown keys are ignored.
  Route("POST", "/installations", [](const HttpRequest&) {
    return HttpResponse::Json(
        201, R"({"access_token":"a","refresh_token":"r","expires_at":"2026-07-14T13:00:00Z","scope":["x"]})");
  });
  EXPECT_TRUE(api_->Catalog(ctx_));
}

// ---------------------------------------------------------------------------
// Network changes and kept connections

// The kept connections leave through the uplink they were made on: when the
// default route moves they are closed and the next exchange dials through
// the current one; on the same route one connection serves every exchange.
TEST_F(APITest, KeptConnectionsAreDroppedWhenTheDefaultRouteMoves) {
  // Opens the connection that the first case expects to reuse, on the route table's initial
  // gateway.
  ASSERT_TRUE(api_->Catalog(ctx_));
  // The rows build on each other, because each gateway is compared with the one in the row before.
  // Going back to the first gateway is therefore a move like any other, and the third row shows
  // that the new connection is kept in its turn.
  struct Case {
    const char* name;
    const char* gateway;
    bool fresh;  // the exchange needs a new connection
  } cases[] = {
      {"same route", "0100007F", false},
      {"another gateway", "0200007F", true},
      {"still that gateway", "0200007F", false},
      {"the first gateway again", "0100007F", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    routes_.Write(c.gateway);
    // Only differences count, since connections and dials add up over the whole test.
    const int connections = server_->Connections();
    const size_t dials = connector_.Attempts().size();
    ASSERT_TRUE(api_->Catalog(ctx_));
    EXPECT_EQ(server_->Connections() - connections, c.fresh ? 1 : 0);
    EXPECT_EQ(connector_.Attempts().size() - dials, c.fresh ? 1u : 0u);
  }
}

// The desktop moved to another uplink: the kept connection, bound to the old
// one, silently carries nothing any more. The next exchange must not wait on
// it until the exchange's limit (api_unavailable) but go out on a new
// connection at once. Everything runs in a network namespace of the test's
// own, where nftables drops every packet of the kept connection.
TEST_F(APITest, AfterTheUplinkMovedTheDeadKeptConnectionIsNotWaitedOn) {
  auto ns = test::NetNamespace::Create("apibh");
  ASSERT_TRUE(ns) << ns.error().Code();
  std::unique_ptr<test::HttpsServer> server;
  // The server is created and started inside the namespace, so that its listening port is
  // reachable from the client calls made there.
  auto started = ns->Within([&] {
    server = std::make_unique<test::HttpsServer>(*pki_, [this](const HttpRequest& r) { return Serve(r); });
    return server->Start();
  });
  ASSERT_TRUE(started) << started.error().Code();
  LoopbackConnector connector;
  connector.Map("11.0.0.1", server->Port());
  std::mutex mu;
  std::vector<uint16_t> localPorts;  // of every connection made
  TransportHook hook = Hook();
  // Wraps the loopback connector to note the local port of each successful connection. mu and
  // localPorts are captured by reference, so they must be declared before the client that keeps
  // this hook.
  hook.Connect = [&mu, &localPorts, inner = connector.Connector()](const Context& ctx, const std::string& interface,
                                                                   const std::string& address,
                                                                   Duration limit) -> Result<UniqueFd> {
    auto conn = inner(ctx, interface, address, limit);
    if (conn) {
      sockaddr_in local{};
      socklen_t len = sizeof local;
      if (::getsockname(conn->Get(), reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        std::lock_guard lock(mu);
        // sin_port is in network byte order, while the nftables rule needs the plain number.
        localPorts.push_back(ntohs(local.sin_port));
      }
    }
    return conn;
  };
  auto api = MakeAPI({"11.0.0.1"}, hook);
  ASSERT_TRUE(api);
  // Calls go through the namespace, so the sockets they open are subject to its nftables rules and
  // can reach the server there.
  auto catalog = [&] { return ns->Within([&] { return api->Catalog(ctx_); }); };

  ASSERT_TRUE(catalog());
  uint16_t kept = 0;
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(localPorts.size(), 1u);
    kept = localPorts[0];
  }
  // Matching on the client's source port stops only what the kept connection sends. A replacement
  // connection has another local port and passes under the accept policy.
  const std::string rules =
      "add table inet blackhole; "
      "add chain inet blackhole out { type filter hook output priority 0; policy accept; }; "
      "add rule inet blackhole out tcp sport " +
      std::to_string(kept) + " drop";
  auto dropped = ns->Exec(Context::Background().WithTimeout(10s), {kNftPath, rules});
  ASSERT_TRUE(dropped && dropped->ExitCode == 0) << (dropped ? dropped->Stderr : dropped.error().Code());

  // Dropped packets raise no error on the socket, so the changed route is the client's sign that
  // the connection is no longer usable.
  routes_.Write("0200007F");  // the default route moved
  auto answer = catalog();
  ASSERT_TRUE(answer) << answer.error().Code();
  std::lock_guard lock(mu);
  // The dead connection and its one replacement.
  EXPECT_EQ(localPorts.size(), 2u);
}

// Rate limits, sizes and status codes

TEST_F(APITest, RateLimitBlocksWithoutSendingAnything) {
  // Whole positive seconds are used as given, up to 3600: 7200 is cut to that, and so is a number
  // too large for an integer. A date, a zero, a negative number, a fraction or a missing header
  // gives 60 s.
  struct Case {
    std::optional<std::string> retry_after;
    Duration block;
  } cases[] = {
      {"5", 5s},   {"7200", 3600s}, {"Wed, 21 Oct 2026 07:28:00 GMT", 60s}, {std::nullopt, 60s}, {"0", 60s},
      {"-5", 60s}, {"1.5", 60s},    {"99999999999999999999999", 3600s},
  };
  for (const auto& c : cases) {
    const std::string label = c.retry_after.value_or("(none)");
    auto api = MakeAPI({"11.0.0.1"});  // a fresh client: no barrier left from another case
    ASSERT_TRUE(api);
    Route("GET", "/servers", [&](const HttpRequest&) {
      // The body carries a code that other statuses pass through, yet a 429 must still be reported
      // as api_rate_limited.
      HttpResponse r = HttpResponse::Json(429, R"({"error":{"code":"app_api_disabled"}})");
      if (c.retry_after) r.Headers.emplace_back("Retry-After", *c.retry_after);
      return r;
    });
    auto limited = api->Catalog(ctx_);
    ASSERT_FALSE(limited) << label;
    EXPECT_EQ(limited.error().Code(), "api_rate_limited") << label;
    ASSERT_EQ(RequestsTo("/servers").size(), 1u) << label;

    Route("GET", "/servers", [](const HttpRequest&) { return HttpResponse::Json(200, "{}"); });
    // Requests, connections and dials are noted so that the blocked call can be shown to cause no
    // traffic of any kind.
    const size_t requests = server_->Requests().size();
    const int connections = server_->Connections();
    const size_t dials = connector_.Attempts().size();
    // Stops 1 ms short of the end: with "5" the call at 4.999 s is blocked and the one at 5 s goes
    // out. In the 3600 s cases the token is by then inside its last minute, so a blocked call must
    // not send a refresh either.
    clock_.Advance(c.block - 1ms);
    auto blocked = api->Catalog(ctx_);
    ASSERT_FALSE(blocked) << label;
    EXPECT_EQ(blocked.error().Code(), "api_rate_limited") << label;
    EXPECT_EQ(server_->Requests().size(), requests) << label;
    EXPECT_EQ(server_->Connections(), connections) << label;
    EXPECT_EQ(connector_.Attempts().size(), dials) << label;

    clock_.Advance(1ms);
    EXPECT_TRUE(api->Catalog(ctx_)) << label;
    // Counts catalog requests only, because after a 3600 s block the token has expired and this
    // call refreshes it as well.
    EXPECT_EQ(RequestsTo("/servers").size(), 2u) << label;
    // The next case expects exactly one catalog request after its first call.
    server_->ClearRequests();
  }
}

TEST_F(APITest, ChecksTheBodySizeBeforeTheStatus) {
  ASSERT_TRUE(api_->Catalog(ctx_));
  // The limit is inclusive: a body of exactly kMaxResponseBody bytes is returned whole, and one
  // byte more is refused.
  const std::string exact(kMaxResponseBody, 'x');
  Route("GET", "/servers", [&](const HttpRequest&) { return HttpResponse::Json(200, exact); });
  auto ok = api_->Catalog(ctx_);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, exact);

  // An oversized body gives the same code whatever the status, so neither the 429 nor the 403 is
  // interpreted.
  for (int status : {200, 429, 403}) {
    Route("GET", "/servers", [&](const HttpRequest&) {
      HttpResponse r = HttpResponse::Json(status, std::string(kMaxResponseBody + 1, 'x'));
      r.Headers.emplace_back("Retry-After", "100");
      return r;
    });
    auto r = api_->Catalog(ctx_);
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error().Code(), "api_response_size") << status;
  }
  // The oversized 429 set no rate limit.
  Route("GET", "/servers", [](const HttpRequest&) { return HttpResponse::Json(200, "{}"); });
  EXPECT_TRUE(api_->Catalog(ctx_));
}

TEST_F(APITest, ABodyCutShortIsAReadFailure) {
  ASSERT_TRUE(api_->Catalog(ctx_));
  Route("GET", "/servers", [](const HttpRequest&) {
    HttpResponse r;
    // Announces 100 bytes but sends 5. The client must report this rather than return the partial
    // body as a catalog.
    r.Raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort";
    // Closing is what ends the body; on an open connection the client would go on waiting for the
    // other 95 bytes.
    r.Close = true;
    return r;
  });
  auto r = api_->Catalog(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "api_response_size");
}

TEST_F(APITest, MapsFailureStatusesToCodes) {
  ASSERT_TRUE(api_->Catalog(ctx_));
  // Codes from a fixed set pass through whatever the failure status. They must match in case and
  // stand at error.code: a bare string, a top-level code or plain text does not count. A body
  // cannot claim api_rate_limited, and a 204 is a failure although it is a 2xx status.
  struct Case {
    int status;
    std::string body;
    const char* want;
  } cases[] = {
      {403, R"({"error":{"code":"platform_not_verified"}})", "platform_not_verified"},
      {403, R"({"error":{"code":"app_api_disabled","message":"off"},"id":1})", "app_api_disabled"},
      {503, R"({"error":{"code":"snapshot_expired"}})", "snapshot_expired"},
      {404, R"({"error":{"code":"no_eligible_profiles"}})", "no_eligible_profiles"},
      {500, R"({"error":{"code":"signing_not_configured"}})", "signing_not_configured"},
      {409, R"({"error":{"code":"control_infrastructure_missing"}})", "control_infrastructure_missing"},
      {403, R"({"error":{"code":"forbidden"}})", "api_request_rejected"},
      {403, R"({"error":{"code":"PLATFORM_NOT_VERIFIED"}})", "api_request_rejected"},
      {403, R"({"error":{"code":"api_rate_limited"}})", "api_request_rejected"},
      {403, R"({"error":"platform_not_verified"})", "api_request_rejected"},
      {403, R"({"code":"platform_not_verified"})", "api_request_rejected"},
      {403, "platform_not_verified", "api_request_rejected"},
      {403, "", "api_request_rejected"},
      {204, "", "api_request_rejected"},
  };
  for (const auto& c : cases) {
    // The answer is the same however often it is asked for. That matters for a 403 without a
    // pass-through code, which the client treats as refused tokens and repeats after a new
    // installation.
    Route("GET", "/servers", [&](const HttpRequest&) { return HttpResponse::Json(c.status, c.body); });
    auto r = api_->Catalog(ctx_);
    ASSERT_FALSE(r) << c.status << " " << c.body;
    EXPECT_EQ(r.error().Code(), c.want) << c.status << " " << c.body;
  }
}

TEST_F(APITest, RefusesRedirects) {
  ASSERT_TRUE(api_->Catalog(ctx_));
  for (int status : {301, 302, 303, 307, 308}) {
    Route("GET", "/servers", [&](const HttpRequest&) {
      HttpResponse r = HttpResponse::Json(status, "{}");
      // The target lies on the same host, so the refusal does not depend on the redirect leading
      // elsewhere.
      r.Headers.emplace_back("Location", std::string(kPrefix) + "/elsewhere");
      return r;
    });
    auto r = api_->Catalog(ctx_);
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error().Code(), "api_unavailable") << status;
  }
  // The error code alone would not show it: the client must not have asked for the new location.
  EXPECT_TRUE(RequestsTo("/elsewhere").empty());

  // Other 3xx statuses, and redirect statuses without a place to go, are
  // ordinary failed answers that go through the error body.
  struct Case {
    // A redirect needs both one of the five statuses above and a non-empty Location. A 300 with a
    // location, a 302 without one and a 307 with an empty one are therefore read like other
    // failures.
    int status;
    std::optional<std::string> location;
    std::string body;
    const char* want;
  } others[] = {
      {300, std::string(kPrefix) + "/elsewhere", R"({"error":{"code":"snapshot_expired"}})", "snapshot_expired"},
      {304, std::nullopt, "", "api_request_rejected"},
      {305, std::string(kPrefix) + "/elsewhere", R"({"error":{"code":"forbidden"}})", "api_request_rejected"},
      {399, std::nullopt, R"({"error":{"code":"app_api_disabled"}})", "app_api_disabled"},
      {302, std::nullopt, R"({"error":{"code":"no_eligible_profiles"}})", "no_eligible_profiles"},
      {307, "", R"({"error":{"code":"no_eligible_profiles"}})", "no_eligible_profiles"},
  };
  for (const auto& c : others) {
    Route("GET", "/servers", [&](const HttpRequest&) {
      HttpResponse r = HttpResponse::Json(c.status, c.body);
      if (c.location) r.Headers.emplace_back("Location", *c.location);
      return r;
    });
    auto r = api_->Catalog(ctx_);
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().Code(), c.want) << c.status;
  }
  EXPECT_TRUE(RequestsTo("/elsewhere").empty());
}

TEST_F(APITest, LimitsTheResponseHeader) {
  ASSERT_TRUE(api_->Catalog(ctx_));
  // The filler makes up nearly the whole header, so the two sizes below put the limit between
  // roughly 12000 and 17000 bytes.
  auto with_header = [](size_t filler) {
    HttpResponse r = HttpResponse::Json(200, "{}");
    r.Headers.emplace_back("X-Filler", std::string(filler, 'h'));
    return r;
  };
  Route("GET", "/servers", [&](const HttpRequest&) { return with_header(12000); });
  EXPECT_TRUE(api_->Catalog(ctx_));
  Route("GET", "/servers", [&](const HttpRequest&) { return with_header(17000); });
  auto r = api_->Catalog(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "api_unavailable");
}

TEST_F(APITest, CatalogReturnsTheBodyUnchanged) {
  // The uneven spacing and the final newline would be lost if the client parsed the JSON and wrote
  // it out again.
  const std::string body = "{\"records\": [ {\"server_id\": \"s1\", \"mbps\": 93.5} ] }\n";
  Route("GET", "/servers", [&](const HttpRequest&) { return HttpResponse::Json(200, body); });
  auto r = api_->Catalog(ctx_);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, body);
  const auto servers = RequestsTo("/servers");
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].Method, "GET");
  EXPECT_EQ(servers[0].Body, "");
  EXPECT_EQ(servers[0].Header("authorization"), "Bearer acc-1");
  // The content type is sent even though a GET has no body.
  EXPECT_EQ(servers[0].Header("content-type"), "application/json");
}

// ---------------------------------------------------------------------------
// Transport

TEST_F(APITest, TrustsOnlyTheConfiguredRoots) {
  // Without the test CA the server's certificate is checked against the
  // system roots and refused.
  TransportHook hook = Hook();
  hook.CAFile.clear();
  auto api = MakeAPI({"11.0.0.1"}, hook);
  ASSERT_TRUE(api);
  auto r = api->Catalog(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "api_unavailable");
  // The handshake fails before any HTTP is sent, so not even the installation request reaches the
  // server.
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(APITest, RefusesACertificateOfTheTrustedCAForAnotherHost) {
  // The chain is valid and one of the names is a subdomain of the API host, so only an exact check
  // of the host name can refuse it.
  auto leaf = pki_->Issue("other", {"other.example", std::string("www.") + kAPIHost});
  ASSERT_TRUE(leaf) << leaf.error().Text();
  // Answers exactly like the real server, so a client that skipped the name check would succeed
  // and the test would fail.
  test::HttpsServer impostor(*leaf, [this](const HttpRequest& r) { return Serve(r); });
  ASSERT_TRUE(impostor.Start());
  connector_.Map("11.0.0.2", impostor.Port());
  auto api = MakeAPI({"11.0.0.2"});
  ASSERT_TRUE(api);
  auto r = api->Catalog(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "api_unavailable");
  EXPECT_TRUE(impostor.Requests().empty()) << "a request went to a server of another name";
}

TEST_F(APITest, IgnoresProxySettingsOfTheEnvironment) {
  // A proxy that refuses connections: if the client obeyed any of the variables, the call could
  // not succeed.
  test::RefusingPort proxy;
  ASSERT_TRUE(proxy.Start());
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy.Port());
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) setenv(name, url.c_str(), 1);
  auto r = api_->Catalog(ctx_);
  // The environment belongs to the whole process, so the variables are removed before the result
  // is checked and before other tests run.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
  EXPECT_TRUE(r) << r.error().Text();
}

TEST_F(APITest, CancellationEndsAnExchangeAtOnce) {
  // Gets the tokens first, so that the delayed route is the only thing the next call can be
  // waiting on.
  ASSERT_TRUE(api_->Catalog(ctx_));
  Route("GET", "/servers", [](const HttpRequest&) {
    HttpResponse r = HttpResponse::Json(200, "{}");
    r.Delay = 60s;
    return r;
  });
  Context ctx = Context::Background().WithCancel();
  // Cancels from another thread while the main one is blocked in the exchange, whose answer is
  // held back for 60 s.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = api_->Catalog(ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  // Must come before the assertion: ASSERT_FALSE returns from the test on failure, and destroying
  // a thread that was not joined ends the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "api_unavailable");
  EXPECT_LT(took, 5s);
}

TEST_F(APITest, ExchangesAreBoundedInTime) {
  ASSERT_TRUE(api_->Catalog(ctx_));
  Route("GET", "/servers", [](const HttpRequest&) {
    HttpResponse r = HttpResponse::Json(200, "{}");
    r.Delay = 60s;
    return r;
  });
  const auto start = std::chrono::steady_clock::now();
  // The timeout runs in real time, so the fake clock plays no part. The wide 5 s bound leaves room
  // for a slow machine and is still far below the 60 s delay.
  auto r = api_->Catalog(ctx_.WithTimeout(300ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "api_unavailable");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

int OpenDescriptors() {
  int n = 0;
  // The iterator holds a descriptor of its own while it counts. It is included in each count
  // alike, so comparing two counts stays valid.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(APITest, LeavesNoDescriptorsBehind) {
  // The fixture's client is not needed here and must not add descriptors of its own to the counts.
  api_.reset();
  test::RefusingPort refusing;
  ASSERT_TRUE(refusing.Start());
  connector_.Map("11.0.0.3", refusing.Port());
  // Taken once the refusing port is open, so that its descriptor appears in both counts.
  const int before = OpenDescriptors();
  {
    // The first address refuses, so a failed dial comes before the successful one and its socket
    // is checked as well. The calls that follow add a kept connection, an exchange cut off by its
    // timeout and a client that never connects.
    auto api = MakeAPI({"11.0.0.3", "11.0.0.1"});
    ASSERT_TRUE(api);
    ASSERT_TRUE(api->Plans(ctx_, auto_));
    ASSERT_TRUE(api->Catalog(ctx_));
    Route("GET", "/servers", [](const HttpRequest&) {
      HttpResponse r = HttpResponse::Json(200, "{}");
      r.Delay = 60s;
      return r;
    });
    EXPECT_FALSE(api->Catalog(ctx_.WithTimeout(100ms)));
    auto unreachable = MakeAPI({"11.0.0.3"});
    ASSERT_TRUE(unreachable);
    EXPECT_FALSE(unreachable->Catalog(ctx_));
  }
  server_->Stop();  // the server side of the connections closes too
  EXPECT_EQ(OpenDescriptors(), before);
}

// ---------------------------------------------------------------------------
// Bootstrap dialing

TEST_F(APITest, BootstrapDialTriesEachPublicAddressInOrder) {
  test::SilentListener silent;
  test::RefusingPort refusing;
  ASSERT_TRUE(silent.Start());
  ASSERT_TRUE(refusing.Start());
  connector_.Map("11.0.0.2", silent.Port());
  connector_.Map("11.0.0.3", refusing.Port());
  connector_.Map("2a00:1::3", server_->Port());
  // The private address would lead to the working server, so its absence from the attempts shows
  // that it was skipped and did not merely fail.
  connector_.Map("10.0.0.1", server_->Port());

  // Keeps the wait on the silent address short while leaving a clear gap to an immediate refusal.
  constexpr Duration kLimit = 400ms;
  TransportHook hook = Hook();
  hook.ConnectLimit = kLimit;
  const std::vector<std::string> addresses = {"10.0.0.1", "11.0.0.2", "127.0.0.1", "11.0.0.3", "2a00:1::3"};
  BootstrapDialer dialer(addresses, hook);

  auto conn = dialer.Dial(ctx_, kAPIHost, 443);
  ASSERT_TRUE(conn) << conn.error().Text();
  const auto attempts = connector_.Attempts();
  ASSERT_EQ(attempts.size(), 3u);  // the private and loopback addresses are skipped
  EXPECT_EQ(attempts[0].Address, "11.0.0.2:443");
  EXPECT_FALSE(attempts[0].Connected);
  EXPECT_GE(attempts[0].Took, kLimit);  // the silent address is given its full limit
  EXPECT_EQ(attempts[1].Address, "11.0.0.3:443");
  EXPECT_FALSE(attempts[1].Connected);
  EXPECT_LT(attempts[1].Took, kLimit);  // a refusal moves on at once
  EXPECT_EQ(attempts[2].Address, "[2a00:1::3]:443");
  EXPECT_TRUE(attempts[2].Connected);
  for (const auto& a : attempts) EXPECT_EQ(a.Interface, "lo");

  // The same order carries a whole exchange.
  auto api = MakeAPI(addresses, hook);
  ASSERT_TRUE(api);
  // The client dials these addresses afresh, so it again waits out the silent one before it
  // reaches the server.
  EXPECT_TRUE(api->Catalog(ctx_));
}

TEST_F(APITest, BootstrapDialFailures) {
  test::RefusingPort refusing;
  ASSERT_TRUE(refusing.Start());
  connector_.Map("11.0.0.3", refusing.Port());
  BootstrapDialer dialer({"11.0.0.3", "11.0.0.1"}, Hook());

  // Host and port must match exactly: a trailing dot, another port and even a bootstrap address
  // used as the host name are refused.
  for (auto [host, port] : {std::pair<std::string, uint16_t>{"evil.example", 443},
                            {kAPIHost, 8443},
                            {std::string(kAPIHost) + ".", 443},
                            {"11.0.0.1", 443}}) {
    auto r = dialer.Dial(ctx_, host, port);
    ASSERT_FALSE(r) << host << ":" << port;
    EXPECT_EQ(r.error().Code(), "api_destination_rejected");
  }
  // The destination is checked before any address is tried.
  EXPECT_TRUE(connector_.Attempts().empty());

  // One address refuses and the other is private and so not tried, which leaves the dialer with
  // nothing to fall back on.
  BootstrapDialer only_refusing({"11.0.0.3", "10.1.2.3"}, Hook());
  auto none = only_refusing.Dial(ctx_, kAPIHost, 443);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Code(), "api_bootstrap_unavailable");

  RouteTable offline(false);
  TransportHook no_uplink = Hook();
  no_uplink.RouteTable = offline.Path();
  auto r = BootstrapDialer({"11.0.0.1"}, no_uplink).Dial(ctx_, kAPIHost, 443);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "network_offline");

  // Through the client every dial failure is simply unavailability.
  for (auto& api : {MakeAPI({"11.0.0.3"}), MakeAPI({"11.0.0.1"}, no_uplink)}) {
    ASSERT_TRUE(api);
    auto e = api->Catalog(ctx_);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Code(), "api_unavailable");
  }
  // None of these dials got as far as a request, not even an installation.
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(APITest, BootstrapDialEndsWithTheContext) {
  test::SilentListener silent;
  ASSERT_TRUE(silent.Start());
  connector_.Map("11.0.0.2", silent.Port());
  BootstrapDialer dialer({"11.0.0.2", "11.0.0.1"}, Hook());  // production limit of 4 s
  const auto start = std::chrono::steady_clock::now();
  // The 200 ms of the context are far shorter than the limit for one address, and the dial has to
  // respect whichever ends first.
  auto r = dialer.Dial(ctx_.WithTimeout(200ms), kAPIHost, 443);
  EXPECT_FALSE(r);
  // The bound lies below the 4 s limit, so passing shows that the context ended the dial and not
  // the address limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(connector_.Attempts().size(), 1u);  // nothing more is tried once the context ended
}

// ---------------------------------------------------------------------------
// Plans

TEST_F(APITest, ContinuesAfterTheLastServerUntilTheSelectionChanges) {
  auto plan = test::GoodPlan(clock_.Now(), 2);
  // Puts s9 last in the plan, so that the continuation has a recognisable name. The profile is
  // sealed to carry a matching digest.
  plan.Profiles[1] = test::Sealed(test::GoodProfile(clock_.Now(), "s9"));
  SetPlan(plan);
  // Reads after_server from the i-th plan request of this test, counted from zero, so adding a
  // Plans call shifts the later indices.
  auto after = [&](size_t i) {
    return Json::parse(RequestsTo("/connection-plans").at(i).Body)["after_server"].get<std::string>();
  };

  ASSERT_TRUE(api_->Plans(ctx_, auto_));
  ASSERT_TRUE(api_->Plans(ctx_, auto_));
  EXPECT_EQ(after(0), "");
  EXPECT_EQ(after(1), "s9");

  // Changing any part of the selection starts over, here just the metered flag. The second metered
  // call continues again, now within the new selection.
  Selection metered = auto_;
  metered.Metered = true;
  ASSERT_TRUE(api_->Plans(ctx_, metered));
  EXPECT_EQ(after(2), "");
  EXPECT_EQ(Json::parse(RequestsTo("/connection-plans").at(2).Body)["selection"]["metered"], true);
  ASSERT_TRUE(api_->Plans(ctx_, metered));
  EXPECT_EQ(after(3), "s9");

  // A pinned server never continues.
  Selection pinned = auto_;
  pinned.Server = "s9";
  // The plan must suit the pinned selection, so it is cut down to the one profile for s9.
  plan.Profiles = {test::Sealed(test::GoodProfile(clock_.Now(), "s9"))};
  SetPlan(plan);
  ASSERT_TRUE(api_->Plans(ctx_, pinned));
  ASSERT_TRUE(api_->Plans(ctx_, pinned));
  EXPECT_EQ(after(4), "");
  // The selection did not change between these two calls and the last server was s9, yet nothing
  // is continued.
  EXPECT_EQ(after(5), "");
  EXPECT_EQ(RequestsTo("/connection-plans").at(5).Body,
            R"({"after_server":"","architecture":"amd64","core_version":"1.14.1","platform":"linux",)"
            R"("selection":{"mode":"auto","country":"","protocol":"","server":"s9","metered":false}})");
}

TEST_F(APITest, ARejectedPlanLeavesOnlyTheClearedContinuation) {
  ASSERT_TRUE(api_->Plans(ctx_, auto_));  // continues after s3 from now on
  ASSERT_EQ(sink_.Stored().size(), 1u);

  auto bad = test::GoodPlan(clock_.Now(), 1);
  // A plan that expires at the current instant counts as expired, so the whole plan is refused
  // before its profiles matter.
  bad.Expires = clock_.Now();
  SetPlan(bad);
  Selection germany = auto_;
  germany.Country = "DE";
  auto r = api_->Plans(ctx_, germany);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrSignature());
  // The entry from the first plan is still the only one: a refused plan does not replace the
  // stored probe origins.
  EXPECT_EQ(sink_.Stored().size(), 1u);

  // The selection of the last accepted plan is unchanged, but the change of
  // selection already cleared the continuation.
  SetPlan(test::GoodPlan(clock_.Now(), 1));
  ASSERT_TRUE(api_->Plans(ctx_, auto_));
  // Had the failed call left the continuation alone, s3 would be sent here, because auto_ is the
  // selection that s3 belonged to.
  EXPECT_EQ(Json::parse(RequestsTo("/connection-plans").back().Body)["after_server"], "");
  EXPECT_EQ(sink_.Stored().size(), 2u);
}

// The envelope and signature are valid in these cases, so each refusal comes from the profile
// checks and carries ErrProfile instead of ErrSignature.
TEST_F(APITest, RejectsPlansWhoseProfilesFailTheirChecks) {
  const Instant now = clock_.Now();
  auto upper = test::GoodPlan(now, 2);
  // The digest is still the right value, but the comparison is case-sensitive. The cast to
  // unsigned char is required because toupper is undefined for negative values.
  for (char& c : upper.Profiles[1].Hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto empty_hash = test::GoodPlan(now, 2);
  empty_hash.Profiles[0].Hash.clear();
  auto changed = test::GoodPlan(now, 2);
  changed.Profiles[1].Port = 8443;  // no longer the signed digest
  auto expired = test::GoodPlan(now, 12);
  // Expires exactly now and is sealed afterwards, so its digest is right and only the expiry is at
  // fault. One such profile among twelve refuses the whole plan.
  auto stale = test::GoodProfile(now, "s5");
  stale.ExpiresAt = now;
  expired.Profiles[4] = test::Sealed(stale);
  // Nothing is wrong with this plan in itself. It fails because its profiles do not fit the
  // selection for FR.
  auto other_country = test::GoodPlan(now, 2);

  struct Case {
    const char* name;
    test::PlanText plan;
    Selection selection;
  } cases[] = {
      {"upper-case digest", upper, auto_},
      {"empty hash", empty_hash, auto_},
      {"field changed after hashing", changed, auto_},
      {"one expired profile among good ones", expired, auto_},
      {"profile not matching the selection", other_country, Selection{"auto", "FR", "", "", false}},
  };
  for (const auto& c : cases) {
    SetPlan(c.plan);
    auto r = api_->Plans(ctx_, c.selection);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), ErrProfile()) << c.name;
  }
  // Probe origins are stored only after the profiles have passed as well, not as soon as the
  // signature is accepted.
  EXPECT_TRUE(sink_.Stored().empty());
}

TEST_F(APITest, RejectsBadEnvelopesAndPlanRules) {
  const Instant now = clock_.Now();
  // Signs with a key of its own but under the known id k1, so the signature itself has to be
  // verified and not just the id looked up.
  test::TestSigner stranger;
  auto far = test::GoodPlan(now, 1);
  // One second past 24 hours ahead; a plan must not be valid for longer than that.
  far.Expires = now + 24h + 1s;
  auto one_probe = test::GoodPlan(now, 1);
  one_probe.Probes.resize(1);

  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"unknown signer", stranger.Envelope("k1", test::EncodePlan(test::GoodPlan(now, 1)))},
      {"unknown key id", signer_.Envelope("k2", test::EncodePlan(test::GoodPlan(now, 1)))},
      {"trailing value", signer_.Envelope("k1", test::EncodePlan(test::GoodPlan(now, 1))) + "{}"},
      {"too far ahead", signer_.Envelope("k1", test::EncodePlan(far))},
      {"one probe origin", signer_.Envelope("k1", test::EncodePlan(one_probe))},
  };
  for (const auto& c : cases) {
    Route("POST", "/connection-plans", [&](const HttpRequest&) { return HttpResponse::Json(200, c.body); });
    auto r = api_->Plans(ctx_, auto_);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), ErrSignature()) << c.name;
  }
  EXPECT_TRUE(sink_.Stored().empty());

  // Failures of the request itself pass through unchanged.
  Route("POST", "/connection-plans",
        [](const HttpRequest&) { return HttpResponse::Json(404, R"({"error":{"code":"no_eligible_profiles"}})"); });
  auto r = api_->Plans(ctx_, auto_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "no_eligible_profiles");
}

TEST_F(APITest, ExchangesAreSerialised) {
  // Two callers at once: the service never sees overlapping requests, and
  // only one installation happens.
  std::atomic<int> in_flight{0};
  // Counts how often a tracked request began while another was still being answered.
  std::atomic<int> overlap{0};
  auto track = [&](HttpResponse r) {
    // fetch_add returns the value from before the addition, so anything above zero means another
    // request is inside.
    if (in_flight.fetch_add(1) > 0) overlap.fetch_add(1);
    // Holds each request open for a while, so that overlapping callers would really meet here.
    std::this_thread::sleep_for(20ms);
    in_flight.fetch_sub(1);
    return r;
  };
  Route("GET", "/servers", [&](const HttpRequest&) { return track(HttpResponse::Json(200, "{}")); });
  Route("POST", "/installations", [&](const HttpRequest&) {
    return track(HttpResponse::Json(201, TokenBody("acc-1", "ref-1", clock_.Now() + 1h)));
  });
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  // Callers 0 and 2 ask for plans, 1 and 3 for the catalog, so both kinds of call compete for the
  // first installation.
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&, i] {
      bool ok = i % 2 ? api_->Catalog(ctx_).has_value() : api_->Plans(ctx_, auto_).has_value();
      if (!ok) failures.fetch_add(1);
    });
  }
  // The threads use this function's local variables by reference and the counters are final only
  // once they have ended, so joining comes before the checks.
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overlap.load(), 0);
  // The callers start without a token. The first one in installs, and the others have to find and
  // use its result instead of installing again.
  EXPECT_EQ(RequestsTo("/installations").size(), 1u);
}

}  // namespace
}  // namespace orv::vpn
