// The firewall tool's JSON listing of tables, searched for the kill switch's own.
#include <strings.h>

#include "fuzz/support.h"
#include "helper/base/json.h"
#include "helper/vpn/net/firewall.h"

namespace {

using orv::Json;

// A member by its exact name, or else by the first name equal to it without
// regard to case.
const Json* Lookup(const Json& object, const std::string& name) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(name); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (it.key().size() == name.size() && ::strncasecmp(it.key().c_str(), name.c_str(), name.size()) == 0)
      return &*it;
  return nullptr;
}

bool Is(const Json* v, const char* text) { return v && v->is_string() && v->get<std::string>() == text; }

// The listing's answer computed straight from the document.
std::optional<bool> Model(std::string_view listing) {
  Json doc = Json::parse(orv::SanitizeUTF8(listing), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const Json* items = Lookup(doc, "nftables");
  if (!items || !items->is_array()) return std::nullopt;
  for (const Json& item : *items) {
    const Json* table = Lookup(item, "table");
    if (table && Is(Lookup(*table, "family"), "inet") && Is(Lookup(*table, "name"), "orv_vpn")) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view listing = orv::fuzz::AsText(data, size);
  auto got = orv::vpn::ListingHasTable(listing);
  const std::optional<bool> want = Model(listing);
  if (!want) {
    FUZZ_CHECK(!got);
    FUZZ_CHECK(got.error().Code() == orv::vpn::kFirewallInspectionFailed);
  } else {
    FUZZ_CHECK(got);
    FUZZ_CHECK(*got == *want);
  }
  return 0;
}
