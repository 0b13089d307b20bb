/*
 * Runs a small HTTPS server inside the test process, with certificates made by the openssl tool,
 * plus two helper sockets whose connects hang or are refused. A certificate set is created first,
 * the server loads one leaf from it, and Start() binds and launches the accept thread, which gives
 * each connection its own worker thread. A worker does the TLS handshake, then loops: parse a
 * request, record it, ask the handler, wait, write the answer. A mutex guards the handler, the
 * request log and the worker list. Stop() signals through an eventfd that each blocking wait on a
 * connection also polls.
 */
#include "tests/support/https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "helper/base/text.h"

extern char** environ;

namespace orv::test {
namespace {

// Runs the openssl tool with `args` in `dir`, its output discarded.
Status RunOpenSSL(const std::string& dir, std::vector<std::string> args) {
  // The program name goes in before the pointers are taken, because inserting later could move the
  // strings that argv points into.
  args.insert(args.begin(), "openssl");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The directory changes only in the child, so relative names such as ca.pem resolve there while
  // the test process keeps its own working directory.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail("openssl_spawn_failed", rc);
  int status = 0;
  // A signal can interrupt the wait, so EINTR retries; giving up there would leave the child
  // unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return FailErrno("waitpid_failed");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fail("openssl_failed");
  return Ok();
}

// Asks the kernel for the bound port, which is how callers learn the number chosen when they bound
// port 0. Returns 0 when the query fails.
uint16_t LocalPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// The port field stays zero, so the kernel picks a free one. The socket is bound but not
// listening; whether to listen is left to the caller.
Result<UniqueFd> BoundLoopbackSocket() {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return FailErrno("socket_failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return FailErrno("bind_failed");
  return fd;
}

// Codes outside the list get a placeholder phrase: 503 yields "HTTP/1.1 503 Status".
const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// A Raw answer bypasses everything below, including the length and Connection headers. Otherwise a
// Content-Length supplied by the handler is kept as given, even if it differs from the body size,
// and one is computed only when absent: an empty body gives "Content-Length: 0".
std::string Serialize(const HttpResponse& r) {
  if (!r.Raw.empty()) return r.Raw;
  std::string out = "HTTP/1.1 " + std::to_string(r.Status) + " " + Reason(r.Status) + "\r\n";
  bool has_length = false;
  for (const auto& [k, v] : r.Headers) {
    if (LowerASCII(k) == "content-length") has_length = true;
    out += k + ": " + v + "\r\n";
  }
  if (!has_length) out += "Content-Length: " + std::to_string(r.Body.size()) + "\r\n";
  if (r.Close) out += "Connection: close\r\n";
  out += "\r\n";
  out += r.Body;
  return out;
}

// One TLS connection on a non-blocking socket; every wait also ends when the
// server's stop fd becomes readable.
class TLSStream {
 public:
  TLSStream(SSL* ssl, int fd, int stop) : ssl_(ssl), fd_(fd), stop_(stop) {}
  ~TLSStream() { SSL_free(ssl_); }

  bool Handshake() {
    return Retry([&] { return SSL_accept(ssl_); }) > 0;
  }
  // Bytes read, or 0 at end of stream or failure.
  int Read(char* buf, int n) {
    // Retry reports failure as -1, which is raised to 0 so that callers see one value for every
    // kind of ending.
    return std::max(0, Retry([&] { return SSL_read(ssl_, buf, n); }));
  }
  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      // The cap keeps the length within int. 2.5 MiB goes out as 1 MiB, 1 MiB and 0.5 MiB. Pointer
      // and length stay fixed while Retry repeats a write, as OpenSSL expects of a repeated
      // SSL_write.
      const int chunk = static_cast<int>(std::min<size_t>(data.size(), 1 << 20));
      const int n = Retry([&] { return SSL_write(ssl_, data.data(), chunk); });
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void Shutdown() { SSL_shutdown(ssl_); }
  // Waits for `d` unless the server stops first; false when it stopped.
  bool Pause(Duration d) {
    pollfd p{stop_, POLLIN, 0};
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    // A timeout returns 0 and means the full delay passed; a readable stop fd returns 1 and ends
    // the wait early. Fractions of a millisecond are cut off.
    return poll(&p, 1, ms) == 0;
  }

 private:
  // Repeats a non-blocking OpenSSL call until it makes progress, sleeping in poll for whichever
  // direction OpenSSL asks for. A read may need the socket writable and a write may need it
  // readable, so the direction comes from the error, not from the operation.
  template <class Op>
  int Retry(Op op) {
    for (;;) {
      // SSL_get_error also looks at this thread's error queue, so an old entry left there could
      // turn a plain "want read" into a failure.
      ERR_clear_error();
      const int r = op();
      if (r > 0) return r;
      const int err = SSL_get_error(ssl_, r);
      short events;
      if (err == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
      } else {
        return -1;
      }
      pollfd fds[2] = {{fd_, events, 0}, {stop_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return -1;
      // Only the stop fd is examined here. Trouble on the connection itself wakes the poll and
      // then shows up when the operation is repeated.
      if (fds[1].revents) return -1;
    }
  }

  SSL* ssl_;
  int fd_;
  int stop_;
};

// Checked before each read, so the buffer can pass it by up to one chunk: at exactly 65536 bytes
// another 16384 may still be appended.
constexpr size_t kMaxRequestHead = 65536;

// Reads one request; nullopt at end of stream or on malformed input.
std::optional<HttpRequest> ReadRequest(TLSStream& stream, std::string& buffer) {
  // The buffer belongs to the connection and outlives this call. Bytes that arrived beyond the
  // previous request are searched first, so a following request already received needs no further
  // read.
  size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxRequestHead) return std::nullopt;
    char chunk[16384];
    const int n = stream.Read(chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  HttpRequest req;
  const std::string head = buffer.substr(0, head_end);
  buffer.erase(0, head_end + 4);
  size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  // The target lies between the first and last space. For "GET /a HTTP/1.1" these are at 3 and 6,
  // giving two characters from position 4, "/a". A line with a single space has both at the same
  // place and is rejected.
  const size_t sp1 = request_line.find(' ');
  const size_t sp2 = request_line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
  req.Method = request_line.substr(0, sp1);
  req.Target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t content_length = 0;
  while (line_end != std::string::npos) {
    const size_t start = line_end + 2;
    // Moved on before the line is examined, so skipping a line without a colon still advances. The
    // last header has no line break after it, which leaves npos here and ends the loop.
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // For a value of blanks only, the search returns npos and the erase empties the string.
    value.erase(0, value.find_first_not_of(" \t"));
    req.Headers.emplace_back(line.substr(0, colon), value);
    if (LowerASCII(line.substr(0, colon)) == "content-length")
      content_length = std::strtoull(value.c_str(), nullptr, 10);
  }
  // Part of the body may have arrived along with the head, so only the shortfall is read. Without
  // a Content-Length the count stays 0 and the body is empty.
  while (buffer.size() < content_length) {
    char chunk[16384];
    const int n = stream.Read(chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  req.Body = buffer.substr(0, content_length);
  buffer.erase(0, content_length);
  return req;
}

}  // namespace

// ---------------------------------------------------------------------------

Result<std::unique_ptr<TestPKI>> TestPKI::Create(const std::vector<std::string>& dns_names) {
  char templ[] = "/tmp/orv-pki-XXXXXX";
  if (!mkdtemp(templ)) return FailErrno("mkdtemp_failed");
  // The object owns the directory from here on, so each later failure return removes it through
  // the destructor.
  std::unique_ptr<TestPKI> pki(new TestPKI(templ));

  std::string san = "IP:127.0.0.1,IP:::1";
  for (const auto& name : dns_names) san += ",DNS:" + name;
  {
    // The inner scope closes the stream, which flushes the configuration to disk before openssl
    // reads it.
    std::ofstream cnf(pki->dir_ + "/openssl.cnf");
    cnf << "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = orv test\n"
        << "[ca_ext]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
        << "subjectKeyIdentifier = hash\n"
        << "[leaf_ext]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
        << "extendedKeyUsage = serverAuth\nsubjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n"
        << "subjectAltName = " << san << "\n";
    if (!cnf) return Fail("pki_write_failed");
  }
  // With -nodes the key is written unencrypted, so openssl asks for no passphrase; its standard
  // input is /dev/null and could not supply one.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto with = [&](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  if (auto s = RunOpenSSL(pki->dir_, with({"req", "-x509", "-config", "openssl.cnf", "-extensions", "ca_ext", "-days",
                                           "2", "-subj", "/CN=orv test CA", "-keyout", "ca.key", "-out", "ca.pem"},
                                          ec));
      !s)
    return Fail(s.error());
  if (auto s = RunOpenSSL(pki->dir_, with({"req", "-new", "-config", "openssl.cnf", "-subj", "/CN=orv test server",
                                           "-keyout", "server.key", "-out", "server.csr"},
                                          ec));
      !s)
    return Fail(s.error());
  // This must come last, since it needs the CA pair and the signing request from the two runs
  // above. The leaf extensions, including the names, are applied at signing because the request
  // does not carry them.
  if (auto s = RunOpenSSL(
          pki->dir_, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "2",
                      "-days", "2", "-extfile", "openssl.cnf", "-extensions", "leaf_ext", "-out", "server.pem"});
      !s)
    return Fail(s.error());
  return pki;
}

// The label serves as both file name and common name, and the files sit beside the CA's. Using a
// label again overwrites its earlier files, and "ca" or "server" would replace the main ones.
Result<TestPKI::Leaf> TestPKI::Issue(const std::string& label, const std::vector<std::string>& dns_names) const {
  std::string san;
  for (const auto& name : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + name;
  {
    std::ofstream cnf(dir_ + "/" + label + ".cnf");
    cnf << "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = " << label << "\n"
        << "[leaf_ext]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
        << "extendedKeyUsage = serverAuth\nsubjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n"
        << "subjectAltName = " << san << "\n";
    if (!cnf) return Fail("pki_write_failed");
  }
  if (auto s = RunOpenSSL(
          dir_, {"req", "-new", "-config", label + ".cnf", "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", label + ".key", "-out", label + ".csr"});
      !s)
    return Fail(s.error());
  if (auto s = RunOpenSSL(
          dir_, {"x509", "-req", "-in", label + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                 "-days", "2", "-extfile", label + ".cnf", "-extensions", "leaf_ext", "-out", label + ".pem"});
      !s)
    return Fail(s.error());
  return Leaf{dir_ + "/" + label + ".pem", dir_ + "/" + label + ".key"};
}

TestPKI::~TestPKI() {
  std::error_code ec;
  // The overload taking an error code is used so that a failed removal does not throw out of the
  // destructor.
  std::filesystem::remove_all(dir_, ec);
}

std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  const std::string want = LowerASCII(name);
  for (const auto& [k, v] : Headers)
    if (LowerASCII(k) == want) return v;
  return std::nullopt;
}

// ---------------------------------------------------------------------------

struct HttpsServer::TLSContext {
  SSL_CTX* ctx = nullptr;
  ~TLSContext() { SSL_CTX_free(ctx); }
};

HttpsServer::HttpsServer(const TestPKI& pki, HttpHandler handler)
    : HttpsServer(TestPKI::Leaf{pki.CertFile(), pki.KeyFile()}, std::move(handler)) {}

HttpsServer::HttpsServer(const TestPKI::Leaf& leaf, HttpHandler handler)
    : tls_(std::make_unique<TLSContext>()), handler_(std::move(handler)) {
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  if (tls_->ctx) {
    // A constructor has no status to return, so load failures are left for Start(), whose key
    // check fails when the certificate or key is missing or they do not match.
    SSL_CTX_use_certificate_chain_file(tls_->ctx, leaf.CertFile.c_str());
    SSL_CTX_use_PrivateKey_file(tls_->ctx, leaf.KeyFile.c_str(), SSL_FILETYPE_PEM);
  }
}

HttpsServer::~HttpsServer() { Stop(); }

Status HttpsServer::Start(const std::string& address, uint16_t port) {
  if (!tls_->ctx || SSL_CTX_check_private_key(tls_->ctx) != 1) return Fail("tls_setup_failed");
  // A peer that hangs up mid-answer must not kill the test process.
  signal(SIGPIPE, SIG_IGN);
  sockaddr_storage addr{};
  socklen_t len;
  int family;
  if (address.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = family = AF_INET6;
    a6->sin6_port = htons(port);
    if (inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) != 1) return Fail("address_invalid");
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = family = AF_INET;
    a4->sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &a4->sin_addr) != 1) return Fail("address_invalid");
    len = sizeof *a4;
  }
  // Non-blocking, because a client can vanish between poll and accept; a blocking accept would
  // then hang and miss the stop signal.
  listener_.Reset(socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener_) return FailErrno("socket_failed");
  const int one = 1;
  setsockopt(listener_.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listener_.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return FailErrno("bind_failed");
  if (listen(listener_.Get(), 64) != 0) return FailErrno("listen_failed");
  port_ = LocalPort(listener_.Get());
  stop_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_) return FailErrno("eventfd_failed");
  // Started last: the thread reads the listener and the stop fd without a lock, so both must be
  // set before it exists.
  acceptor_ = std::thread([this] { acceptLoop(); });
  return Ok();
}

// The order matters. The eventfd is never read, so one write keeps it readable for the acceptor
// and all workers. The acceptor is joined first so that no worker is added after the swap, and
// workers are joined without the lock because handle() takes it. A second call finds nothing left
// to join. It must not run inside a handler, where a worker would join itself.
void HttpsServer::Stop() {
  if (stop_) {
    uint64_t one = 1;
    [[maybe_unused]] auto r = write(stop_.Get(), &one, sizeof one);
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  // The listener stays open (unserved) until destruction, so the server's own
  // descriptors do not change between Start and the end of a test.
}

void HttpsServer::SetHandler(HttpHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<HttpRequest> HttpsServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpsServer::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

HttpResponse HttpsServer::handle(const HttpRequest& request) {
  HttpHandler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    // The handler is copied under the lock and called outside it, so it may be slow, or call
    // Requests() or SetHandler() itself, without blocking other workers or deadlocking. The
    // request is logged first, so it is visible even while its answer is pending.
    handler = handler_;
  }
  return handler ? handler(request) : HttpResponse::Json(404, "");
}

void HttpsServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    UniqueFd conn(accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) continue;
    connections_.fetch_add(1);
    // Stop() takes the worker list under the same lock. Finished threads stay in it until they are
    // joined there.
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, c = std::move(conn)]() mutable { serve(std::move(c)); });
  }
}

void HttpsServer::serve(UniqueFd conn) {
  SSL* ssl = SSL_new(tls_->ctx);
  if (!ssl) return;
  SSL_set_fd(ssl, conn.Get());
  // Locals are destroyed before the parameter, so the SSL object is freed while its descriptor is
  // still open. SSL_set_fd does not take ownership; conn closes the socket.
  TLSStream stream(ssl, conn.Get(), stop_.Get());
  if (!stream.Handshake()) return;
  std::string buffer;
  for (;;) {
    auto request = ReadRequest(stream, buffer);
    if (!request) break;
    const HttpResponse response = handle(*request);
    // The delay comes before the drop check, so a response with both holds the connection open for
    // that time and then closes it unanswered.
    if (response.Delay > Duration::zero() && !stream.Pause(response.Delay)) break;
    if (response.Drop) break;
    if (!stream.WriteAll(Serialize(response))) break;
    const auto connection = request->Header("connection");
    if (response.Close || (connection && LowerASCII(*connection) == "close")) break;
  }
  stream.Shutdown();
}

// ---------------------------------------------------------------------------

Status SilentListener::Start() {
  auto fd = BoundLoopbackSocket();
  if (!fd) return Fail(fd.error());
  listener_ = std::move(*fd);
  // A backlog of 0 admits one connection; the filler takes that place, so the
  // SYNs of every later connect are dropped and those connects hang.
  if (listen(listener_.Get(), 0) != 0) return FailErrno("listen_failed");
  port_ = LocalPort(listener_.Get());
  filler_.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!filler_) return FailErrno("socket_failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  // The kernel completes this connect from the backlog, so it returns although nothing calls
  // accept. The socket is kept as a member because closing it would give up its hold on the queue.
  if (connect(filler_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return FailErrno("connect_failed");
  return Ok();
}

Status RefusingPort::Start() {
  auto fd = BoundLoopbackSocket();
  if (!fd) return Fail(fd.error());
  // Holding the socket keeps the port reserved; as listen is never called on it, the kernel
  // refuses connects.
  socket_ = std::move(*fd);
  port_ = LocalPort(socket_.Get());
  return Ok();
}

}  // namespace orv::test
