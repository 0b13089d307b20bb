#include "helper/vpn/net/http_client.h"

#include <algorithm>
#include <charconv>

#include "helper/base/text.h"
#include "helper/vpn/net/trust_store.h"

namespace orv::vpn {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr long kCurlBackstopMargin = 250;  // ms past the context's deadline

struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// Adds a line to a curl list, keeping the list whole on failure.
bool Append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

// State shared with curl's callbacks during one exchange.
struct Exchange {
  Exchange(const HttpOptions& o, Context c, HttpBodyPlan p)
      : options(o), ctx(std::move(c)), plan(std::move(p)), head(o.MaxHeaderBytes) {}

  const HttpOptions& options;
  const Context ctx;
  const HttpBodyPlan plan;
  std::string host;
  uint16_t port = 0;
  CURL* easy = nullptr;
  HttpHead head;
  bool stoppedAtLimit = false;
  std::optional<Error> dialError;  // the last connection the dialer could not make
};

curl_socket_t OpenSocket(void* data, curlsocktype purpose, curl_sockaddr*) {
  auto* ex = static_cast<Exchange*>(data);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto conn = ex->options.Dial(ex->ctx, ex->host, ex->port);
  if (!conn) {
    ex->dialError = conn.error();
    return CURL_SOCKET_BAD;
  }
  return conn->Release();
}

// The dialer hands over connected sockets: curl must not connect them again.
int SocketConnected(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

bool IsRedirect(long status, const HttpReply& r) {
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
  HttpReply& response = ex->head.Response;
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

// The URL's host as written (an IPv6 address in brackets) and its port, the
// scheme's default when it names none.
bool HostAndPort(CURLU* url, std::string& host, uint16_t& port) {
  host = UrlPart(url, CURLUPART_HOST);
  char* text = nullptr;
  if (host.empty() || curl_url_get(url, CURLUPART_PORT, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) return false;
  const std::string_view digits(text);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  const bool ok = ec == std::errc() && end == digits.data() + digits.size();
  curl_free(text);
  return ok;
}

}  // namespace

bool CurlReady() {
  static const bool ready = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  return ready;
}

Result<CurlUrl> ParseURL(const std::string& text) {
  CurlUrl url(curl_url());
  if (!url) return Fail(kURLInvalid);
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return Fail(kURLInvalid);
  return url;
}

std::string UrlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

std::optional<std::string> HttpReply::Header(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (EqualFold(key, name)) return value;
  }
  return std::nullopt;
}

bool TakeHeadLine(HttpHead& head, const HttpBodyPlan& plan, std::string_view line, long status) {
  // Lines after the final head are trailers of a chunked body: the response
  // was judged on its head, and they change nothing.
  if (head.Done) return true;
  if (head.Bytes > head.MaxBytes || line.size() > head.MaxBytes - head.Bytes) {
    head.TooLarge = true;
    return false;
  }
  head.Bytes += line.size();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  HttpReply& r = head.Response;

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
  if ((line.front() == ' ' || line.front() == '\t') && !r.Headers.empty()) {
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

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)) {}

HttpClient::~HttpClient() { DropConnections(); }

void HttpClient::DropConnections() {
  // The kept connections live in the multi handle's cache, and go with it.
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  multi_ = nullptr;
}

Result<HttpReply> HttpClient::Send(const Context& ctx, const HttpCall& call, const HttpBodyPlan& body) {
  if (!CurlReady()) return Fail(kHTTPSetupFailed);
  auto url = ParseURL(call.URL);
  if (!url) return Fail(url.error());
  if (UrlPart(url->get(), CURLUPART_SCHEME) != "https") return Fail(kURLInvalid);

  // One bound for the whole exchange: the connection, TLS, head and body.
  Exchange ex(options_, ctx.WithTimeout(options_.Limit), body);
  if (!HostAndPort(url->get(), ex.host, ex.port)) return Fail(kURLInvalid);

  CurlEasy easy(curl_easy_init());
  if (!easy) return Fail(kHTTPSetupFailed);
  ex.easy = easy.get();
  // Kept connections live in the client's multi handle; otherwise each
  // exchange has its own, and its connection ends with it.
  std::unique_ptr<CURLM, MultiFree> own_multi;
  if (options_.KeepAlive) {
    if (multi_ == nullptr) multi_ = curl_multi_init();
  } else {
    own_multi.reset(curl_multi_init());
  }
  CURLM* multi = options_.KeepAlive ? multi_ : own_multi.get();
  if (multi == nullptr) return Fail(kHTTPSetupFailed);

  Slist header_list;
  for (const auto& line : call.Headers) {
    if (!Append(header_list, line)) return Fail(kHTTPSetupFailed);
  }
  // The host is never looked up: every connection comes from the dialer, and
  // this entry only keeps curl from asking the system resolver.
  Slist resolve;
  if (ex.host.front() != '[' && !Append(resolve, ex.host + ":" + std::to_string(ex.port) + ":127.0.0.1"))
    return Fail(kHTTPSetupFailed);

  CURL* e = easy.get();
  // curl's own timer is only a backstop, set a little past the context's
  // deadline: the context must end first, so that the caller sees the deadline
  // and not a failed exchange.
  const long remaining = Millis(ex.ctx.Remaining().value_or(options_.Limit)) + kCurlBackstopMargin;
  bool ok = curl_easy_setopt(e, CURLOPT_CURLU, url->get()) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_PROXY, "") == CURLE_OK &&  // ignore proxy settings of the environment
            curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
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
            curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get()) == CURLE_OK;
  if (ok && resolve) ok = curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get()) == CURLE_OK;
  if (ok && options_.ConnectLimit)
    ok = curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, Millis(*options_.ConnectLimit)) == CURLE_OK;
  if (ok && !options_.KeepAlive) {
    ok = curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK;
  }
  if (ok && call.Method == "POST") {
    // The body outlives the transfer, so curl reads it in place.
    ok = curl_easy_setopt(e, CURLOPT_POST, 1L) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.Body.size())) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_POSTFIELDS, call.Body.data()) == CURLE_OK;
  } else if (ok && call.Method == "GET") {
    ok = curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  } else {
    ok = false;
  }
  // One parsed copy of the trust anchors for the whole daemon.
  auto trust = SharedTrustStore(options_.CAFile);
  if (!trust) return Fail(kHTTPSetupFailed);
  if (ok) ok = UseTrustStore(e, trust->get());
  if (!ok) return Fail(kHTTPSetupFailed);

  // Drive the transfer, waking on the context's fd so cancellation is immediate.
  if (curl_multi_add_handle(multi, e) != CURLM_OK) return Fail(kHTTPSetupFailed);
  std::optional<CURLcode> result;
  while (!result && !ex.ctx.Done()) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
    }
    if (result || running == 0) break;
    curl_waitfd wake{ex.ctx.Fd(), CURL_WAIT_POLLIN, 0};
    if (curl_multi_poll(multi, &wake, 1, 1000, nullptr) != CURLM_OK) break;
  }
  curl_multi_remove_handle(multi, e);
  HttpReply& response = ex.head.Response;
  response.BodyEnd = SteadyClock::now();

  if (!ex.head.Done) {
    if (ex.head.Redirect) return Fail(kRedirectRejected);
    if (ex.head.TooLarge) return Fail(kResponseHeaderTooLarge);
    if (ex.dialError) return Fail(*ex.dialError);
    if (ex.ctx.Done()) return Fail(ex.ctx.Err());
    return Fail(kHTTPExchangeFailed);
  }
  if (ex.stoppedAtLimit) {
    response.BodyLimitReached = true;
  } else if (ex.head.SkipBody) {
    // Nothing was asked of the body.
  } else if (!result || *result != CURLE_OK) {
    response.BodyError = ex.ctx.Done() ? ex.ctx.Err() : Error(kBodyReadFailed);
  }
  return std::move(response);
}

}  // namespace orv::vpn
