// The profile record: one way of reaching one VPN server, as the service sends
// it inside a signed plan. A plain value; nothing changes it after decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/error.h"
#include "helper/base/json.h"
#include "helper/base/time.h"
#include "helper/vpn/model/selection.h"

namespace orv::vpn {

struct TLS {
  std::string ServerName;                          // "server_name"
  std::string RealityKey;                          // "reality_key", omit if empty
  std::string ShortID;                             // "short_id", omit if empty
  std::string Fingerprint;                         // "fingerprint", omit if empty
  std::optional<std::vector<std::string>> ALPN;    // "alpn", omit if absent or empty

  friend bool operator==(const TLS&, const TLS&) = default;
};

struct Credentials {
  std::string UUID;      // "uuid"
  std::string Password;  // "password"
  std::string Username;  // "username"
  std::string Method;    // "method"
  std::string Flow;      // "flow"

  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// Fields in declaration order; the canonical encoding writes them in this order.
struct Profile {
  std::string Source;                                       // "source"
  bool ServerManaged = false;                               // "server_managed"
  bool ConfigAvailable = false;                             // "config_available"
  std::optional<std::vector<std::string>> ExclusionReasons; // "exclusion_reasons", null when absent
  std::string ExitCountry;                                  // "exit_country"
  bool SupportsTCP = false;                                 // "supports_tcp"
  std::string CamouflageValidation;                         // "camouflage_validation_status"
  std::string MeasurementOrigin;                            // "measurement_origin"
  std::optional<Instant> MeasurementTime;                   // "measurement_time", nullable
  std::optional<double> SiteLatencyMS;                      // "site_latency_ms", nullable
  std::optional<double> SiteThroughputMbps;                 // "site_throughput_mbps", nullable
  std::optional<double> SiteReliability;                    // "site_reliability", nullable
  int64_t SchemaVersion = 0;                                // "schema_version"
  std::string ServerID;                                     // "server_id"
  std::string EndpointID;                                   // "endpoint_id"
  std::string GroupID;                                      // "endpoint_group_id"
  std::string Protocol;                                     // "protocol"
  std::string TransportID;                                  // "transport_profile_id"
  std::string Version;                                      // "config_version"
  std::string Hash;                                         // "profile_hash"
  std::string Address;                                      // "address"
  uint16_t Port = 0;                                        // "port"
  std::string Country;                                      // "country"
  std::string Transport;                                    // "transport"
  std::string Path;                                         // "path", omit if empty
  std::string Host;                                         // "host", omit if empty
  vpn::TLS TLS;                                             // "tls"
  vpn::Credentials Credentials;                             // "credentials"
  std::string Camouflage;                                   // "camouflage_type"
  bool CamouflageVerified = false;                          // "camouflage_verified"
  bool Eligible = false;                                    // "app_eligible"
  bool SecurityEligible = false;                            // "security_eligible"
  bool Redistribution = false;                              // "redistribution_allowed"
  bool SupportsUDP = false;                                 // "supports_udp"
  bool RequiresUDP = false;                                 // "requires_udp"
  bool SupportsIPv6 = false;                                // "supports_ipv6"
  Instant CheckedAt;                                        // "last_checked_at"
  Instant ExpiresAt;                                        // "connect_before"
  Instant CredentialExpiry;                                 // "credentials_expire_at"
  std::string OVPN;                                         // "openvpn", omit if empty

  // ServerID/EndpointID/Protocol/TransportID/Version: the candidate's identity.
  std::string Key() const;

  // Checks the profile against the selection and the clock; ErrProfile() on refusal.
  Status Validate(const Instant& now, const Selection& selection) const;

  // Field-by-field equality (instants compared with Identical()).
  friend bool operator==(const Profile& a, const Profile& b);
};

// Decodes one profile from its JSON value. Unknown keys at any level, wrong
// types and out-of-range numbers fail with "signature_rejected" (a profile
// only ever arrives inside a signed plan).
Result<Profile> DecodeProfile(const Json& value);
// Parses the text first (exactly one JSON value).
Result<Profile> DecodeProfile(std::string_view text);

// The canonical encoding that the profile digest covers: compact, keys in
// declaration order, the omission, null, number, instant and escape rules of
// the wire contract.
std::string EncodeCanonical(const Profile& p);

// Pieces of the canonical encoding, shared with other signed records.
void AppendCanonicalString(std::string& out, std::string_view s);
void AppendCanonicalFloat(std::string& out, double v);

// The shared identifier, host name and UUID patterns, compiled once.
const std::regex& IdPattern();
const std::regex& HostPattern();
const std::regex& UUIDPattern();
// Whole-text match (a final line feed is not skipped).
bool MatchesWhole(const std::regex& re, std::string_view text);

}  // namespace orv::vpn
