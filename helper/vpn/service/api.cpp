#include "helper/vpn/service/api.h"

#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <utility>

#include "helper/vpn/model/errors.h"
#include "helper/vpn/net/trust_store.h"

namespace orv::vpn {
namespace {

// Service codes that a failed request passes through unchanged.
constexpr std::array<std::string_view, 6> kPassThrough = {
    kAppAPIDisabled,      kSnapshotExpired,      kNoEligibleProfiles,
    kPlatformNotVerified, kSigningNotConfigured, kControlInfrastructureMissing};

constexpr int64_t kDefaultRetryAfter = 60;
constexpr int64_t kMaxRetryAfter = 3600;

void InitCurlOnce() {
  static const bool ready = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)ready;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Seconds to wait after a 429: a plain decimal count from 1 up, capped at an
// hour; anything else (missing, a date, a sign, garbage) means a minute.
int64_t RetryAfterSeconds(const std::optional<std::string>& header) {
  if (!header) return kDefaultRetryAfter;
  const std::string_view text = TrimSpace(*header);
  if (text.empty()) return kDefaultRetryAfter;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultRetryAfter;
    value = std::min<int64_t>(value * 10 + (c - '0'), kMaxRetryAfter + 1);
  }
  if (value < 1) return kDefaultRetryAfter;
  return std::min(value, kMaxRetryAfter);
}

// The service's error code from an error body, when it has the expected shape.
std::optional<std::string> ErrorCode(std::string_view body) {
  auto json = ParseJson(body, kAPIRequestRejected);
  if (!json || !json->is_object()) return std::nullopt;
  auto error = json->find("error");
  if (error == json->end() || !error->is_object()) return std::nullopt;
  auto code = error->find("code");
  if (code == error->end() || !code->is_string()) return std::nullopt;
  return code->get<std::string>();
}

struct Tokens {
  std::string Access;
  std::string Refresh;
  Instant Expiry;
};

// Reads a token response leniently: unknown keys are ignored, but a present
// token or expiry must have the right type.
std::optional<Tokens> ReadTokens(std::string_view body) {
  auto json = ParseJson(body, kAPIAuthInvalid);
  if (!json || !json->is_object()) return std::nullopt;
  Tokens t;
  auto text = [&](const char* key, std::string& out) {
    auto it = json->find(key);
    if (it == json->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::string expires;
  if (!text("access_token", t.Access) || !text("refresh_token", t.Refresh) || !text("expires_at", expires))
    return std::nullopt;
  auto expiry = ParseRFC3339(expires);
  if (!expiry) return std::nullopt;
  t.Expiry = *expiry;
  return t;
}

// A token goes into a header line: a CR or LF would end that line and start
// another, a NUL would cut it short.
bool FitsAHeader(std::string_view token) {
  return token.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The service no longer accepts the tokens presented (revoked or expired on
// its side): they are dropped and the installation starts afresh. A 401 or
// 403 that carries one of the service's pass-through codes is its verdict on
// something else (the platform, the API being off) and keeps the tokens.
bool TokensRefused(long status, const Error& error) {
  return (status == 401 || status == 403) && error.Code() == kAPIRequestRejected;
}

// Statuses that redirect when they carry a Location; any other 3xx is an
// ordinary failed answer.
bool IsRedirect(long status, const std::optional<std::string>& location) {
  const bool redirect_status = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  return redirect_status && location && !location->empty();
}

void Wipe(std::string& secret) {
  if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

// ---------------------------------------------------------------------------
// Bootstrap dialer

BootstrapDialer::BootstrapDialer(std::vector<std::string> addresses, TransportHook hook)
    : addresses_(std::move(addresses)), hook_(std::move(hook)) {}

Result<UniqueFd> BootstrapDialer::Dial(const Context& ctx, std::string_view host, uint16_t port) const {
  // The API host name is never resolved: only the provisioned addresses are dialed.
  if (host != kAPIHost || port != kAPIPort) return Fail(kAPIDestinationRejected);
  auto uplink = PhysicalInterface(hook_.RouteTable);
  if (!uplink) return Fail(uplink.error());
  for (const auto& address : addresses_) {
    if (!PublicIP(address)) continue;
    if (ctx.Done()) return Fail(ctx.Err());
    const std::string target =
        address.find(':') != std::string::npos ? "[" + address + "]:443" : address + ":443";
    Result<UniqueFd> conn = hook_.Connect ? hook_.Connect(ctx, *uplink, target, hook_.ConnectLimit)
                                          : BindDialer(*uplink).Dial(ctx, "tcp", target, hook_.ConnectLimit);
    if (conn) return conn;
  }
  return Fail(kAPIBootstrapUnavailable);
}

// ---------------------------------------------------------------------------
// HTTPS transport on libcurl

// One curl multi handle (it keeps idle connections between exchanges) and the
// settings every exchange shares. Used only under the API's lock.
struct API::Transport {
  BootstrapDialer dialer;
  std::string ca_file;
  CURLM* multi = nullptr;

  Transport(BootstrapDialer d, std::string ca) : dialer(std::move(d)), ca_file(std::move(ca)) {}
  ~Transport() {
    if (multi) curl_multi_cleanup(multi);
  }
};

namespace {

struct Response {
  long Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;  // names in lower case
  std::string Body;

  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [k, v] : Headers)
      if (k == name) return v;
    return std::nullopt;
  }
};

// State shared with curl's callbacks during one exchange.
struct Exchange {
  const BootstrapDialer* dialer = nullptr;
  Context ctx;
  std::string host;
  uint16_t port = 0;

  Response response;
  size_t header_bytes = 0;
  bool headers_complete = false;  // the final response's header has ended
  bool header_too_large = false;
  bool redirect = false;
  bool body_too_large = false;

  explicit Exchange(Context c) : ctx(std::move(c)) {}
};

curl_socket_t OpenSocket(void* data, curlsocktype purpose, curl_sockaddr*) {
  auto* ex = static_cast<Exchange*>(data);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto conn = ex->dialer->Dial(ex->ctx, ex->host, ex->port);
  if (!conn) return CURL_SOCKET_BAD;
  return conn->Release();
}

int SocketConnected(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (an interim 1xx may come first): its header is counted afresh.
    ex->response.Headers.clear();
    ex->header_bytes = 0;
    ex->headers_complete = false;
    const auto space = line.find(' ');
    long status = 0;
    if (space != std::string_view::npos) {
      for (size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        status = status * 10 + (line[i] - '0');
    }
    ex->response.Status = status;
  }
  ex->header_bytes += n;
  if (ex->header_bytes > kMaxResponseHeader) {
    ex->header_too_large = true;
    return 0;
  }
  const std::string_view trimmed = TrimSpace(line);
  if (trimmed.empty()) {
    if (ex->response.Status >= 100 && ex->response.Status < 200) return n;
    ex->headers_complete = true;
    // Redirects are refused; nothing is read from or sent to the new location.
    if (IsRedirect(ex->response.Status, ex->response.Header("location"))) {
      ex->redirect = true;
      return 0;
    }
    return n;
  }
  if (!line.starts_with("HTTP/")) {
    const auto colon = trimmed.find(':');
    if (colon != std::string_view::npos)
      ex->response.Headers.emplace_back(LowerASCII(trimmed.substr(0, colon)),
                                        std::string(TrimSpace(trimmed.substr(colon + 1))));
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (ex->response.Body.size() + n > kMaxResponseBody) {
    ex->body_too_large = true;
    return 0;
  }
  ex->response.Body.append(data, n);
  return n;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Adds a header line, freeing the list on failure.
bool AddHeader(std::unique_ptr<curl_slist, SlistDeleter>& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// API

Result<std::unique_ptr<API>> NewAPI(const std::string& origin, SigningKeys keys,
                                    std::vector<std::string> bootstrap_addresses, ProbeOriginSink& runtime, Clock now,
                                    std::optional<TransportHook> hook) {
  // The one origin this build accepts: https, the API host without port or
  // user information, the exact path, no query and no fragment.
  if (origin != kAPIOrigin) return Fail(kAPIOriginRejected);
  InitCurlOnce();
  TransportHook settings = hook ? std::move(*hook) : TransportHook{};
  std::string ca_file = settings.CAFile;
  auto transport =
      std::make_unique<API::Transport>(BootstrapDialer(std::move(bootstrap_addresses), std::move(settings)), ca_file);
  transport->multi = curl_multi_init();
  if (!transport->multi) return Fail(kAPIRequestFailed);
  if (!now) now = SystemNow;
  return std::unique_ptr<API>(new API(origin, std::move(keys), runtime, std::move(now), std::move(transport)));
}

API::API(std::string origin, SigningKeys keys, ProbeOriginSink& runtime, Clock now, std::unique_ptr<Transport> client)
    : origin_(std::move(origin)),
      client_(std::move(client)),
      keys_(std::move(keys)),
      runtime_(runtime),
      now_(std::move(now)) {}

API::~API() {
  Wipe(access_);
  Wipe(refresh_);
}

Result<std::string> API::request(const Context& ctx, std::string_view method, std::string_view path,
                                 const OrderedJson* body, bool auth, long* status) {
  if (status) *status = 0;
  if (now_().Before(retryUntil_)) return Fail(kAPIRateLimited);

  const std::string payload =
      body ? body->dump(-1, ' ', false, OrderedJson::error_handler_t::replace) : std::string();
  const std::string url = origin_ + std::string(path);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Fail(kAPIRequestFailed);

  // The whole exchange (connect, send, body) is bounded and ends with the caller.
  Exchange ex(ctx.WithTimeout(kExchangeLimit));
  ex.dialer = &client_->dialer;
  ex.host = kAPIHost;  // the origin is fixed, and redirects are never followed
  ex.port = kAPIPort;

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // curl resolves the host only through this entry; the address is never
  // used because every connection comes from the bootstrap dialer.
  std::unique_ptr<curl_slist, SlistDeleter> resolve;
  bool built = AddHeader(headers, "Content-Type: application/json") && AddHeader(headers, "Accept:") &&
               AddHeader(headers, "Expect:") &&
               AddHeader(resolve, std::string(kAPIHost) + ":443:127.0.0.1");
  if (built && auth) {
    if (!FitsAHeader(access_)) return Fail(kAPIRequestFailed);
    std::string bearer = "Authorization: Bearer " + access_;
    built = AddHeader(headers, bearer);
    Wipe(bearer);
  }
  if (!built) return Fail(kAPIRequestFailed);

  const long timeout_ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(ex.ctx.Remaining().value_or(kExchangeLimit)).count());
  CURL* e = easy.get();
  bool ok = curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_PROXY, "") == CURLE_OK &&  // ignore proxy settings of the environment
            curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max(timeout_ms, 1L)) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get()) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OpenSocket) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &ex) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, SocketConnected) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
  // The probes' shared store: one parsed copy of the bundle for the whole daemon.
  auto trust = SharedTrustStore(client_->ca_file);
  if (!trust) return Fail(kAPIRequestFailed);
  if (ok) ok = UseTrustStore(e, trust->get());
  if (ok && method == "POST") {
    ok = curl_easy_setopt(e, CURLOPT_POST, 1L) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size())) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, payload.c_str()) == CURLE_OK;
  } else if (ok && method == "GET") {
    ok = curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  } else {
    ok = false;
  }
  if (!ok) return Fail(kAPIRequestFailed);

  // Drive the transfer, waking on the context's fd so cancellation is immediate.
  if (curl_multi_add_handle(client_->multi, e) != CURLM_OK) return Fail(kAPIRequestFailed);
  CURLcode result = CURLE_OK;
  bool finished = false;
  bool multi_failed = false;
  while (!finished) {
    int running = 0;
    if (curl_multi_perform(client_->multi, &running) != CURLM_OK) {
      multi_failed = true;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(client_->multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (ex.ctx.Done()) break;
    curl_waitfd wake{ex.ctx.Fd(), CURL_WAIT_POLLIN, 0};
    if (curl_multi_poll(client_->multi, &wake, 1, 1000, nullptr) != CURLM_OK) {
      multi_failed = true;
      break;
    }
  }
  curl_multi_remove_handle(client_->multi, e);

  // The body limit is judged before anything else about the answer.
  if (ex.body_too_large) return Fail(kAPIResponseSize);
  if (multi_failed || ex.redirect || ex.header_too_large) return Fail(kAPIUnavailable);
  // Once the final header is in, anything that stops the transfer (a reset,
  // the time limit, the caller's cancellation) is a failed read of the body.
  if (!finished || result != CURLE_OK) return Fail(ex.headers_complete ? kAPIResponseSize : kAPIUnavailable);

  const Response& resp = ex.response;
  if (status) *status = resp.Status;
  if (resp.Status == 429) {
    const int64_t seconds = RetryAfterSeconds(resp.Header("retry-after"));
    retryUntil_ = now_() + std::chrono::seconds(seconds);
    return Fail(kAPIRateLimited);
  }
  if (resp.Status == 200 || resp.Status == 201) return std::move(ex.response.Body);
  if (auto code = ErrorCode(resp.Body)) {
    if (std::find(kPassThrough.begin(), kPassThrough.end(), *code) != kPassThrough.end()) return Fail(*code);
  }
  return Fail(kAPIRequestRejected);
}

Status API::authenticate(const Context& ctx, long* status) {
  if (status) *status = 0;
  if (now_().Before(expiry_.Add(-kTokenRenewMargin))) return Ok();

  OrderedJson body = OrderedJson::object();
  Result<std::string> answer;
  if (!refresh_.empty()) {
    body["refresh_token"] = refresh_;
    answer = request(ctx, "POST", "/auth/refresh", &body, false, status);
    Wipe(body["refresh_token"].get_ref<std::string&>());
  } else {
    body["app_version"] = kAppVersion;
    body["architecture"] = kArchitecture;
    body["platform"] = kPlatform;
    answer = request(ctx, "POST", "/installations", &body, false);
  }
  if (!answer) return Fail(answer.error());

  auto tokens = ReadTokens(*answer);
  Wipe(*answer);
  if (!tokens || tokens->Access.empty() || tokens->Refresh.empty() || !FitsAHeader(tokens->Access) ||
      !FitsAHeader(tokens->Refresh) || !tokens->Expiry.After(now_())) {
    if (tokens) {
      Wipe(tokens->Access);
      Wipe(tokens->Refresh);
    }
    return Fail(kAPIAuthInvalid);
  }
  Wipe(access_);
  Wipe(refresh_);
  access_ = std::move(tokens->Access);
  refresh_ = std::move(tokens->Refresh);
  expiry_ = tokens->Expiry;
  return Ok();
}

void API::dropTokens() {
  Wipe(access_);
  Wipe(refresh_);
  expiry_ = Instant();
}

Result<std::string> API::authorizedRequest(const Context& ctx, std::string_view method, std::string_view path,
                                           const OrderedJson* body) {
  // A refused refresh or call means the service no longer knows these tokens:
  // drop them and install afresh, once per call.
  bool installed_afresh = false;
  for (;;) {
    const bool held = !refresh_.empty();
    long status = 0;
    if (auto st = authenticate(ctx, &status); !st) {
      if (held && !installed_afresh && TokensRefused(status, st.error())) {
        dropTokens();
        installed_afresh = true;
        continue;
      }
      return Fail(st.error());
    }
    auto answer = request(ctx, method, path, body, true, &status);
    if (!answer && !installed_afresh && TokensRefused(status, answer.error())) {
      dropTokens();
      installed_afresh = true;
      continue;
    }
    return answer;
  }
}

Result<Plan> AcceptPlan(std::string_view body, const SigningKeys& keys, const Instant& now, const Selection& s) {
  Plan plan;
  if (!VerifySigned(body, keys, plan)) return Fail(ErrSignature());
  if (!plan.Validate(now)) return Fail(ErrSignature());
  for (const auto& p : plan.Profiles) {
    // Byte-for-byte: an upper-case spelling of the right digest is refused.
    if (p.Hash.empty() || p.Hash != ProfileDigest(p)) return Fail(ErrProfile());
    if (!p.Validate(now, s)) return Fail(ErrProfile());
  }
  return plan;
}

Result<std::vector<Profile>> API::Plans(const Context& ctx, const Selection& s) {
  std::lock_guard lock(mu_);
  if (s != planSelection_) planAfter_.clear();

  // Keys in byte order; the selection's own keys in their fixed order.
  OrderedJson selection = OrderedJson::object();
  selection["mode"] = s.Mode;
  selection["country"] = s.Country;
  selection["protocol"] = s.Protocol;
  selection["server"] = s.Server;
  selection["metered"] = s.Metered;
  OrderedJson body = OrderedJson::object();
  body["after_server"] = planAfter_;
  body["architecture"] = kArchitecture;
  body["core_version"] = kCoreVersion;
  body["platform"] = kPlatform;
  body["selection"] = std::move(selection);

  auto answer = authorizedRequest(ctx, "POST", "/connection-plans", &body);
  if (!answer) return Fail(answer.error());

  auto accepted = AcceptPlan(*answer, keys_, now_(), s);
  if (!accepted) return Fail(accepted.error());
  Plan& plan = *accepted;

  planSelection_ = s;
  if (!plan.Profiles.empty() && s.Server.empty()) planAfter_ = plan.Profiles.back().ServerID;
  runtime_.StoreProbeOrigins(plan.Probes);
  return std::move(plan.Profiles);
}

Result<std::string> API::Catalog(const Context& ctx) {
  std::lock_guard lock(mu_);
  return authorizedRequest(ctx, "GET", "/servers", nullptr);
}

}  // namespace orv::vpn
