/*
 * Tests the SOCKS5 dialer and the HTTPS probes that are built on a dial function. The SOCKS half
 * runs a scripted peer on its own thread, dials it, closes the client end and then compares the
 * recorded bytes, which are complete once the script has ended. The HTTPS half sends its dials to
 * one loopback server with a private CA, so certificates and Host headers can carry public names
 * without leaving the machine. Handlers decide the answer, and the tests check the returned result
 * or error code and the requests the server saw.
 */
#include "helper/vpn/core/probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helper/base/poll.h"
#include "helper/vpn/net/network_linux.h"
#include "tests/support/https_server.h"

namespace orv::vpn {
namespace {

using SteadyClock = std::chrono::steady_clock;
using test::HttpRequest;
using test::HttpResponse;
using test::HttpsServer;
using test::TestPKI;

// ---------------------------------------------------------------------------
// A SOCKS5 peer that plays one scripted conversation on one connection.

// Blocking helpers for the proxy's side, each bounded by a receive timeout.
std::string ReadN(int fd, size_t n) {
  // The buffer starts at full size so recv can write straight into it, and is cut to what arrived
  // at the end. A result shorter than n therefore means that the peer closed, an error occurred or
  // the receive timeout ran out.
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    // Zero is an orderly close and a negative value an error, which includes an expired
    // SO_RCVTIMEO. Both end the loop, so a script goes on with a short string instead of hanging.
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// MSG_NOSIGNAL matters because the dialer may already have closed its end; without it the write
// could raise SIGPIPE and end the whole test process. The result is dropped since the checks look
// at what the client did.
void Send(int fd, const std::string& bytes) {
  [[maybe_unused]] auto r = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Takes ints so that values such as 0xbb need no cast at the call. Appending one byte at a time
// also keeps zero bytes, which a string built from a C literal would stop at.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Serves a single connection on a worker thread that the constructor starts. The script fills a
// local record, which is published under the lock when the script returns; Seen joins the thread
// first, so it cannot return a half-filled record.
class ScriptedProxy {
 public:
  using Script = std::function<void(int fd, std::string& seen)>;

  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns: the connection waits in the backlog until the thread accepts it.
  explicit ScriptedProxy(Script script) {
    listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_.Get(), 4);
    ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
    // The bind asked for port 0, so the kernel picked a free port; getsockname wrote it back into
    // addr in network byte order.
    port_ = ntohs(addr.sin_port);
    // The script is moved into the closure, because the constructor's parameter is gone by the
    // time the thread may run it.
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd p{listener_.Get(), POLLIN, 0};
      // If no client connects within 10 seconds the thread ends with an empty record, so a join
      // cannot block for good.
      if (::poll(&p, 1, 10000) != 1) return;
      UniqueFd conn(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      // The limit applies to each recv, not to the whole script. A script with several reads can
      // thus last longer than 10 seconds in total.
      timeval tv{10, 0};
      ::setsockopt(conn.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string seen;
      script(conn.Get(), seen);
      std::lock_guard lock(mu_);
      seen_ = std::move(seen);
    });
  }
  // A joinable std::thread that is destroyed ends the process, and the worker also uses the
  // members, so it has to finish before they go.
  ~ScriptedProxy() { Join(); }

  uint16_t Port() const { return port_; }
  // May be called more than once: after the first join the thread is no longer joinable and the
  // call does nothing. Seen and the destructor rely on that.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // Every byte the client sent, as the script recorded it.
  std::string Seen() {
    // Waits for the script, so the caller should have closed its side first; otherwise a script
    // still in ReadN holds this up until the receive timeout.
    Join();
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  UniqueFd listener_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string seen_;
};

// The client's messages for user "u", password "p" and `host`:443.
std::string Greeting() { return Bytes({5, 1, 2}); }
// Version 1, length 1 and "u", length 1 and "p": five bytes, which is why the scripts read exactly
// 5 after choosing the method.
std::string Auth() { return Bytes({1, 1, 'u', 1, 'p'}); }
// Five leading bytes, the host, then the port as 0x01bb, which is 443. The total is 7 plus the
// host length, so "example.com" gives 7 + 11 = 18 bytes, the count the scripts read. The length
// has to fit in one byte.
std::string ConnectRequest(const std::string& host) {
  return Bytes({5, 1, 0, 3, static_cast<int>(host.size())}) + host + Bytes({1, 0xbb});
}

// Reads a greeting and answers username/password, then reads the
// authentication and accepts it.
void Authenticate(int fd, std::string& seen) {
  // Three bytes are the whole greeting. Reading exact counts keeps each message apart, so the
  // reply is sent after the client's message has come in full and nothing of the next one is
  // swallowed.
  seen += ReadN(fd, 3);
  Send(fd, Bytes({5, 2}));
  seen += ReadN(fd, 5);
  Send(fd, Bytes({1, 0}));
}

// One scripted conversation and its outcome. want_seen is compared with the full record, so it
// also pins how far the client got before it gave up.
struct SOCKSCase {
  std::string name;
  std::string user;
  std::string target;
  ScriptedProxy::Script script;
  std::string want_error;  // empty: the dial succeeds and the stream reads "HELLO"
  std::string want_seen;
};

TEST(SOCKSDialTest, Handshake) {
  // The two lengths lie on either side of the limit: 253 bytes must go out in full, while 254 must
  // be refused by the dialer itself without a CONNECT request.
  const std::string host253(253, 'a');
  const std::string host254(254, 'a');
  const std::vector<SOCKSCase> cases = {
      {"no-auth method chosen", "u", "example.com:443",
       [](int fd, std::string& seen) {
         // The client offers method 2 alone, so an answer of method 0 is one it did not offer. It
         // has to stop there, and the record must hold no credentials.
         seen += ReadN(fd, 3);
         Send(fd, Bytes({5, 0}));
       },
       kSOCKSAuthRequired, Greeting()},
      {"proxy closes before choosing", "u", "example.com:443",
       [](int fd, std::string& seen) { seen += ReadN(fd, 3); }, kSOCKSAuthRequired, Greeting()},
      {"credentials refused", "u", "example.com:443",
       [](int fd, std::string& seen) {
         // The second byte of the authentication answer is the status, and 1 is a refusal. The
         // CONNECT request must not follow.
         seen += ReadN(fd, 3);
         Send(fd, Bytes({5, 2}));
         seen += ReadN(fd, 5);
         Send(fd, Bytes({1, 1}));
       },
       kSOCKSAuthFailed, Greeting() + Auth()},
      {"first status byte not examined", "u", "example.com:443",
       [](int fd, std::string& seen) {
         seen += ReadN(fd, 3);
         Send(fd, Bytes({5, 2}));
         seen += ReadN(fd, 5);
         Send(fd, Bytes({9, 0}));
         seen += ReadN(fd, 7 + 11);
         // The reply is 4 bytes of header, 4 of IPv4 address and 2 of port. "HELLO" goes out in
         // the same send, so a dialer that read more than those 10 bytes would eat part of the
         // target's stream.
         Send(fd, Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}) + "HELLO");
       },
       "", Greeting() + Auth() + ConnectRequest("example.com")},
      {"connect refused", "u", "example.com:443",
       [](int fd, std::string& seen) {
         Authenticate(fd, seen);
         seen += ReadN(fd, 7 + 11);
         // The second byte is the reply code; any value other than 0, here 5, means that the proxy
         // could not connect.
         Send(fd, Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
       },
       kSOCKSConnectFailed, Greeting() + Auth() + ConnectRequest("example.com")},
      {"domain-name bound address of length 10", "u", "example.com:443",
       [](int fd, std::string& seen) {
         Authenticate(fd, seen);
         seen += ReadN(fd, 7 + 11);
         // With address type 3 a length byte comes first, so the reply takes 4 + 1 + 10 + 2 = 17
         // bytes. A dialer that assumed the 10 bytes of the IPv4 form would leave 7 of them in
         // front of "HELLO".
         Send(fd, Bytes({5, 0, 0, 3, 10}) + "0123456789" + Bytes({0x12, 0x34}) + "HELLO");
       },
       "", Greeting() + Auth() + ConnectRequest("example.com")},
      {"IPv6 bound address", "u", "example.com:443",
       [](int fd, std::string& seen) {
         Authenticate(fd, seen);
         seen += ReadN(fd, 7 + 11);
         // Type 4 carries a 16-byte address, so 4 + 16 + 2 = 22 bytes have to be consumed before
         // the stream starts.
         Send(fd, Bytes({5, 0, 0, 4}) + std::string(16, '\x01') + Bytes({0, 80}) + "HELLO");
       },
       "", Greeting() + Auth() + ConnectRequest("example.com")},
      {"address type 0x02", "u", "example.com:443",
       [](int fd, std::string& seen) {
         Authenticate(fd, seen);
         seen += ReadN(fd, 7 + 11);
         // The length of the bound address follows from its type, so with an unknown type the end
         // of the reply cannot be found and the dial must fail although the reply code is 0.
         Send(fd, Bytes({5, 0, 0, 2, 0, 0, 0, 0, 0, 0}));
       },
       kSOCKSReplyInvalid, Greeting() + Auth() + ConnectRequest("example.com")},
      {"host of 253 bytes", "u", host253 + ":443",
       [&](int fd, std::string& seen) {
         Authenticate(fd, seen);
         // 7 + 253 = 260 bytes, so the request is longer than 255 bytes although the host length
         // still fits its one-byte field.
         seen += ReadN(fd, 7 + 253);
         Send(fd, Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}) + "HELLO");
       },
       "", Greeting() + Auth() + ConnectRequest(host253)},
      {"host of 254 bytes", "u", host254 + ":443",
       [](int fd, std::string& seen) {
         Authenticate(fd, seen);
         seen += ReadN(fd, 1);  // nothing more comes: the dial gives up and closes
       },
       kSOCKSTargetInvalid, Greeting() + Auth()},
      {"IP literal sent as text", "u", "[2001:db8::1]:443",
       [](int fd, std::string& seen) {
         Authenticate(fd, seen);
         // The brackets are dropped and "2001:db8::1" is sent as an 11-character name of type 3,
         // not as a 16-byte address of type 4.
         seen += ReadN(fd, 7 + 11);
         Send(fd, Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}) + "HELLO");
       },
       "", Greeting() + Auth() + ConnectRequest("2001:db8::1")},
      {"target without port", "u", "example.com",
       [](int fd, std::string& seen) {
         Authenticate(fd, seen);
         // The target is judged after the authentication, as the expected record shows: greeting
         // and credentials were sent, then the client closed and this read comes back empty.
         seen += ReadN(fd, 1);
       },
       kSOCKSTargetInvalid, Greeting() + Auth()},
      {"user longer than 255 bytes", std::string(256, 'u'), "example.com:443",
       [](int fd, std::string& seen) { seen += ReadN(fd, 1); }, kSOCKSCredentialsInvalid, ""},
  };

  // Each case gets a new proxy, because a proxy serves one connection. conn is declared after it,
  // so if an ASSERT leaves the loop early, the client side closes first and the proxy's destructor
  // can join.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy proxy(c.script);
    auto dial = SOCKSDial(proxy.Port(), c.user, "p");
    auto conn = dial(Context::Background(), "tcp", c.target);
    if (c.want_error.empty()) {
      ASSERT_TRUE(conn) << conn.error().Text();
      // The target's stream starts right after the reply.
      ASSERT_TRUE(WaitFd(Context::Background(), conn->Get(), POLLIN, 5s));
      char buf[16] = {};
      // Compares all that one recv returns, not just a prefix, so reply bytes left over in front
      // of the stream make this fail too.
      EXPECT_EQ(std::string(buf, static_cast<size_t>(::recv(conn->Get(), buf, sizeof buf, 0))), "HELLO");
    } else {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().Code(), c.want_error);
    }
    conn = Fail("done");  // closes the client side so a waiting script ends
    EXPECT_EQ(proxy.Seen(), c.want_seen);
  }
}

TEST(SOCKSDialTest, CancellationClosesTheConnectionMidHandshake) {
  // Declared before the proxy, since the script writes to it from the worker thread and the
  // proxy's destructor is what waits for that thread.
  std::atomic<bool> closed{false};
  ScriptedProxy proxy([&](int fd, std::string& seen) {
    seen += ReadN(fd, 3);
    // Never answer; the next read ends when the client closes.
    closed = ReadN(fd, 1).empty();
  });
  const Context ctx = Context::Background().WithCancel();
  // The context is captured by value, and cancelling the copy has to reach the dial that runs with
  // ctx; the copies share their state.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  const auto start = SteadyClock::now();
  auto conn = SOCKSDial(proxy.Port(), "u", "p")(ctx, "tcp", "example.com:443");
  const auto took = SteadyClock::now() - start;
  // Joined before the first ASSERT, because a failing ASSERT returns at once and would destroy a
  // joinable thread.
  canceller.join();
  ASSERT_FALSE(conn);
  // The dial was cut off while it waited for the choice of method, so it reports the same code as
  // when the proxy closes at that point.
  EXPECT_EQ(conn.error().Code(), kSOCKSAuthRequired);
  EXPECT_LT(took, 3s) << "the dial waited for its own bound instead of the context";
  // The script stores the flag after its last read, so the join is needed before the flag is
  // looked at.
  proxy.Join();
  EXPECT_TRUE(closed.load());
}

TEST(SOCKSDialTest, NoProxyListening) {
  // Port 1 on loopback is expected to have no listener, so the connect itself is refused and its
  // own error code comes through instead of one of the SOCKS codes.
  auto conn = SOCKSDial(1, "u", "p")(Context::Background(), "tcp", "example.com:443");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Code(), "connect_failed");
}

// ---------------------------------------------------------------------------
// Probes over HTTPS on loopback.

constexpr char kOriginHost[] = "origin.test";

// Holds a CA, an HTTPS server on loopback and a dial function that leads there. A test sets a
// handler, calls a probe with Dial() and transport_, then looks at Requests() and Dialed().
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The certificate needs the names that the probes ask for, since the host name is still
    // verified although the connection goes to 127.0.0.1.
    auto pki = TestPKI::Create({kGoogleCheckHost, kOriginHost, "api.ipify.org"});
    ASSERT_TRUE(pki) << pki.error().Text();
    pki_ = std::move(*pki);
    // Until a test installs its own handler, each request is answered with 500, which no probe
    // accepts.
    server_ = std::make_unique<HttpsServer>(*pki_, [](const HttpRequest&) { return HttpResponse::Json(500, "{}"); });
    ASSERT_TRUE(server_->Start());
    transport_.CAFile = pki_->CAFile();
  }

  // Connects to the test server whatever the target, noting the address asked for.
  DialContext Dial() {
    return [this](const Context& ctx, std::string_view, std::string_view address) -> Result<UniqueFd> {
      {
        // Exchanges may dial from several threads at once. The inner block frees the lock before
        // the connection is made, so parallel dials do not wait for one another.
        std::lock_guard lock(mu_);
        dialed_.emplace_back(address);
      }
      return Dialer().Dial(ctx, "tcp", "127.0.0.1:" + std::to_string(server_->Port()), 4s);
    };
  }
  std::vector<std::string> Dialed() {
    std::lock_guard lock(mu_);
    return dialed_;
  }
  // Needs a started server, because the port is part of the URL. Dial ignores it and goes to the
  // server anyway, but it does show up in the address that Dialed() lists.
  std::string OriginURL(const std::string& path_and_query) {
    return std::string("https://") + kOriginHost + ":" + std::to_string(server_->Port()) + path_and_query;
  }

  std::unique_ptr<TestPKI> pki_;
  // Declared after pki_, and so destroyed before the object it was built from.
  std::unique_ptr<HttpsServer> server_;
  ProbeTransport transport_;
  // Guards dialed_, which Dial appends to and Dialed copies.
  std::mutex mu_;
  std::vector<std::string> dialed_;
};

// The value of `key` in the request's query.
std::string QueryValue(const HttpRequest& r, const std::string& key) {
  // Returns the text as sent, without decoding it. A missing key and an empty value both give "",
  // and with a repeated key the first one counts. For "/ip?nonce=N&x=1" and key "x", the first
  // pair ends at 7, the search goes on at 8, and "x=1" gives "1".
  const auto q = r.Target.find('?');
  if (q == std::string::npos) return "";
  std::string query = r.Target.substr(q + 1);
  size_t pos = 0;
  while (pos < query.size()) {
    size_t amp = query.find('&', pos);
    // The last pair has no '&' behind it. Taking the end of the query instead makes pos step past
    // the end, which ends the loop.
    if (amp == std::string::npos) amp = query.size();
    const std::string pair = query.substr(pos, amp - pos);
    // The "=" belongs to the comparison, so that a key is not matched by a longer one that starts
    // with the same letters.
    if (pair.starts_with(key + "=")) return pair.substr(key.size() + 1);
    pos = amp + 1;
  }
  return "";
}

bool IsNonce(const std::string& s) {
  // Upper-case digits fail as well: a nonce is exactly 32 lower-case hex characters.
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(ProbeTest, GoogleCheck) {
  struct Case {
    std::string name;
    HttpResponse response;
    bool ok;
  };
  auto with = [](int status, std::vector<std::pair<std::string, std::string>> headers) {
    HttpResponse r;
    r.Status = status;
    r.Headers = std::move(headers);
    return r;
  };
  // An absent, empty or zero Age passes, while 5 fails, because a positive Age means that a cache
  // gave the answer and the far host may not have been reached. A 200 or a redirect fails too, as
  // a login page in between could send either.
  const std::vector<Case> cases = {
      {"204 without Age", with(204, {}), true},
      {"204 with Age 0", with(204, {{"Age", "0"}}), true},
      {"204 with empty Age", with(204, {{"Age", ""}}), true},
      {"204 with Age 5", with(204, {{"Age", "5"}}), false},
      {"200", with(200, {}), false},
      {"redirect", with(302, {{"Location", "https://elsewhere.test/"}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearRequests();
    // The handler refers to the case of this round, so it has to be set again in each round before
    // the probe runs.
    server_->SetHandler([&](const HttpRequest&) { return c.response; });
    auto s = CheckGoogle(Context::Background(), Dial(), transport_);
    EXPECT_EQ(s.has_value(), c.ok) << (s ? "" : s.error().Text());
    if (!s) {
      EXPECT_EQ(s.error().Code(), kGoogleUnreachable);
    }

    const auto requests = server_->Requests();
    // Exactly one request, for the failures as well: no retry, and the redirect is not followed.
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.Method, "GET");
    EXPECT_TRUE(r.Target.starts_with("/generate_204?nonce=")) << r.Target;
    EXPECT_TRUE(IsNonce(QueryValue(r, "nonce"))) << r.Target;
    EXPECT_EQ(r.Header("Cache-Control"), "no-store, no-cache");
    EXPECT_EQ(r.Header("Pragma"), "no-cache");
    EXPECT_EQ(r.Header("Host"), kGoogleCheckHost);
    EXPECT_FALSE(r.Header("Accept-Encoding")) << "no transparent compression";
  }
  // The dial function is given the public name and port 443, not the test server's port. That is
  // what lets a SOCKS dialer resolve the name at the far end.
  EXPECT_EQ(Dialed().front(), std::string(kGoogleCheckHost) + ":443");
}

TEST_F(ProbeTest, NonceIsFreshForEveryRequest) {
  server_->SetHandler([](const HttpRequest&) {
    HttpResponse r;
    r.Status = 204;
    return r;
  });
  ASSERT_TRUE(CheckGoogle(Context::Background(), Dial(), transport_));
  ASSERT_TRUE(CheckGoogle(Context::Background(), Dial(), transport_));
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(QueryValue(requests[0], "nonce"), QueryValue(requests[1], "nonce"));
  // Two requests over two connections show that the second check did not ride on a path opened by
  // the first.
  EXPECT_EQ(server_->Connections(), 2) << "keep-alive must be off";
}

TEST_F(ProbeTest, ClientRefusesRedirectsAndOversizedHeads) {
  auto client = probeClient(Dial(), transport_);
  const std::string url = OriginURL("/x");

  server_->SetHandler([](const HttpRequest&) {
    HttpResponse r;
    r.Status = 301;
    r.Headers = {{"Location", "/y"}};
    return r;
  });
  auto redirected = client.Get(Context::Background(), url, {}, BodyPlan{10, true, nullptr});
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().Code(), kRedirectRejected);
  // The count is still 1, so "/y" was never asked for.
  EXPECT_EQ(server_->Requests().size(), 1u);

  server_->SetHandler([](const HttpRequest&) {
    HttpResponse r = HttpResponse::Json(200, "{}");
    // 9000 and 7000 filler bytes lie on either side of the limit for a response head. The body is
    // the same "{}" in both, so the head alone decides.
    r.Headers.emplace_back("X-Filler", std::string(9000, 'x'));
    return r;
  });
  auto oversized = client.Get(Context::Background(), url, {}, BodyPlan{10, true, nullptr});
  EXPECT_FALSE(oversized);

  server_->SetHandler([](const HttpRequest&) {
    HttpResponse r = HttpResponse::Json(200, "{}");
    r.Headers.emplace_back("X-Filler", std::string(7000, 'x'));
    return r;
  });
  auto fits = client.Get(Context::Background(), url, {}, BodyPlan{10, true, nullptr});
  ASSERT_TRUE(fits) << fits.error().Text();
  EXPECT_EQ(fits->Body, "{}");
}

// Folded header lines (obs-fold) join their field's value with one space; a
// folded line of nothing but blanks adds nothing.
TEST_F(ProbeTest, ClientUnfoldsContinuationLines) {
  server_->SetHandler([](const HttpRequest&) {
    HttpResponse r;
    // X-Folded runs over two lines, X-Blank is followed by two lines of blanks alone, and Age has
    // no value until its second line. For Age the expected result is "0" without a space in front,
    // so the joining space is left out while the value is still empty.
    r.Raw =
        "HTTP/1.1 200 OK\r\n"
        "X-Folded: first\r\n"
        " \t second  \r\n"
        "X-Blank: value\r\n"
        "   \r\n"
        "\t\r\n"
        "Age:\r\n"
        " 0\r\n"
        "Content-Length: 2\r\n"
        "\r\n"
        "{}";
    return r;
  });
  auto r =
      probeClient(Dial(), transport_).Get(Context::Background(), OriginURL("/x"), {}, BodyPlan{10, true, nullptr});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Header("X-Folded"), "first second");
  EXPECT_EQ(r->Header("X-Blank"), "value");
  EXPECT_EQ(r->Header("Age"), "0");
  EXPECT_EQ(r->Body, "{}");
}

// The head as curl hands it over, line by line: what is kept and when the
// exchange stops.
TEST(ResponseHeadTest, TakesLinesUpToTheLimit) {
  // Plays the part of curl's header callback: it stops at the first line that is refused. statuses
  // runs parallel to lines and must be at least as long.
  auto feed = [](const std::vector<std::string>& lines, const std::vector<long>& statuses, BodyPlan plan) {
    ResponseHead head;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!TakeHeadLine(head, plan, lines[i], statuses[i])) break;
    }
    return head;
  };
  const BodyPlan body{10, true, nullptr};
  // A head of exactly the limit is taken; one byte more stops it.
  const std::string status_line = "HTTP/1.1 200 OK\r\n";
  // The line is "X-Filler: " (10 bytes), the x's and CRLF (2), hence the 12; the other 2 are the
  // blank line that ends the head. With the 17-byte status line the three lines add up to exactly
  // kProbeMaxHeaderBytes.
  const std::string filler =
      "X-Filler: " + std::string(kProbeMaxHeaderBytes - status_line.size() - 2 - 12, 'x') + "\r\n";
  auto exact = feed({status_line, filler, "\r\n"}, {200, 200, 200}, body);
  EXPECT_TRUE(exact.Done);
  EXPECT_FALSE(exact.TooLarge);
  EXPECT_EQ(exact.Bytes, kProbeMaxHeaderBytes);
  // One more byte in the filler line brings the first two lines to the limit minus 1. The closing
  // CRLF would reach the limit plus 1, so it is that line which is refused, and Bytes stays at the
  // limit minus 1.
  auto over = feed({status_line, "X" + filler, "\r\n"}, {200, 200, 200}, body);
  EXPECT_FALSE(over.Done);
  EXPECT_TRUE(over.TooLarge);
  EXPECT_EQ(over.Bytes, kProbeMaxHeaderBytes - 1) << "the line past the limit is not taken in";

  // An informational head is dropped and does not count against the final one.
  auto informational = feed({"HTTP/1.1 100 Continue\r\n", "X-Early: 1\r\n", "\r\n", status_line, filler, "\r\n"},
                            {100, 100, 100, 200, 200, 200}, body);
  // The final head fills the limit by itself. Had any byte of the 100 head been carried over, this
  // would end as too large; the header count of 1 shows that X-Early is gone.
  EXPECT_TRUE(informational.Done);
  EXPECT_EQ(informational.Response.Status, 200);
  EXPECT_EQ(informational.Response.Headers.size(), 1u);

  // A folded line before any field, and a line without a colon, are ignored.
  auto odd = feed({status_line, " stray\r\n", "no colon\r\n", "Age: 0\r\n", "\r\n"}, {200, 200, 200, 200, 200},
                  BodyPlan{0, false, nullptr});
  // The stray lines end neither the head nor the exchange. This plan differs from the others in
  // not wanting a body, which shows up as SkipBody once the head is complete.
  EXPECT_TRUE(odd.Done);
  EXPECT_TRUE(odd.SkipBody);
  EXPECT_EQ(odd.Response.Headers, (std::vector<std::pair<std::string, std::string>>{{"Age", "0"}}));

  // Trailers after the final head change nothing of it.
  auto trailers = feed(
      {status_line, "Age: 0\r\n", "\r\n", "Age: 5\r\n", "HTTP/1.1 301 Moved\r\n", "Location: /elsewhere\r\n", "\r\n"},
      {200, 200, 200, 200, 301, 301, 301}, body);
  // Once Done is set, later lines are taken without effect, even a new status line with a 301.
  // Otherwise a trailer could add an Age or turn a good answer into a redirect.
  EXPECT_TRUE(trailers.Done);
  EXPECT_FALSE(trailers.Redirect);
  EXPECT_EQ(trailers.Response.Status, 200);
  EXPECT_EQ(trailers.Response.Headers, (std::vector<std::pair<std::string, std::string>>{{"Age", "0"}}));
}

TEST_F(ProbeTest, ClientRejectsAnUntrustedCertificate) {
  server_->SetHandler([](const HttpRequest&) { return HttpResponse::Json(200, "{}"); });
  // The system roots do not include the test CA.
  auto r = probeClient(Dial()).Get(Context::Background(), OriginURL("/x"), {}, BodyPlan{10, true, nullptr});
  EXPECT_FALSE(r);
}

// The parsed bundle is shared between exchanges, so a bundle that is replaced
// (as a CA update does) must be read again for the next exchange, both ways.
TEST_F(ProbeTest, ClientTrustsTheBundleAsItIsNow) {
  server_->SetHandler([](const HttpRequest&) { return HttpResponse::Json(200, "{}"); });
  // Issued for the same host name, so the CA is the sole difference. The server keeps its
  // certificate from pki_ throughout.
  auto other = TestPKI::Create({kOriginHost});
  ASSERT_TRUE(other) << other.error().Text();
  const std::string bundle = pki_->Dir() + "/bundle.pem";
  // Copies to a side file and renames it over the bundle, so a reader finds either the old or the
  // new bundle and never a half-written one.
  auto install = [&](const std::string& ca_file) {
    const std::string next = bundle + ".new";
    std::filesystem::copy_file(ca_file, next, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(next, bundle);
  };
  ProbeTransport transport{bundle};
  // Makes a new client each time with an unchanged path, so a parsed bundle kept beyond one client
  // would be noticed here.
  auto get = [&] {
    return probeClient(Dial(), transport)
        .Get(Context::Background(), OriginURL("/x"), {}, BodyPlan{10, true, nullptr});
  };

  install(pki_->CAFile());
  EXPECT_TRUE(get());
  install((*other)->CAFile());
  EXPECT_FALSE(get()) << "a CA that left the bundle is still trusted";
  install(pki_->CAFile());
  EXPECT_TRUE(get()) << "a CA that came back is not trusted again";
  std::filesystem::remove(bundle);
  EXPECT_FALSE(get()) << "a missing bundle must fail the exchange";
}

// Several exchanges at once share one store.
TEST_F(ProbeTest, ClientVerifiesConcurrentExchanges) {
  server_->SetHandler([](const HttpRequest&) { return HttpResponse::Json(200, "{}"); });
  std::atomic<int> succeeded{0};
  {
    // The inner scope is what waits: each jthread joins in its destructor, so all six have
    // finished before the count is read.
    std::vector<std::jthread> clients;
    for (int i = 0; i < 6; ++i)
      clients.emplace_back([&] {
        auto r = probeClient(Dial(), transport_)
                     .Get(Context::Background(), OriginURL("/x"), {}, BodyPlan{10, true, nullptr});
        // The threads just count; the check is made once, on the test's own thread.
        if (r && r->Status == 200) succeeded++;
      });
  }
  EXPECT_EQ(succeeded.load(), 6);
}

TEST_F(ProbeTest, ClientEndsWithTheContext) {
  server_->SetHandler([](const HttpRequest&) {
    HttpResponse r = HttpResponse::Json(200, "{}");
    r.Delay = 10s;
    return r;
  });
  // The context ends after 300 ms while the answer is held back for 10 s. The bound of 3 s below
  // tells apart an exchange that follows the context from one that waits for a limit of its own.
  const Context ctx = Context::Background().WithTimeout(300ms);
  const auto start = SteadyClock::now();
  auto r = probeClient(Dial(), transport_).Get(ctx, OriginURL("/x"), {}, BodyPlan{10, true, nullptr});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), kDeadlineExceeded);
  EXPECT_LT(SteadyClock::now() - start, 3s);
}

TEST(OriginRequestURLTest, RebuildsTheQuery) {
  struct Case {
    std::string url, format, want;
  };
  // The keys come out sorted and an old nonce is replaced: "b=2&nonce=x&a=1" becomes
  // "a=1&b=2&nonce=N". Repeated keys keep their order, escapes such as %2F and + stay as written,
  // and the fragment stays at the end. The ipify format also forces format=json over a value
  // already there.
  const std::vector<Case> cases = {
      {"https://o.test/ip", "", "https://o.test/ip?nonce=N"},
      {"https://o.test/ip?b=2&nonce=x&a=1", "nonce", "https://o.test/ip?a=1&b=2&nonce=N"},
      {"https://o.test/ip?z=a+b&y=%2F", "", "https://o.test/ip?nonce=N&y=%2F&z=a+b"},
      {"https://o.test/ip?k=1&k=2", "", "https://o.test/ip?k=1&k=2&nonce=N"},
      {"https://o.test/ip?a=1#top", "", "https://o.test/ip?a=1&nonce=N#top"},
      {"https://api.ipify.org/", "ipify", "https://api.ipify.org/?format=json&nonce=N"},
      {"https://api.ipify.org/?format=text", "ipify", "https://api.ipify.org/?format=json&nonce=N"},
  };
  for (const auto& c : cases) {
    auto got = OriginRequestURL(c.url, c.format, "N");
    ASSERT_TRUE(got) << c.url;
    EXPECT_EQ(*got, c.want) << c.url;
  }
  // The accepted formats in the table are "", "nonce" and "ipify"; any other name has to fail
  // here, before a request could be built from it.
  auto unknown = OriginRequestURL("https://o.test/ip", "text", "N");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Code(), kProbeFormat);
}

// An origin answer of exactly `size` bytes (padded with spaces).
std::string Answer(const std::string& ip, const std::string& nonce, size_t size = 0, const char* ip_key = "ip",
                   const char* nonce_key = "nonce") {
  std::string body = std::string("{\"") + ip_key + "\":\"" + ip + "\",\"" + nonce_key + "\":\"" + nonce + "\"}";
  // The comparison guards the unsigned subtraction; the default size of 0 adds no padding.
  if (body.size() < size) body += std::string(size - body.size(), ' ');
  return body;
}

TEST_F(ProbeTest, OriginCheck) {
  struct Case {
    std::string name;
    std::string format;
    std::function<HttpResponse(const std::string& nonce)> answer;
    std::string want_error;  // empty: succeeds with exit address 45.10.20.1
  };
  // The answers below capture this helper by reference, so it has to live as long as the table.
  auto json = [](std::string body) { return HttpResponse::Json(200, std::move(body)); };
  // A failure has its own code for each stage: size, status, cache and content. The 500 case
  // carries a valid body and the cached case a correct nonce, so neither would be caught by
  // reading the JSON alone. An answer without a nonce passes for the ipify format and no other.
  const std::vector<Case> cases = {
      {"echoed nonce", "nonce", [&](const std::string& n) { return json(Answer("45.10.20.1", n)); }, ""},
      {"4096 bytes", "", [&](const std::string& n) { return json(Answer("45.10.20.1", n, 4096)); }, ""},
      {"4097 bytes", "", [&](const std::string& n) { return json(Answer("45.10.20.1", n, 4097)); }, kProbeSize},
      {"capitalised members", "",
       [&](const std::string& n) { return json(Answer("45.10.20.1", n, 0, "IP", "Nonce")); }, ""},
      {"private address", "", [&](const std::string& n) { return json(Answer("10.1.2.3", n)); }, kProbeResponse},
      {"wrong nonce", "", [&](const std::string&) { return json(Answer("45.10.20.1", std::string(32, 'a'))); },
       kProbeResponse},
      {"ipify ignores the nonce", "ipify", [&](const std::string&) { return json("{\"ip\":\"45.10.20.1\"}"); }, ""},
      {"not JSON", "", [&](const std::string&) { return json("45.10.20.1"); }, kProbeResponse},
      {"ip not a text", "", [&](const std::string& n) { return json("{\"ip\":1,\"nonce\":\"" + n + "\"}"); },
       kProbeResponse},
      {"status 500", "", [&](const std::string& n) { return HttpResponse::Json(500, Answer("45.10.20.1", n)); },
       kProbeStatus},
      {"cached", "",
       [&](const std::string& n) {
         auto r = json(Answer("45.10.20.1", n));
         r.Headers.emplace_back("Age", "3");
         return r;
       },
       kProbeCached},
      {"redirect", "",
       [&](const std::string&) {
         HttpResponse r;
         r.Status = 307;
         r.Headers = {{"Location", "https://elsewhere.test/"}};
         return r;
       },
       kProbeFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearRequests();
    // The answer is built from the nonce in the request that really arrived, so the echo is right
    // unless the case itself spoils it.
    server_->SetHandler([&](const HttpRequest& r) { return c.answer(QueryValue(r, "nonce")); });
    ProbeOrigin o;
    o.ID = "o1";
    o.Format = c.format;
    // The URL already has a nonce, "old". The request must carry a new one in its place, and the
    // target checked below, "/ip?nonce=...&x=1", leaves no room for a second.
    o.URL = c.format == "ipify" ? std::string("https://api.ipify.org/") : OriginURL("/ip?x=1&nonce=old");
    auto got = CheckOrigin(Context::Background(), o, Dial(), transport_);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->ExitIP, "45.10.20.1");
      EXPECT_GT(got->Latency, Duration::zero());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Code(), c.want_error);
    }
    const auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.Header("Cache-Control"), "no-store, no-cache");
    EXPECT_EQ(r.Header("Pragma"), "no-cache");
    const std::string nonce = QueryValue(r, "nonce");
    EXPECT_TRUE(IsNonce(nonce)) << r.Target;
    if (c.format == "ipify") {
      EXPECT_EQ(r.Target, "/?format=json&nonce=" + nonce);
      // Dialed() is not cleared between the cases, so the latest address is the one at the back.
      EXPECT_EQ(Dialed().back(), "api.ipify.org:443");
    } else {
      EXPECT_EQ(r.Target, "/ip?nonce=" + nonce + "&x=1");
    }
  }
}

TEST_F(ProbeTest, OriginCheckRejectsAnUnknownFormatWithoutARequest) {
  ProbeOrigin o{"o1", OriginURL("/ip"), "text", ""};
  auto got = CheckOrigin(Context::Background(), o, Dial(), transport_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Code(), kProbeFormat);
  // The format is checked before the dial, so not even a connection was opened.
  EXPECT_TRUE(Dialed().empty());
}

TEST(RateTest, MegabitsPerSecond) {
  EXPECT_DOUBLE_EQ(RateMbps(4194304, 1s), 33.554432);
  EXPECT_DOUBLE_EQ(RateMbps(1000000, 2s), 4.0);
  EXPECT_DOUBLE_EQ(RateMbps(65536, 500ms), 1.048576);
}

TEST_F(ProbeTest, Throughput) {
  struct Case {
    std::string name;
    std::function<HttpResponse()> answer;
    std::string want_error;
  };
  auto body = [](size_t n) {
    HttpResponse r;
    r.Body = std::string(n, 'x');
    return r;
  };
  // 65536 bytes are enough and 61440 are not. 6 MiB exceeds the byte limit of 4194304 and still
  // succeeds, since reaching the limit ends the measurement normally. The gzip and 404 cases send
  // 100000 bytes, so they cannot fail for being too small; both give the encoding error.
  const std::vector<Case> cases = {
      {"4 MiB", [&] { return body(4194304); }, ""},
      {"more than the byte limit", [&] { return body(6 * 1024 * 1024); }, ""},
      {"exactly 64 KiB", [&] { return body(65536); }, ""},
      {"60 KiB", [&] { return body(60 * 1024); }, kThroughputInsufficient},
      {"gzip",
       [&] {
         auto r = body(100000);
         r.Headers = {{"Content-Encoding", "gzip"}};
         return r;
       },
       kThroughputEncoding},
      {"404",
       [&] {
         auto r = body(100000);
         r.Status = 404;
         return r;
       },
       kThroughputEncoding},
  };
  AutoPolicy p = DefaultPolicy();
  // The sizes in the table rest on these defaults; if the policy changes, this stops the test
  // before the cases lose their meaning.
  ASSERT_EQ(p.ThroughputBytes, 4194304);
  ASSERT_EQ(p.ThroughputSeconds, 3s);
  const ProbeOrigin o{"o1", OriginURL("/ip"), "", OriginURL("/payload")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearRequests();
    server_->SetHandler([&](const HttpRequest&) { return c.answer(); });
    auto got = Throughput(Context::Background(), o, Dial(), p, transport_);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_GT(*got, 0.0);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Code(), c.want_error);
    }
    const auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Target, "/payload");
    // Asks for the bytes as they are, because a compressed transfer would make the count wrong.
    // Unlike the other probes, this request has no Cache-Control.
    EXPECT_EQ(requests[0].Header("Accept-Encoding"), "identity");
    EXPECT_FALSE(requests[0].Header("Cache-Control"));
  }

  // The last field is the throughput URL; without one there is nothing to measure, which has its
  // own error code.
  const ProbeOrigin none{"o2", OriginURL("/ip"), "", ""};
  auto unavailable = Throughput(Context::Background(), none, Dial(), p, transport_);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().Code(), kThroughputUnavailable);
}

// A download that stalls after 100 KiB: the measurement's own end stops it
// normally, but the client's 4-second limit is a failure.
TEST_F(ProbeTest, ThroughputStallingDownload) {
  server_->SetHandler([](const HttpRequest&) {
    HttpResponse r;
    // The head promises 10000000 bytes but just 102400 follow, so the client is left waiting. That
    // amount is above the 65536 needed for a result.
    r.Raw = "HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n" + std::string(100 * 1024, 'x');
    return r;
  });
  const ProbeOrigin o{"o1", OriginURL("/ip"), "", OriginURL("/payload")};
  AutoPolicy p = DefaultPolicy();

  p.ThroughputSeconds = 1s;
  auto cut = Throughput(Context::Background(), o, Dial(), p, transport_);
  ASSERT_TRUE(cut) << cut.error().Text();
  EXPECT_GT(*cut, 0.0);
  // The whole window counts, the idle part included. 102400 bytes over 1 s are about 0.82 Mbps,
  // below the bound of about 0.91 for 900 ms; a rate taken over the short burst alone would be far
  // higher.
  EXPECT_LT(*cut, RateMbps(100 * 1024, 900ms));

  // Six seconds are longer than the client's own limit, so this time that limit comes first and
  // the bytes received so far do not save the result.
  p.ThroughputSeconds = 6s;
  auto stalled = Throughput(Context::Background(), o, Dial(), p, transport_);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().Code(), kThroughputFailed);
}

}  // namespace
}  // namespace orv::vpn
