/*
 * Checks Profile::Validate and Selection::Matches against tables of single changes. Valid builds a
 * profile that passes for one protocol, ModeFor picks a mode it passes in, and a table row's
 * lambda then alters that fresh pair before Check validates it at a fixed time. Since the
 * unaltered pairs are shown to pass in a test of their own, the outcome of a row can be put down
 * to what its lambda changed. Rows share nothing but constants, so they may be reordered or added
 * freely.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "helper/vpn/model/errors.h"
#include "helper/vpn/model/profile.h"
#include "helper/vpn/model/selection.h"

namespace orv::vpn {
namespace {

// Times in the tables are offsets from this second, so boundary rows can be exact to the
// nanosecond and don't depend on when the test runs.
constexpr int64_t kNowUnix = 1784000000;  // 2026-07-14
// 43 URL-safe characters ('_' and '-' included) decoding to 32 bytes.
constexpr char kRealityKey[] = "yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc";
// Canonical form with hyphens and lower-case digits. The tables show that upper case is accepted
// as well, while the same digits without hyphens are not.
constexpr char kUUID[] = "3f1c2a4e-9b7d-4c21-8e5f-0a1b2c3d4e5f";
// Shadowsocks 2022 keys: standard padded Base64 of 16, 32 and 48 bytes.
constexpr char kKey16[] = "AAECAwQFBgcICQoLDA0ODw==";
// 32 bytes take 44 characters, the last being one '='. The row that cuts the text to 43 characters
// therefore removes just the padding and leaves the key bits whole.
constexpr char kKey32[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// 48 bytes divide evenly into groups of three, so this key is 64 characters with no padding at all
// and is still standard Base64.
constexpr char kKey48[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v";
// The text ends in a line feed, which matters to the row that appends a directive: the added "up
// /bin/sh" then starts a line of its own and isn't glued to the closing ca tag.
constexpr char kOVPN[] =
    "client\ndev tun\nremote 93.184.216.34 1194\nverify-x509-name vpn.example.com name\n"
    "<ca>\nMIIBCA\n</ca>\n";

// The daemon's clock carries a monotonic reading unrelated to the wall clock;
// wire instants have none, so only the wall clock may be compared.
Instant Now() { return Instant::WithMonotonic(kNowUnix, 0, 10800, 42'000'000'000); }
// Takes a signed offset from the fixed now: Wire(-10min) lies in the past, Wire(1h) in the future,
// and Wire(0s) is exactly now, which is how the boundary rows are written.
Instant Wire(Duration from_now) { return Instant::FromUnix(kNowUnix).Add(from_now); }

// Builds a selection in the order country, protocol, server. An empty string leaves that field
// open, as the wildcard cases of SelectionMatches show. The mode comes last because Matches is
// tested without regard to it, and only the pinned fixture check passes another one.
Selection Pick(std::string country, std::string protocol, std::string server, std::string mode = "auto") {
  Selection s;
  s.Mode = std::move(mode);
  s.Country = std::move(country);
  s.Protocol = std::move(protocol);
  s.Server = std::move(server);
  return s;
}

// Names the starting fixture of a row, not the protocol finally validated: a lambda may still
// overwrite Protocol, as the rows for unknown and upper-case protocols do.
enum class Base { Vless, Vmess, Trojan, Shadowsocks, Hysteria2, Naive, OpenVPN };

// One valid profile per protocol; the three camouflaged ones pass in
// automatic mode, the others in compatibility mode.
Profile Valid(Base base) {
  // Fields common to the protocols are filled first and the switch then overrides what differs, so
  // a case below has to clear a common value that doesn't suit it, not just add its own.
  Profile p;
  p.Source = "service";
  // Each of these flags is required on its own: AttestationAndAddress switches them off one at a
  // time and expects a rejection. They must all start true here or those rows would prove nothing.
  p.ConfigAvailable = p.SupportsTCP = p.Eligible = p.SecurityEligible = p.Redistribution = true;
  p.SchemaVersion = 1;
  // The four identifiers and the version differ in punctuation on purpose of coverage: '-', '.',
  // ':' and '_' appear between them, so a stricter character rule would already break the
  // fixtures.
  p.ServerID = "srv-de.1";
  p.EndpointID = "ep:7";
  p.GroupID = "grp_1";
  p.TransportID = "t2";
  p.Version = "5";
  // Must be a literal public address. Private and documentation ranges, host names and an address
  // with a port are all refused in the address rows.
  p.Address = "93.184.216.34";
  p.Port = 443;
  p.Country = "DE";
  p.Transport = "tcp";
  // Sits well inside the accepted window, which reaches from 24 hours before now to 60 seconds
  // after it. The two expiries below need only lie after now.
  p.CheckedAt = Wire(-10min);
  p.ExpiresAt = Wire(1h);
  p.CredentialExpiry = Wire(2h);
  // A default for the protocols that use TLS, where Trojan shows that an empty name is rejected.
  // Shadowsocks and OpenVPN clear it again.
  p.TLS.ServerName = "www.example.com";
  switch (base) {
    case Base::Vless:
      p.Protocol = "vless";
      p.Camouflage = "reality";
      // Automatic mode needs the camouflage type, this flag and the exact status "verified"
      // together. Losing the flag or altering the status is enough for a rejection.
      p.CamouflageVerified = true;
      p.CamouflageValidation = "verified";
      p.Credentials.UUID = kUUID;
      // The vision flow passes here because the transport is still the common "tcp". A row that
      // moves this fixture to another transport has to clear the flow if it is meant to pass.
      p.Credentials.Flow = "xtls-rprx-vision";
      p.TLS.RealityKey = kRealityKey;
      // Four hexadecimal digits, so an even count. The TLS rows accept 0 and 16 digits and refuse
      // 3 and 18.
      p.TLS.ShortID = "0a1b";
      p.TLS.Fingerprint = "chrome";
      break;
    case Base::Vmess:
      p.Protocol = "vmess";
      // WebSocket gives the path and host rows a fixture in which both fields are in use. There is
      // no camouflage, so this profile passes in compatibility mode only.
      p.Transport = "ws";
      p.Path = "/ws";
      p.Host = "cdn.example.com";
      p.Credentials.UUID = kUUID;
      p.TLS.ALPN = {{"h2", "http/1.1"}};
      break;
    case Base::Trojan:
      p.Protocol = "trojan";
      p.Credentials.Password = "secret";
      break;
    case Base::Shadowsocks:
      p.Protocol = "shadowsocks";
      // Removes the common default. The name isn't checked for this protocol: a row that sets "not
      // a host" still passes.
      p.TLS.ServerName = "";
      // The key has to suit the method on the next line: aes-256 needs at least 32 bytes, so the
      // 16-byte key is refused with it and the 48-byte key is accepted.
      p.Credentials.Password = kKey32;
      p.Credentials.Method = "2022-blake3-aes-256-gcm";
      break;
    case Base::Hysteria2:
      p.Protocol = "hysteria2";
      p.Transport = "udp";
      p.Camouflage = "http3_masquerade";
      p.CamouflageVerified = true;
      p.CamouflageValidation = "verified";
      // RequiresUDP is mandatory for this protocol and forbidden for Vless, so it is set here and
      // not among the common fields. SupportsTCP stays true, as the common check demands it.
      p.SupportsUDP = p.RequiresUDP = true;
      p.Credentials.Password = "secret";
      p.TLS.ALPN = {{"h3"}};
      break;
    case Base::Naive:
      p.Protocol = "naive";
      // This fixture leaves SupportsUDP, the fingerprint and the Reality key unset, because
      // setting any one of them makes a profile of this protocol invalid.
      p.Camouflage = "naive";
      p.CamouflageVerified = true;
      p.CamouflageValidation = "verified";
      p.Credentials.Username = "user";
      p.Credentials.Password = "secret";
      break;
    case Base::OpenVPN:
      p.Protocol = "openvpn";
      // RequiresUDP stays false although the transport is UDP. OpenVPN is accepted with the flag
      // either way, as FlowAndUDP checks.
      p.Transport = "udp";
      p.TLS.ServerName = "";
      // The remote address inside this text is validated too, apart from p.Address: a private
      // remote here is refused while p.Address stays public.
      p.OVPN = kOVPN;
      break;
  }
  return p;
}

// Tells which mode a fixture passes in. Automatic mode accepts just the three protocols with
// verified camouflage, so the other four would be rejected there before a row's own change could
// matter.
Selection ModeFor(Base base) {
  Selection s;
  s.Mode = (base == Base::Vless || base == Base::Hysteria2 || base == Base::Naive) ? "auto" : "compatibility";
  return s;
}

// The tables rest on this test. If a fixture stopped passing, the rows expecting a rejection would
// go on succeeding for the wrong reason, so look here first when several tables behave oddly.
TEST(ProfileValidate, EveryProtocolFixturePasses) {
  for (Base base :
       {Base::Vless, Base::Vmess, Base::Trojan, Base::Shadowsocks, Base::Hysteria2, Base::Naive, Base::OpenVPN}) {
    const Profile p = Valid(base);
    auto ok = p.Validate(Now(), ModeFor(base));
    EXPECT_TRUE(ok) << p.Protocol;
    // Matching selection fields and compatibility mode change nothing.
    const Selection pinned = Pick("DE", p.Protocol, p.ServerID, "compatibility");
    // The three camouflaged fixtures run here in the other mode than above. For the remaining four
    // the mode is the same and only the pinned country, protocol and server are new.
    EXPECT_TRUE(p.Validate(Now(), pinned)) << p.Protocol;
  }
}

using Mutate = std::function<void(Profile&, Selection&)>;

// One table row. The lambda receives the selection as well as the profile, since some rules depend
// on both, such as a protocol that is fine until the mode becomes "auto". The flag states the
// outcome expected after the change, and the name is what a failure message prints.
struct Mutation {
  const char* name;
  Base base;
  Mutate apply;
  bool valid;
};

// Builds the profile and the selection anew for each row, so a change can't leak into the next
// one. A rejected row must also carry the one shared profile error; the tests therefore can't tell
// from the error which rule fired.
void Check(const Mutation& m) {
  Profile p = Valid(m.base);
  Selection s = ModeFor(m.base);
  m.apply(p, s);
  auto result = p.Validate(Now(), s);
  if (m.valid) {
    EXPECT_TRUE(result) << m.name;
  } else {
    // Has to be an ASSERT, because reading error() from a result that holds success is undefined.
    // It returns from this function only, so the remaining rows of the table still run.
    ASSERT_FALSE(result) << m.name;
    EXPECT_EQ(result.error(), ErrProfile()) << m.name;
    // The code text is compared as well as the error value, which pins the literal string that
    // callers may see.
    EXPECT_EQ(result.error().Code(), "profile_rejected") << m.name;
  }
}

// Trojan serves as the plain fixture here, having no camouflage, UDP or key rules that could
// interfere. The NUL row passes its length explicitly: 13 address characters, the NUL and 4 more
// make 18, where a plain literal would stop at the NUL and yield the valid address.
TEST(ProfileValidate, AttestationAndAddress) {
  const Mutation cases[] = {
      {"schema_version 2", Base::Trojan, [](Profile& p, Selection&) { p.SchemaVersion = 2; }, false},
      {"schema_version 0", Base::Trojan, [](Profile& p, Selection&) { p.SchemaVersion = 0; }, false},
      {"config not available", Base::Trojan, [](Profile& p, Selection&) { p.ConfigAvailable = false; }, false},
      {"no tcp", Base::Trojan, [](Profile& p, Selection&) { p.SupportsTCP = false; }, false},
      {"not app eligible", Base::Trojan, [](Profile& p, Selection&) { p.Eligible = false; }, false},
      {"not security eligible", Base::Trojan, [](Profile& p, Selection&) { p.SecurityEligible = false; }, false},
      {"no redistribution", Base::Trojan, [](Profile& p, Selection&) { p.Redistribution = false; }, false},
      {"port 0", Base::Trojan, [](Profile& p, Selection&) { p.Port = 0; }, false},
      {"port 65535", Base::Trojan, [](Profile& p, Selection&) { p.Port = 65535; }, true},
      {"private address", Base::Trojan, [](Profile& p, Selection&) { p.Address = "10.0.0.1"; }, false},
      {"documentation address", Base::Trojan, [](Profile& p, Selection&) { p.Address = "203.0.113.5"; }, false},
      {"host name address", Base::Trojan, [](Profile& p, Selection&) { p.Address = "vpn.example.com"; }, false},
      {"address with port", Base::Trojan, [](Profile& p, Selection&) { p.Address = "93.184.216.34:443"; }, false},
      {"empty address", Base::Trojan, [](Profile& p, Selection&) { p.Address = ""; }, false},
      // JSON's \u0000 can put a NUL into the text; the firewall rule would carry what follows it.
      {"address followed by a NUL", Base::Trojan,
       [](Profile& p, Selection&) { p.Address = std::string("93.184.216.34\0 tcp", 18); }, false},
      {"public IPv6 address", Base::Trojan, [](Profile& p, Selection&) { p.Address = "2606:4700::1111"; }, true},
  };
  for (const auto& m : cases) Check(m);
}

// Pins which side of each limit is included. Both expiries are exclusive: equal to now is too
// late, 1 ns or 1 s later is fine. The check time is inclusive at both ends: 60 s ahead and 24 h
// ago pass, while 60 s + 1 ns and 24 h + 1 s fail. A default Instant counts as absent and is
// refused, and another zone offset doesn't change the comparison.
TEST(ProfileValidate, TimeBoundariesOnTheWallClock) {
  const Mutation cases[] = {
      {"connect_before equals now", Base::Trojan, [](Profile& p, Selection&) { p.ExpiresAt = Wire(0s); }, false},
      {"connect_before 1 ns ahead", Base::Trojan, [](Profile& p, Selection&) { p.ExpiresAt = Wire(1ns); }, true},
      {"connect_before passed", Base::Trojan, [](Profile& p, Selection&) { p.ExpiresAt = Wire(-1s); }, false},
      {"connect_before absent", Base::Trojan, [](Profile& p, Selection&) { p.ExpiresAt = Instant(); }, false},
      {"connect_before equals now in another zone", Base::Trojan,
       [](Profile& p, Selection&) { p.ExpiresAt = Wire(0s).InOffset(-18000); }, false},
      {"credentials expire now", Base::Trojan, [](Profile& p, Selection&) { p.CredentialExpiry = Wire(0s); }, false},
      {"credentials expire 1 s ahead", Base::Trojan, [](Profile& p, Selection&) { p.CredentialExpiry = Wire(1s); },
       true},
      {"checked 60 s ahead", Base::Trojan, [](Profile& p, Selection&) { p.CheckedAt = Wire(60s); }, true},
      {"checked 61 s ahead", Base::Trojan, [](Profile& p, Selection&) { p.CheckedAt = Wire(61s); }, false},
      {"checked 60 s + 1 ns ahead", Base::Trojan, [](Profile& p, Selection&) { p.CheckedAt = Wire(60s + 1ns); },
       false},
      {"checked exactly 24 h ago", Base::Trojan, [](Profile& p, Selection&) { p.CheckedAt = Wire(-24h); }, true},
      {"checked 24 h + 1 s ago", Base::Trojan, [](Profile& p, Selection&) { p.CheckedAt = Wire(-24h - 1s); }, false},
      {"never checked", Base::Trojan, [](Profile& p, Selection&) { p.CheckedAt = Instant(); }, false},
      {"instants with a stale monotonic reading", Base::Trojan,
       [](Profile& p, Selection&) {
         // Monotonic readings say these lie before now; the wall clock says otherwise.
         p.ExpiresAt = Instant::WithMonotonic(kNowUnix + 3600, 0, 0, 0);
         p.CredentialExpiry = Instant::WithMonotonic(kNowUnix + 3600, 0, 0, 0);
         // The opposite trap to the two expiries: the wall clock puts this check 60 s in the past,
         // but its monotonic reading is far above the 42'000'000'000 of Now(). A monotonic
         // comparison would place it in the future and reject the row.
         p.CheckedAt = Instant::WithMonotonic(kNowUnix - 60, 0, 0, 90'000'000'000'000);
       },
       true},
  };
  for (const auto& m : cases) Check(m);
}

// Spreads the identifier rule over five fields, one or two rows each, so a field left out of the
// check shows up. The limit is 128 bytes inclusive. The final line feed is there because a pattern
// ending in '$' can accept one in some regex dialects.
TEST(ProfileValidate, Identifiers) {
  const Mutation cases[] = {
      {"server_id of 128", Base::Trojan, [](Profile& p, Selection&) { p.ServerID = std::string(128, 'a'); }, true},
      {"server_id of 129", Base::Trojan, [](Profile& p, Selection&) { p.ServerID = std::string(129, 'a'); }, false},
      {"server_id with a space", Base::Trojan, [](Profile& p, Selection&) { p.ServerID = "srv 1"; }, false},
      {"endpoint_id with a slash", Base::Trojan, [](Profile& p, Selection&) { p.EndpointID = "ep/7"; }, false},
      {"endpoint_group_id empty", Base::Trojan, [](Profile& p, Selection&) { p.GroupID = ""; }, false},
      {"transport_profile_id non-ASCII", Base::Trojan, [](Profile& p, Selection&) { p.TransportID = "t\xC3\xA9"; },
       false},
      {"config_version with a final line feed", Base::Trojan, [](Profile& p, Selection&) { p.Version = "5\n"; },
       false},
  };
  for (const auto& m : cases) Check(m);
}

// Country is free in its letter case as long as nothing is selected, but a selected country is
// compared exactly. The mode rows show that "auto" judges the protocol first and its attestation
// after that.
TEST(ProfileValidate, SelectionAndMode) {
  const Mutation cases[] = {
      {"country DE vs de", Base::Trojan, [](Profile& p, Selection&) { p.Country = "de"; }, true},
      {"selected DE, profile de", Base::Trojan,
       [](Profile& p, Selection& s) {
         // Both sides have to be set. The row before this one has the same lower-case profile and
         // passes, since its selection leaves the country open.
         p.Country = "de";
         s.Country = "DE";
       },
       false},
      {"other protocol selected", Base::Trojan, [](Profile&, Selection& s) { s.Protocol = "vless"; }, false},
      {"other server pinned", Base::Trojan, [](Profile&, Selection& s) { s.Server = "srv-fr.1"; }, false},
      {"vmess in auto", Base::Vmess, [](Profile&, Selection& s) { s.Mode = "auto"; }, false},
      {"trojan in auto", Base::Trojan, [](Profile&, Selection& s) { s.Mode = "auto"; }, false},
      {"shadowsocks in auto", Base::Shadowsocks, [](Profile&, Selection& s) { s.Mode = "auto"; }, false},
      {"openvpn in auto", Base::OpenVPN, [](Profile&, Selection& s) { s.Mode = "auto"; }, false},
      {"verified vmess still not in auto", Base::Vmess,
       [](Profile& p, Selection& s) {
         // Gives the profile the attestation values that let Vless pass, to show that they don't
         // admit a protocol which automatic mode excludes.
         s.Mode = "auto";
         p.Camouflage = "reality";
         p.CamouflageVerified = true;
         p.CamouflageValidation = "verified";
       },
       false},
      {"auto, camouflage not verified", Base::Vless, [](Profile& p, Selection&) { p.CamouflageVerified = false; },
       false},
      {"auto, validation status pending", Base::Naive,
       [](Profile& p, Selection&) { p.CamouflageValidation = "pending"; }, false},
      {"auto, validation status Verified", Base::Hysteria2,
       [](Profile& p, Selection&) { p.CamouflageValidation = "Verified"; }, false},
      {"auto, hysteria2 with the wrong camouflage", Base::Hysteria2,
       [](Profile& p, Selection&) { p.Camouflage = "naive"; }, false},
      {"compatibility ignores the attestation", Base::Hysteria2,
       [](Profile& p, Selection& s) {
         // Wipes the type, flag and status together. In automatic mode the loss of one would be
         // enough to reject this fixture; here none of them counts, while its UDP and password
         // rules still apply.
         s.Mode = "compatibility";
         p.CamouflageVerified = false;
         p.CamouflageValidation = "";
         p.Camouflage = "";
       },
       true},
  };
  for (const auto& m : cases) Check(m);
}

// Length limits are inclusive and count bytes with any fixed first character: "/" plus 2047
// letters makes the permitted 2048 for a path, and "a" plus 252 makes 253 for a host. The long
// password on Vless shows that the limit holds even where the protocol doesn't use a password.
// Line breaks and NUL are refused wherever they stand, at the end too.
TEST(ProfileValidate, CommonFields) {
  const Mutation cases[] = {
      {"password of 4096", Base::Trojan,
       [](Profile& p, Selection&) { p.Credentials.Password = std::string(4096, 'p'); }, true},
      {"password of 4097", Base::Trojan,
       [](Profile& p, Selection&) { p.Credentials.Password = std::string(4097, 'p'); }, false},
      {"password with LF", Base::Trojan, [](Profile& p, Selection&) { p.Credentials.Password = "sec\nret"; }, false},
      {"password with CR", Base::Trojan, [](Profile& p, Selection&) { p.Credentials.Password = "secret\r"; }, false},
      {"password with NUL", Base::Trojan,
       [](Profile& p, Selection&) { p.Credentials.Password = std::string("sec\0ret", 7); }, false},
      {"long password on vless", Base::Vless,
       [](Profile& p, Selection&) { p.Credentials.Password = std::string(4097, 'p'); }, false},
      {"path of 2048", Base::Vmess, [](Profile& p, Selection&) { p.Path = "/" + std::string(2047, 'a'); }, true},
      {"path of 2049", Base::Vmess, [](Profile& p, Selection&) { p.Path = "/" + std::string(2048, 'a'); }, false},
      {"path with LF", Base::Vmess, [](Profile& p, Selection&) { p.Path = "/ws\nX-Header: 1"; }, false},
      {"host of 253", Base::Vmess, [](Profile& p, Selection&) { p.Host = "a" + std::string(252, 'b'); }, true},
      {"host of 254", Base::Vmess, [](Profile& p, Selection&) { p.Host = "a" + std::string(253, 'b'); }, false},
      {"host starting with a dot", Base::Vmess, [](Profile& p, Selection&) { p.Host = ".example.com"; }, false},
      {"host starting with a hyphen", Base::Vmess, [](Profile& p, Selection&) { p.Host = "-example.com"; }, false},
      {"host with a port", Base::Vmess, [](Profile& p, Selection&) { p.Host = "example.com:443"; }, false},
      {"empty host", Base::Vmess, [](Profile& p, Selection&) { p.Host = ""; }, true},
      {"transport WS", Base::Vmess, [](Profile& p, Selection&) { p.Transport = "WS"; }, false},
      {"transport quic", Base::Trojan, [](Profile& p, Selection&) { p.Transport = "quic"; }, false},
      {"transport grpc", Base::Trojan, [](Profile& p, Selection&) { p.Transport = "grpc"; }, true},
      {"vless over grpc", Base::Vless,
       [](Profile& p, Selection&) {
         // Changing the transport alone would leave the vision flow on a transport other than tcp,
         // so the flow is cleared to let this row test gRPC by itself.
         p.Transport = "grpc";
         p.Credentials.Flow = "";
       },
       true},
      // The core has no WebSocket or gRPC transport for the other protocols.
      {"hysteria2 over ws", Base::Hysteria2, [](Profile& p, Selection&) { p.Transport = "ws"; }, false},
      {"shadowsocks over grpc", Base::Shadowsocks, [](Profile& p, Selection&) { p.Transport = "grpc"; }, false},
      {"naive over grpc", Base::Naive, [](Profile& p, Selection&) { p.Transport = "grpc"; }, false},
      {"openvpn over ws", Base::OpenVPN, [](Profile& p, Selection&) { p.Transport = "ws"; }, false},
  };
  for (const auto& m : cases) Check(m);
}

// Each protocol is tested for what it requires and for what it forbids. Protocol and method names
// are compared in exact case, unlike the hexadecimal digits of a UUID.
TEST(ProfileValidate, ProtocolFields) {
  const Mutation cases[] = {
      {"unknown protocol", Base::Trojan, [](Profile& p, Selection&) { p.Protocol = "wireguard"; }, false},
      {"upper-case protocol", Base::Trojan, [](Profile& p, Selection&) { p.Protocol = "Trojan"; }, false},
      {"vmess bad uuid", Base::Vmess,
       [](Profile& p, Selection&) { p.Credentials.UUID = "3fd336ae1fec2aa73ff3d80ef1631f24"; }, false},
      {"vless empty uuid", Base::Vless, [](Profile& p, Selection&) { p.Credentials.UUID = ""; }, false},
      {"vless upper-case uuid", Base::Vless,
       [](Profile& p, Selection&) { p.Credentials.UUID = "3F1C2A4E-9B7D-4C21-8E5F-0A1B2C3D4E5F"; }, true},
      {"trojan empty password", Base::Trojan, [](Profile& p, Selection&) { p.Credentials.Password = ""; }, false},
      {"hysteria2 empty password", Base::Hysteria2, [](Profile& p, Selection&) { p.Credentials.Password = ""; },
       false},
      {"naive supports udp", Base::Naive, [](Profile& p, Selection&) { p.SupportsUDP = true; }, false},
      {"naive with fingerprint", Base::Naive, [](Profile& p, Selection&) { p.TLS.Fingerprint = "chrome"; }, false},
      {"naive with reality key", Base::Naive, [](Profile& p, Selection&) { p.TLS.RealityKey = kRealityKey; }, false},
      {"naive over ws", Base::Naive, [](Profile& p, Selection&) { p.Transport = "ws"; }, false},
      {"naive empty password", Base::Naive, [](Profile& p, Selection&) { p.Credentials.Password = ""; }, false},
      {"shadowsocks empty password", Base::Shadowsocks, [](Profile& p, Selection&) { p.Credentials.Password = ""; },
       false},
      {"shadowsocks upper-case method", Base::Shadowsocks,
       [](Profile& p, Selection&) { p.Credentials.Method = "AES-256-GCM"; }, false},
      {"shadowsocks rc4", Base::Shadowsocks, [](Profile& p, Selection&) { p.Credentials.Method = "rc4-md5"; }, false},
      {"shadowsocks chacha20 takes any password", Base::Shadowsocks,
       [](Profile& p, Selection&) {
         // Outside the 2022 family the password is free text. The same "secret" that is refused
         // with the fixture's own method passes once the method changes.
         p.Credentials.Method = "chacha20-ietf-poly1305";
         p.Credentials.Password = "secret";
       },
       true},
      // A 2022 method's password is its key (or identity keys and the user's),
      // each standard Base64 of at least the method's key length.
      {"2022 password that is not a key", Base::Shadowsocks,
       [](Profile& p, Selection&) { p.Credentials.Password = "secret"; }, false},
      {"2022 aes-256 with a 16-byte key", Base::Shadowsocks,
       [](Profile& p, Selection&) { p.Credentials.Password = kKey16; }, false},
      {"2022 aes-128 with a 16-byte key", Base::Shadowsocks,
       [](Profile& p, Selection&) {
         // The counterpart of the row above: the 16-byte key itself is fine, and it was the
         // 32-byte need of aes-256 that ruled it out.
         p.Credentials.Method = "2022-blake3-aes-128-gcm";
         p.Credentials.Password = kKey16;
       },
       true},
      {"2022 key longer than needed", Base::Shadowsocks,
       [](Profile& p, Selection&) { p.Credentials.Password = kKey48; }, true},
      {"2022 key without padding", Base::Shadowsocks,
       [](Profile& p, Selection&) { p.Credentials.Password = std::string(kKey32).substr(0, 43); }, false},
      {"2022 key in the URL-safe alphabet", Base::Shadowsocks,
       [](Profile& p, Selection&) { p.Credentials.Password = "-_-_" + std::string(kKey32).substr(4); }, false},
      {"2022 aes identity key and user key", Base::Shadowsocks,
       [](Profile& p, Selection&) { p.Credentials.Password = std::string(kKey32) + ":" + kKey32; }, true},
      {"2022 empty user key", Base::Shadowsocks,
       [](Profile& p, Selection&) { p.Credentials.Password = std::string(kKey32) + ":"; }, false},
      {"2022 chacha20 with two keys", Base::Shadowsocks,
       [](Profile& p, Selection&) {
         // Two keys joined by ':' pass with the aes method of the fixture, so it is the method
         // that forbids them here. The next row keeps the method and a single key, and passes.
         p.Credentials.Method = "2022-blake3-chacha20-poly1305";
         p.Credentials.Password = std::string(kKey32) + ":" + kKey32;
       },
       false},
      {"2022 chacha20 with one key", Base::Shadowsocks,
       [](Profile& p, Selection&) { p.Credentials.Method = "2022-blake3-chacha20-poly1305"; }, true},
      {"openvpn empty text", Base::OpenVPN, [](Profile& p, Selection&) { p.OVPN = ""; }, false},
      {"openvpn script hook", Base::OpenVPN, [](Profile& p, Selection&) { p.OVPN += "up /bin/sh\n"; }, false},
      {"openvpn private remote", Base::OpenVPN,
       [](Profile& p, Selection&) {
         // Keeps the client, verify-x509-name and ca parts of the valid text, so that the private
         // remote is what stands out as the reason for the rejection.
         p.OVPN = "client\nremote 10.0.0.1 1194\nverify-x509-name vpn.example.com name\n<ca>\nX\n</ca>\n";
       },
       false},
  };
  for (const auto& m : cases) Check(m);
}

// Covers the server name, ALPN, Reality and fingerprint rules. Which of them apply depends on the
// protocol: Shadowsocks ignores the server name yet refuses a fingerprint, and OpenVPN ignores
// ALPN. The Reality key must be exactly 32 bytes in unpadded URL-safe Base64; 42 characters hold
// 252 bits, which is 31 whole bytes.
TEST(ProfileValidate, TLSFields) {
  const Mutation cases[] = {
      {"trojan without server name", Base::Trojan, [](Profile& p, Selection&) { p.TLS.ServerName = ""; }, false},
      {"server name starting with a dot", Base::Trojan, [](Profile& p, Selection&) { p.TLS.ServerName = ".x.com"; },
       false},
      {"shadowsocks ignores the server name", Base::Shadowsocks,
       [](Profile& p, Selection&) { p.TLS.ServerName = "not a host"; }, true},
      {"openvpn ignores alpn", Base::OpenVPN, [](Profile& p, Selection&) { p.TLS.ALPN = {{"spdy/3"}}; }, true},
      {"four alpn entries", Base::Trojan,
       [](Profile& p, Selection&) {
         // The repeated "h2" is deliberate. Three distinct names are used, and duplicates count
         // towards the limit of four without being refused.
         p.TLS.ALPN = {{"h2", "http/1.1", "h3", "h2"}};
       },
       true},
      {"five alpn entries", Base::Trojan,
       [](Profile& p, Selection&) {
         p.TLS.ALPN = {{"h2", "http/1.1", "h3", "h2", "h3"}};
       },
       false},
      {"unknown alpn", Base::Trojan,
       [](Profile& p, Selection&) {
         // The first entry is valid, so this row fails only if the check goes on past it.
         p.TLS.ALPN = {{"h2", "spdy/3"}};
       },
       false},
      {"upper-case alpn", Base::Trojan, [](Profile& p, Selection&) { p.TLS.ALPN = {{"H2"}}; }, false},
      {"empty alpn list", Base::Trojan, [](Profile& p, Selection&) { p.TLS.ALPN = std::vector<std::string>{}; },
       true},
      {"reality key padded", Base::Vless,
       [](Profile& p, Selection&) { p.TLS.RealityKey = std::string(kRealityKey) + "="; }, false},
      {"reality key in standard alphabet", Base::Vless,
       [](Profile& p, Selection&) { p.TLS.RealityKey = "yMnKy8zNzs/Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5uc"; }, false},
      {"reality key of 31 bytes", Base::Vless,
       [](Profile& p, Selection&) { p.TLS.RealityKey = std::string(kRealityKey).substr(0, 42); }, false},
      {"reality key missing", Base::Vless, [](Profile& p, Selection&) { p.TLS.RealityKey = ""; }, false},
      {"short_id of 16 digits", Base::Vless, [](Profile& p, Selection&) { p.TLS.ShortID = "0123456789ABCDEF"; },
       true},
      {"short_id of 18 digits", Base::Vless, [](Profile& p, Selection&) { p.TLS.ShortID = "0123456789abcdef01"; },
       false},
      {"short_id of 3 digits", Base::Vless, [](Profile& p, Selection&) { p.TLS.ShortID = "abc"; }, false},
      {"short_id not hexadecimal", Base::Vless, [](Profile& p, Selection&) { p.TLS.ShortID = "0g"; }, false},
      {"empty short_id", Base::Vless, [](Profile& p, Selection&) { p.TLS.ShortID = ""; }, true},
      {"reality on vmess", Base::Vmess,
       [](Profile& p, Selection&) {
         // A well-formed key is set along with the type, so a missing key can't be the cause of
         // the rejection. The Shadowsocks row does the same.
         p.Camouflage = "reality";
         p.TLS.RealityKey = kRealityKey;
       },
       false},
      {"reality on shadowsocks", Base::Shadowsocks,
       [](Profile& p, Selection&) {
         p.Camouflage = "reality";
         p.TLS.RealityKey = kRealityKey;
       },
       false},
      {"reality in compatibility mode still checked", Base::Vless,
       [](Profile& p, Selection& s) {
         // The mode turns off the demand for attestation, not the checks on Reality parameters:
         // three digits are still an odd count.
         s.Mode = "compatibility";
         p.TLS.ShortID = "abc";
       },
       false},
      {"fingerprint firefox", Base::Trojan, [](Profile& p, Selection&) { p.TLS.Fingerprint = "firefox"; }, true},
      {"fingerprint Chrome", Base::Trojan, [](Profile& p, Selection&) { p.TLS.Fingerprint = "Chrome"; }, false},
      {"fingerprint edge", Base::Trojan, [](Profile& p, Selection&) { p.TLS.Fingerprint = "edge"; }, false},
      {"fingerprint on shadowsocks", Base::Shadowsocks, [](Profile& p, Selection&) { p.TLS.Fingerprint = "ios"; },
       false},
  };
  for (const auto& m : cases) Check(m);
}

// The vision flow is tied to Vless over tcp, and requires_udp is mandatory, forbidden or free
// depending on the protocol. Hysteria2, Vless and OpenVPN stand for these three cases.
TEST(ProfileValidate, FlowAndUDP) {
  const Mutation cases[] = {
      {"vision on vless over ws", Base::Vless, [](Profile& p, Selection&) { p.Transport = "ws"; }, false},
      {"vision on vmess", Base::Vmess,
       [](Profile& p, Selection&) {
         // The fixture's WebSocket transport would be enough to refuse the flow, so it is set to
         // tcp first to leave the protocol as the reason.
         p.Transport = "tcp";
         p.Credentials.Flow = "xtls-rprx-vision";
       },
       false},
      {"other flow on vless", Base::Vless, [](Profile& p, Selection&) { p.Credentials.Flow = "xtls-rprx-direct"; },
       false},
      {"flow on openvpn", Base::OpenVPN, [](Profile& p, Selection&) { p.Credentials.Flow = "xtls-rprx-vision"; },
       false},
      {"hysteria2 without requires_udp", Base::Hysteria2, [](Profile& p, Selection&) { p.RequiresUDP = false; },
       false},
      {"vless with requires_udp", Base::Vless, [](Profile& p, Selection&) { p.RequiresUDP = true; }, false},
      {"openvpn with requires_udp", Base::OpenVPN, [](Profile& p, Selection&) { p.RequiresUDP = true; }, true},
      {"openvpn without requires_udp", Base::OpenVPN, [](Profile& p, Selection&) { p.RequiresUDP = false; }, true},
      {"unchecked fields", Base::Trojan,
       [](Profile& p, Selection&) {
         // Values that would look wrong if they were read, put together in one row to fix that
         // Validate leaves them alone for Trojan. The user name even holds a line feed, which is
         // refused in a password.
         p.ExclusionReasons = {{"anything"}};
         p.ExitCountry = "??";
         p.SupportsIPv6 = true;
         p.Credentials.Username = "x\ny";
         p.SiteLatencyMS = -1;
       },
       true},
  };
  for (const auto& m : cases) Check(m);
}

// Tests Matches directly, without the other rules of Validate. That is why a profile with three
// fields set is enough here, though it would never pass validation.
TEST(SelectionMatches, WildcardsAndExactComparison) {
  Profile p;
  p.Country = "DE";
  p.Protocol = "vless";
  p.ServerID = "srv-1";
  struct Case {
    // The table is local because these cases need a selection and an outcome, with no fixture to
    // alter. "srv-10" guards against a prefix comparison with "srv-1", and the vmess case shows
    // that one mismatch outweighs two matches.
    Selection s;
    bool matches;
  } cases[] = {
      {Pick("", "", ""), true},
      {Pick("DE", "", ""), true},
      {Pick("de", "", ""), false},
      {Pick("FR", "", ""), false},
      {Pick("", "vless", ""), true},
      {Pick("", "VLESS", ""), false},
      {Pick("", "", "srv-1"), true},
      {Pick("", "", "srv-10"), false},
      {Pick("DE", "vless", "srv-1"), true},
      {Pick("DE", "vmess", "srv-1"), false},
  };
  for (const auto& c : cases) {
    // Prints the selection as country/protocol/server, so a failing row can be found in the table
    // without a name.
    EXPECT_EQ(c.s.Matches(p), c.matches) << c.s.Country << "/" << c.s.Protocol << "/" << c.s.Server;
  }
}

}  // namespace
}  // namespace orv::vpn
