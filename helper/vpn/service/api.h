// The client of the service's app API: HTTPS over connections that reach the
// API host through its provisioned bootstrap addresses on the physical uplink,
// the token lifecycle, signed connection plans and the server catalog.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/context.h"
#include "helper/base/error.h"
#include "helper/base/fd.h"
#include "helper/base/json.h"
#include "helper/base/time.h"
#include "helper/vpn/model/build.h"
#include "helper/vpn/model/engine.h"
#include "helper/vpn/model/paths.h"
#include "helper/vpn/model/profile.h"
#include "helper/vpn/model/selection.h"
#include "helper/vpn/model/signed.h"
#include "helper/vpn/net/network_linux.h"

namespace orv::vpn {

inline constexpr char kPlatform[] = "linux";
inline constexpr char kArchitecture[] = "amd64";
inline constexpr uint16_t kAPIPort = 443;

inline constexpr size_t kMaxResponseBody = 2097152;
inline constexpr size_t kMaxResponseHeader = 16384;
inline constexpr Duration kExchangeLimit = std::chrono::seconds(12);
inline constexpr Duration kBootstrapConnectLimit = std::chrono::seconds(4);
// Tokens are renewed once fewer than this remain.
inline constexpr Duration kTokenRenewMargin = std::chrono::seconds(60);

// Accepts a plan response for `s` at `now`: the signed envelope against `keys`,
// the plan's own rules, and every profile's digest and validity.
// ErrSignature() or ErrProfile() on refusal.
Result<Plan> AcceptPlan(std::string_view body, const SigningKeys& keys, const Instant& now, const Selection& s);

// Opens a TCP connection to `address` ("1.2.3.4:443" or "[2001:db8::1]:443")
// from a socket bound to `interface`, giving up after `limit`.
using BootstrapConnect = std::function<Result<UniqueFd>(const Context& ctx, const std::string& interface,
                                                        const std::string& address, Duration limit)>;

// Adjustments of the transport used only by tests; every default is the
// production behaviour.
struct TransportHook {
  std::string CAFile;                             // trust only this CA bundle instead of the system roots
  BootstrapConnect Connect;                       // replaces the interface-bound connect when set
  Duration ConnectLimit = kBootstrapConnectLimit;  // per bootstrap address
  std::string RouteTable = kRouteTablePath;       // where the physical uplink is looked up
};

// Reaches the API host without name resolution: each public bootstrap
// address in order, from a socket bound to the physical uplink.
class BootstrapDialer {
 public:
  explicit BootstrapDialer(std::vector<std::string> addresses, TransportHook hook = {});

  // Fails with "api_destination_rejected" for anything but the API host on
  // port 443, with the uplink lookup's error, or with "api_bootstrap_unavailable".
  Result<UniqueFd> Dial(const Context& ctx, std::string_view host, uint16_t port) const;

  // Where the physical uplink is looked up.
  const std::string& RouteTable() const { return hook_.RouteTable; }

 private:
  std::vector<std::string> addresses_;
  TransportHook hook_;
};

class API final : public vpn::Catalog {
 public:
  ~API() override;
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // Fetches, verifies and checks a connection plan for the selection; stores
  // its probe origins in the runtime and returns its profiles in order.
  Result<std::vector<Profile>> Plans(const Context& ctx, const Selection& selection) override;

  // The service's server catalog, unparsed.
  Result<std::string> Catalog(const Context& ctx);

  const std::string& Origin() const { return origin_; }

 private:
  friend Result<std::unique_ptr<API>> NewAPI(const std::string&, SigningKeys, std::vector<std::string>,
                                             ProbeOriginSink&, Clock, std::optional<TransportHook>);
  struct Transport;

  API(std::string origin, SigningKeys keys, ProbeOriginSink& runtime, Clock now, std::unique_ptr<Transport> client);

  // One exchange; `body` is encoded as JSON when given. `status`, when given,
  // receives the answer's HTTP status (0 when none arrived). Requires mu_.
  Result<std::string> request(const Context& ctx, std::string_view method, std::string_view path,
                              const OrderedJson* body, bool auth, long* status = nullptr);
  // Makes sure a usable access token is held; `status` as for request (0
  // when no exchange was needed). Requires mu_.
  Status authenticate(const Context& ctx, long* status = nullptr);
  // An exchange with the access token. When the service refuses it or the
  // refresh before it (401 or 403 without a pass-through code), the tokens
  // are dropped and the call is made once more after a new installation.
  // Requires mu_.
  Result<std::string> authorizedRequest(const Context& ctx, std::string_view method, std::string_view path,
                                        const OrderedJson* body);
  // Forgets both tokens and their expiry. Requires mu_.
  void dropTokens();

  // Everything below that changes; held across each exchange with the
  // service, so a "catalog" command waits for a plan request in flight.
  // Lock order: this, then the runtime's lock (StoreProbeOrigins) and the
  // shared trust store's; nothing that holds a lock calls into this client.
  std::mutex mu_;
  Instant retryUntil_;
  Selection planSelection_;
  std::string planAfter_;
  const std::string origin_;
  std::unique_ptr<Transport> client_;
  const SigningKeys keys_;
  // Tokens live only in memory and never leave this object.
  std::string access_;
  std::string refresh_;
  Instant expiry_;
  ProbeOriginSink& runtime_;
  const Clock now_;
};

// Builds the client. The origin must be exactly kAPIOrigin, else
// "api_origin_rejected". `bootstrap_addresses` are the configured
// "api_addresses" in file order. `hook` is for tests only.
Result<std::unique_ptr<API>> NewAPI(const std::string& origin, SigningKeys keys,
                                    std::vector<std::string> bootstrap_addresses, ProbeOriginSink& runtime,
                                    Clock now = SystemNow, std::optional<TransportHook> hook = std::nullopt);

}  // namespace orv::vpn
