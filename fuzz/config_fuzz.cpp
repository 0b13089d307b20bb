// The provisioned configuration file, read from a file descriptor.
#include <unistd.h>

#include <algorithm>
#include <set>

#include "fuzz/support.h"
#include "helper/vpn/daemon/daemon_config.h"
#include "helper/vpn/net/network_linux.h"

namespace {

const std::set<std::string> kCodes = {
    "configuration_invalid",      "dedicated_identities_required", "core_path_invalid",
    "core_hash_invalid",          "api_origin_rejected",           "bootstrap_addresses_required",
    "bootstrap_address_rejected", "signing_keys_required",         "signing_key_invalid"};

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = orv::fuzz::MemFile(orv::fuzz::AsText(data, size));
  if (fd < 0) return 0;
  auto r = orv::vpn::readConfig(fd);
  ::close(fd);
  if (!r) {
    // Failures carry one of the documented codes, never a platform error.
    FUZZ_CHECK(kCodes.contains(r.error().Code()));
    return 0;
  }
  // Everything that is accepted meets every documented check.
  const auto& c = r->Config;
  FUZZ_CHECK(size <= orv::vpn::kConfigMaxBytes);
  FUZZ_CHECK(c.CoreUID != 0 && c.UserUID != 0 && c.CoreUID != c.UserUID);
  FUZZ_CHECK(!c.CorePath.empty() && c.CorePath.front() == '/');
  FUZZ_CHECK(orv::vpn::CleanPath(c.CorePath) == c.CorePath);
  FUZZ_CHECK(c.CoreSHA256.size() == 64 && std::all_of(c.CoreSHA256.begin(), c.CoreSHA256.end(), IsHex));
  FUZZ_CHECK(c.APIOrigin == orv::vpn::BuildAPIOrigin());
  FUZZ_CHECK(!c.APIAddresses.empty() && c.APIAddresses.size() <= 8);
  for (const auto& a : c.APIAddresses) FUZZ_CHECK(orv::vpn::PublicIP(a));
  FUZZ_CHECK(!c.Keys.empty() && c.Keys.size() <= 4);
  FUZZ_CHECK(r->Keys.size() == c.Keys.size());
  for (const auto& [id, text] : c.Keys) {
    FUZZ_CHECK(!id.empty() && id.size() <= 128);
    // Standard padded Base64 of 32 bytes is always 44 characters.
    FUZZ_CHECK(text.size() == 44);
    FUZZ_CHECK(r->Keys.contains(id));
  }
  return 0;
}
