#include "helper/vpn/service/api.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "helper/base/text.h"
#include "helper/vpn/model/errors.h"
#include "helper/vpn/net/http_client.h"

namespace orv::vpn {
namespace {

// Service codes that a failed request passes through unchanged.
constexpr std::array<std::string_view, 6> kPassThrough = {kAppAPIDisabled,       kSnapshotExpired,
                                                          kNoEligibleProfiles,   kPlatformNotVerified,
                                                          kSigningNotConfigured, kControlInfrastructureMissing};

constexpr int64_t kDefaultRetryAfter = 60;
constexpr int64_t kMaxRetryAfter = 3600;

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
    const std::string target = address.find(':') != std::string::npos ? "[" + address + "]:443" : address + ":443";
    Result<UniqueFd> conn = hook_.Connect ? hook_.Connect(ctx, *uplink, target, hook_.ConnectLimit)
                                          : BindDialer(*uplink).Dial(ctx, "tcp", target, hook_.ConnectLimit);
    if (conn) return conn;
  }
  return Fail(kAPIBootstrapUnavailable);
}

// ---------------------------------------------------------------------------
// HTTPS transport

// The one client of the API, with its connections kept between exchanges.
// Used only under the API's lock.
struct API::Transport {
  // Before `http`, which takes the dialer over.
  const std::string routeTable;
  std::string network;  // the route signature the kept connections were made under
  HttpClient http;

  // Kept connections leave through the uplink they were made on: once the
  // default route has moved (another uplink or gateway) they are closed, so
  // the next exchange dials through the current one.
  void FollowNetwork() {
    std::string now = routeSignature(routeTable);
    if (now != network) http.DropConnections();
    network = std::move(now);
  }

  Transport(BootstrapDialer dialer, std::string ca_file)
      : routeTable(dialer.RouteTable()),
        http(HttpOptions{
            .Dial = [dialer = std::move(dialer)](const Context& ctx, const std::string& host,
                                                 uint16_t port) { return dialer.Dial(ctx, host, port); },
            .CAFile = std::move(ca_file),
            .MaxHeaderBytes = kMaxResponseHeader,
            .Limit = kExchangeLimit,
            .ConnectLimit = std::nullopt,
            .KeepAlive = true,
        }) {}
};

// ---------------------------------------------------------------------------
// API

Result<std::unique_ptr<API>> NewAPI(const std::string& origin, SigningKeys keys,
                                    std::vector<std::string> bootstrap_addresses, ProbeOriginSink& runtime, Clock now,
                                    std::optional<TransportHook> hook) {
  // The one origin this build accepts: https, the API host without port or
  // user information, the exact path, no query and no fragment.
  if (origin != kAPIOrigin) return Fail(kAPIOriginRejected);
  TransportHook settings = hook ? std::move(*hook) : TransportHook{};
  std::string ca_file = settings.CAFile;
  auto transport =
      std::make_unique<API::Transport>(BootstrapDialer(std::move(bootstrap_addresses), std::move(settings)), ca_file);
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

  HttpCall call;
  call.Method = std::string(method);
  call.URL = origin_ + std::string(path);
  call.Headers = {"Content-Type: application/json", "Accept:", "Expect:"};
  if (body) call.Body = body->dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  if (auth) {
    if (!FitsAHeader(access_)) return Fail(kAPIRequestFailed);
    call.Headers.push_back("Authorization: Bearer " + access_);
  }
  client_->FollowNetwork();
  auto reply = client_->http.Send(ctx, call, HttpBodyPlan{kMaxResponseBody + 1, true, nullptr});
  if (auth) Wipe(call.Headers.back());
  Wipe(call.Body);
  if (!reply) return Fail(reply.error().Code() == kHTTPSetupFailed ? kAPIRequestFailed : kAPIUnavailable);

  // The body limit is judged before anything else about the answer.
  if (reply->BodyLimitReached) return Fail(kAPIResponseSize);
  // Once the final header is in, anything that stops the transfer (a reset,
  // the time limit, the caller's cancellation) is a failed read of the body.
  if (reply->BodyError) return Fail(kAPIResponseSize);

  const HttpReply& resp = *reply;
  if (status) *status = resp.Status;
  if (resp.Status == 429) {
    const int64_t seconds = RetryAfterSeconds(resp.Header("retry-after"));
    retryUntil_ = now_() + std::chrono::seconds(seconds);
    return Fail(kAPIRateLimited);
  }
  if (resp.Status == 200 || resp.Status == 201) return std::move(reply->Body);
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
