// Signed connection plans: the envelope check, plan decoding and the plan's
// own rules. The fuzzer cannot forge signatures, so an input whose first byte
// is even is a payload that the target signs itself with a fixed key, which
// takes every payload through verification into decoding and validation; an
// odd first byte hands the rest over as the whole response body.
#include <sodium.h>

#include <array>
#include <cstdlib>

#include "fuzz/support.h"
#include "helper/base/json.h"
#include "helper/vpn/model/signed.h"

namespace {

using orv::vpn::Plan;

// The plan tests' fixed clock reading, 2026-07-14T12:00:00Z.
const orv::Instant kNow = orv::Instant::FromUnix(1784030400);

struct Signer {
  orv::vpn::Ed25519PublicKey pub{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  orv::vpn::SigningKeys keys;

  Signer() {
    if (sodium_init() < 0) std::abort();
    std::array<uint8_t, crypto_sign_SEEDBYTES> seed;
    seed.fill(0x42);
    crypto_sign_seed_keypair(pub.data(), secret.data(), seed.data());
    orv::vpn::Ed25519PublicKey other{};
    seed.fill(0x17);
    std::array<uint8_t, crypto_sign_SECRETKEYBYTES> unused{};
    crypto_sign_seed_keypair(other.data(), unused.data(), seed.data());
    keys = {{"k1", pub}, {"k2", other}};
  }

  std::string Sign(std::string_view payload) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), secret.data());
    return sig;
  }
};

const Signer& TheSigner() {
  static const Signer s;
  return s;
}

std::string Base64(std::string_view bytes) {
  const size_t len = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), len, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(len - 1);
  return out;
}

std::string Envelope(const std::string& key_id, std::string_view payload, const std::string& signature) {
  return orv::Json({{"key_id", key_id}, {"payload", Base64(payload)}, {"signature", Base64(signature)}}).dump();
}

// A plan that no decoder produces, to see whether a failure wrote to it.
Plan Sentinel() {
  Plan p;
  p.SchemaVersion = -77;
  return p;
}
bool IsSentinel(const Plan& p) { return p.SchemaVersion == -77 && p.Profiles.empty() && p.Probes.empty(); }

bool SamePlan(const Plan& a, const Plan& b) {
  return a.SchemaVersion == b.SchemaVersion && a.Expires.Identical(b.Expires) && a.Profiles == b.Profiles &&
         a.Probes == b.Probes;
}

bool IsLowerHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// What an accepted plan must satisfy.
void CheckValidated(const Plan& plan) {
  FUZZ_CHECK(plan.SchemaVersion == 1);
  FUZZ_CHECK(kNow.Before(plan.Expires));
  FUZZ_CHECK(plan.Expires.Sub(kNow) <= orv::vpn::kMaxPlanLifetime);
  FUZZ_CHECK(!plan.Profiles.empty() && plan.Profiles.size() <= 12);
  FUZZ_CHECK(plan.Probes.size() >= 2 && plan.Probes.size() <= 3);
  for (const auto& o : plan.Probes) {
    FUZZ_CHECK(o.Format.empty() || o.Format == "nonce" || o.Format == "ipify");
    FUZZ_CHECK(o.URL.starts_with("https://"));
    FUZZ_CHECK(o.ThroughputURL.empty() || o.ThroughputURL.starts_with("https://"));
  }
}

void CheckDigests(const Plan& plan) {
  for (const auto& p : plan.Profiles) {
    const std::string d = orv::vpn::ProfileDigest(p);
    FUZZ_CHECK(IsLowerHex64(d));
    // The digest never covers the hash field itself.
    orv::vpn::Profile other = p;
    other.Hash = d;
    FUZZ_CHECK(orv::vpn::ProfileDigest(other) == d);
  }
}

void SignedPayload(std::string_view payload) {
  const Signer& s = TheSigner();
  const std::string sig = s.Sign(payload);

  Plan got = Sentinel();
  const auto verdict = orv::vpn::VerifySigned(Envelope("k1", payload, sig), s.keys, got);

  // Verification of a good signature leaves exactly the decoder's verdict.
  auto json = orv::ParseJson(payload, "x");
  auto direct = json ? orv::vpn::DecodePlan(*json) : orv::Result<Plan>(orv::Fail("x"));
  FUZZ_CHECK(verdict.has_value() == direct.has_value());
  if (!verdict) {
    FUZZ_CHECK(verdict.error().Code() == "signature_rejected");
    FUZZ_CHECK(IsSentinel(got));
  } else {
    FUZZ_CHECK(SamePlan(got, *direct));
  }

  // Another key, an unknown key id or a signature with one bit changed is
  // refused and leaves the destination alone. One of them per input keeps
  // the costly signature checks down.
  std::string body;
  switch (payload.size() % 3) {
    case 0:
      body = Envelope("k2", payload, sig);
      break;
    case 1:
      body = Envelope("k3", payload, sig);
      break;
    default: {
      std::string bent = sig;
      bent[payload.size() % bent.size()] ^= static_cast<char>(1 << (payload.size() % 8));
      body = Envelope("k1", payload, bent);
    }
  }
  Plan untouched = Sentinel();
  FUZZ_CHECK(!orv::vpn::VerifySigned(body, s.keys, untouched));
  FUZZ_CHECK(IsSentinel(untouched));

  if (!verdict) return;
  CheckDigests(got);
  if (auto v = got.Validate(kNow); v) {
    CheckValidated(got);
  } else {
    FUZZ_CHECK(v.error().Code() == "signature_rejected");
  }
}

void RawBody(std::string_view body) {
  Plan got = Sentinel();
  const auto verdict = orv::vpn::VerifySigned(body, TheSigner().keys, got);
  if (!verdict) {
    FUZZ_CHECK(verdict.error().Code() == "signature_rejected");
    FUZZ_CHECK(IsSentinel(got));
    return;
  }
  CheckDigests(got);
  if (got.Validate(kNow)) CheckValidated(got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = orv::fuzz::AsText(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    SignedPayload(rest);
  } else {
    RawBody(rest);
  }
  return 0;
}
