// OpenVPN client text translated into the core's endpoint object.
#include "fuzz/support.h"
#include "helper/base/json.h"
#include "helper/vpn/model/ovpn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = orv::fuzz::AsText(data, size);
  auto r = orv::vpn::ParseOVPN(text);
  if (!r) {
    FUZZ_CHECK(r.error().Code() == "profile_rejected");
    return 0;
  }
  // The object goes into the core's configuration document: it must be
  // writable as JSON (dump throws on text that is not UTF-8) and fixed in its
  // locked-down settings whatever the text said.
  const orv::Json& j = *r;
  FUZZ_CHECK(j.is_object());
  const std::string dumped = j.dump(-1, ' ', false, orv::Json::error_handler_t::strict);
  FUZZ_CHECK(orv::Json::parse(dumped, nullptr, false) == j);
  FUZZ_CHECK(j.value("type", "") == "openvpn-client");
  FUZZ_CHECK(j.value("route_no_pull", false) == true);
  FUZZ_CHECK(j.value("system", true) == false);
  FUZZ_CHECK(j.value("allow_compression", "") == "no");
  FUZZ_CHECK(j.contains("tls") && j["tls"].is_object());
  FUZZ_CHECK(j["tls"].contains("certificate"));
  // Translation depends on nothing but the text.
  auto again = orv::vpn::ParseOVPN(text);
  FUZZ_CHECK(again && *again == j);
  return 0;
}
