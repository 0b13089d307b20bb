// Whether one profile may be used now for the user's selection. Every field
// that later reaches a core configuration file or a firewall rule is checked
// here for form; the rules run in a fixed order and the first failure decides.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "helper/vpn/model/address.h"
#include "helper/vpn/model/errors.h"
#include "helper/vpn/model/ovpn.h"
#include "helper/vpn/model/profile.h"

namespace orv::vpn {
namespace {

constexpr size_t kMaxPasswordBytes = 4096;
constexpr size_t kMaxPathBytes = 2048;
constexpr Duration kMaxCheckedAhead = 60s;
constexpr Duration kMaxCheckedAge = 86400s;
constexpr size_t kRealityKeyBytes = 32;
constexpr size_t kMaxShortIDBytes = 8;
constexpr size_t kMaxALPN = 4;

constexpr std::array<std::string_view, 4> kTransports = {"ws", "tcp", "udp", "grpc"};
constexpr std::array<std::string_view, 3> kALPN = {"h2", "http/1.1", "h3"};
constexpr std::array<std::string_view, 3> kFingerprints = {"chrome", "firefox", "safari"};
constexpr std::array<std::string_view, 6> kShadowsocksMethods = {
    "aes-128-gcm",
    "aes-256-gcm",
    "chacha20-ietf-poly1305",
    "2022-blake3-aes-128-gcm",
    "2022-blake3-aes-256-gcm",
    "2022-blake3-chacha20-poly1305",
};

struct CamouflagePair {
  std::string_view Protocol;
  std::string_view Camouflage;
};
// The camouflaged protocols that automatic mode accepts.
constexpr std::array<CamouflagePair, 3> kAutomaticPairs = {{
    {"vless", "reality"},
    {"naive", "naive"},
    {"hysteria2", "http3_masquerade"},
}};

template <size_t N>
bool OneOf(std::string_view value, const std::array<std::string_view, N>& allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

bool HasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) != s.npos; }

bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Unpadded URL-safe Base64 of exactly 32 bytes; libsodium also refuses
// non-zero trailing bits, so every key has one spelling.
bool ValidRealityKey(std::string_view key) {
  if (!SodiumReady()) return false;
  unsigned char bin[kRealityKeyBytes];
  size_t len = 0;
  return sodium_base642bin(bin, sizeof bin, key.data(), key.size(), nullptr, &len, nullptr,
                           sodium_base64_VARIANT_URLSAFE_NO_PADDING) == 0 &&
         len == kRealityKeyBytes;
}

// Hexadecimal digits of either case, an even count, at most 8 bytes; empty passes.
bool ValidShortID(std::string_view id) {
  if (id.empty()) return true;
  unsigned char bin[kMaxShortIDBytes];
  size_t len = 0;
  return sodium_hex2bin(bin, sizeof bin, id.data(), id.size(), nullptr, &len, nullptr) == 0;
}

// Shadowsocks 2022 methods take their password as keys: one, or for the AES
// methods several joined by ":" (identity keys, then the user's), each standard
// padded Base64 of at least the method's key length. Other methods take any
// password. The core refuses anything else when it loads the document (it does
// take non-zero trailing bits, which libsodium refuses and no encoder writes).
bool ValidShadowsocksPassword(std::string_view method, std::string_view password) {
  size_t key_bytes = 0;
  bool several_keys = true;
  if (method == "2022-blake3-aes-128-gcm") {
    key_bytes = 16;
  } else if (method == "2022-blake3-aes-256-gcm") {
    key_bytes = 32;
  } else if (method == "2022-blake3-chacha20-poly1305") {
    key_bytes = 32;
    several_keys = false;
  } else {
    return true;
  }
  if (!SodiumReady()) return false;
  std::vector<unsigned char> bin(password.size() + 1);
  size_t keys = 0;
  while (true) {
    const size_t colon = password.find(':');
    const std::string_view key = password.substr(0, colon);
    size_t len = 0;
    if (sodium_base642bin(bin.data(), bin.size(), key.data(), key.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        len < key_bytes) {
      return false;
    }
    ++keys;
    if (colon == std::string_view::npos) break;
    password.remove_prefix(colon + 1);
  }
  return several_keys || keys == 1;
}

bool ValidALPN(const std::optional<std::vector<std::string>>& alpn) {
  if (!alpn) return true;
  if (alpn->size() > kMaxALPN) return false;
  return std::all_of(alpn->begin(), alpn->end(), [](const std::string& a) { return OneOf(a, kALPN); });
}

bool ProtocolFieldsValid(const Profile& p) {
  const std::string& protocol = p.Protocol;
  if (protocol == "vless" || protocol == "vmess") return MatchesWhole(UUIDPattern(), p.Credentials.UUID);
  if (protocol == "trojan" || protocol == "hysteria2") return !p.Credentials.Password.empty();
  if (protocol == "naive") {
    return p.TLS.Fingerprint.empty() && p.TLS.RealityKey.empty() && p.Transport == "tcp" && !p.SupportsUDP &&
           !p.Credentials.Password.empty();
  }
  if (protocol == "shadowsocks") {
    return !p.Credentials.Password.empty() && OneOf(p.Credentials.Method, kShadowsocksMethods) &&
           ValidShadowsocksPassword(p.Credentials.Method, p.Credentials.Password);
  }
  if (protocol == "openvpn") return ParseOVPN(p.OVPN).has_value();
  return false;
}

}  // namespace

bool Selection::Matches(const Profile& p) const {
  return (Country.empty() || Country == p.Country) && (Protocol.empty() || Protocol == p.Protocol) &&
         (Server.empty() || Server == p.ServerID);
}

Status Profile::Validate(const Instant& now, const Selection& selection) const {
  auto reject = [] { return Fail(ErrProfile()); };

  // Attestation and freshness. Instants from the wire carry no monotonic
  // reading, so every comparison here is on the wall clock.
  if (SchemaVersion != 1) return reject();
  if (!ConfigAvailable || !SupportsTCP || !Eligible || !SecurityEligible || !Redistribution) return reject();
  if (Port == 0) return reject();
  if (!PublicIP(Address)) return reject();
  const Instant wall = now.StripMonotonic();
  if (!wall.Before(ExpiresAt.StripMonotonic())) return reject();
  if (!wall.Before(CredentialExpiry.StripMonotonic())) return reject();
  const Instant checked = CheckedAt.StripMonotonic();
  if (checked.After(wall.Add(kMaxCheckedAhead))) return reject();
  // now - checked <= 24 h, written so that a far-past instant cannot overflow.
  if (checked.Before(wall.Add(-kMaxCheckedAge))) return reject();

  // Identifiers.
  for (const std::string* id : {&ServerID, &EndpointID, &GroupID, &TransportID, &Version}) {
    if (!MatchesWhole(IdPattern(), *id)) return reject();
  }

  // Selection.
  if (!selection.Matches(*this)) return reject();
  if (selection.Mode == "auto") {
    if (!CamouflageVerified || CamouflageValidation != "verified") return reject();
    const bool paired = std::any_of(kAutomaticPairs.begin(), kAutomaticPairs.end(), [&](const CamouflagePair& c) {
      return c.Protocol == Protocol && c.Camouflage == Camouflage;
    });
    if (!paired) return reject();
  }

  // Common fields.
  if (Credentials.Password.size() > kMaxPasswordBytes || HasLineBreakOrNul(Credentials.Password)) return reject();
  if (Path.size() > kMaxPathBytes || HasLineBreakOrNul(Path)) return reject();
  if (!Host.empty() && !MatchesWhole(HostPattern(), Host)) return reject();
  if (!OneOf(Transport, kTransports)) return reject();
  // The core has WebSocket and gRPC transports only for these three; the
  // document writer refuses the others, so every connection would fail.
  if ((Transport == "ws" || Transport == "grpc") && Protocol != "vless" && Protocol != "vmess" &&
      Protocol != "trojan") {
    return reject();
  }

  // Protocol.
  if (!ProtocolFieldsValid(*this)) return reject();

  // TLS.
  if (Protocol != "shadowsocks" && Protocol != "openvpn") {
    if (!MatchesWhole(HostPattern(), TLS.ServerName) || !ValidALPN(TLS.ALPN)) return reject();
  }
  if (Camouflage == "reality") {
    if (!ValidRealityKey(TLS.RealityKey) || Protocol != "vless" || !ValidShortID(TLS.ShortID)) return reject();
  }
  if (!TLS.Fingerprint.empty() && !OneOf(TLS.Fingerprint, kFingerprints)) return reject();

  // Flow and UDP.
  if (!Credentials.Flow.empty() &&
      !(Credentials.Flow == "xtls-rprx-vision" && Protocol == "vless" && Transport == "tcp")) {
    return reject();
  }
  if (Protocol != "openvpn" && RequiresUDP != (Protocol == "hysteria2")) return reject();
  return Ok();
}

}  // namespace orv::vpn
