#include "helper/vpn/core/probe.h"

#include <curl/curl.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <map>
#include <memory>

#include "helper/base/json.h"
#include "helper/base/poll.h"
#include "helper/vpn/model/errors.h"
#include "helper/vpn/net/network_linux.h"
#include "helper/vpn/net/trust_store.h"

namespace orv::vpn {
namespace {

using SteadyClock = std::chrono::steady_clock;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// ---------------------------------------------------------------------------
// SOCKS5

// Reads exactly `n` bytes; a peer that closes early fails with "eof".
Status ReadFull(const Context& ctx, int fd, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return Fail(kEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return FailErrno(kReadFailed);
    if (auto w = WaitFd(ctx, fd, POLLIN); !w) return Fail(w.error());
  }
  return Ok();
}

Status WriteFull(const Context& ctx, int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t r = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return FailErrno(kWriteFailed);
    if (auto w = WaitFd(ctx, fd, POLLOUT); !w) return Fail(w.error());
  }
  return Ok();
}

Result<uint16_t> ParsePort(const std::string& text) {
  uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return Fail(kSOCKSPortInvalid);
  return port;
}

// The handshake on an open connection to the proxy.
Status SOCKSHandshake(const Context& ctx, int fd, const std::string& user, const std::string& password,
                      std::string_view address) {
  if (user.size() > 255 || password.size() > 255) return Fail(kSOCKSCredentialsInvalid);

  if (auto s = WriteFull(ctx, fd, std::string("\x05\x01\x02", 3)); !s) return s;
  std::array<uint8_t, 2> choice{};
  if (!ReadFull(ctx, fd, choice.data(), choice.size()) || choice[0] != 0x05 || choice[1] != 0x02) {
    return Fail(kSOCKSAuthRequired);
  }

  std::string auth;
  auth.push_back('\x01');
  auth.push_back(static_cast<char>(user.size()));
  auth += user;
  auth.push_back(static_cast<char>(password.size()));
  auth += password;
  if (auto s = WriteFull(ctx, fd, auth); !s) return s;
  std::array<uint8_t, 2> status{};
  if (!ReadFull(ctx, fd, status.data(), status.size()) || status[1] != 0x00) return Fail(kSOCKSAuthFailed);

  std::string host, port_text;
  if (!SplitHostPort(address, host, port_text) || host.size() > 253) return Fail(kSOCKSTargetInvalid);
  auto port = ParsePort(port_text);
  if (!port) return Fail(port.error());

  std::string request("\x05\x01\x00\x03", 4);
  request.push_back(static_cast<char>(host.size()));
  request += host;
  request.push_back(static_cast<char>(*port >> 8));
  request.push_back(static_cast<char>(*port & 0xff));
  if (auto s = WriteFull(ctx, fd, request); !s) return s;

  std::array<uint8_t, 4> head{};
  if (!ReadFull(ctx, fd, head.data(), head.size()) || head[1] != 0x00) return Fail(kSOCKSConnectFailed);
  size_t bound = 0;
  switch (head[3]) {
    case 0x01:
      bound = 4;
      break;
    case 0x04:
      bound = 16;
      break;
    case 0x03: {
      uint8_t len = 0;
      if (auto s = ReadFull(ctx, fd, &len, 1); !s) return s;
      bound = len;
      break;
    }
    default:
      return Fail(kSOCKSReplyInvalid);
  }
  // The bound address and port mean nothing to us; they must only be consumed
  // so the target's stream starts right after them.
  std::array<uint8_t, 255 + 2> rest{};
  return ReadFull(ctx, fd, rest.data(), bound + 2);
}

// ---------------------------------------------------------------------------
// HTTPS client on libcurl

bool CurlReady() {
  static const bool ready = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  return ready;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// State shared with curl's callbacks during one exchange.
struct Exchange {
  CURL* easy = nullptr;
  UniqueFd conn;  // handed to curl once; closed here if curl never took it
  BodyPlan plan;
  ResponseHead head;
  bool stoppedAtLimit = false;
};

curl_socket_t OpenSocket(void* data, curlsocktype, curl_sockaddr*) {
  auto* ex = static_cast<Exchange*>(data);
  if (!ex->conn) return CURL_SOCKET_BAD;  // keep-alive is off: one connection per request
  return ex->conn.Release();
}

int SocketConnected(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

bool IsRedirect(long status, const ProbeResponse& r) {
  const bool redirect_status = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  auto location = r.Header("Location");
  return redirect_status && location && !location->empty();
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
  return TakeHeadLine(ex->head, ex->plan, std::string_view(data, len), status) ? len : 0;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  ProbeResponse& response = ex->head.Response;
  const int64_t room = ex->plan.Limit - response.BodyBytes;
  const size_t take = static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(len)));
  if (ex->plan.Keep) response.Body.append(data, take);
  response.BodyBytes += static_cast<int64_t>(take);
  if (response.BodyBytes >= ex->plan.Limit) {
    // The limit is reached: a short count ends the transfer here.
    ex->stoppedAtLimit = true;
    return 0;
  }
  return len;
}

long Millis(Duration d) {
  return static_cast<long>(std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(d).count()));
}

// The dial address of a URL: its host (bracketed for IPv6) and port.
Result<std::string> DialAddress(CURLU* url) {
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_get(url, CURLUPART_HOST, &host, 0) != CURLUE_OK) return Fail(kURLInvalid);
  std::unique_ptr<char, decltype(&curl_free)> host_owner(host, curl_free);
  if (curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) return Fail(kURLInvalid);
  std::unique_ptr<char, decltype(&curl_free)> port_owner(port, curl_free);
  return std::string(host) + ":" + port;
}

std::string UrlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

Result<std::unique_ptr<CURLU, UrlDeleter>> ParseURL(const std::string& text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return Fail(kURLInvalid);
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return Fail(kURLInvalid);
  return url;
}

// ---------------------------------------------------------------------------
// Query encoding (application/x-www-form-urlencoded)

std::string QueryEscape(CURL* easy, const std::string& text) {
  char* escaped = curl_easy_escape(easy, text.data(), static_cast<int>(text.size()));
  if (escaped == nullptr) return {};
  std::string out;
  // curl escapes a space as %20; the form encoding writes "+".
  for (const char* p = escaped; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == '2' && p[2] == '0') {
      out.push_back('+');
      p += 2;
    } else {
      out.push_back(*p);
    }
  }
  curl_free(escaped);
  return out;
}

std::string QueryUnescape(CURL* easy, std::string text) {
  std::replace(text.begin(), text.end(), '+', ' ');
  int len = 0;
  char* raw = curl_easy_unescape(easy, text.data(), static_cast<int>(text.size()), &len);
  if (raw == nullptr) return text;
  std::string out(raw, static_cast<size_t>(len));
  curl_free(raw);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport.front() == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return false;
    host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    host = std::string(hostport.substr(0, colon));
    if (host.find(':') != std::string::npos) return false;
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) return false;
  if (hostport.substr(k).find(']') != std::string_view::npos) return false;
  port = std::string(hostport.substr(colon + 1));
  return true;
}

DialContext SOCKSDial(uint16_t port, std::string user, std::string password) {
  return [port, user = std::move(user), password = std::move(password)](
             const Context& ctx, std::string_view, std::string_view address) -> Result<UniqueFd> {
    auto conn = Dialer().Dial(ctx, "tcp", "127.0.0.1:" + std::to_string(port), kSOCKSConnectLimit);
    if (!conn) return Fail(conn.error());
    // Every wait below ends with the handshake's bound or the caller's
    // context; the connection is closed (by UniqueFd) on any failure.
    const Context handshake = ctx.WithTimeout(kSOCKSHandshakeLimit);
    if (auto s = SOCKSHandshake(handshake, conn->Get(), user, password, address); !s) return Fail(s.error());
    return std::move(*conn);
  };
}

std::optional<std::string> ProbeResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (EqualFold(key, name)) return value;
  }
  return std::nullopt;
}

bool TakeHeadLine(ResponseHead& head, const BodyPlan& plan, std::string_view line, long status) {
  // Lines after the final head are trailers of a chunked body: the response
  // was judged on its head, and they change nothing.
  if (head.Done) return true;
  if (line.size() > kProbeMaxHeaderBytes - head.Bytes) {
    head.TooLarge = true;
    return false;
  }
  head.Bytes += line.size();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  ProbeResponse& r = head.Response;

  if (line.empty()) {
    if (status < 200) {
      // An informational head; the real one follows and is counted afresh.
      r.Headers.clear();
      head.Bytes = 0;
      return true;
    }
    r.Status = status;
    if (IsRedirect(status, r)) {
      head.Redirect = true;
      return false;
    }
    head.Done = true;
    if (plan.Limit <= 0 || (plan.Wanted && !plan.Wanted(r))) {
      // The caller wants no body: end the exchange at its head.
      head.SkipBody = true;
      return false;
    }
    return true;
  }
  if (line.starts_with("HTTP/")) {
    r.Headers.clear();
    return true;
  }
  if (IsBlank(line.front()) && !r.Headers.empty()) {
    // A folded line continues the field before it; one of blanks only adds nothing.
    const std::string_view more = TrimBlanks(line);
    std::string& value = r.Headers.back().second;
    if (!more.empty()) value += value.empty() ? std::string(more) : " " + std::string(more);
    return true;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return true;
  r.Headers.emplace_back(std::string(line.substr(0, colon)), std::string(TrimBlanks(line.substr(colon + 1))));
  return true;
}

ProbeClient::ProbeClient(DialContext dial, ProbeTransport transport)
    : dial_(std::move(dial)), transport_(std::move(transport)) {}

ProbeClient probeClient(DialContext dial, ProbeTransport transport) {
  return ProbeClient(std::move(dial), std::move(transport));
}

Result<ProbeResponse> ProbeClient::Get(const Context& ctx, const std::string& url_text,
                                       const std::vector<std::string>& headers, BodyPlan body) const {
  if (!CurlReady()) return Fail(kProbeRequestFailed);
  auto url = ParseURL(url_text);
  if (!url) return Fail(url.error());
  if (UrlPart(url->get(), CURLUPART_SCHEME) != "https") return Fail(kURLInvalid);
  auto address = DialAddress(url->get());
  if (!address) return Fail(address.error());

  // One bound for the whole exchange: the connection, TLS, head and body.
  const Context request = ctx.WithTimeout(kProbeRequestLimit);
  Exchange ex;
  ex.plan = body;
  auto conn = dial_(request, "tcp", *address);
  if (!conn) return Fail(conn.error());
  ex.conn = std::move(*conn);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Fail(kProbeRequestFailed);
  ex.easy = easy.get();

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  for (const auto& line : headers) {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) return Fail(kProbeRequestFailed);
    header_list.release();
    header_list.reset(next);
  }
  // The host is never looked up: the connection is already made, and this
  // entry only keeps curl from asking the system resolver.
  std::unique_ptr<curl_slist, SlistDeleter> resolve;
  const std::string host = UrlPart(url->get(), CURLUPART_HOST);
  if (!host.empty() && host.front() != '[') {
    char* port = nullptr;
    curl_url_get(url->get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    const std::string entry = host + ":" + (port != nullptr ? port : "443") + ":127.0.0.1";
    curl_free(port);
    resolve.reset(curl_slist_append(nullptr, entry.c_str()));
    if (!resolve) return Fail(kProbeRequestFailed);
  }

  CURL* e = easy.get();
  const long remaining = Millis(request.Remaining().value_or(kProbeRequestLimit));
  bool ok = curl_easy_setopt(e, CURLOPT_CURLU, url->get()) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_PROXY, "") == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, Millis(kProbeTLSLimit)) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, remaining) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OpenSocket) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &ex) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, SocketConnected) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get()) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  if (ok && resolve) ok = curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get()) == CURLE_OK;
  auto trust = SharedTrustStore(transport_.CAFile);
  if (!trust) return Fail(kProbeRequestFailed);
  if (ok) ok = UseTrustStore(e, trust->get());
  if (!ok) return Fail(kProbeRequestFailed);
  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return Fail(kProbeRequestFailed);

  std::optional<CURLcode> result;
  while (!result && !request.Done()) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    if (result || running == 0) break;
    curl_waitfd wake{request.Fd(), CURL_WAIT_POLLIN, 0};
    if (curl_multi_poll(multi.get(), &wake, 1, 1000, nullptr) != CURLM_OK) break;
  }
  curl_multi_remove_handle(multi.get(), e);
  ProbeResponse& response = ex.head.Response;
  response.BodyEnd = SteadyClock::now();

  if (!ex.head.Done) {
    if (ex.head.Redirect) return Fail(kRedirectRejected);
    if (ex.head.TooLarge) return Fail(kResponseHeaderTooLarge);
    if (request.Done()) return Fail(request.Err());
    return Fail(kProbeRequestFailed);
  }
  if (ex.stoppedAtLimit) {
    response.BodyLimitReached = true;
  } else if (ex.head.SkipBody) {
    // Nothing was asked of the body.
  } else if (!result || *result != CURLE_OK) {
    response.BodyError = request.Done() ? request.Err() : Error(kBodyReadFailed);
  }
  return std::move(response);
}

Result<std::string> RandomNonce() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return Fail(kRandomFailed);
  std::array<char, 33> hex{};
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  return std::string(hex.data(), 32);
}

Status CheckGoogle(const Context& ctx, DialContext dial, ProbeTransport transport) {
  return checkGoogle(ctx, probeClient(std::move(dial), std::move(transport)));
}

Status checkGoogle(const Context& ctx, const ProbeClient& client) {
  auto nonce = RandomNonce();
  if (!nonce) return Fail(kGoogleUnreachable);
  const std::string url = std::string("https://") + kGoogleCheckHost + kGoogleCheckPath + "?nonce=" + *nonce;
  auto response =
      client.Get(ctx, url, {"Cache-Control: no-store, no-cache", "Pragma: no-cache"}, BodyPlan{0, false, nullptr});
  if (!response || response->Status != 204) return Fail(kGoogleUnreachable);
  const auto age = response->Header("Age");
  if (age && !age->empty() && *age != "0") return Fail(kGoogleUnreachable);
  return Ok();
}

Result<std::string> OriginRequestURL(const std::string& url_text, const std::string& format,
                                     const std::string& nonce) {
  if (!CurlReady()) return Fail(kURLInvalid);
  auto url = ParseURL(url_text);
  if (!url) return Fail(url.error());
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Fail(kURLInvalid);

  // Pairs that do not decode cleanly are dropped, as a lenient query reader does.
  std::map<std::string, std::vector<std::string>> query;
  const std::string raw = UrlPart(url->get(), CURLUPART_QUERY);
  size_t pos = 0;
  while (pos <= raw.size() && !raw.empty()) {
    size_t amp = raw.find('&', pos);
    if (amp == std::string::npos) amp = raw.size();
    std::string pair = raw.substr(pos, amp - pos);
    pos = amp + 1;
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    const size_t eq = pair.find('=');
    std::string key = QueryUnescape(easy.get(), pair.substr(0, eq));
    std::string value = eq == std::string::npos ? "" : QueryUnescape(easy.get(), pair.substr(eq + 1));
    query[key].push_back(std::move(value));
  }

  query["nonce"] = {nonce};
  if (format == "ipify") {
    query["format"] = {"json"};
  } else if (!format.empty() && format != "nonce") {
    return Fail(kProbeFormat);
  }

  std::string encoded;
  for (const auto& [key, values] : query) {  // std::map: ascending key order
    for (const auto& value : values) {
      if (!encoded.empty()) encoded += "&";
      encoded += QueryEscape(easy.get(), key) + "=" + QueryEscape(easy.get(), value);
    }
  }
  // The query is appended by hand: curl would rewrite its escapes in lower case.
  const std::string fragment = UrlPart(url->get(), CURLUPART_FRAGMENT);
  if (curl_url_set(url->get(), CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
      curl_url_set(url->get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) {
    return Fail(kURLInvalid);
  }
  std::string out = UrlPart(url->get(), CURLUPART_URL);
  if (out.empty()) return Fail(kURLInvalid);
  out += "?" + encoded;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

bool DecodeOriginAnswer(const std::string& body, std::string& nonce, std::string& ip) {
  auto doc = ParseJson(body, kProbeResponse);
  if (!doc || !doc->is_object()) return false;
  bool have_ip = false;
  for (const auto& [key, value] : doc->items()) {
    const bool is_ip = EqualFold(key, "ip");
    const bool is_nonce = EqualFold(key, "nonce");
    if (!is_ip && !is_nonce) continue;
    if (value.is_null()) continue;
    if (!value.is_string()) return false;
    if (is_ip) {
      ip = value.get<std::string>();
      have_ip = true;
    } else {
      nonce = value.get<std::string>();
    }
  }
  return have_ip;
}

Result<OriginResult> CheckOrigin(const Context& ctx, const ProbeOrigin& o, DialContext dial,
                                 ProbeTransport transport) {
  auto nonce = RandomNonce();
  if (!nonce) return Fail(nonce.error());
  auto url = OriginRequestURL(o.URL, o.Format, *nonce);
  if (!url) return Fail(url.error());

  const auto start = SteadyClock::now();
  auto response = probeClient(std::move(dial), std::move(transport))
                      .Get(ctx, *url, {"Cache-Control: no-store, no-cache", "Pragma: no-cache"},
                           BodyPlan{static_cast<int64_t>(kOriginMaxBody) + 1, true, [](const ProbeResponse& r) {
                                      auto age = r.Header("Age");
                                      return r.Status == 200 && (!age || *age == "0");
                                    }});
  if (!response) return Fail(kProbeFailed);
  if (response->Status != 200) return Fail(kProbeStatus);
  if (auto age = response->Header("Age"); age && *age != "0") return Fail(kProbeCached);
  if (response->BodyError || response->BodyBytes > static_cast<int64_t>(kOriginMaxBody)) return Fail(kProbeSize);

  std::string answer_nonce, ip;
  if (!DecodeOriginAnswer(response->Body, answer_nonce, ip) || !PublicIP(ip)) return Fail(kProbeResponse);
  if (o.Format != "ipify" && answer_nonce != *nonce) return Fail(kProbeResponse);
  return OriginResult{ip, std::chrono::duration_cast<Duration>(SteadyClock::now() - start)};
}

double RateMbps(int64_t bytes, Duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  if (seconds <= 0) return 0;
  return static_cast<double>(bytes) * 8.0 / seconds / 1'000'000.0;
}

Result<double> Throughput(const Context& ctx, const ProbeOrigin& o, DialContext dial, const AutoPolicy& p,
                          ProbeTransport transport) {
  if (o.ThroughputURL.empty()) return Fail(kThroughputUnavailable);
  const Context measurement = ctx.WithTimeout(p.ThroughputSeconds);

  const auto start = SteadyClock::now();
  auto response = probeClient(std::move(dial), std::move(transport))
                      .Get(measurement, o.ThroughputURL, {"Accept-Encoding: identity"},
                           BodyPlan{std::max<int64_t>(p.ThroughputBytes, 0), false, [](const ProbeResponse& r) {
                                      auto encoding = r.Header("Content-Encoding");
                                      return r.Status == 200 && (!encoding || encoding->empty());
                                    }});
  if (!response) return Fail(kThroughputFailed);
  auto encoding = response->Header("Content-Encoding");
  if (response->Status != 200 || (encoding && !encoding->empty())) return Fail(kThroughputEncoding);
  if (response->BodyBytes < kThroughputMinBytes) return Fail(kThroughputInsufficient);
  // A read cut off by the measurement's own end is the normal way to stop.
  if (response->BodyError && !measurement.Done()) return Fail(kThroughputFailed);
  return RateMbps(response->BodyBytes, std::chrono::duration_cast<Duration>(response->BodyEnd - start));
}

}  // namespace orv::vpn
