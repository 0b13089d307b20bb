/*
 * Builds the inputs of signed-plan tests in stages: a profile is filled in and given its digest,
 * profiles and probes are written into payload JSON, and the payload is signed and wrapped in an
 * envelope. Each stage works on the finished output of the one before, so a profile changed after
 * hashing, or a payload changed after signing, no longer matches. Times are offsets from the
 * caller's instant, so no clock is read here. Each signer makes its own key pair, so a signature
 * verifies only with the public key of the object that made it.
 */
#include "tests/support/plan_fixture.h"

#include <sodium.h>

#include "helper/base/json.h"

namespace orv::test {

Instant PlanTestNow() { return Instant::FromUnix(1784030400); }

vpn::Profile GoodProfile(const Instant& now, const std::string& server_id) {
  vpn::Profile p;
  p.Source = "catalog";
  p.ServerManaged = true;
  p.ConfigAvailable = true;
  p.ExitCountry = "DE";
  p.SupportsTCP = true;
  p.CamouflageValidation = "verified";
  p.MeasurementOrigin = "fra";
  p.SiteLatencyMS = 42.5;
  p.SchemaVersion = 1;
  p.ServerID = server_id;
  p.EndpointID = "e1";
  p.GroupID = "g1";
  p.Protocol = "vless";
  p.TransportID = "t1";
  p.Version = "5";
  p.Address = "11.2.3.4";
  p.Port = 443;
  p.Country = "DE";
  p.Transport = "tcp";
  p.TLS.ServerName = "www.example.com";
  p.TLS.RealityKey = std::string(43, 'A');
  p.TLS.ShortID = "0123abcd";
  p.TLS.Fingerprint = "chrome";
  p.Credentials.UUID = "123e4567-e89b-12d3-a456-426614174000";
  p.Credentials.Flow = "xtls-rprx-vision";
  p.Camouflage = "reality";
  p.CamouflageVerified = true;
  p.Eligible = true;
  p.SecurityEligible = true;
  p.Redistribution = true;
  // With a `now` of 12:00 the check lies at 11:59, the profile expires at 13:00 and the
  // credentials at 14:00, so moving time forward passes the profile's expiry first.
  p.CheckedAt = now.Add(-std::chrono::minutes(1)).StripMonotonic();
  p.ExpiresAt = now.Add(std::chrono::hours(1)).StripMonotonic();
  p.CredentialExpiry = now.Add(std::chrono::hours(2)).StripMonotonic();
  return p;
}

vpn::Profile Sealed(vpn::Profile p) {
  p.Hash = vpn::ProfileDigest(p);
  return p;
}

std::vector<vpn::ProbeOrigin> GoodProbes() {
  return {{"o1", "https://probe-a.example.net/ip", "nonce", "https://probe-a.example.net/blob"},
          {"o2", "https://probe-b.example.org/check", "", ""}};
}

std::string EncodePlan(const PlanText& plan) {
  std::string out = "{\"schema_version\":" + std::to_string(plan.SchemaVersion) + ",\"expires_at\":\"" +
                    FormatRFC3339(plan.Expires) + "\",\"profiles\":[";
  for (size_t i = 0; i < plan.Profiles.size(); ++i) {
    if (i) out += ",";
    out += vpn::EncodeCanonical(plan.Profiles[i]);
  }
  out += "],\"probes\":[";
  for (size_t i = 0; i < plan.Probes.size(); ++i) {
    const auto& o = plan.Probes[i];
    OrderedJson j = {{"id", o.ID}, {"url", o.URL}};
    // Empty optional members are left out rather than written as "", so o2 of GoodProbes has only
    // id and url.
    if (!o.Format.empty()) j["format"] = o.Format;
    if (!o.ThroughputURL.empty()) j["throughput_url"] = o.ThroughputURL;
    if (i) out += ",";
    out += j.dump();
  }
  out += "]";
  // Pasted in unescaped and unchecked: "x":1 makes the text end in ],"x":1}, and a repeated key
  // would stay in it twice.
  if (!plan.ExtraMember.empty()) out += "," + plan.ExtraMember;
  out += "}";
  return out;
}

PlanText GoodPlan(const Instant& now, int profiles) {
  PlanText plan;
  plan.Expires = now.Add(std::chrono::hours(1)).StripMonotonic();
  // These profiles differ only in server ID and hash; address, endpoint and group are shared. A
  // count of 0 gives an empty list.
  for (int i = 1; i <= profiles; ++i) plan.Profiles.push_back(Sealed(GoodProfile(now, "s" + std::to_string(i))));
  plan.Probes = GoodProbes();
  return plan;
}

std::string Base64(const std::string& bytes) {
  // The length includes a terminating NUL: 3 bytes need 4 characters plus 1, and empty input needs
  // 1, which becomes an empty string.
  const size_t len = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), len, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(len - 1);  // drop the terminator
  return out;
}

std::string EnvelopeJSON(const std::string& key_id, const std::string& payload_b64,
                         const std::string& signature_b64) {
  return Json({{"key_id", key_id}, {"payload", payload_b64}, {"signature", signature_b64}}).dump();
}

TestSigner::TestSigner() : secret_(crypto_sign_SECRETKEYBYTES) {
  // A repeated call returns 1, so several signers can be built in one process; only a negative
  // result is a failure.
  if (sodium_init() < 0) abort();
  crypto_sign_keypair(public_.data(), secret_.data());
}

std::string TestSigner::Sign(const std::string& payload) const {
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), secret_.data());
  return Base64(sig);
}

std::string TestSigner::Envelope(const std::string& key_id, const std::string& payload) const {
  // The signature covers the raw payload bytes, not their Base64 text, so a verifier has to decode
  // the payload first.
  return EnvelopeJSON(key_id, Base64(payload), Sign(payload));
}

}  // namespace orv::test
