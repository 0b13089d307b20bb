/*
 * Tests the path of a signed plan from envelope text to accepted contents. VerifySigned checks the
 * key, signature and strict JSON of the payload and fills a Plan; Plan::Validate then judges
 * schema, expiry, counts and probe addresses at a given time; ProfileDigest ties a profile to its
 * canonical text. The first group signs real payloads with two test keys, the second alters a plan
 * built in memory, and the third recomputes the hash with libsodium. Failures of the first two
 * share one error value.
 */
#include "helper/vpn/model/signed.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <string>
#include <vector>

#include "helper/vpn/model/errors.h"
#include "tests/support/plan_fixture.h"

namespace orv::vpn {
namespace {

using test::Base64;
using test::EncodePlan;
using test::EnvelopeJSON;
using test::GoodPlan;
using test::PlanTestNow;
using test::TestSigner;

// Gives each test two signers and a payload encoded once, so that a test can sign the same bytes
// with the right key, the other key or under a wrong key id.
class VerifySignedTest : public ::testing::Test {
 protected:
  TestSigner primary_;
  TestSigner secondary_;
  // Members are initialised in the order they are declared, so this must stay below both signers,
  // whose public keys it reads.
  SigningKeys keys_{{"k1", primary_.PublicKey()}, {"k2", secondary_.PublicKey()}};
  std::string payload_ = EncodePlan(GoodPlan(PlanTestNow(), 2));
};

TEST_F(VerifySignedTest, AcceptsAValidEnvelopeAndDecodesThePlan) {
  // Built a second time from the same inputs as payload_, which gives the decoded plan something
  // independent to be compared with.
  const auto want = GoodPlan(PlanTestNow(), 2);
  // JSON whitespace after the envelope is allowed. Anything else there is refused, as the "{}" and
  // " x" cases of the next test show.
  for (const std::string suffix : {"", " ", "\n", " \r\n\t "}) {
    Plan plan;
    ASSERT_TRUE(VerifySigned(primary_.Envelope("k1", payload_) + suffix, keys_, plan)) << "suffix " << suffix.size();
    EXPECT_EQ(plan.SchemaVersion, 1);
    EXPECT_TRUE(plan.Expires.Equal(want.Expires));
    ASSERT_EQ(plan.Profiles.size(), 2u);
    EXPECT_EQ(plan.Profiles[1], want.Profiles[1]);
    EXPECT_EQ(plan.Probes, want.Probes);
  }
  Plan plan;
  // Shows that the key is looked up by its id and isn't simply the first one configured.
  EXPECT_TRUE(VerifySigned(secondary_.Envelope("k2", payload_), keys_, plan));
}

// Each body breaks one thing in an otherwise valid envelope. The parts are signed properly where
// the signature isn't the point, so that the fault named in the case is what causes the rejection.
TEST_F(VerifySignedTest, RejectsBadEnvelopes) {
  const std::string sig = primary_.Sign(payload_);
  const std::string b64 = Base64(payload_);
  std::string unpadded_sig = sig;
  while (unpadded_sig.back() == '=') unpadded_sig.pop_back();
  // A payload whose Base64 needs the characters + and /, to spell it URL-safe.
  auto odd = GoodPlan(PlanTestNow());
  // '?' and '~' are 0x3F and 0x7E. In Base64 the bytes "?~?" become "P34/" and "~?~" becomes
  // "fj9+", and a run of twelve holds full groups of both kinds wherever it starts in the payload.
  odd.Profiles[0].Source = "?~?~?~?~?~?~";
  // Comes after the change because Source is part of the text a profile's digest covers.
  odd.Profiles[0] = test::Sealed(odd.Profiles[0]);
  const std::string odd_payload = EncodePlan(odd);
  std::string urlsafe_payload = Base64(odd_payload);
  // Swaps only the two characters in which the alphabets differ; length and padding stay as they
  // were.
  for (char& c : urlsafe_payload) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // Guards the case below: without a '+' or '/' in the payload, both spellings would be equal and
  // the envelope would rightly be accepted.
  ASSERT_NE(urlsafe_payload, Base64(odd_payload));
  {
    Plan plan;
    // The same payload in the standard alphabet has to pass first, so that its later rejection can
    // be blamed on the spelling.
    ASSERT_TRUE(VerifySigned(EnvelopeJSON("k1", Base64(odd_payload), primary_.Sign(odd_payload)), keys_, plan));
  }
  // Replaces four characters with four, so the payload remains valid JSON of the same length and
  // only the signature can expose the change.
  std::string tampered = payload_;
  tampered.replace(tampered.find("\"s1\""), 4, "\"s7\"");

  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"second value after the envelope", primary_.Envelope("k1", payload_) + "{}"},
      {"trailing text", primary_.Envelope("k1", payload_) + " x"},
      {"fourth key", R"({"key_id":"k1","payload":")" + b64 + R"(","signature":")" + sig + R"(","extra":1})"},
      {"not an object", "[\"k1\"]"},
      {"not JSON", "key_id=k1"},
      {"empty", ""},
      {"key_id of the wrong type", R"({"key_id":1,"payload":")" + b64 + R"(","signature":")" + sig + R"("})"},
      {"unknown key id", primary_.Envelope("k9", payload_)},
      {"missing key id", R"({"payload":")" + b64 + R"(","signature":")" + sig + R"("})"},
      {"signed with the other configured key", secondary_.Envelope("k1", payload_)},
      {"signature over other bytes", EnvelopeJSON("k1", Base64(tampered), sig)},
      {"signature without padding", EnvelopeJSON("k1", b64, unpadded_sig)},
      {"payload in URL-safe Base64", EnvelopeJSON("k1", urlsafe_payload, primary_.Sign(odd_payload))},
      {"payload with a line break", EnvelopeJSON("k1", b64.substr(0, 8) + "\n" + b64.substr(8), sig)},
      {"short signature", EnvelopeJSON("k1", b64, Base64(std::string(63, 'x')))},
      {"missing signature", R"({"key_id":"k1","payload":")" + b64 + R"("})"},
  };
  for (const auto& c : cases) {
    Plan plan;
    // A marker no payload here contains. It must survive each failed call, which shows that the
    // destination is written only after success.
    plan.SchemaVersion = 77;
    auto s = VerifySigned(c.body, keys_, plan);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error(), ErrSignature()) << c.name;
    EXPECT_EQ(plan.SchemaVersion, 77) << c.name << ": destination written on failure";
  }
}

// The limit counts the whole body, trailing whitespace included. Padding with spaces reaches it
// exactly without making the envelope invalid.
TEST_F(VerifySignedTest, LimitsTheBodyTo2MiB) {
  const std::string envelope = primary_.Envelope("k1", payload_);
  Plan plan;
  EXPECT_TRUE(VerifySigned(envelope + std::string(kMaxSignedBody - envelope.size(), ' '), keys_, plan));
  // One byte more than the accepted body above, so the limit is inclusive.
  EXPECT_FALSE(VerifySigned(envelope + std::string(kMaxSignedBody - envelope.size() + 1, ' '), keys_, plan));
}

// The payloads are altered before signing, so their signatures are good and the rejection has to
// come from reading the JSON. Unknown keys are tried at three depths: in a profile's TLS part, in
// a probe and in the plan itself.
TEST_F(VerifySignedTest, ReadsThePayloadStrictly) {
  std::string profile_tls_key = payload_;
  // A replaced length of 0 makes this an insertion in front of the found key. If the encoding ever
  // lost that key, replace would throw for the npos position and not pass unnoticed.
  profile_tls_key.replace(profile_tls_key.find("\"server_name\""), 0, "\"sni\":\"x\",");
  std::string probe_key = payload_;
  probe_key.replace(probe_key.find("\"id\":\"o2\""), 0, "\"weight\":1,");
  std::string wrong_type = payload_;
  // 18 is the length of "schema_version":1 with its quotes, so the number is swapped for a string
  // and nothing around it is touched.
  wrong_type.replace(wrong_type.find("\"schema_version\":1"), 18, "\"schema_version\":\"1\"");
  auto extra = GoodPlan(PlanTestNow());
  extra.ExtraMember = "\"comment\":\"hi\"";

  const std::string cases[] = {
      profile_tls_key, probe_key, wrong_type, EncodePlan(extra), payload_ + "{}", payload_ + "x", "[]",
  };
  for (const auto& payload : cases) {
    Plan plan;
    auto s = VerifySigned(primary_.Envelope("k1", payload), keys_, plan);
    ASSERT_FALSE(s) << payload;
    EXPECT_EQ(s.error(), ErrSignature());
  }
}

// ---------------------------------------------------------------------------

Plan ValidPlan(const Instant& now) {
  Plan p;
  p.SchemaVersion = 1;
  // Drops the monotonic reading, as an expiry read from the wire has none.
  p.Expires = now.Add(std::chrono::hours(1)).StripMonotonic();
  // A default profile is enough, because Plan::Validate counts the profiles and doesn't judge
  // their contents. The count rows rely on this when they resize to 12.
  p.Profiles.resize(1);
  p.Probes = test::GoodProbes();
  return p;
}

// Fixes the limits: schema exactly 1, expiry after now and at most 24 hours ahead, 1 to 12
// profiles, 2 or 3 probes. The rows for the expiry stand on either side of each edge.
TEST(PlanValidate, AppliesTheSchemaExpiryAndCountRules) {
  const Instant now = PlanTestNow();
  struct Case {
    const char* name;
    std::function<void(Plan&)> change;
    bool ok;
  } cases[] = {
      {"valid", [](Plan&) {}, true},
      {"schema 2", [](Plan& p) { p.SchemaVersion = 2; }, false},
      {"schema 0", [](Plan& p) { p.SchemaVersion = 0; }, false},
      {"expires exactly 24 h ahead", [&](Plan& p) { p.Expires = now.Add(std::chrono::hours(24)); }, true},
      {"expires 24 h 1 s ahead",
       [&](Plan& p) { p.Expires = now.Add(std::chrono::hours(24) + std::chrono::seconds(1)); }, false},
      {"expires now", [&](Plan& p) { p.Expires = now; }, false},
      {"expired", [&](Plan& p) { p.Expires = now.Add(-std::chrono::seconds(1)); }, false},
      {"expires in 1 ns", [&](Plan& p) { p.Expires = now.Add(std::chrono::nanoseconds(1)); }, true},
      {"zero expiry", [&](Plan& p) { p.Expires = Instant(); }, false},
      {"0 profiles", [](Plan& p) { p.Profiles.clear(); }, false},
      {"12 profiles", [](Plan& p) { p.Profiles.resize(12); }, true},
      {"13 profiles", [](Plan& p) { p.Profiles.resize(13); }, false},
      {"1 probe", [](Plan& p) { p.Probes.resize(1); }, false},
      {"3 probes",
       [](Plan& p) {
         // Needs a host of its own, since two origins on one host are refused and the row would
         // then fail for that reason.
         p.Probes.push_back({"o3", "https://third.example.com/", "", ""});
       },
       true},
      {"4 probes",
       [](Plan& p) {
         p.Probes.push_back({"o3", "https://third.example.com/", "", ""});
         p.Probes.push_back({"o4", "https://fourth.example.com/", "", ""});
       },
       false},
  };
  for (const auto& c : cases) {
    Plan plan = ValidPlan(now);
    c.change(plan);
    auto s = plan.Validate(now);
    EXPECT_EQ(s.has_value(), c.ok) << c.name;
    // The error may be read only when there is no value, hence the guard around the comparison.
    if (!s) {
      EXPECT_EQ(s.error(), ErrSignature()) << c.name;
    }
  }
}

TEST(PlanValidate, ExpiryIsJudgedOnTheWallClock) {
  // A "now" from the daemon's clock carries a monotonic reading; the plan's
  // expiry from the wire has none, so they compare as wall-clock times.
  const Instant now = Instant::WithMonotonic(PlanTestNow().UnixSeconds(), 0, 7200, 5'000'000'000);
  Plan plan = ValidPlan(now);
  // Exactly at the limit, then one second past it below. The two clocks agree on the wall time, so
  // a result other than pass and fail would mean the monotonic reading was used.
  plan.Expires = PlanTestNow().Add(std::chrono::hours(24));
  EXPECT_TRUE(plan.Validate(now));
  plan.Expires = PlanTestNow().Add(std::chrono::hours(24) + std::chrono::seconds(1));
  EXPECT_FALSE(plan.Validate(now));
}

// Probe addresses are plain https URLs on a dotted host name, with no port, user, query or
// fragment; even the default port 443 is refused. Format and the ipify address are compared
// exactly, down to the final slash. Hosts of two origins are compared without regard to case, yet
// the throughput host must match its own origin's in exact case.
TEST(PlanValidate, AppliesTheProbeOriginRules) {
  const Instant now = PlanTestNow();
  const ProbeOrigin other{"o2", "https://probe-b.example.org/check", "", ""};
  struct Case {
    ProbeOrigin origin;
    bool ok;
  } cases[] = {
      {{"o1", "https://probe.example.com/ip", "", ""}, true},
      {{"o1", "https://probe.example.com", "nonce", ""}, true},
      {{"o1", "https://probe.example.com/a/b", "", "https://probe.example.com/blob.bin"}, true},
      {{"o1", "https://api.ipify.org/", "ipify", ""}, true},
      // format
      {{"o1", "https://probe.example.com/ip", "json", ""}, false},
      {{"o1", "https://probe.example.com/ip", "IPIFY", ""}, false},
      // ipify is one fixed address without throughput
      {{"o1", "https://api.ipify.org/", "ipify", "https://api.ipify.org/blob"}, false},
      {{"o1", "https://api.ipify.org", "ipify", ""}, false},
      {{"o1", "https://api.ipify.org/?format=json", "ipify", ""}, false},
      {{"o1", "https://api64.ipify.org/", "ipify", ""}, false},
      // URL form
      {{"o1", "http://probe.example.com/ip", "", ""}, false},
      {{"o1", "https://probe.example.com:8443/ip", "", ""}, false},
      {{"o1", "https://probe.example.com:443/ip", "", ""}, false},
      {{"o1", "https://user@probe.example.com/ip", "", ""}, false},
      {{"o1", "https://user:pw@probe.example.com/ip", "", ""}, false},
      {{"o1", "https://probe.example.com/ip?x=1", "", ""}, false},
      {{"o1", "https://probe.example.com/ip#top", "", ""}, false},
      {{"o1", "probe.example.com/ip", "", ""}, false},
      {{"o1", "", "", ""}, false},
      // host name
      {{"o1", "https://printer.local/ip", "", ""}, false},
      {{"o1", "https://PRINTER.LOCAL/ip", "", ""}, false},
      {{"o1", "https://8.8.8.8/ip", "", ""}, false},
      {{"o1", "https://[2001:4860::8888]/ip", "", ""}, false},
      {{"o1", "https://probe/ip", "", ""}, false},
      {{"o1", "https://probe.example.com./ip", "", ""}, false},
      {{"o1", "https://-probe.example.com/ip", "", ""}, false},
      {{"o1", "https://probe_1.example.com/ip", "", ""}, false},
      {{"o1", "https://PROBE-B.example.ORG/other", "", ""}, false},  // same host as the other origin
      // throughput address
      {{"o1", "https://probe.example.com/ip", "", "https://cdn.example.com/blob"}, false},
      {{"o1", "https://probe.example.com/ip", "", "https://PROBE.example.com/blob"}, false},
      {{"o1", "https://probe.example.com/ip", "", "http://probe.example.com/blob"}, false},
      {{"o1", "https://probe.example.com/ip", "", "https://probe.example.com:8443/blob"}, false},
      {{"o1", "https://probe.example.com/ip", "", "https://u@probe.example.com/blob"}, false},
      {{"o1", "https://probe.example.com/ip", "", "https://probe.example.com/blob?size=1"}, false},
      {{"o1", "https://probe.example.com/ip", "", "https://probe.example.com/blob#x"}, false},
  };
  for (const auto& c : cases) {
    Plan plan = ValidPlan(now);
    // The fixed origin goes first, so the one under test is reached only if the check doesn't stop
    // after the first entry.
    plan.Probes = {other, c.origin};
    auto s = plan.Validate(now);
    EXPECT_EQ(s.has_value(), c.ok) << c.origin.URL << " format=" << c.origin.Format
                                   << " throughput=" << c.origin.ThroughputURL;
  }
}

TEST(PlanValidate, ChecksEveryOriginInOrder) {
  const Instant now = PlanTestNow();
  Plan plan = ValidPlan(now);
  // The clash is between the first and third entries and differs in case, so comparing neighbours
  // or raw text would miss it.
  plan.Probes = {{"o1", "https://a.example.com/", "", ""},
                 {"o2", "https://b.example.com/", "", ""},
                 {"o3", "https://A.EXAMPLE.COM/", "", ""}};
  EXPECT_FALSE(plan.Validate(now));
  plan.Probes[2].URL = "https://c.example.com/";
  EXPECT_TRUE(plan.Validate(now));
}

// ---------------------------------------------------------------------------

std::string HexSHA256(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // Two digits for each of the 32 bytes and the closing NUL, 65 in all. sodium_bin2hex needs room
  // for that NUL.
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// Compares the digest with a separate hash of EncodeCanonical, first with the profile's own hash
// still in place. The two can agree afterwards, whatever Hash holds, only if its value stays out
// of the hashed text.
TEST(ProfileDigest, IsTheSHA256OfTheCanonicalEncodingWithoutTheHash) {
  Profile p = test::GoodProfile(PlanTestNow());
  const std::string digest = ProfileDigest(p);
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest, HexSHA256(EncodeCanonical(p)));
  // The hash field never enters its own digest.
  p.Hash = "0000";
  EXPECT_EQ(ProfileDigest(p), digest);
  // Storing the digest in the profile is the normal use, and it must not alter what is computed
  // the next time.
  p.Hash = digest;
  EXPECT_EQ(ProfileDigest(p), digest);
  // Every other field does.
  p.Address = "11.2.3.5";
  EXPECT_NE(ProfileDigest(p), digest);
}

// Guards the encoding itself, which the test above can't do because it hashes whatever
// EncodeCanonical returns. A change in key order, escaping or defaults breaks this one.
TEST(ProfileDigest, MatchesAHandWrittenCanonicalText) {
  Profile p;
  p.SchemaVersion = 1;
  p.ServerID = "s1";
  p.Port = 443;
  p.Credentials.Password = "a&b";
  // The fraction .500 is written as .5 and the +02:00 offset is kept, not converted to UTC. The
  // two instants left unset appear as the first second of year 1.
  p.CheckedAt = *ParseRFC3339("2026-07-14T14:25:16.500+02:00");
  const std::string canonical =
      R"({"source":"","server_managed":false,"config_available":false,"exclusion_reasons":null,"exit_country":"",)"
      R"("supports_tcp":false,"camouflage_validation_status":"","measurement_origin":"","measurement_time":null,)"
      R"("site_latency_ms":null,"site_throughput_mbps":null,"site_reliability":null,"schema_version":1,)"
      R"("server_id":"s1","endpoint_id":"","endpoint_group_id":"","protocol":"","transport_profile_id":"",)"
      R"("config_version":"","profile_hash":"","address":"","port":443,"country":"","transport":"",)"
      R"("tls":{"server_name":""},"credentials":{"password":"a\u0026b"},"camouflage_type":"",)"
      R"("camouflage_verified":false,"app_eligible":false,"security_eligible":false,)"
      R"("redistribution_allowed":false,"supports_udp":false,"requires_udp":false,"supports_ipv6":false,)"
      R"("last_checked_at":"2026-07-14T14:25:16.5+02:00","connect_before":"0001-01-01T00:00:00Z",)"
      R"("credentials_expire_at":"0001-01-01T00:00:00Z"})";
  // The text above has an empty profile_hash, so the key stays in the canonical form and only its
  // value is blanked.
  p.Hash = "ignored";
  EXPECT_EQ(ProfileDigest(p), HexSHA256(canonical));
}

}  // namespace
}  // namespace orv::vpn
