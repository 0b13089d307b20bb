/*
 * Holds the JSON form of a profile to exact bytes. Text goes through DecodeProfile into a Profile
 * and through EncodeCanonical back to text, which is compared with strings written by hand and,
 * for the full record, with a digest computed elsewhere. Several tests decode the canonical text
 * again to show that a second trip changes nothing. The remaining tests settle what makes two
 * profiles equal, which fields form their key and which texts the identifier, host and UUID
 * patterns accept.
 */
#include "helper/vpn/model/profile.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <functional>
#include <string>

#include "helper/vpn/model/errors.h"

namespace orv::vpn {
namespace {

// Every field set, keys shuffled, white space and input escapes that the
// canonical form writes differently.
constexpr char kFullInput[] = R"({
  "openvpn": "client\ndev tun\n",
  "credentials_expire_at": "2026-08-01T00:00:00-05:30",
  "connect_before": "2026-07-14T15:20:00.250Z",
  "last_checked_at": "2026-07-14T14:20:00+00:00",
  "supports_ipv6": true, "requires_udp": false, "supports_udp": false,
  "redistribution_allowed": true, "security_eligible": true, "app_eligible": true,
  "camouflage_verified": true, "camouflage_type": "reality",
  "credentials": {"flow": "xtls-rprx-vision", "method": "aes-128-gcm", "username": "u",
                  "password": "p&w\u003c>", "uuid": "123e4567-e89b-12d3-a456-426614174000"},
  "tls": {"alpn": ["h2", "http/1.1"], "fingerprint": "chrome", "short_id": "0123abcd",
          "reality_key": "x4cnvsQcVZ2HmdQIHp5lYFbT2kE3xdQ0iYHDvWdy5nA", "server_name": "cdn.example.com"},
  "host": "cdn.example.com", "path": "/ws", "transport": "ws", "country": "DE", "port": 443,
  "address": "203.0.113.10", "profile_hash": "", "config_version": "5", "transport_profile_id": "t2",
  "protocol": "vless", "endpoint_group_id": "g3", "endpoint_id": "e7", "server_id": "s1",
  "schema_version": 1, "site_reliability": 0.10, "site_throughput_mbps": 1e2, "site_latency_ms": 42.5,
  "measurement_time": "2026-07-14T14:25:16.500+02:00", "measurement_origin": "fra-1",
  "camouflage_validation_status": "verified", "supports_tcp": true, "exit_country": "DE",
  "exclusion_reasons": ["stale_probe", "manual"], "config_available": true, "server_managed": true,
  "source": "catalog"
}
)";

constexpr char kFullCanonical[] =
    R"({"source":"catalog","server_managed":true,"config_available":true,)"
    R"("exclusion_reasons":["stale_probe","manual"],"exit_country":"DE","supports_tcp":true,)"
    R"("camouflage_validation_status":"verified","measurement_origin":"fra-1",)"
    R"("measurement_time":"2026-07-14T14:25:16.5+02:00","site_latency_ms":42.5,"site_throughput_mbps":100,)"
    R"("site_reliability":0.1,"schema_version":1,"server_id":"s1","endpoint_id":"e7","endpoint_group_id":"g3",)"
    R"("protocol":"vless","transport_profile_id":"t2","config_version":"5","profile_hash":"",)"
    R"("address":"203.0.113.10","port":443,"country":"DE","transport":"ws","path":"/ws","host":"cdn.example.com",)"
    R"("tls":{"server_name":"cdn.example.com","reality_key":"x4cnvsQcVZ2HmdQIHp5lYFbT2kE3xdQ0iYHDvWdy5nA",)"
    R"("short_id":"0123abcd","fingerprint":"chrome","alpn":["h2","http/1.1"]},)"
    R"("credentials":{"uuid":"123e4567-e89b-12d3-a456-426614174000","password":"p\u0026w\u003c\u003e",)"
    R"("username":"u","method":"aes-128-gcm","flow":"xtls-rprx-vision"},"camouflage_type":"reality",)"
    R"("camouflage_verified":true,"app_eligible":true,"security_eligible":true,"redistribution_allowed":true,)"
    R"("supports_udp":false,"requires_udp":false,"supports_ipv6":true,"last_checked_at":"2026-07-14T14:20:00Z",)"
    R"("connect_before":"2026-07-14T15:20:00.25Z","credentials_expire_at":"2026-08-01T00:00:00-05:30",)"
    R"("openvpn":"client\ndev tun\n"})";

// Computed outside the code under test: printf '%s' '<kFullCanonical>' | sha256sum
constexpr char kFullCanonicalSHA256[] = "3e1b6ad346b7c83cc89a287629e760148832ad597eb778198e1ff6c020f74a22";

// The canonical form of a profile with every field at its zero value.
constexpr char kEmptyCanonical[] =
    R"({"source":"","server_managed":false,"config_available":false,"exclusion_reasons":null,)"
    R"("exit_country":"","supports_tcp":false,"camouflage_validation_status":"","measurement_origin":"",)"
    R"("measurement_time":null,"site_latency_ms":null,"site_throughput_mbps":null,"site_reliability":null,)"
    R"("schema_version":0,"server_id":"","endpoint_id":"","endpoint_group_id":"","protocol":"",)"
    R"("transport_profile_id":"","config_version":"","profile_hash":"","address":"","port":0,"country":"",)"
    R"("transport":"","tls":{"server_name":""},"credentials":{},"camouflage_type":"","camouflage_verified":false,)"
    R"("app_eligible":false,"security_eligible":false,"redistribution_allowed":false,"supports_udp":false,)"
    R"("requires_udp":false,"supports_ipv6":false,"last_checked_at":"0001-01-01T00:00:00Z",)"
    R"("connect_before":"0001-01-01T00:00:00Z","credentials_expire_at":"0001-01-01T00:00:00Z"})";

// Returns lower-case hex, two digits per digest byte, so 64 characters for SHA-256. The buffer has
// room for the largest digest OpenSSL knows, and `len` tells how much of it was filled.
std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EXPECT is used because ASSERT needs a function returning void.
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr), 1);
  std::string hex;
  // Two hex digits and the terminating NUL that snprintf writes. The width in the format keeps
  // leading zeros, so byte 5 gives "05".
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    hex += buf;
  }
  return hex;
}

// kEmptyCanonical with `from` replaced by `to` (which must occur exactly once).
std::string EmptyWith(std::string_view from, std::string_view to) {
  std::string s = kEmptyCanonical;
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // If `from` was not found, at + 1 wraps around to 0 and this search also finds nothing, so only
  // the check above reports. A fragment that occurs twice fails here, because replacing the first
  // occurrence might change the wrong field.
  EXPECT_EQ(s.find(from, at + 1), std::string::npos) << from;
  // std::string::replace throws for a position past the end, so a missing fragment leaves the text
  // untouched and the failure recorded above speaks for itself.
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The text comparison shows where a difference lies, and the digest then ties the same bytes to a
// value that did not come from this encoder. The field checks after it make sure that the record
// itself is right, not merely that decoder and encoder agree.
TEST(ProfileCanonical, FullProfileIsWrittenByteForByte) {
  auto p = DecodeProfile(std::string_view(kFullInput));
  ASSERT_TRUE(p) << p.error().Text();
  const std::string canonical = EncodeCanonical(*p);
  EXPECT_EQ(canonical, kFullCanonical);
  EXPECT_EQ(Sha256Hex(canonical), kFullCanonicalSHA256);

  EXPECT_EQ(p->Port, 443);
  // The input spells `<` as an escape and the other two characters plainly. The record holds plain
  // characters, and escaping is decided again on output.
  EXPECT_EQ(p->Credentials.Password, "p&w<>");
  ASSERT_TRUE(p->MeasurementTime);
  // +02:00 is 2 * 3600 = 7200 seconds east of UTC.
  EXPECT_EQ(p->MeasurementTime->OffsetSeconds(), 7200);
  EXPECT_EQ(p->MeasurementTime->Nanos(), 500'000'000);
  // The sign covers hours and minutes together: -05:30 is -(18000 + 1800) = -19800 seconds, not -5
  // hours plus 30 minutes.
  EXPECT_EQ(p->CredentialExpiry.OffsetSeconds(), -(5 * 3600 + 30 * 60));
}

// A key that is absent must leave its field at the default value. The expected text shows the two
// kinds of instant side by side: the optional measurement time is null, while the three others
// print the zero instant in year 1.
TEST(ProfileCanonical, ZeroProfileAndEmptyObjectAgree) {
  EXPECT_EQ(EncodeCanonical(Profile{}), kEmptyCanonical);
  auto p = DecodeProfile(std::string_view("{}"));
  ASSERT_TRUE(p);
  EXPECT_EQ(EncodeCanonical(*p), kEmptyCanonical);
}

// Each row decodes a small object and compares the whole canonical text with
// the zero profile's, one fragment changed by hand.
TEST(ProfileCanonical, TrickyFieldsFromTheWire) {
  // When `from` and `to` are the same, the row claims that the input leaves the zero profile's
  // text unchanged. `from` must occur exactly once, so the "openvpn" row includes the closing
  // brace: three instants end in :00Z, but only the last one is followed by the brace.
  struct Case {
    const char* input;
    const char* from;
    const char* to;
  } cases[] = {
      // Absent list stays null, an empty list is written as [].
      {R"({"exclusion_reasons":null})", R"("exclusion_reasons":null)", R"("exclusion_reasons":null)"},
      {R"({"exclusion_reasons":[]})", R"("exclusion_reasons":null)", R"("exclusion_reasons":[])"},
      {R"({"exclusion_reasons":["a","b"]})", R"("exclusion_reasons":null)", R"("exclusion_reasons":["a","b"])"},
      // Omit-if-empty fields disappear whether empty or absent.
      {R"({"path":"","host":"","openvpn":"","tls":{"reality_key":"","short_id":"","fingerprint":"","alpn":[]}})",
       R"("transport":"",)", R"("transport":"",)"},
      {R"({"tls":{"alpn":null},"credentials":{"uuid":"","password":"","username":"","method":"","flow":""}})",
       R"("credentials":{})", R"("credentials":{})"},
      {R"({"path":"/grpc"})", R"("transport":"",)", R"("transport":"","path":"/grpc",)"},
      {R"({"tls":{"alpn":["h3"]}})", R"("tls":{"server_name":""})", R"("tls":{"server_name":"","alpn":["h3"]})"},
      {R"({"openvpn":"x"})", R"(:00Z"})", R"(:00Z","openvpn":"x"})"},
      // Null for a non-nullable field is its zero value.
      {R"({"source":null,"port":null,"tls":null,"credentials":null,"last_checked_at":null,"schema_version":null})",
       R"("source":"")", R"("source":"")"},
      // Floats: shortest round-trip digits, exponent form outside [1e-6, 1e21).
      {R"({"site_latency_ms":1e21})", R"("site_latency_ms":null)", R"("site_latency_ms":1e+21)"},
      {R"({"site_latency_ms":1e-7})", R"("site_latency_ms":null)", R"("site_latency_ms":1e-7)"},
      {R"({"site_latency_ms":0.1})", R"("site_latency_ms":null)", R"("site_latency_ms":0.1)"},
      {R"({"site_latency_ms":100})", R"("site_latency_ms":null)", R"("site_latency_ms":100)"},
      {R"({"site_latency_ms":1e-6})", R"("site_latency_ms":null)", R"("site_latency_ms":0.000001)"},
      {R"({"site_latency_ms":123456789012345678901})", R"("site_latency_ms":null)",
       R"("site_latency_ms":123456789012345680000)"},
      {R"({"site_reliability":0})", R"("site_reliability":null)", R"("site_reliability":0)"},
      // Negative zero keeps its sign through the canonical "-0".
      {R"({"site_reliability":-0.0})", R"("site_reliability":null)", R"("site_reliability":-0)"},
      {R"({"site_reliability":-0})", R"("site_reliability":null)", R"("site_reliability":-0)"},
      {R"({"site_reliability":-0e5})", R"("site_reliability":null)", R"("site_reliability":-0)"},
      // Instants keep their offset; fractions lose trailing zeros; offset zero is Z.
      {R"({"measurement_time":"2026-07-14T14:25:16.500+02:00"})", R"("measurement_time":null)",
       R"("measurement_time":"2026-07-14T14:25:16.5+02:00")"},
      {R"({"last_checked_at":"2026-07-14T14:25:16.000Z"})", R"("last_checked_at":"0001-01-01T00:00:00Z")",
       R"("last_checked_at":"2026-07-14T14:25:16Z")"},
      {R"({"connect_before":"2026-07-14T14:25:16+00:00"})", R"("connect_before":"0001-01-01T00:00:00Z")",
       R"("connect_before":"2026-07-14T14:25:16Z")"},
      {R"({"credentials_expire_at":"2026-07-14T14:25:16.000000001-09:30"})",
       R"("credentials_expire_at":"0001-01-01T00:00:00Z")",
       R"("credentials_expire_at":"2026-07-14T14:25:16.000000001-09:30")"},
      // Escapes.
      {R"({"credentials":{"password":"a&b<c>d"}})", R"("credentials":{})",
       R"("credentials":{"password":"a\u0026b\u003cc\u003ed"})"},
      {R"({"source":"\u2028|\u2029"})", R"("source":"")", R"("source":"\u2028|\u2029")"},
      {R"({"source":"\"\\\/\b\f\n\r\t\u0000\u0001\u001f\u007f"})", R"("source":"")",
       "\"source\":\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0000\\u0001\\u001f\x7f\""},
      {R"({"source":"M\u00fcller \u6771\u4eac \ud83d\ude00"})", R"("source":"")",
       "\"source\":\"M\xC3\xBCller \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80\""},
      {"{\"source\":\"Stra\xC3\x9F"
       "e \xE2\x80\xA7\"}",
       R"("source":"")",
       "\"source\":\"Stra\xC3\x9F"
       "e \xE2\x80\xA7\""},
      // Invalid UTF-8 in the input is read as U+FFFD.
      {"{\"source\":\"a\xFF"
       "b\xC3\"}",
       R"("source":"")",
       "\"source\":\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\""},
      // Ports at both ends of the range.
      {R"({"port":65535})", R"("port":0)", R"("port":65535)"},
      {R"({"schema_version":-9223372036854775808})", R"("schema_version":0)",
       R"("schema_version":-9223372036854775808)"},
  };
  for (const auto& c : cases) {
    // Adds the input to any failure reported in this pass, including those raised inside
    // EmptyWith.
    SCOPED_TRACE(c.input);
    auto p = DecodeProfile(std::string_view(c.input));
    ASSERT_TRUE(p) << p.error().Text();
    const std::string canonical = EncodeCanonical(*p);
    EXPECT_EQ(canonical, EmptyWith(c.from, c.to));
    // The canonical text is a fixed point of decode-then-encode (an empty
    // "alpn" list is not kept, so the records themselves may differ).
    auto again = DecodeProfile(std::string_view(canonical));
    ASSERT_TRUE(again);
    EXPECT_EQ(EncodeCanonical(*again), canonical);
  }
}

TEST(ProfileCanonical, NullAndEmptyExclusionReasonsDigestDifferently) {
  // Both start with no list at all. emplace() then gives `empty` a list without elements, which is
  // written as [] instead of null, so a digest tells the two apart.
  Profile absent, empty;
  empty.ExclusionReasons.emplace();
  EXPECT_NE(Sha256Hex(EncodeCanonical(absent)), Sha256Hex(EncodeCanonical(empty)));

  Profile with_path, without_path;
  // An empty path is left out of the text altogether, so setting it to "" cannot change the
  // digest. This is the opposite of the rule for the list above.
  with_path.Path = "";
  EXPECT_EQ(EncodeCanonical(with_path), EncodeCanonical(without_path));
}

// The rows crowd around the two switches of notation. 1e-6 is still written as 0.000001, but the
// slightly smaller 9.99999999999999e-7 takes an exponent; 999999999999999900000 is written out,
// but 1e21 is not. Positive exponents carry a plus sign and negative ones have no leading zero.
// The last two rows are the largest finite double and the smallest one above zero.
TEST(ProfileCanonical, FloatForms) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {100, "100"},
      {0.1, "0.1"},
      {42.5, "42.5"},
      {-1.5, "-1.5"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {0.000001234, "0.000001234"},
      {9.99999999999999e-7, "9.99999999999999e-7"},
      {1e-7, "1e-7"},
      {-1.2345e-7, "-1.2345e-7"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendCanonicalFloat(out, c.value);
    EXPECT_EQ(out, c.text) << c.text;
    // Every form reads back to the same value.
    auto back = ParseJson(out, "bad");
    ASSERT_TRUE(back) << out;
    // The comparison is exact, without a tolerance, because shortest digits must still identify
    // the same double. 0.0 and -0.0 compare equal here, so the sign of zero is guarded only by the
    // text comparison above.
    EXPECT_EQ(back->get<double>(), c.value) << out;
  }
}

// Calls the string writer directly, so bytes reach it that the decoder would already have
// replaced. The explicit length 7 keeps the text after the embedded NUL. Byte 7F passes unescaped
// although 1B does not, and U+202A stays as it is although its neighbours U+2028 and U+2029 are
// escaped. E2 80 begins a valid sequence and yields one replacement character, whereas in C0 AF
// and ED A0 80 no two bytes belong together, so each byte yields its own.
TEST(ProfileCanonical, StringsBuiltInMemory) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {std::string("nul\0end", 7), R"("nul\u0000end")"},
      {"\x1b[0m\x7f", "\"\\u001b[0m\x7f\""},
      {"</script>&amp;", R"("\u003c/script\u003e\u0026amp;")"},
      {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAA", "\"\\u2028\\u2029\xE2\x80\xAA\""},
      // Malformed bytes are written as U+FFFD, as the decoder would have read them.
      {"ok\xC0\xAF\xED\xA0\x80!", "\"ok\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!\""},
      {"cut\xE2\x80", "\"cut\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendCanonicalString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(ProfileDecode, RejectsMalformedRecords) {
  // Numbers are judged by how they are written as well as by value: 443.0 is refused for a port
  // although it is whole. The two large ones are 2^64 and 2^63, one past what an unsigned and a
  // signed 64-bit integer can hold. Null is accepted in place of a field elsewhere, but not as a
  // list element or as the whole record.
  const char* cases[] = {
      // Unknown keys at every level, including a letter-case variant.
      R"({"sauce":"x"})",
      R"({"Source":"x"})",
      R"({"tls":{"server_name":"a","sni":"b"}})",
      R"({"credentials":{"uuid":"","token":"t"}})",
      // Port: out of range, fractional, negative, wrong kind.
      R"({"port":65536})",
      R"({"port":443.5})",
      R"({"port":443.0})",
      R"({"port":-1})",
      R"({"port":"443"})",
      R"({"port":18446744073709551616})",
      // schema_version must be an integer.
      R"({"schema_version":1.5})",
      R"({"schema_version":"1"})",
      R"({"schema_version":9223372036854775808})",
      // Wrong types elsewhere.
      R"({"source":1})",
      R"({"server_managed":"true"})",
      R"({"supports_udp":0})",
      R"({"exclusion_reasons":"none"})",
      R"({"exclusion_reasons":[1]})",
      R"({"site_latency_ms":"42"})",
      R"({"site_reliability":true})",
      R"({"measurement_time":1752500000})",
      R"({"measurement_time":"2026-07-14"})",
      R"({"last_checked_at":"2026-07-14T14:25:16"})",
      R"({"connect_before":"2026-07-14 14:25:16Z"})",
      R"({"tls":[]})",
      R"({"tls":"cdn.example.com"})",
      R"({"tls":{"alpn":"h2"}})",
      R"({"tls":{"alpn":["h2",null]}})",
      R"({"credentials":"secret"})",
      R"({"credentials":{"password":7}})",
      // Not one object.
      "[]",
      "null",
      "\"profile\"",
      "",
      "{",
      "{} {}",
      "{}x",
  };
  for (const char* input : cases) {
    auto p = DecodeProfile(std::string_view(input));
    ASSERT_FALSE(p) << input;
    // Malformed JSON, unknown keys and wrong types share one code, so callers cannot tell them
    // apart by it. The message text is left open here.
    EXPECT_EQ(p.error().Code(), kSignatureRejected) << input;
  }
}

// White space after the object is the only thing allowed to follow it; the refused inputs above
// include "{}x" and a second object. Port 0 decodes without complaint, since it is also the value
// of an absent port.
TEST(ProfileDecode, AcceptsTrailingWhiteSpace) {
  auto p = DecodeProfile(std::string_view("{\"port\":0}\n \t"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Port, 0);
}

// A Json value built in memory has not passed through the text parser, so the decoder must replace
// malformed UTF-8 on this route as well. Otherwise the same profile could hold different bytes
// depending on how it arrived. Both a top-level string and a string inside a nested list are
// tried.
TEST(ProfileDecode, JsonFromMemoryIsCleanedToo) {
  Json j = Json::object();
  j["source"] = std::string("a\xFF");
  j["tls"] = Json{{"alpn", Json::array({std::string("h\xC3")})}};
  auto p = DecodeProfile(j);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Source, "a\xEF\xBF\xBD");
  ASSERT_TRUE(p->TLS.ALPN);
  EXPECT_EQ(p->TLS.ALPN->at(0), "h\xEF\xBF\xBD");
}

// Starts from the full record and lets `change` alter a copy, so a fixture names only what
// differs. If decoding fails, the test is marked as failed and an empty Profile takes its place,
// which keeps the dereference valid in this function that must return a value.
Profile Fixture(const std::function<void(Profile&)>& change) {
  auto p = DecodeProfile(std::string_view(kFullInput));
  EXPECT_TRUE(p);
  Profile out = p ? *p : Profile{};
  change(out);
  return out;
}

TEST(ProfileDecode, RoundTripsFixtures) {
  const Profile fixtures[] = {
      Profile{},
      Fixture([](Profile&) {}),
      Fixture([](Profile& p) {
        // An empty list has to come back as an empty list and not as an absent one, otherwise the
        // comparison of the records would fail.
        p.ExclusionReasons.emplace();
        p.MeasurementTime.reset();
        p.SiteLatencyMS = 1e-7;
        p.SiteThroughputMbps = 123456789012345680000.0;
        // Zero is a measured value and is written as 0, distinct from the null of a missing
        // measurement.
        p.SiteReliability = 0.0;
        // The list is removed, not emptied. An empty "alpn" is omitted from the text and would be
        // decoded as absent, so the record could not compare equal after the trip.
        p.TLS.ALPN.reset();
        p.Credentials = {};
      }),
      Fixture([](Profile& p) {
        // Joins the cases of the string writer in one value: control characters, the escaped
        // markup characters, U+2028 and letters that take two bytes in UTF-8 and stay unescaped.
        p.Source = std::string("ctl\x01\x1f<>&\xE2\x80\xA8 \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");
        // The magnitude of INT64_MIN does not fit into int64_t, so a writer that negates the
        // number before printing its digits would overflow.
        p.SchemaVersion = INT64_MIN;
        p.Port = 65535;
        // One nanosecond needs the full nine fraction digits, zeros included, and the offset is
        // -23:59, or -86340 seconds.
        p.CheckedAt = Instant::FromUnix(1784031916, 1, -(23 * 3600 + 59 * 60));
        // This is the last second of the year 9999 in UTC. The negative offset puts the local time
        // at 09:59:59 on the same day; a positive one would carry it into a year with five digits.
        p.ExpiresAt = Instant::FromUnix(253402300799, 999'999'999, -14 * 3600);
        // The Unix epoch at an offset of one minute, so the local time is 00:01:00 and the offset
        // +00:01.
        p.MeasurementTime = Instant::FromUnix(0, 0, 60);
        // Empty `openvpn` and `path` strings are omitted, and decoding their absence gives empty
        // strings again, so equality survives.
        p.OVPN.clear();
        p.Path.clear();
      }),
  };
  for (const Profile& p : fixtures) {
    const std::string canonical = EncodeCanonical(p);
    auto back = DecodeProfile(std::string_view(canonical));
    ASSERT_TRUE(back) << canonical;
    // Comparing the records catches a field that the encoder forgets: its text would be stable on
    // the second trip although the value was lost.
    EXPECT_TRUE(*back == p) << canonical;
    EXPECT_EQ(EncodeCanonical(*back), canonical);
  }
}

TEST(ProfileEquality, InstantsMustBeIdenticalIncludingOffset) {
  Profile a, b;
  a.CheckedAt = Instant::FromUnix(1784031916, 0, 7200);
  // The same moment with another offset: 14:25:16+02:00 against 12:25:16Z. Equal looks at the
  // moment alone, whereas profile equality includes the offset, because the offset appears in the
  // canonical text and so changes its digest.
  b.CheckedAt = a.CheckedAt.InOffset(0);
  EXPECT_TRUE(a.CheckedAt.Equal(b.CheckedAt));
  EXPECT_FALSE(a == b);
  // Removes the first difference, so that the measurement time alone decides the next check.
  a.CheckedAt = b.CheckedAt;
  a.MeasurementTime = Instant{};
  EXPECT_FALSE(a == b);  // a zero instant is not an absent one
}

TEST(ProfileKey, JoinsTheIdentityFieldsOnly) {
  Profile a;
  a.ServerID = "s1";
  a.EndpointID = "e7";
  a.Protocol = "vless";
  a.TransportID = "t2";
  a.Version = "5";
  a.Address = "203.0.113.10";
  // The order of the parts and the slash between them belong to the key's format. IdPattern admits
  // no slash, so parts that match it cannot blend into their neighbours.
  EXPECT_EQ(a.Key(), "s1/e7/vless/t2/5");

  Profile b = a;
  // Address, port, hash and password may change without making it another profile, so keys stay
  // stable when a server moves or its credentials are renewed.
  b.Address = "198.51.100.7";
  b.Port = 8443;
  b.Hash = "00";
  b.Credentials.Password = "other";
  EXPECT_EQ(b.Key(), a.Key());

  for (auto change : std::initializer_list<std::function<void(Profile&)>>{
           [](Profile& p) { p.ServerID = "s2"; }, [](Profile& p) { p.EndpointID = "e8"; },
           [](Profile& p) { p.Protocol = "vmess"; }, [](Profile& p) { p.TransportID = "t3"; },
           [](Profile& p) { p.Version = "6"; }}) {
    // Every change is applied to a fresh copy of `a`, so one differing identity field must be
    // enough to alter the key.
    Profile c = a;
    change(c);
    EXPECT_NE(c.Key(), a.Key()) << c.Key();
  }
}

TEST(ProfilePatterns, MatchWholeText) {
  // Both strings sit exactly at their limit of 128 and 253 characters. The rows that append one
  // more character show that the limit is inclusive.
  const std::string id128(128, 'a'), host253 = "a" + std::string(252, 'b');
  // The rows with a line feed at either end matter because a search, or an end anchor that
  // tolerates a final line feed, would let them through. The host of 100000 characters must be
  // refused without trouble too, since common std::regex implementations recurse along the input
  // and can run out of stack on long text. A host may start with a digit and end in a dot, and a
  // UUID may use capitals but no braces.
  struct Case {
    const std::regex& re;
    std::string text;
    bool match;
  } cases[] = {
      {IdPattern(), "s1", true},
      {IdPattern(), "A-z_0.9:x", true},
      {IdPattern(), id128, true},
      {IdPattern(), id128 + "a", false},
      {IdPattern(), "", false},
      {IdPattern(), "s1\n", false},
      {IdPattern(), "\ns1", false},
      {IdPattern(), "s 1", false},
      {IdPattern(), "s/1", false},
      {IdPattern(), std::string("s1\0", 3), false},
      {HostPattern(), "cdn.example.com", true},
      {HostPattern(), "a", true},
      {HostPattern(), "0-x.", true},
      {HostPattern(), host253, true},
      {HostPattern(), host253 + "c", false},
      {HostPattern(), std::string(100000, 'a'), false},
      {HostPattern(), "-cdn.example.com", false},
      {HostPattern(), ".example.com", false},
      {HostPattern(), "cdn.example.com\n", false},
      {HostPattern(), "cdn_example.com", false},
      {HostPattern(), "", false},
      {UUIDPattern(), "123e4567-e89b-12d3-a456-426614174000", true},
      {UUIDPattern(), "123E4567-E89B-12D3-A456-426614174000", true},
      {UUIDPattern(), "123e4567-e89b-12d3-a456-426614174000\n", false},
      {UUIDPattern(), "123e4567e89b12d3a456426614174000", false},
      {UUIDPattern(), "123e4567-e89b-12d3-a456-42661417400g", false},
      {UUIDPattern(), "{123e4567-e89b-12d3-a456-426614174000}", false},
  };
  for (const auto& c : cases) {
    // The message is cut to 40 characters so that a failure on the very long host stays readable.
    EXPECT_EQ(MatchesWhole(c.re, c.text), c.match) << c.text.substr(0, 40);
  }
}

}  // namespace
}  // namespace orv::vpn
