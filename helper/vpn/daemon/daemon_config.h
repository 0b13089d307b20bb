// The administrator-provisioned configuration file /etc/orvane/helper.json.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "helper/base/error.h"
#include "helper/vpn/model/paths.h"
#include "helper/vpn/model/signed.h"

namespace orv::vpn {

inline constexpr size_t kConfigMaxBytes = 65536;

// The only origin the daemon talks to: "https://" + the build-time API host + "/api/app/v1".
std::string BuildAPIOrigin();

struct config {
  std::vector<std::string> APIAddresses;   // "api_addresses"
  std::string CorePath;                    // "core_path"
  std::string CoreSHA256;                  // "core_sha256"
  uint32_t CoreUID = 0;                    // "core_uid"
  uint32_t UserUID = 0;                    // "user_uid"
  std::string APIOrigin;                   // "api_origin"
  std::map<std::string, std::string> Keys; // "signing_keys"
};

struct LoadedConfig {
  config Config;
  SigningKeys Keys;  // decoded public keys by key id
};

// Reads and checks the configuration from an open file descriptor; the first
// failing check's code, in order: configuration_invalid,
// dedicated_identities_required, core_path_invalid, core_hash_invalid,
// api_origin_rejected, bootstrap_addresses_required, bootstrap_address_rejected,
// signing_keys_required, signing_key_invalid.
Result<LoadedConfig> readConfig(int fd);

// Lexical cleaning of a slash-separated path (repeated "/", "." and ".."
// elements and a trailing "/" removed).
std::string CleanPath(const std::string& path);

}  // namespace orv::vpn
