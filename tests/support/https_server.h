// HTTPS on loopback for tests: a throwaway certificate authority made with the
// openssl tool, and a small threaded HTTP/1.1 server that answers with
// scripted responses and records every request.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "helper/base/error.h"
#include "helper/base/fd.h"
#include "helper/base/time.h"

namespace orv::test {

// A CA and one server certificate signed by it, in a temporary directory that
// is removed again with the object.
class TestPKI {
 public:
  // The server certificate names `dns_names` and the addresses 127.0.0.1 and ::1.
  static Result<std::unique_ptr<TestPKI>> Create(const std::vector<std::string>& dns_names);
  ~TestPKI();
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string CAFile() const { return dir_ + "/ca.pem"; }
  std::string CertFile() const { return dir_ + "/server.pem"; }
  std::string KeyFile() const { return dir_ + "/server.key"; }

  // A further server certificate from the same CA, naming only `dns_names`
  // (no addresses), in <label>.pem with its key in <label>.key.
  struct Leaf {
    std::string CertFile;
    std::string KeyFile;
  };
  Result<Leaf> Issue(const std::string& label, const std::vector<std::string>& dns_names) const;

 private:
  explicit TestPKI(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

struct HttpRequest {
  std::string Method;
  std::string Target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

struct HttpResponse {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;  // Content-Length is added when missing
  std::string Body;
  std::string Raw;          // when set, written verbatim instead of the fields above
  Duration Delay{};         // wait this long (or until the server stops) before answering
  bool Close = false;       // close the connection after this response
  bool Drop = false;        // close the connection without answering (after Delay)

  static HttpResponse Json(int status, std::string body) {
    HttpResponse r;
    r.Status = status;
    r.Headers = {{"Content-Type", "application/json"}};
    r.Body = std::move(body);
    return r;
  }
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpsServer {
 public:
  HttpsServer(const TestPKI& pki, HttpHandler handler);
  // Presents `leaf` instead of the PKI's own server certificate.
  HttpsServer(const TestPKI::Leaf& leaf, HttpHandler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Listens on address:port (port 0 picks a free one) and starts serving.
  Status Start(const std::string& address = "127.0.0.1", uint16_t port = 0);
  // Closes every connection and joins all threads; the listener closes with the object.
  void Stop();

  uint16_t Port() const { return port_; }
  void SetHandler(HttpHandler handler);
  // Every complete request received so far, in arrival order.
  std::vector<HttpRequest> Requests() const;
  void ClearRequests();
  // TCP connections accepted so far.
  int Connections() const { return connections_.load(); }

 private:
  void acceptLoop();
  void serve(UniqueFd conn);
  HttpResponse handle(const HttpRequest& request);

  struct TLSContext;
  std::unique_ptr<TLSContext> tls_;
  HttpHandler handler_;
  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;
  std::vector<std::thread> workers_;
  UniqueFd listener_;
  UniqueFd stop_;  // eventfd: readable once Stop() begins
  std::thread acceptor_;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
};

// A TCP listener on 127.0.0.1 that never completes a handshake: its accept
// queue is filled at once, so later connects hang without an answer.
class SilentListener {
 public:
  Status Start();
  uint16_t Port() const { return port_; }

 private:
  UniqueFd listener_;
  UniqueFd filler_;
  uint16_t port_ = 0;
};

// A port on 127.0.0.1 that is bound but not listening, so nobody else takes
// it while the object lives: connects are refused at once.
class RefusingPort {
 public:
  Status Start();
  uint16_t Port() const { return port_; }

 private:
  UniqueFd socket_;
  uint16_t port_ = 0;
};

}  // namespace orv::test
