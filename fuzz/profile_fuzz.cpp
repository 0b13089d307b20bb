// The profile record: strict decoding and the canonical encoding that the
// profile digest covers. Decoding what was encoded must give the same record,
// and encoding it again the same bytes.
#include "fuzz/support.h"
#include "helper/base/json.h"
#include "helper/vpn/model/profile.h"
#include "helper/vpn/model/selection.h"

namespace {

// A fixed clock reading inside the fixtures' validity windows, so that
// validation gets past its freshness checks for seeds.
const orv::Instant kNow = orv::Instant::FromUnix(1784039100);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto first = orv::vpn::DecodeProfile(orv::fuzz::AsText(data, size));
  if (!first) {
    FUZZ_CHECK(first.error().Code() == "signature_rejected");
    return 0;
  }
  const std::string encoded = orv::vpn::EncodeCanonical(*first);
  // Compact JSON that a standard reader takes.
  FUZZ_CHECK(!orv::Json::parse(encoded, nullptr, false).is_discarded());

  auto second = orv::vpn::DecodeProfile(std::string_view(encoded));
  FUZZ_CHECK(second);
  // The encoding writes an empty ALPN list and none alike; every other field
  // must come back exactly.
  orv::vpn::Profile expected = *first;
  if (expected.TLS.ALPN && expected.TLS.ALPN->empty()) expected.TLS.ALPN.reset();
  FUZZ_CHECK(*second == expected);
  FUZZ_CHECK(orv::vpn::EncodeCanonical(*second) == encoded);
  FUZZ_CHECK(second->Key() == first->Key());

  // Validation of any decoded record settles without trouble, and gives the
  // same verdict for both copies.
  orv::vpn::Selection any;
  orv::vpn::Selection compat{.Mode = "compatibility"};
  for (const auto& sel : {any, compat}) {
    auto a = first->Validate(kNow, sel);
    auto b = second->Validate(kNow, sel);
    FUZZ_CHECK(a.has_value() == b.has_value());
    if (!a) FUZZ_CHECK(a.error().Code() == "profile_rejected");
  }
  return 0;
}
