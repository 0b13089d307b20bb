// Reachability probes over one path to the internet: Google's connectivity
// check, the exit address a probe origin sees, and a bounded download. The
// path is a connection maker: the SOCKS5 entry of a probe core, or a dialer
// bound to the tunnel interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helper/base/context.h"
#include "helper/base/error.h"
#include "helper/base/fd.h"
#include "helper/base/time.h"
#include "helper/vpn/model/auto_policy.h"
#include "helper/vpn/model/errors.h"
#include "helper/vpn/model/signed.h"
#include "helper/vpn/net/http_client.h"

namespace orv::vpn {

// Build-time constants. The ipify root URL (kIpifyURL) lives beside the plan
// rules that admit it, in signed.h.
#ifndef ORV_GOOGLE_CHECK_HOST
#define ORV_GOOGLE_CHECK_HOST "connectivitycheck.gstatic.com"
#endif
inline constexpr char kGoogleCheckHost[] = ORV_GOOGLE_CHECK_HOST;
inline constexpr char kGoogleCheckPath[] = "/generate_204";

// Limits of every probe exchange.
inline constexpr Duration kSOCKSConnectLimit = 4s;
inline constexpr Duration kSOCKSHandshakeLimit = 4s;
inline constexpr Duration kProbeTLSLimit = 4s;
inline constexpr Duration kProbeRequestLimit = 4s;
inline constexpr size_t kProbeMaxHeaderBytes = 8192;
inline constexpr size_t kOriginMaxBody = 4096;
inline constexpr int64_t kThroughputMinBytes = 65536;

// A connection maker: (context, network name, "host:port") to an open byte
// stream. Every probe runs over one.
using DialContext =
    std::function<Result<UniqueFd>(const Context& ctx, std::string_view network, std::string_view address)>;

// Splits "host:port" or "[host]:port" the way a dialer does; false when the
// text is not of that form.
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port);

// Connections through the authenticated SOCKS5 inbound of a local core at
// 127.0.0.1:port. The target is always sent as a domain name.
DialContext SOCKSDial(uint16_t port, std::string user, std::string password);

// Adjustments of the probe client used only by tests; the defaults are the
// production behaviour.
struct ProbeTransport {
  std::string CAFile;  // trust only this CA bundle instead of the system roots
};

// A probe's response and how much of its body to read (see http_client.h).
using ProbeResponse = HttpReply;
using BodyPlan = HttpBodyPlan;

// The response head as the probe client takes it in: no more than
// kProbeMaxHeaderBytes of it.
struct ResponseHead : HttpHead {
  ResponseHead() : HttpHead(kProbeMaxHeaderBytes) {}
};

// The locked-down HTTPS client of every probe: each request gets a fresh
// connection from the dialer, no proxy from the environment, no transparent
// compression, 4 s for TLS, 8192 bytes of response headers, 4 s per request
// including the body, the platform's certificate checks, and redirects
// refused with "redirect_rejected". Each caller makes its own client.
class ProbeClient {
 public:
  ProbeClient(DialContext dial, ProbeTransport transport = {});

  // Sends a GET and reads the body as `body` asks. Fails when no complete
  // response head arrives (the context's error, a dial or TLS failure, a
  // redirect, an oversized head); a later break in the body is reported in
  // BodyError instead.
  Result<ProbeResponse> Get(const Context& ctx, const std::string& url, const std::vector<std::string>& headers,
                            BodyPlan body) const;

 private:
  DialContext dial_;
  ProbeTransport transport_;
};

ProbeClient probeClient(DialContext dial, ProbeTransport transport = {});

// 32 lowercase hexadecimal characters from 16 random bytes.
Result<std::string> RandomNonce();

// Succeeds only when Google's check answers 204 with Age absent, empty or "0";
// every failure is "google_unreachable".
Status CheckGoogle(const Context& ctx, DialContext dial, ProbeTransport transport = {});
Status checkGoogle(const Context& ctx, const ProbeClient& client);

struct OriginResult {
  std::string ExitIP;
  Duration Latency{};
};

// The query of `url` with "nonce" set (and "format" = "json" for ipify),
// written back with its keys in ascending order. "probe_format" for an
// unknown format; URL parse errors pass through.
Result<std::string> OriginRequestURL(const std::string& url, const std::string& format, const std::string& nonce);

// Decodes an origin's answer: a JSON object whose members "ip" and "nonce"
// are matched without regard to case (others are ignored) and must be text or
// null. True only when a text "ip" was found; "nonce" is left as it was when
// absent.
bool DecodeOriginAnswer(const std::string& body, std::string& nonce, std::string& ip);

// The exit address the origin saw and how long the exchange took.
Result<OriginResult> CheckOrigin(const Context& ctx, const ProbeOrigin& o, DialContext dial,
                                 ProbeTransport transport = {});

// Download speed from the origin's throughput URL in Mbit/s, within the
// policy's byte and time limits.
Result<double> Throughput(const Context& ctx, const ProbeOrigin& o, DialContext dial, const AutoPolicy& p,
                          ProbeTransport transport = {});

// bytes * 8 / seconds / 1e6.
double RateMbps(int64_t bytes, Duration elapsed);

}  // namespace orv::vpn
