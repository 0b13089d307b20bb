/*
 * Drives HttpClient against a real HTTPS server on loopback and checks both what the caller gets
 * back and what reached the server. The fixture makes a test CA, starts the server with it, then
 * builds a dialer that leads to the server's port whatever host the URL names. A test installs a
 * handler, builds a client from Options(), calls Send, and compares the reply or error code with
 * the server's requests, its connection count and the recorded dials. These records build up
 * during a test, so loops take a count beforehand or clear the requests.
 */
#include "helper/vpn/net/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "helper/vpn/net/network_linux.h"
#include "tests/support/https_server.h"

namespace orv::vpn {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using test::HttpRequest;
using test::HttpResponse;
using test::HttpsServer;
using test::TestPKI;

constexpr char kHost[] = "origin.test";

HttpCall Call(std::string url, std::string method = "GET") {
  HttpCall call;
  call.Method = std::move(method);
  call.URL = std::move(url);
  return call;
}

// Every connection goes to the test server, whatever the URL names; each dial
// is recorded as "host:port".
class RecordingDialer {
 public:
  // The port must be that of a server already started, since it is fixed here for the dialer's
  // whole life.
  explicit RecordingDialer(uint16_t port) : port_(port) {}

  // The returned function holds a bare pointer to this object, so a client built from it must not
  // dial after the RecordingDialer is gone.
  HttpDial Dial() {
    return [this](const Context& ctx, const std::string& host, uint16_t port) -> Result<UniqueFd> {
      {
        std::lock_guard lock(mu_);
        // Recorded before the outcome is known, so a refused dial counts too. The scope ends the
        // lock here, so it is not held while the connection is made.
        dials_.push_back(host + ":" + std::to_string(port));
      }
      if (!refusal_.empty()) return Fail(refusal_);
      // The host and port asked for are dropped and loopback is dialed instead, while the caller's
      // context still bounds the connect.
      return vpn::Dialer().Dial(ctx, "tcp", "127.0.0.1:" + std::to_string(port_));
    };
  }
  // Takes effect for later dials, which then fail with this code before any socket is opened. An
  // empty code means dials go through.
  void Refuse(std::string code) { refusal_ = std::move(code); }
  // Hands out a copy taken under the lock, so a test can compare it while further dials are being
  // recorded.
  std::vector<std::string> Dials() const {
    std::lock_guard lock(mu_);
    return dials_;
  }

 private:
  const uint16_t port_;
  std::string refusal_;
  mutable std::mutex mu_;
  std::vector<std::string> dials_;
};

class HttpClientTest : public ::testing::Test {
 protected:
  // The order matters: the server is built from the PKI, and the dialer needs the port, which is
  // read after Start() has succeeded.
  void SetUp() override {
    auto pki = TestPKI::Create({kHost});
    ASSERT_TRUE(pki) << pki.error().Text();
    pki_ = std::move(*pki);
    server_ = std::make_unique<HttpsServer>(*pki_, [](const HttpRequest&) { return HttpResponse::Json(200, "{}"); });
    ASSERT_TRUE(server_->Start());
    dialer_ = std::make_unique<RecordingDialer>(server_->Port());
  }

  // The Dial function points into dialer_, so clients made from these options belong inside the
  // test body. The limits are short enough to end a hung test, and tests that probe one option
  // overwrite that field.
  HttpOptions Options(bool keep_alive = false) {
    return HttpOptions{.Dial = dialer_->Dial(),
                       .CAFile = pki_->CAFile(),
                       .MaxHeaderBytes = 4096,
                       .Limit = 5s,
                       .ConnectLimit = 2s,
                       .KeepAlive = keep_alive};
  }

  static std::string URL(const std::string& path) { return std::string("https://") + kHost + path; }

  static HttpCall Get(const std::string& path) { return Call(URL(path)); }

  // Members are destroyed in reverse order: the dialer first, then the server, and the PKI it was
  // built from last.
  std::unique_ptr<TestPKI> pki_;
  std::unique_ptr<HttpsServer> server_;
  std::unique_ptr<RecordingDialer> dialer_;
};

// Reads up to 1 MiB and keeps it, with no say on the head. The bodies in these tests are far
// smaller, so the limit is not met by accident.
const HttpBodyPlan kKeepAll{1 << 20, true, nullptr};

TEST_F(HttpClientTest, SendsTheCallAndReadsTheAnswer) {
  server_->SetHandler([](const HttpRequest& r) {
    HttpResponse out = HttpResponse::Json(201, "echo:" + r.Body);
    // Sends the method and target back in a header, so that one reply shows both what the server
    // saw and how reply headers are read.
    out.Headers.emplace_back("X-Seen", r.Method + " " + r.Target);
    return out;
  });
  HttpClient client(Options());
  HttpCall call{.Method = "POST",
                .URL = URL("/items?x=1"),
                .Headers = {"Content-Type: application/json", "Accept:", "X-Token: t1"},
                .Body = R"({"a":1})"};
  auto r = client.Send(Context::Background(), call, kKeepAll);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, 201);
  EXPECT_EQ(r->Body, R"(echo:{"a":1})");
  // Bytes read and bytes kept agree when the body is kept: "echo:" and the seven bytes sent make
  // 12 for both.
  EXPECT_EQ(r->BodyBytes, static_cast<int64_t>(r->Body.size()));
  EXPECT_FALSE(r->BodyLimitReached);
  EXPECT_FALSE(r->BodyError);
  // Header names are looked up without regard to case; the server sent this one as "X-Seen".
  EXPECT_EQ(r->Header("x-seen"), "POST /items?x=1");
  EXPECT_EQ(r->Header("CONTENT-TYPE"), "application/json");

  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].Header("X-Token"), "t1");
  EXPECT_EQ(requests[0].Header("Accept"), std::nullopt) << "an empty header line drops curl's own";
  EXPECT_EQ(requests[0].Header("Host"), kHost);
  // The URL names no port, so the https default of 443 is what the dialer is given, and one
  // exchange makes one dial.
  EXPECT_EQ(dialer_->Dials(), std::vector<std::string>{std::string(kHost) + ":443"});
}

// The dialer gets the URL's host as written and its port; it is the only way
// out, so its failure is the exchange's.
TEST_F(HttpClientTest, DialsTheURLsHostAndPort) {
  struct Case {
    std::string url, dialed;
  } cases[] = {
      {"https://origin.test/x", "origin.test:443"},
      {"https://origin.test:8443/x", "origin.test:8443"},
      {"https://127.0.0.1:9/x", "127.0.0.1:9"},
      {"https://[::1]/x", "[::1]:443"},
  };
  for (const auto& c : cases) {
    // Dials add up over the rows, so each row checks that exactly one was added and looks at the
    // last.
    auto before = dialer_->Dials().size();
    HttpClient client(Options());
    // The certificate names 127.0.0.1 and ::1 as well as the host.
    auto r = client.Send(Context::Background(), Call(c.url), kKeepAll);
    ASSERT_TRUE(r) << c.url << ": " << r.error().Text();
    const auto dials = dialer_->Dials();
    ASSERT_EQ(dials.size(), before + 1) << c.url;
    EXPECT_EQ(dials.back(), c.dialed);
  }

  dialer_->Refuse("socks_connect_failed");
  HttpClient client(Options());
  auto r = client.Send(Context::Background(), Get("/x"), kKeepAll);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "socks_connect_failed");
  // The four rows above account for the four requests; the refused exchange must add none.
  EXPECT_EQ(server_->Requests().size(), 4u) << "a request went out without the dialer";
}

TEST_F(HttpClientTest, RefusesWhatIsNotAnHttpsURL) {
  HttpClient client(Options());
  // Two other schemes, a text with a space and no scheme, and an empty text: all are refused with
  // the same code as bad URLs.
  for (const char* url : {"http://origin.test/x", "ftp://origin.test/x", "origin test", ""}) {
    auto r = client.Send(Context::Background(), Call(url), kKeepAll);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().Code(), kURLInvalid) << url;
  }
  // Here the URL is good and the method is not accepted, which is reported as a failed set-up and
  // not as a bad URL.
  auto r = client.Send(Context::Background(), Call(URL("/x"), "PUT"), kKeepAll);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), kHTTPSetupFailed);
  // Neither kind of refusal may touch the network, so the check comes after all five calls.
  EXPECT_TRUE(dialer_->Dials().empty());
}

// With KeepAlive one connection serves every exchange of the client; without,
// each exchange dials afresh and closes its connection.
TEST_F(HttpClientTest, KeepsConnectionsOnlyWhenAsked) {
  for (bool keep : {true, false}) {
    HttpClient client(Options(keep));
    // Both rounds share one server and one dialer, so the counts are taken as differences from
    // here.
    const int before = server_->Connections();
    const size_t dials = dialer_->Dials().size();
    for (int i = 0; i < 3; ++i) {
      auto r = client.Send(Context::Background(), Get("/x"), kKeepAll);
      ASSERT_TRUE(r) << r.error().Text();
    }
    // Three exchanges in a row need one connection when it is kept and three when it is not;
    // server and dialer must agree on the number.
    const int want = keep ? 1 : 3;
    EXPECT_EQ(server_->Connections() - before, want) << "keep-alive " << keep;
    EXPECT_EQ(dialer_->Dials().size() - dials, static_cast<size_t>(want)) << "keep-alive " << keep;
  }
}

// A kept connection that breaks before any byte of the answer (the server
// closed it meanwhile, or it leads nowhere after a change of the network) is
// given up and the exchange made once more on a new connection; once an
// answer has begun, or on a connection made for the exchange, a break fails
// the exchange and nothing is sent again.
TEST_F(HttpClientTest, RetriesOnceOnANewConnectionOnlyWhenAKeptOneBrokeBeforeTheAnswer) {
  struct Case {
    const char* name;
    bool warm;                // a first exchange leaves a kept connection
    HttpResponse breaking;    // the answer to the exchange under test
    int breaks;               // how many requests in a row get it
    bool ok;                  // the exchange succeeds
    size_t requests;          // requests the server saw for it
  };
  HttpResponse dropped;
  dropped.Drop = true;
  // The head stops in the middle of a field name and the connection closes, so bytes of the answer
  // have arrived but no complete head.
  HttpResponse halfHead;
  halfHead.Raw = "HTTP/1.1 200 OK\r\nContent-Le";
  halfHead.Close = true;
  // In the first row the request is dropped on the kept connection and answered on a new one,
  // making two requests. With two drops the second attempt fails as well and there is no third. In
  // the last two rows a retry is not allowed, so the server sees one request.
  const Case cases[] = {
      {"kept connection closed unanswered", true, dropped, 1, true, 2},
      {"the new connection fails too", true, dropped, 2, false, 2},
      {"closed after part of the head", true, halfHead, 1, false, 1},
      {"new connection closed unanswered", false, dropped, 1, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both methods must behave alike: a POST is sent again under the same condition as a GET.
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(method);
      // A fresh client for each round, so that the only kept connection is the one the warm-up
      // leaves.
      HttpClient client(Options(true));
      // The handler of the round before refers to locals that no longer exist, so it has to be
      // replaced before any request is sent. The warm-up also needs a plain answer.
      server_->SetHandler([](const HttpRequest&) { return HttpResponse::Json(200, "{}"); });
      if (c.warm) {
        ASSERT_TRUE(client.Send(Context::Background(), Get("/warm"), kKeepAll));
      }
      std::mutex mu;
      int left = c.breaks;
      server_->SetHandler([&](const HttpRequest&) {
        std::lock_guard lock(mu);
        if (left > 0) {
          --left;
          return c.breaking;
        }
        return HttpResponse::Json(200, "fine");
      });
      // Drops the warm-up from the list, so the count below covers the exchange under test alone.
      server_->ClearRequests();
      const int connections = server_->Connections();
      HttpCall call = Call(URL("/x"), method);
      call.Body = "{}";
      auto r = client.Send(Context::Background(), call, kKeepAll);
      EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Text());
      if (r) {
        EXPECT_EQ(r->Body, "fine");
      }
      EXPECT_EQ(server_->Requests().size(), c.requests);
      // The kept connection was opened before the count was taken, so two requests may show as one
      // new connection. Hence an upper bound and not an equality.
      EXPECT_LE(server_->Connections() - connections, static_cast<int>(c.requests));
    }
  }
}

// The head may be as long as the option allows and not one byte more; the
// answer's status line and fields all count.
TEST_F(HttpClientTest, CapsTheResponseHead) {
  for (size_t cap : {size_t{600}, size_t{4096}}) {
    const std::string head_start = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Filler: ";
    // The fixed start is 46 bytes, so for a cap of 600 the filler is 600 - 46 - 4 = 550 and the
    // head is exactly 600 bytes. One extra filler byte makes it 601, which must fail.
    const size_t fill = cap - head_start.size() - 4;  // the field's CRLF and the blank line
    for (size_t extra : {size_t{0}, size_t{1}}) {
      server_->SetHandler([&](const HttpRequest&) {
        HttpResponse r;
        r.Raw = head_start + std::string(fill + extra, 'x') + "\r\n\r\n{}";
        return r;
      });
      HttpOptions options = Options();
      options.MaxHeaderBytes = cap;
      HttpClient client(std::move(options));
      auto r = client.Send(Context::Background(), Get("/x"), kKeepAll);
      if (extra == 0) {
        ASSERT_TRUE(r) << cap << ": " << r.error().Text();
        EXPECT_EQ(r->Body, "{}");
      } else {
        ASSERT_FALSE(r) << cap;
        EXPECT_EQ(r.error().Code(), kResponseHeaderTooLarge) << cap;
      }
    }
  }
}

TEST_F(HttpClientTest, ReadsTheBodyAsThePlanAsks) {
  const std::string body(1000, 'b');
  server_->SetHandler([&](const HttpRequest&) { return HttpResponse::Json(200, body); });
  struct Case {
    const char* label;
    HttpBodyPlan plan;
    int64_t bytes;
    size_t kept;
    bool limit_reached;
  } cases[] = {
      {"all of it", {1001, true, nullptr}, 1000, 1000, false},
      {"exactly the limit", {1000, true, nullptr}, 1000, 1000, true},
      {"cut at the limit", {10, true, nullptr}, 10, 10, true},
      {"counted, not kept", {1001, false, nullptr}, 1000, 0, false},
      {"no body asked for", {0, true, nullptr}, 0, 0, false},
      {"unwanted head", {1001, true, [](const HttpReply& r) { return r.Status != 200; }}, 0, 0, false},
      {"wanted head",
       {1001, true, [](const HttpReply& r) { return r.Header("Content-Type").has_value(); }},
       1000,
       1000,
       false},
  };
  for (const auto& c : cases) {
    HttpClient client(Options());
    auto r = client.Send(Context::Background(), Get("/x"), c.plan);
    ASSERT_TRUE(r) << c.label << ": " << r.error().Text();
    EXPECT_EQ(r->Status, 200) << c.label;
    EXPECT_EQ(r->BodyBytes, c.bytes) << c.label;
    EXPECT_EQ(r->Body.size(), c.kept) << c.label;
    EXPECT_EQ(r->BodyLimitReached, c.limit_reached) << c.label;
    EXPECT_FALSE(r->BodyError) << c.label;
  }
}

TEST_F(HttpClientTest, ReportsABodyCutShort) {
  server_->SetHandler([](const HttpRequest&) {
    HttpResponse r;
    // Promises 100 bytes, sends 5 and closes.
    r.Raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort";
    r.Close = true;
    return r;
  });
  HttpClient client(Options());
  auto r = client.Send(Context::Background(), Get("/x"), kKeepAll);
  // The head arrived whole, so Send succeeds; the break is reported in BodyError next to the part
  // that was read.
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Body, "short");
  ASSERT_TRUE(r->BodyError);
  EXPECT_EQ(r->BodyError->Code(), kBodyReadFailed);
}

TEST_F(HttpClientTest, RefusesRedirectsWithoutFollowingThem) {
  for (int status : {301, 302, 303, 307, 308}) {
    server_->SetHandler([&](const HttpRequest& req) {
      // A client that followed the redirect would get a good answer here, so both the result and
      // the request count would give it away.
      if (req.Target != "/x") return HttpResponse::Json(200, "{}");
      HttpResponse r = HttpResponse::Json(status, "{}");
      r.Headers.emplace_back("Location", "/elsewhere");
      return r;
    });
    server_->ClearRequests();
    HttpClient client(Options(true));
    auto r = client.Send(Context::Background(), Get("/x"), kKeepAll);
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error().Code(), kRedirectRejected) << status;
    EXPECT_EQ(server_->Requests().size(), 1u) << status;
  }
  // Without a place to go, a redirect status is an ordinary answer.
  server_->SetHandler([](const HttpRequest&) { return HttpResponse::Json(302, "{}"); });
  HttpClient client(Options());
  auto r = client.Send(Context::Background(), Get("/x"), kKeepAll);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, 302);
}

// The exchange is bounded by its own limit and by the caller's context,
// whichever ends first; either way it ends at once.
TEST_F(HttpClientTest, EndsWithItsLimitOrTheContext) {
  server_->SetHandler([](const HttpRequest&) {
    HttpResponse r = HttpResponse::Json(200, "{}");
    // Far longer than the 3 seconds allowed below, so an exchange that waits for the answer cannot
    // pass.
    r.Delay = 30s;
    return r;
  });
  struct Case {
    const char* label;
    Duration limit;
    Duration context;
    const char* want;
  } cases[] = {
      {"own limit", 300ms, 60s, kDeadlineExceeded},
      {"caller's deadline", 60s, 300ms, kDeadlineExceeded},
  };
  for (const auto& c : cases) {
    HttpOptions options = Options();
    options.Limit = c.limit;
    HttpClient client(std::move(options));
    const auto start = SteadyClock::now();
    auto r = client.Send(Context::Background().WithTimeout(c.context), Get("/x"), kKeepAll);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().Code(), c.want) << c.label;
    EXPECT_LT(SteadyClock::now() - start, 3s) << c.label;
  }

  const Context ctx = Context::Background().WithCancel();
  std::thread cancel([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  HttpClient client(Options(true));
  const auto start = SteadyClock::now();
  auto r = client.Send(ctx, Get("/x"), kKeepAll);
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the program.
  cancel.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), kContextCanceled);
  EXPECT_LT(SteadyClock::now() - start, 3s);
}

// Only the configured bundle is trusted; a bundle that cannot be read fails
// the set-up before anything is dialed.
TEST_F(HttpClientTest, TrustsOnlyTheConfiguredBundle) {
  // Made for the same host name, so the two bundles differ in who signed and not in the name.
  auto other = TestPKI::Create({kHost});
  ASSERT_TRUE(other) << other.error().Text();
  struct Case {
    const char* label;
    std::string ca_file;
    bool trusted;
  } cases[] = {
      {"the server's CA", pki_->CAFile(), true},
      {"another CA", (*other)->CAFile(), false},
      {"the system roots", "", false},
  };
  for (const auto& c : cases) {
    HttpOptions options = Options();
    options.CAFile = c.ca_file;
    HttpClient client(std::move(options));
    auto r = client.Send(Context::Background(), Get("/x"), kKeepAll);
    EXPECT_EQ(r.has_value(), c.trusted) << c.label;
    if (!c.trusted) {
      EXPECT_EQ(r.error().Code(), kHTTPExchangeFailed) << c.label;
    }
  }
  // The one request is from the row that trusts the server's CA. The other rows do dial, but must
  // fail before a request is sent.
  EXPECT_EQ(server_->Requests().size(), 1u) << "a request reached a server that was not trusted";

  // The rows above have dialed already, so the count is taken afresh before the missing bundle is
  // tried.
  const size_t dials = dialer_->Dials().size();
  HttpOptions options = Options();
  options.CAFile = pki_->Dir() + "/missing.pem";
  HttpClient client(std::move(options));
  auto r = client.Send(Context::Background(), Get("/x"), kKeepAll);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), kHTTPSetupFailed);
  EXPECT_EQ(dialer_->Dials().size(), dials);
}

}  // namespace
}  // namespace orv::vpn
