// The daemon's one HTTPS client, on libcurl, for the service's API and the
// probes alike. Every connection comes from a dialer the caller supplies, so
// the host is never looked up and no proxy of the environment is used; the
// certificate is checked against the shared trust store; redirects are
// refused; the response head and body are capped; the exchange is bounded in
// time and ends with the caller's context.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helper/base/context.h"
#include "helper/base/error.h"
#include "helper/base/fd.h"
#include "helper/base/time.h"
#include "helper/vpn/model/errors.h"

namespace orv::vpn {

// The head of a response and as much of its body as the caller asked for.
struct HttpReply {
  long Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;  // the final response's, in order
  std::string Body;            // kept bytes, when asked to keep them
  int64_t BodyBytes = 0;       // body bytes received
  bool BodyLimitReached = false;  // the read stopped at the byte limit
  std::optional<Error> BodyError;  // why the body read broke off early, if it did
  std::chrono::steady_clock::time_point BodyEnd{};  // when the body read ended

  // The first header of that name, compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

// How much of a body to read: up to `Limit` bytes, kept in Body when `Keep`,
// and only when `Wanted` (if set) accepts the response head. A body that
// reaches the limit ends the exchange there with BodyLimitReached.
struct HttpBodyPlan {
  int64_t Limit = 0;
  bool Keep = false;
  std::function<bool(const HttpReply&)> Wanted;
};

// The response head as the client takes it in: libcurl hands over one raw
// line at a time (line end included), with the status code of the head that
// line belongs to. Informational (1xx) heads are dropped, a folded line
// (obs-fold) joins its field's value with one space, and values are trimmed of
// blanks. No head is taken in beyond MaxBytes, so no more than that is kept;
// lines after the final head (trailers) are ignored; no input makes the
// handler throw.
struct HttpHead {
  explicit HttpHead(size_t max_bytes) : MaxBytes(max_bytes) {}

  size_t MaxBytes;         // the largest head taken in
  HttpReply Response;      // the status and header fields read so far
  size_t Bytes = 0;        // bytes of the current head taken in
  bool Done = false;       // the final head is complete
  bool Redirect = false;   // stopped: a redirect, which the client refuses
  bool TooLarge = false;   // stopped: the head grew past MaxBytes
  bool SkipBody = false;   // stopped: the final head is complete and `plan` wants no body
};

// Takes one line of the head; false when the exchange ends here (one of the
// stops above). Nothing more is to be fed after a false.
bool TakeHeadLine(HttpHead& head, const HttpBodyPlan& plan, std::string_view line, long status);

// Opens a connected byte stream to `host` (as the URL writes it, an IPv6
// address in brackets) and `port` for one connection of an exchange.
using HttpDial = std::function<Result<UniqueFd>(const Context& ctx, const std::string& host, uint16_t port)>;

struct HttpOptions {
  HttpDial Dial;                          // every connection comes from here
  std::string CAFile;                     // trust only this bundle; empty: the system roots
  size_t MaxHeaderBytes = 0;              // a longer response head fails the exchange
  Duration Limit{};                       // the whole exchange: connection, TLS, head and body
  std::optional<Duration> ConnectLimit;   // the connection and the TLS handshake
  // Keep connections open for later exchanges of this client; without, each
  // exchange gets a fresh connection that is closed after it.
  bool KeepAlive = false;
};

struct HttpCall {
  std::string Method = "GET";          // "GET" or "POST"
  std::string URL;                     // https only
  std::vector<std::string> Headers;    // "Name: value"; "Name:" drops a header curl would add
  std::string Body;                    // sent with POST
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange, reading the body as `body` asks. Fails when no complete
  // response head arrives: kURLInvalid, kHTTPSetupFailed, the dialer's error,
  // kRedirectRejected, kResponseHeaderTooLarge, the context's error, or
  // kHTTPExchangeFailed. A later break in the body is reported in BodyError
  // (the context's error or kBodyReadFailed) instead. A client that keeps
  // connections serves one exchange at a time; one that does not can serve
  // several threads at once.
  Result<HttpReply> Send(const Context& ctx, const HttpCall& call, const HttpBodyPlan& body);

  // Closes every kept connection, so the next exchange dials afresh. An
  // exchange that breaks on a kept connection before any byte of its answer
  // arrived is already made once more on a new connection by libcurl; this
  // is for connections that no longer lead anywhere useful, after a change
  // of the network, before they are tried at all. Not during a Send.
  void DropConnections();

 private:
  const HttpOptions options_;
  CURLM* multi_ = nullptr;  // the kept connections, with KeepAlive
};

// libcurl's global set-up, done once; false when it failed.
bool CurlReady();

struct CurlEasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

// A URL parsed by libcurl; "url_invalid" when it does not parse.
Result<CurlUrl> ParseURL(const std::string& text);
// One part of a parsed URL; empty when it has none.
std::string UrlPart(CURLU* url, CURLUPart part);

}  // namespace orv::vpn
