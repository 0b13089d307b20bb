/*
 * Turns a signed response body into a connection plan and checks the plan's own rules.
 * VerifySigned parses the envelope, verifies the Ed25519 signature over the decoded payload bytes,
 * and only then has DecodePlan read those same bytes. Plan::Validate is a separate step that needs
 * the current time, so a freshly decoded plan has not been checked for expiry, counts or probe
 * origins. ProfileDigest stands apart and hashes a single profile.
 */
#include "helper/vpn/model/signed.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <tuple>

#include "helper/base/text.h"
#include "helper/vpn/model/errors.h"

namespace orv::vpn {
namespace {

// Decoding, verification and validation all answer with this one error, so a caller cannot tell
// which check refused.
std::unexpected<Error> Rejected() { return std::unexpected(ErrSignature()); }

// libsodium must be initialised before use; sodium_init is idempotent and thread-safe.
bool SodiumReady() {
  // Runs once, on the first call. sodium_init returns 1 when the library was already initialised,
  // hence the test for >= 0 and not for zero.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Strict standard Base64 with padding: the whole text must decode.
std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view text) {
  // Four characters give at most three bytes; the extra 3 covers an incomplete group and keeps the
  // buffer non-empty for empty text. The 88 characters of a 64-byte signature get 69 bytes.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // Because an end pointer is passed, libsodium reports success even when it stops at a foreign
  // character, so trailing text is caught only here.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The parts of a URL that the probe-origin rules look at.
struct URLParts {
  std::string Scheme;
  std::string Host;
  // This and the next three flags record only that a part is present; CheckProbe refuses the part
  // whatever its value.
  bool UserInfo = false;
  bool Port = false;
  bool Query = false;
  bool Fragment = false;
};

std::optional<URLParts> ParseURL(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  // With no flags set, libcurl does not guess a scheme, so text such as "host.example/path" fails
  // here.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    // An absent part comes back as an error code and becomes nullopt. A present one is allocated
    // by libcurl, so it is copied and then released with curl_free.
    if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK) return std::nullopt;
    std::string out = value ? value : "";
    curl_free(value);
    return out;
  };
  URLParts p;
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  p.Scheme = *scheme;
  p.Host = *host;
  // Any user, password or login options count as user information, even empty ones.
  p.UserInfo = part(CURLUPART_USER) || part(CURLUPART_PASSWORD) || part(CURLUPART_OPTIONS);
  // Only a port written in the URL counts: ":443" sets the flag, while the default port of https
  // does not.
  p.Port = part(CURLUPART_PORT).has_value();
  p.Query = part(CURLUPART_QUERY).has_value();
  p.Fragment = part(CURLUPART_FRAGMENT).has_value();
  return p;
}

bool ProbeHostAllowed(const std::string& host) {
  if (!MatchesWhole(HostPattern(), host) || IsIPLiteral(host)) return false;
  // Refuses single-label names such as "localhost", and guarantees that the host is not empty when
  // back() is called below.
  if (host.find('.') == std::string::npos) return false;
  if (host.back() == '.') return false;
  const std::string lower = LowerASCII(host);
  // The length test keeps the subtraction from wrapping on short names. For "printer.local", 13
  // characters, the comparison starts at 7 and matches, so the host is refused.
  return !(lower.size() >= 6 && lower.compare(lower.size() - 6, 6, ".local") == 0);
}

// Checks one origin; `hosts` holds the lower-case host names of the earlier ones.
Status CheckProbe(const ProbeOrigin& o, std::vector<std::string>& hosts) {
  if (o.Format != "" && o.Format != "nonce" && o.Format != "ipify") return Rejected();
  // The ipify format is tied to one exact URL text and cannot carry a throughput address.
  if (o.Format == "ipify" && (o.URL != kIpifyURL || !o.ThroughputURL.empty())) return Rejected();

  auto url = ParseURL(o.URL);
  if (!url || url->Scheme != "https" || url->UserInfo || url->Port || url->Query || url->Fragment) return Rejected();
  if (!ProbeHostAllowed(url->Host)) return Rejected();
  std::string lower = LowerASCII(url->Host);
  // Origins are compared by host alone, so two paths on one host, or two spellings differing in
  // case, count as a duplicate and fail the plan.
  if (std::find(hosts.begin(), hosts.end(), lower) != hosts.end()) return Rejected();
  hosts.push_back(std::move(lower));

  if (!o.ThroughputURL.empty()) {
    auto t = ParseURL(o.ThroughputURL);
    // Same host text and, like the check address, no port.
    if (!t || t->Scheme != "https" || t->Host != url->Host || t->Port || t->UserInfo || t->Query || t->Fragment)
      return Rejected();
  }
  return Ok();
}

// Reads the shape only; the permitted formats and the URL rules are left to CheckProbe.
Result<ProbeOrigin> DecodeProbe(const Json& value) {
  auto r = ObjectReader::Open(value, {"id", "url", "format", "throughput_url"}, kSignatureRejected);
  if (!r) return Rejected();
  ProbeOrigin o;
  if (!r->String("id", o.ID) || !r->String("url", o.URL) || !r->String("format", o.Format) ||
      !r->String("throughput_url", o.ThroughputURL))
    return Rejected();
  return o;
}

// A JSON array read element by element; absent or null is an empty list.
template <class T, class Decode>
Status DecodeList(const ObjectReader& r, std::string_view key, std::vector<T>& out, Decode decode) {
  const Json* list = r.Raw(key);
  if (!list) return Ok();
  if (!list->is_array()) return Rejected();
  for (const auto& element : *list) {
    auto item = decode(element);
    // One bad element refuses the whole list. Earlier elements may already be in `out` by then,
    // which is harmless because DecodePlan drops its plan on failure.
    if (!item) return Rejected();
    out.push_back(std::move(*item));
  }
  return Ok();
}

}  // namespace

Result<Plan> DecodePlan(const Json& value) {
  auto r = ObjectReader::Open(value, {"schema_version", "expires_at", "profiles", "probes"}, kSignatureRejected);
  if (!r) return Rejected();
  Plan plan;
  if (!r->Int("schema_version", plan.SchemaVersion) || !r->Time("expires_at", plan.Expires)) return Rejected();
  if (!DecodeList(*r, "profiles", plan.Profiles, [](const Json& v) { return DecodeProfile(v); })) return Rejected();
  if (!DecodeList(*r, "probes", plan.Probes, DecodeProbe)) return Rejected();
  return plan;
}

Status Plan::Validate(const Instant& now) const {
  if (SchemaVersion != 1) return Rejected();
  // The expiry must lie strictly ahead and at most 24 hours away: exactly 24 hours passes, one
  // second more fails, and so does a plan expiring at `now`.
  if (!now.Before(Expires) || Expires.Sub(now) > kMaxPlanLifetime) return Rejected();
  // Only the number of profiles is checked here; the rules for a single profile are in
  // Profile::Validate.
  if (Profiles.empty() || Profiles.size() > 12) return Rejected();
  if (Probes.size() < 2 || Probes.size() > 3) return Rejected();
  // Shared by all the CheckProbe calls below, which is how a repeated host is noticed.
  std::vector<std::string> hosts;
  for (const auto& probe : Probes) {
    if (auto s = CheckProbe(probe, hosts); !s) return s;
  }
  return Ok();
}

Status VerifySigned(std::string_view body, const SigningKeys& keys, Plan& destination) {
  // The size limit comes before parsing, so an oversized body costs no further work.
  if (!SodiumReady() || body.size() > kMaxSignedBody) return Rejected();

  auto json = ParseJson(body, kSignatureRejected);
  if (!json) return Rejected();
  auto r = ObjectReader::Open(*json, {"key_id", "payload", "signature"}, kSignatureRejected);
  if (!r) return Rejected();
  Signed envelope;
  if (!r->String("key_id", envelope.KeyID) || !r->String("payload", envelope.Payload) ||
      !r->String("signature", envelope.Signature))
    return Rejected();

  auto payload = DecodeBase64(envelope.Payload);
  auto signature = DecodeBase64(envelope.Signature);
  // crypto_sign_verify_detached takes no signature length and reads crypto_sign_BYTES from the
  // pointer, so the size must be settled first.
  if (!payload || !signature || signature->size() != crypto_sign_BYTES) return Rejected();

  // The key id is not part of the signed payload; it only selects one of the caller's keys, and an
  // unknown id is refused.
  auto key = keys.find(envelope.KeyID);
  static_assert(std::tuple_size_v<Ed25519PublicKey> == crypto_sign_PUBLICKEYBYTES);
  if (key == keys.end()) return Rejected();
  // The signature covers the decoded bytes, not their Base64 text. Nothing in the payload may be
  // interpreted before this succeeds.
  if (crypto_sign_verify_detached(signature->data(), payload->data(), payload->size(), key->second.data()) != 0)
    return Rejected();

  const std::string_view payload_text(reinterpret_cast<const char*>(payload->data()), payload->size());
  auto payload_json = ParseJson(payload_text, kSignatureRejected);
  if (!payload_json) return Rejected();
  auto plan = DecodePlan(*payload_json);
  if (!plan) return Rejected();
  destination = std::move(*plan);
  return Ok();
}

std::string ProfileDigest(const Profile& p) {
  Profile copy = p;
  // A profile cannot contain the hash of itself, so the field is emptied, on a copy that leaves
  // the caller's profile untouched. Any change to what EncodeCanonical writes changes the digests
  // too.
  copy.Hash.clear();
  const std::string canonical = EncodeCanonical(copy);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 of a memory buffer cannot fail short of memory exhaustion; an
  // empty result never equals a profile's hash.
  if (EVP_Digest(canonical.data(), canonical.size(), digest, &len, EVP_sha256(), nullptr) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, so byte 0xaf gives "af"; the 32 bytes of SHA-256 become 64 characters.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

}  // namespace orv::vpn
