/*
 * Converts profile records between JSON and memory, compares them, and writes the canonical bytes.
 * Decoding goes from text to a Json value to a Profile through readers with fixed key lists, stops
 * at the first failing field, and cleans the strings last. Encoding runs the other way through
 * ObjectWriter, which appends to one shared string in a fixed member order. A new Profile field
 * must be added to the key list, the reads, SanitizeAll if it holds text, operator== and
 * EncodeProfile, since nothing ties these lists together. The string and number writers and the
 * patterns at the end also serve other code.
 */
#include "helper/vpn/model/profile.h"

#include <charconv>
#include <cmath>

#include "helper/vpn/model/errors.h"

namespace orv::vpn {

namespace {

// Stops decoding at the first failing field.
#define ORV_TRY(expr)                          \
  do {                                         \
    if (auto status_ = (expr); !status_) {     \
      return std::unexpected(status_.error()); \
    }                                          \
  } while (0)

// Fills out field by field, so after an error it may be half written; DecodeProfile then drops the
// whole record.
Status DecodeTLS(const Json* value, TLS& out) {
  if (value == nullptr) return Ok();  // absent or null: all fields empty
  // The list is strict: a key that is read below but missing here would make an object carrying it
  // fail as unknown.
  auto r = ObjectReader::Open(*value, {"server_name", "reality_key", "short_id", "fingerprint", "alpn"},
                              kSignatureRejected);
  if (!r) return std::unexpected(r.error());
  ORV_TRY(r->String("server_name", out.ServerName));
  ORV_TRY(r->String("reality_key", out.RealityKey));
  ORV_TRY(r->String("short_id", out.ShortID));
  ORV_TRY(r->String("fingerprint", out.Fingerprint));
  ORV_TRY(r->StringList("alpn", out.ALPN));
  return Ok();
}

Status DecodeCredentials(const Json* value, Credentials& out) {
  // As with TLS, a missing object is no error and leaves the strings empty.
  if (value == nullptr) return Ok();
  auto r = ObjectReader::Open(*value, {"uuid", "password", "username", "method", "flow"}, kSignatureRejected);
  if (!r) return std::unexpected(r.error());
  ORV_TRY(r->String("uuid", out.UUID));
  ORV_TRY(r->String("password", out.Password));
  ORV_TRY(r->String("username", out.Username));
  ORV_TRY(r->String("method", out.Method));
  ORV_TRY(r->String("flow", out.Flow));
  return Ok();
}

// A Json value built in memory may hold strings that are not UTF-8; the
// decoded record never does (text parsed by ParseJson is already clean).
void Sanitize(std::string& s) { s = SanitizeUTF8(s); }
void Sanitize(std::optional<std::vector<std::string>>& list) {
  // An absent list stays absent and does not become an empty one, because the two are encoded
  // differently.
  if (!list) return;
  for (auto& s : *list) Sanitize(s);
}

// The fields are listed by hand, and a string left out would keep its malformed bytes. The encoder
// would hide that, as it cleans strings again while writing, but operator== would see a difference
// from the same record decoded from text.
void SanitizeAll(Profile& p) {
  for (std::string* s : {&p.Source,
                         &p.ExitCountry,
                         &p.CamouflageValidation,
                         &p.MeasurementOrigin,
                         &p.ServerID,
                         &p.EndpointID,
                         &p.GroupID,
                         &p.Protocol,
                         &p.TransportID,
                         &p.Version,
                         &p.Hash,
                         &p.Address,
                         &p.Country,
                         &p.Transport,
                         &p.Path,
                         &p.Host,
                         &p.TLS.ServerName,
                         &p.TLS.RealityKey,
                         &p.TLS.ShortID,
                         &p.TLS.Fingerprint,
                         &p.Credentials.UUID,
                         &p.Credentials.Password,
                         &p.Credentials.Username,
                         &p.Credentials.Method,
                         &p.Credentials.Flow,
                         &p.Camouflage,
                         &p.OVPN}) {
    Sanitize(*s);
  }
  Sanitize(p.ExclusionReasons);
  Sanitize(p.TLS.ALPN);
}

// Appends `"key":` (keys are plain ASCII and need no escaping).
void AppendKey(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

// Writes one JSON object into a string owned by the caller: the constructor opens the brace and
// the destructor closes it. The output is complete only once the writer has gone out of scope.
// Copying is disabled because a second destructor would add a second closing brace.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Starts a member and returns the buffer for its value.
  std::string& Key(std::string_view key) {
    // The comma goes before each member except the first, so an omitted member leaves no stray
    // comma behind.
    if (!first_) out_ += ',';
    first_ = false;
    AppendKey(out_, key);
    return out_;
  }
  void String(std::string_view key, std::string_view v) { AppendCanonicalString(Key(key), v); }
  void StringIfNotEmpty(std::string_view key, std::string_view v) {
    // An empty value drops the member entirely, key included, whereas String would write "".
    if (!v.empty()) String(key, v);
  }
  void Bool(std::string_view key, bool v) { Key(key) += v ? "true" : "false"; }
  void Int(std::string_view key, int64_t v) { Key(key) += std::to_string(v); }
  void OptionalFloat(std::string_view key, const std::optional<double>& v) {
    std::string& out = Key(key);
    // A missing number still writes its key, with null as the value; it is not omitted the way an
    // empty string can be.
    if (v) {
      AppendCanonicalFloat(out, *v);
    } else {
      out += "null";
    }
  }
  void Time(std::string_view key, const Instant& t) { AppendCanonicalString(Key(key), FormatRFC3339(t)); }
  void OptionalTime(std::string_view key, const std::optional<Instant>& t) {
    if (t) {
      Time(key, *t);
    } else {
      Key(key) += "null";
    }
  }
  // null for no list, [] for an empty one.
  void List(std::string_view key, const std::optional<std::vector<std::string>>& list) {
    std::string& out = Key(key);
    if (!list) {
      out += "null";
      return;
    }
    out += '[';
    for (size_t i = 0; i < list->size(); ++i) {
      if (i > 0) out += ',';
      AppendCanonicalString(out, (*list)[i]);
    }
    out += ']';
  }

 private:
  // Nested writers append to this same string, so an inner object must be finished before the
  // outer writer adds its next member.
  std::string& out_;
  bool first_ = true;
};

void EncodeTLS(std::string& out, const TLS& t) {
  ObjectWriter w(out);
  // Written even when empty, so a TLS record without values encodes as {"server_name":""}.
  w.String("server_name", t.ServerName);
  w.StringIfNotEmpty("reality_key", t.RealityKey);
  w.StringIfNotEmpty("short_id", t.ShortID);
  w.StringIfNotEmpty("fingerprint", t.Fingerprint);
  // An absent and an empty list both leave the member out. exclusion_reasons differs: List writes
  // null for the one and [] for the other.
  if (t.ALPN && !t.ALPN->empty()) w.List("alpn", t.ALPN);
}

void EncodeCredentials(std::string& out, const Credentials& c) {
  // With all fields empty the result is {}; the credentials key itself is still written by
  // EncodeProfile.
  ObjectWriter w(out);
  w.StringIfNotEmpty("uuid", c.UUID);
  w.StringIfNotEmpty("password", c.Password);
  w.StringIfNotEmpty("username", c.Username);
  w.StringIfNotEmpty("method", c.Method);
  w.StringIfNotEmpty("flow", c.Flow);
}

// Writes the record as one object; the writer closes it on leaving.
void EncodeProfile(std::string& out, const Profile& p) {
  // The order of these calls is the order of the bytes. Moving a line, or switching between String
  // and StringIfNotEmpty, changes the encoding and with it any digest computed over it.
  ObjectWriter w(out);
  w.String("source", p.Source);
  w.Bool("server_managed", p.ServerManaged);
  w.Bool("config_available", p.ConfigAvailable);
  w.List("exclusion_reasons", p.ExclusionReasons);
  w.String("exit_country", p.ExitCountry);
  w.Bool("supports_tcp", p.SupportsTCP);
  w.String("camouflage_validation_status", p.CamouflageValidation);
  w.String("measurement_origin", p.MeasurementOrigin);
  w.OptionalTime("measurement_time", p.MeasurementTime);
  w.OptionalFloat("site_latency_ms", p.SiteLatencyMS);
  w.OptionalFloat("site_throughput_mbps", p.SiteThroughputMbps);
  w.OptionalFloat("site_reliability", p.SiteReliability);
  w.Int("schema_version", p.SchemaVersion);
  w.String("server_id", p.ServerID);
  w.String("endpoint_id", p.EndpointID);
  w.String("endpoint_group_id", p.GroupID);
  w.String("protocol", p.Protocol);
  w.String("transport_profile_id", p.TransportID);
  w.String("config_version", p.Version);
  w.String("profile_hash", p.Hash);
  w.String("address", p.Address);
  w.Int("port", p.Port);
  w.String("country", p.Country);
  w.String("transport", p.Transport);
  w.StringIfNotEmpty("path", p.Path);
  w.StringIfNotEmpty("host", p.Host);
  // Key writes the name and returns the shared buffer. EncodeTLS opens and closes its own object
  // there before the next member starts.
  EncodeTLS(w.Key("tls"), p.TLS);
  EncodeCredentials(w.Key("credentials"), p.Credentials);
  w.String("camouflage_type", p.Camouflage);
  w.Bool("camouflage_verified", p.CamouflageVerified);
  w.Bool("app_eligible", p.Eligible);
  w.Bool("security_eligible", p.SecurityEligible);
  w.Bool("redistribution_allowed", p.Redistribution);
  w.Bool("supports_udp", p.SupportsUDP);
  w.Bool("requires_udp", p.RequiresUDP);
  w.Bool("supports_ipv6", p.SupportsIPv6);
  w.Time("last_checked_at", p.CheckedAt);
  w.Time("connect_before", p.ExpiresAt);
  w.Time("credentials_expire_at", p.CredentialExpiry);
  w.StringIfNotEmpty("openvpn", p.OVPN);
}

bool SameOptionalInstant(const std::optional<Instant>& a, const std::optional<Instant>& b) {
  if (a.has_value() != b.has_value()) return false;
  // Both sides have a value here or neither has, so testing a alone is enough before b is
  // dereferenced.
  return !a || a->Identical(*b);
}

}  // namespace

std::string Profile::Key() const {
  std::string key;
  // The extra 4 is for the four slashes.
  key.reserve(ServerID.size() + EndpointID.size() + Protocol.size() + TransportID.size() + Version.size() + 4);
  // Empty parts keep their slashes, so a record without any of these values gives "////". The
  // parts are joined unescaped, which keeps keys distinct as long as no part holds a '/', a
  // character that IdPattern() excludes.
  key += ServerID;
  key += '/';
  key += EndpointID;
  key += '/';
  key += Protocol;
  key += '/';
  key += TransportID;
  key += '/';
  key += Version;
  return key;
}

bool operator==(const Profile& a, const Profile& b) {
  // Written out by hand because instants are compared with Identical(). A new field has to be
  // added here, or records that differ only in it would count as equal. An absent exclusion list
  // is not equal to an empty one.
  return a.Source == b.Source && a.ServerManaged == b.ServerManaged && a.ConfigAvailable == b.ConfigAvailable &&
         a.ExclusionReasons == b.ExclusionReasons && a.ExitCountry == b.ExitCountry &&
         a.SupportsTCP == b.SupportsTCP && a.CamouflageValidation == b.CamouflageValidation &&
         a.MeasurementOrigin == b.MeasurementOrigin && SameOptionalInstant(a.MeasurementTime, b.MeasurementTime) &&
         a.SiteLatencyMS == b.SiteLatencyMS && a.SiteThroughputMbps == b.SiteThroughputMbps &&
         a.SiteReliability == b.SiteReliability && a.SchemaVersion == b.SchemaVersion && a.ServerID == b.ServerID &&
         a.EndpointID == b.EndpointID && a.GroupID == b.GroupID && a.Protocol == b.Protocol &&
         a.TransportID == b.TransportID && a.Version == b.Version && a.Hash == b.Hash && a.Address == b.Address &&
         a.Port == b.Port && a.Country == b.Country && a.Transport == b.Transport && a.Path == b.Path &&
         a.Host == b.Host && a.TLS == b.TLS && a.Credentials == b.Credentials && a.Camouflage == b.Camouflage &&
         a.CamouflageVerified == b.CamouflageVerified && a.Eligible == b.Eligible &&
         a.SecurityEligible == b.SecurityEligible && a.Redistribution == b.Redistribution &&
         a.SupportsUDP == b.SupportsUDP && a.RequiresUDP == b.RequiresUDP && a.SupportsIPv6 == b.SupportsIPv6 &&
         a.CheckedAt.Identical(b.CheckedAt) && a.ExpiresAt.Identical(b.ExpiresAt) &&
         a.CredentialExpiry.Identical(b.CredentialExpiry) && a.OVPN == b.OVPN;
}

Result<Profile> DecodeProfile(const Json& value) {
  // These are the names read below, and also the only ones accepted at this level.
  auto r = ObjectReader::Open(value,
                              {"source",
                               "server_managed",
                               "config_available",
                               "exclusion_reasons",
                               "exit_country",
                               "supports_tcp",
                               "camouflage_validation_status",
                               "measurement_origin",
                               "measurement_time",
                               "site_latency_ms",
                               "site_throughput_mbps",
                               "site_reliability",
                               "schema_version",
                               "server_id",
                               "endpoint_id",
                               "endpoint_group_id",
                               "protocol",
                               "transport_profile_id",
                               "config_version",
                               "profile_hash",
                               "address",
                               "port",
                               "country",
                               "transport",
                               "path",
                               "host",
                               "tls",
                               "credentials",
                               "camouflage_type",
                               "camouflage_verified",
                               "app_eligible",
                               "security_eligible",
                               "redistribution_allowed",
                               "supports_udp",
                               "requires_udp",
                               "supports_ipv6",
                               "last_checked_at",
                               "connect_before",
                               "credentials_expire_at",
                               "openvpn"},
                              kSignatureRejected);
  if (!r) return std::unexpected(r.error());

  Profile p;
  ORV_TRY(r->String("source", p.Source));
  ORV_TRY(r->Bool("server_managed", p.ServerManaged));
  ORV_TRY(r->Bool("config_available", p.ConfigAvailable));
  ORV_TRY(r->StringList("exclusion_reasons", p.ExclusionReasons));
  ORV_TRY(r->String("exit_country", p.ExitCountry));
  ORV_TRY(r->Bool("supports_tcp", p.SupportsTCP));
  ORV_TRY(r->String("camouflage_validation_status", p.CamouflageValidation));
  ORV_TRY(r->String("measurement_origin", p.MeasurementOrigin));
  ORV_TRY(r->OptionalTime("measurement_time", p.MeasurementTime));
  ORV_TRY(r->OptionalDouble("site_latency_ms", p.SiteLatencyMS));
  ORV_TRY(r->OptionalDouble("site_throughput_mbps", p.SiteThroughputMbps));
  ORV_TRY(r->OptionalDouble("site_reliability", p.SiteReliability));
  ORV_TRY(r->Int("schema_version", p.SchemaVersion));
  ORV_TRY(r->String("server_id", p.ServerID));
  ORV_TRY(r->String("endpoint_id", p.EndpointID));
  ORV_TRY(r->String("endpoint_group_id", p.GroupID));
  ORV_TRY(r->String("protocol", p.Protocol));
  ORV_TRY(r->String("transport_profile_id", p.TransportID));
  ORV_TRY(r->String("config_version", p.Version));
  ORV_TRY(r->String("profile_hash", p.Hash));
  ORV_TRY(r->String("address", p.Address));
  // Read into a wide integer with an upper bound, so that the narrowing below cannot lose bits:
  // 65536 is refused instead of wrapping to 0.
  uint64_t port = 0;
  ORV_TRY(r->Uint("port", port, UINT16_MAX));
  p.Port = static_cast<uint16_t>(port);
  ORV_TRY(r->String("country", p.Country));
  ORV_TRY(r->String("transport", p.Transport));
  ORV_TRY(r->String("path", p.Path));
  ORV_TRY(r->String("host", p.Host));
  // Raw hands over the nested value unread, and the helper opens it with its own key list, so
  // unknown keys inside it are refused too.
  ORV_TRY(DecodeTLS(r->Raw("tls"), p.TLS));
  ORV_TRY(DecodeCredentials(r->Raw("credentials"), p.Credentials));
  ORV_TRY(r->String("camouflage_type", p.Camouflage));
  ORV_TRY(r->Bool("camouflage_verified", p.CamouflageVerified));
  ORV_TRY(r->Bool("app_eligible", p.Eligible));
  ORV_TRY(r->Bool("security_eligible", p.SecurityEligible));
  ORV_TRY(r->Bool("redistribution_allowed", p.Redistribution));
  ORV_TRY(r->Bool("supports_udp", p.SupportsUDP));
  ORV_TRY(r->Bool("requires_udp", p.RequiresUDP));
  ORV_TRY(r->Bool("supports_ipv6", p.SupportsIPv6));
  ORV_TRY(r->Time("last_checked_at", p.CheckedAt));
  ORV_TRY(r->Time("connect_before", p.ExpiresAt));
  ORV_TRY(r->Time("credentials_expire_at", p.CredentialExpiry));
  ORV_TRY(r->String("openvpn", p.OVPN));
  // Runs after the nested records are filled, since it also cleans their strings.
  SanitizeAll(p);
  return p;
}

Result<Profile> DecodeProfile(std::string_view text) {
  // Text that does not parse fails with the same code as a bad field, so callers cannot tell the
  // two apart by it.
  auto value = ParseJson(text, kSignatureRejected);
  if (!value) return std::unexpected(value.error());
  return DecodeProfile(*value);
}

std::string EncodeCanonical(const Profile& p) {
  std::string out;
  // Only a size hint: the OpenVPN text can be far longer than the other fields, and escaping may
  // still make the string grow.
  out.reserve(1024 + p.OVPN.size());
  // EncodeProfile is a scope of its own, so its writer has added the last brace before out is
  // returned.
  EncodeProfile(out, p);
  return out;
}

// Appends s as a quoted JSON string, working byte by byte on a cleaned copy. The exact choice of
// escapes matters: a JSON reader would accept other spellings of the same text, but the bytes
// would differ.
void AppendCanonicalString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Text from outside the decoder may be malformed; each bad sequence is
  // written as U+FFFD, exactly as the decoder would have read it.
  const std::string clean = SanitizeUTF8(s);
  out += '"';
  for (size_t i = 0; i < clean.size(); ++i) {
    const auto c = static_cast<unsigned char>(clean[i]);
    // Inside the switch, continue moves on to the next byte of the loop, while the default's break
    // falls through to the checks below.
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '<':
        out += "\\u003c";
        continue;
      case '>':
        out += "\\u003e";
        continue;
      case '&':
        out += "\\u0026";
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (c == 0xE2 && i + 2 < clean.size() && static_cast<unsigned char>(clean[i + 1]) == 0x80) {
      const auto third = static_cast<unsigned char>(clean[i + 2]);
      if (third == 0xA8 || third == 0xA9) {
        out += third == 0xA8 ? "\\u2028" : "\\u2029";
        // Skips the two remaining bytes of the sequence; the loop's own step skips the first.
        i += 2;
        continue;
      }
    }
    // Bytes of other multi-byte characters are copied unchanged. The euro sign, E2 82 AC, starts
    // with E2 too but fails the test for 80.
    out += static_cast<char>(c);
  }
  out += '"';
}

// Writes v with the fewest digits that still read back to the same value, in plain notation from
// 1e-6 up to but not including 1e21 and with an exponent outside that range. It splits the
// library's scientific form into digits and exponent, then places the decimal point itself.
void AppendCanonicalFloat(std::string& out, double v) {
  // NaN and the infinities have no JSON form; the decoder never produces them.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The shortest digits that read back to v, as d[.ddd]e±x.
  char buf[64];
  // The sign is left out here and added later. At most 17 digits, a point and an exponent such as
  // e-308 are written, so 64 bytes always suffice. 12.5 gives "1.25e+01", hence digits "125" and
  // exp10 1.
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);  // from_chars takes no '+'
  int exp10 = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  const int n = static_cast<int>(digits.size());

  // signbit also sees the sign of negative zero, which a comparison with 0 would miss; -0.0 is
  // written as "-0".
  if (std::signbit(v)) out += '-';
  const double a = std::fabs(v);
  // Zero needs its own test, because it lies below 1e-6 and would otherwise be written as "0e+0".
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    // All digits stand before the decimal point, padded with zeros: 1500 has digits "15" and exp10
    // 3, so 3 - 1 = 2 zeros follow.
    if (exp10 >= n - 1) {
      out += digits;
      out.append(static_cast<size_t>(exp10 - (n - 1)), '0');
    } else if (exp10 >= 0) {
      // The point falls inside the digits: for 12.5, exp10 + 1 = 2 digits come before it, giving
      // "12.5".
      out.append(digits, 0, static_cast<size_t>(exp10 + 1));
      out += '.';
      out.append(digits, static_cast<size_t>(exp10 + 1));
    } else {
      out += "0.";
      // Values below 1 need zeros after the point: 0.05 has digits "5" and exp10 -2, so 2 - 1 = 1
      // zero gives "0.05".
      out.append(static_cast<size_t>(-exp10 - 1), '0');
      out += digits;
    }
    return;
  }
  // Exponent form: one digit, then the rest after a point if there is any. 2.5e-7 has digits "25"
  // and gives "2.5e-7".
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exp10 < 0 ? '-' : '+';
  // Printed from the integer, so the leading zero that to_chars puts in "e-07" disappears.
  out += std::to_string(exp10 < 0 ? -exp10 : exp10);
}

const std::regex& IdPattern() {
  // A function-local static is built on the first call, safely even with several threads, and then
  // shared; compiling a regex on each use would be costly.
  static const std::regex re("^[A-Za-z0-9_.:-]{1,128}$");
  return re;
}

const std::regex& HostPattern() {
  // One letter or digit plus up to 252 more characters makes 253 at most. Only the form is
  // checked: a dotted IPv4 address matches as well, while an underscore or a leading dot does not.
  static const std::regex re("^[a-zA-Z0-9][a-zA-Z0-9.-]{0,252}$");
  return re;
}

const std::regex& UUIDPattern() {
  // Either letter case is accepted, 36 characters in all, and the version and variant digits are
  // not examined.
  static const std::regex re("^[a-fA-F0-9]{8}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{12}$");
  return re;
}

// Matches directly on the view without copying it. Empty text fails with each of the three
// patterns above, since they all demand at least one character.
bool MatchesWhole(const std::regex& re, std::string_view text) {
  // regex_match must consume the whole text, so "$" cannot stop before a
  // trailing line feed the way a line-oriented engine's would.
  return std::regex_match(text.begin(), text.end(), re);
}

}  // namespace orv::vpn
