// Building blocks for tests of signed connection plans: a profile that passes
// validation, plan payloads, and an Ed25519 signer that makes envelopes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "helper/base/time.h"
#include "helper/vpn/model/profile.h"
#include "helper/vpn/model/signed.h"

namespace orv::test {

// 2026-07-14T12:00:00Z, the fixed "now" of plan tests.
Instant PlanTestNow();

// An automatic-mode VLESS/REALITY profile that passes Validate at `now` for
// an empty automatic selection. Its hash is left empty.
vpn::Profile GoodProfile(const Instant& now, const std::string& server_id = "s1");

// The profile with its hash set to its digest.
vpn::Profile Sealed(vpn::Profile p);

// Two probe origins that pass the plan rules.
std::vector<vpn::ProbeOrigin> GoodProbes();

struct PlanText {
  int64_t SchemaVersion = 1;
  Instant Expires;
  std::vector<vpn::Profile> Profiles;  // written with the canonical encoding, hash as set
  std::vector<vpn::ProbeOrigin> Probes;
  std::string ExtraMember;  // written raw into the top-level object when set, e.g. "\"x\":1"
};

// The payload JSON of a plan.
std::string EncodePlan(const PlanText& plan);

// A valid plan at `now`: profiles s1..sN, two probes, expiring in an hour.
PlanText GoodPlan(const Instant& now, int profiles = 1);

class TestSigner {
 public:
  TestSigner();
  const vpn::Ed25519PublicKey& PublicKey() const { return public_; }
  // Standard Base64 of the detached signature.
  std::string Sign(const std::string& payload) const;
  // A complete envelope: {"key_id":...,"payload":...,"signature":...}.
  std::string Envelope(const std::string& key_id, const std::string& payload) const;

 private:
  vpn::Ed25519PublicKey public_{};
  std::vector<uint8_t> secret_;
};

std::string Base64(const std::string& bytes);
std::string EnvelopeJSON(const std::string& key_id, const std::string& payload_b64, const std::string& signature_b64);

}  // namespace orv::test
