/*
 * Measures one path to the internet by sending GET requests through a connection maker supplied by
 * the caller. SOCKSDial builds such a maker from a local SOCKS5 proxy, and ProbeClient::Get runs
 * one exchange over whichever maker it was given. The Google check, the origin check and the
 * download measurement sit on top of Get and turn its reply into a verdict, an address with a
 * latency, or a rate. For an origin check a fresh nonce travels from RandomNonce through
 * OriginRequestURL into the request, and is compared with the decoded answer unless the format is
 * ipify. Nothing mutable is kept between calls, so one check does not depend on another having
 * run.
 */
#include "helper/vpn/core/probe.h"

#include <openssl/rand.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <memory>

#include "helper/base/json.h"
#include "helper/base/poll.h"
#include "helper/base/text.h"
#include "helper/vpn/model/errors.h"
#include "helper/vpn/net/network_linux.h"

namespace orv::vpn {
namespace {

using SteadyClock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// SOCKS5

// Reads exactly `n` bytes; a peer that closes early fails with "eof".
Status ReadFull(const Context& ctx, int fd, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    // The read is tried first and WaitFd is entered only when the socket has nothing to give, so
    // bytes that are already there cost no poll. The context is consulted only in that wait.
    ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    // Zero means the peer closed its side. errno is not set in that case, so this test has to come
    // before the errno tests.
    if (r == 0) return Fail(kEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return FailErrno(kReadFailed);
    if (auto w = WaitFd(ctx, fd, POLLIN); !w) return Fail(w.error());
  }
  return Ok();
}

// Loops because send may take only part of the data; `sent` marks where the next attempt resumes.
// Empty data succeeds without touching the socket.
Status WriteFull(const Context& ctx, int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE, reported as kWriteFailed,
    // instead of raising SIGPIPE, whose default action ends the process.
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

// Accepts decimal digits only, with no sign, space or trailing text. "443" gives 443, "443x" fails
// because parsing stops before the end, and "65536" fails because it does not fit 16 bits. "0" is
// accepted.
Result<uint16_t> ParsePort(const std::string& text) {
  uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return Fail(kSOCKSPortInvalid);
  return port;
}

// The handshake on an open connection to the proxy.
Status SOCKSHandshake(const Context& ctx, int fd, const std::string& user, const std::string& password,
                      std::string_view address) {
  // Each credential is sent behind a one-byte length, so 255 is the longest that can be expressed;
  // a longer one would be sent with a truncated length and throw the peer out of step.
  if (user.size() > 255 || password.size() > 255) return Fail(kSOCKSCredentialsInvalid);

  // Version 5, one method on offer: 0x02, username and password. Unauthenticated access is not
  // offered, so a reply choosing any other method ends the handshake, and so does a failed read of
  // that reply.
  if (auto s = WriteFull(ctx, fd, std::string("\x05\x01\x02", 3)); !s) return s;
  std::array<uint8_t, 2> choice{};
  if (!ReadFull(ctx, fd, choice.data(), choice.size()) || choice[0] != 0x05 || choice[1] != 0x02) {
    return Fail(kSOCKSAuthRequired);
  }

  // The login message has its own version byte, 0x01, followed by length and user, then length and
  // password. In the two-byte reply, a second byte of zero means accepted.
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
  // 253 is the longest textual domain name, and it also keeps the length within the single byte
  // written below.
  if (!SplitHostPort(address, host, port_text) || host.size() > 253) return Fail(kSOCKSTargetInvalid);
  auto port = ParsePort(port_text);
  if (!port) return Fail(port.error());

  // The explicit length 4 is needed because the literal contains a zero byte, at which a plain C
  // string would end. The bytes are version 5, CONNECT, reserved, and address type 3 (domain
  // name), so the host goes to the proxy as text and is not resolved here.
  std::string request("\x05\x01\x00\x03", 4);
  request.push_back(static_cast<char>(host.size()));
  request += host;
  // The port goes out high byte first: 443 is 0x01BB, sent as 0x01 and then 0xBB.
  request.push_back(static_cast<char>(*port >> 8));
  request.push_back(static_cast<char>(*port & 0xff));
  if (auto s = WriteFull(ctx, fd, request); !s) return s;

  std::array<uint8_t, 4> head{};
  if (!ReadFull(ctx, fd, head.data(), head.size()) || head[1] != 0x00) return Fail(kSOCKSConnectFailed);
  // The fourth reply byte gives the type of the bound address and so its length: 4 bytes for IPv4,
  // 16 for IPv6, or a length byte of its own for a name. An unknown type has no known length, so
  // the start of the stream could not be found.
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
  // The 2 is the port. The largest case, a 255-byte name plus the port, exactly fills `rest`.
  // Reading more than this would swallow the first bytes of the target's stream.
  return ReadFull(ctx, fd, rest.data(), bound + 2);
}

// ---------------------------------------------------------------------------
// Query encoding (application/x-www-form-urlencoded)

std::string QueryEscape(CURL* easy, const std::string& text) {
  char* escaped = curl_easy_escape(easy, text.data(), static_cast<int>(text.size()));
  if (escaped == nullptr) return {};
  std::string out;
  // curl escapes a space as %20; the form encoding writes "+".
  for (const char* p = escaped; *p != '\0'; ++p) {
    // A literal percent sign has already become %25, so %20 here can only stand for a space: "a b"
    // is escaped to "a%20b" and written as "a+b". The comparisons stop at the first mismatch, so
    // the terminator is never passed.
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
  // Plus signs must be replaced before the percent escapes are decoded. "a+b%2B" becomes "a b+";
  // in the other order the decoded plus would turn into a space as well.
  std::replace(text.begin(), text.end(), '+', ' ');
  int len = 0;
  char* raw = curl_easy_unescape(easy, text.data(), static_cast<int>(text.size()), &len);
  if (raw == nullptr) return text;
  // The length comes from curl, not from a terminator, because %00 decodes to a zero byte inside
  // the text.
  std::string out(raw, static_cast<size_t>(len));
  curl_free(raw);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  // The last colon separates the port. For "[::1]:443" that is index 5, right after the bracket at
  // 4, giving host "::1" and port "443". Without brackets the host may hold no colon, so "::1:443"
  // is refused as ambiguous. Host or port may come back empty, and `host` may already be
  // overwritten when the result is false.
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
  // `j` and `k` skip the one bracket pair accepted above, so a bracket found anywhere else makes
  // the text malformed.
  if (hostport.substr(j).find('[') != std::string_view::npos) return false;
  if (hostport.substr(k).find(']') != std::string_view::npos) return false;
  port = std::string(hostport.substr(colon + 1));
  return true;
}

// The returned function owns copies of the credentials and can be called repeatedly, opening a new
// connection each time. It ignores the network name. Connecting and the handshake have separate
// limits, both under the caller's context.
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

ProbeClient::ProbeClient(DialContext dial, ProbeTransport transport)
    : dial_(std::move(dial)), transport_(std::move(transport)) {}

ProbeClient probeClient(DialContext dial, ProbeTransport transport) {
  return ProbeClient(std::move(dial), std::move(transport));
}

Result<ProbeResponse> ProbeClient::Get(const Context& ctx, const std::string& url,
                                       const std::vector<std::string>& headers, BodyPlan body) const {
  // A fresh client each time: each request has its own connection from the path.
  HttpClient client(HttpOptions{
      .Dial = [this](const Context& c, const std::string& host,
                     uint16_t port) { return dial_(c, "tcp", host + ":" + std::to_string(port)); },
      .CAFile = transport_.CAFile,
      .MaxHeaderBytes = kProbeMaxHeaderBytes,
      .Limit = kProbeRequestLimit,
      .ConnectLimit = kProbeTLSLimit,
      .KeepAlive = false,
  });
  // The dial function above captures `this`, which holds because the client is local and does not
  // outlive this call.
  auto response = client.Send(ctx, HttpCall{.Method = "GET", .URL = url, .Headers = headers, .Body = {}}, body);
  if (!response) {
    const std::string& code = response.error().Code();
    // Two general HTTP client codes are folded into the probe's own code; other errors keep
    // theirs, so callers can still tell them apart.
    if (code == kHTTPSetupFailed || code == kHTTPExchangeFailed) return Fail(kProbeRequestFailed);
  }
  return response;
}

Result<std::string> RandomNonce() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return Fail(kRandomFailed);
  // 16 bytes become 32 digits, and sodium also writes a terminator, hence 33. The returned string
  // leaves the terminator out.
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
  // The new nonce makes each URL unique, so a cache keyed by URL has no stored answer for it. The
  // Age test below rejects a reply that still declares time spent in a cache.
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
  CurlEasy easy(curl_easy_init());
  if (!easy) return Fail(kURLInvalid);

  // Pairs that do not decode cleanly are dropped, as a lenient query reader does.
  std::map<std::string, std::vector<std::string>> query;
  const std::string raw = UrlPart(url->get(), CURLUPART_QUERY);
  size_t pos = 0;
  // `pos` may equal the size after a trailing "&": "a=1&" yields "a=1", then an empty pair that is
  // skipped, and then the loop ends.
  while (pos <= raw.size() && !raw.empty()) {
    size_t amp = raw.find('&', pos);
    if (amp == std::string::npos) amp = raw.size();
    std::string pair = raw.substr(pos, amp - pos);
    pos = amp + 1;
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    const size_t eq = pair.find('=');
    // Only the first "=" splits, so "a=1=2" is key "a" with value "1=2". A pair without "="
    // becomes a key with an empty value and is written back as "x=". Repeated keys keep their
    // values in order.
    std::string key = QueryUnescape(easy.get(), pair.substr(0, eq));
    std::string value = eq == std::string::npos ? "" : QueryUnescape(easy.get(), pair.substr(eq + 1));
    query[key].push_back(std::move(value));
  }

  // Assignment replaces every value the configured URL had under this key, so exactly one nonce is
  // sent. With nonce N, "b=2&a=1" is written as "a=1&b=2&nonce=N".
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
  // Query and fragment are both cleared before the URL is read back, since the new query has to go
  // between the path and the fragment. The nonce keeps `encoded` from being empty.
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
    // A null counts as absent: a null "ip" alone gives false, and a null "nonce" leaves the
    // caller's value alone.
    if (value.is_null()) continue;
    if (!value.is_string()) return false;
    if (is_ip) {
      // Keys differing only in case can both match. They arrive in ascending byte order, so the
      // last wins: with "IP" and "ip" both present, the value of "ip" is kept. Outputs may be
      // partly written when the result is false.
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

  // The clock starts after the nonce and URL are ready, so the latency covers connecting, TLS, the
  // exchange and the checks on the answer.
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
  // An ipify answer is not expected to repeat the nonce, so only the other formats are compared.
  if (o.Format != "ipify" && answer_nonce != *nonce) return Fail(kProbeResponse);
  return OriginResult{ip, std::chrono::duration_cast<Duration>(SteadyClock::now() - start)};
}

double RateMbps(int64_t bytes, Duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // Guards the division: a zero or negative interval gives a rate of 0. As an example, 1,250,000
  // bytes in 2 seconds are 10,000,000 bits, or 5 Mbit/s.
  if (seconds <= 0) return 0;
  return static_cast<double>(bytes) * 8.0 / seconds / 1'000'000.0;
}

Result<double> Throughput(const Context& ctx, const ProbeOrigin& o, DialContext dial, const AutoPolicy& p,
                          ProbeTransport transport) {
  if (o.ThroughputURL.empty()) return Fail(kThroughputUnavailable);
  // A context of its own lets the code below tell whether the measurement's time ran out or the
  // transfer broke for another reason.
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
  // Tested before the body error, so a transfer that broke early is reported as too small. A
  // sample under 65536 bytes gives no rate, even if time simply ran out.
  if (response->BodyBytes < kThroughputMinBytes) return Fail(kThroughputInsufficient);
  // A read cut off by the measurement's own end is the normal way to stop.
  if (response->BodyError && !measurement.Done()) return Fail(kThroughputFailed);
  // The interval runs from before the dial to the end of the body, so connection setup lowers the
  // rate, while work done after the last read does not.
  return RateMbps(response->BodyBytes, std::chrono::duration_cast<Duration>(response->BodyEnd - start));
}

}  // namespace orv::vpn
