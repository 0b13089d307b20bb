// Signed connection plans: the envelope, the plan record with its own rules,
// and the profile digest that binds every profile to the signature.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/error.h"
#include "helper/base/json.h"
#include "helper/base/time.h"
#include "helper/vpn/model/profile.h"

namespace orv::vpn {

// The one address of the ipify IPv4 echo service that a plan may name.
inline constexpr char kIpifyURL[] = "https://api.ipify.org/";
// The largest signed body that is read at all.
inline constexpr size_t kMaxSignedBody = 2097152;
// How far ahead a plan may expire.
inline constexpr Duration kMaxPlanLifetime = std::chrono::hours(24);

// The service's Ed25519 public keys by key id, as the configuration provides them.
using Ed25519PublicKey = std::array<uint8_t, 32>;
using SigningKeys = std::map<std::string, Ed25519PublicKey>;

// A probe endpoint prescribed by a plan.
struct ProbeOrigin {
  std::string ID;             // "id"
  std::string URL;            // "url": HTTPS exit-address check
  std::string Format;         // "format": "", "nonce" or "ipify"
  std::string ThroughputURL;  // "throughput_url": download on the same host, may be empty

  friend bool operator==(const ProbeOrigin&, const ProbeOrigin&) = default;
};

// The envelope of a plan response.
struct Signed {
  std::string KeyID;      // "key_id"
  std::string Payload;    // "payload": standard Base64 with padding
  std::string Signature;  // "signature": standard Base64 of 64 bytes
};

// The signed payload.
struct Plan {
  int64_t SchemaVersion = 0;          // "schema_version"
  Instant Expires;                    // "expires_at"
  std::vector<Profile> Profiles;      // "profiles"
  std::vector<ProbeOrigin> Probes;    // "probes"

  // The plan's own rules: schema, expiry window, counts, probe origins.
  // ErrSignature() on any violation.
  Status Validate(const Instant& now) const;
};

// Reads a plan payload strictly: unknown keys at any depth, wrong types and
// out-of-range numbers fail with ErrSignature().
Result<Plan> DecodePlan(const Json& value);

// Checks the envelope in `body` against `keys` (key id to Ed25519 public key,
// as the configuration provides them) and decodes the signed payload
// into `destination`. Every failure is ErrSignature(); `destination` is only
// written on success.
Status VerifySigned(std::string_view body, const SigningKeys& keys, Plan& destination);

// Lower-case hexadecimal SHA-256 of the profile's canonical encoding with its
// hash field emptied.
std::string ProfileDigest(const Profile& p);

}  // namespace orv::vpn
