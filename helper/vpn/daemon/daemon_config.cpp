/*
 * Turns an open descriptor into a LoadedConfig in three stages: a size-bounded read, a JSON decode
 * into the plain config struct, and checks on the decoded values. Each stage runs only if the one
 * before it succeeded, and the first failure returns its code with no partial result. Signing keys
 * are converted from base64 text last, into a separate map beside the text they came from.
 * CleanPath is purely lexical and never touches the file system.
 */
#include "helper/vpn/daemon/daemon_config.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "helper/base/json.h"
#include "helper/vpn/model/build.h"
#include "helper/vpn/model/errors.h"
#include "helper/vpn/net/network_linux.h"

namespace orv::vpn {
namespace {

// Reads at most `limit` bytes; the caller checks for one byte too many.
Result<std::string> ReadUpTo(int fd, size_t limit) {
  std::string data;
  data.resize(limit);
  size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(fd, data.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(kConfigurationInvalid, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Drops the unread tail, which resize filled with zero bytes that would otherwise reach the JSON
  // parser.
  data.resize(got);
  return data;
}

// True for an empty string, so the caller has to check the length as well.
bool IsLowerOrUpperHex(const std::string& s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

Result<config> Decode(const std::string& text) {
  auto json = ParseJson(text, kConfigurationInvalid);
  if (!json) return Fail(json.error());
  auto r = ObjectReader::Open(
      *json, {"api_addresses", "core_path", "core_sha256", "core_uid", "user_uid", "api_origin", "signing_keys"},
      kConfigurationInvalid);
  if (!r) return Fail(r.error());
  config c;
  uint64_t core_uid = 0, user_uid = 0;
  // Once one read fails, the rest are skipped and s keeps that first error.
  Status s = r->StringList("api_addresses", c.APIAddresses);
  if (s) s = r->String("core_path", c.CorePath);
  if (s) s = r->String("core_sha256", c.CoreSHA256);
  if (s) s = r->Uint("core_uid", core_uid, UINT32_MAX);
  if (s) s = r->Uint("user_uid", user_uid, UINT32_MAX);
  if (s) s = r->String("api_origin", c.APIOrigin);
  if (s) s = r->StringMap("signing_keys", c.Keys);
  if (!s) return Fail(s.error());
  c.CoreUID = static_cast<uint32_t>(core_uid);
  c.UserUID = static_cast<uint32_t>(user_uid);
  return c;
}

}  // namespace

std::string BuildAPIOrigin() { return kAPIOrigin; }

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // The bound includes path.size(), so "/a/" yields a last empty element, which is skipped like a
  // doubled slash.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // skip
    } else if (elem == "..") {
      // "/a/../b" gives "/b" and "/.." gives "/", while a relative "../../a" keeps both leading
      // elements because nothing precedes them to cancel.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

Result<LoadedConfig> readConfig(int fd) {
  // One extra byte tells a file of exactly 65536 bytes, accepted, from a longer one.
  auto data = ReadUpTo(fd, kConfigMaxBytes + 1);
  if (!data) return Fail(data.error());
  if (data->size() > kConfigMaxBytes) return Fail(kConfigurationInvalid);

  auto decoded = Decode(*data);
  if (!decoded) return Fail(decoded.error());
  config& c = *decoded;

  if (c.CoreUID == 0 || c.UserUID == 0 || c.CoreUID == c.UserUID) return Fail(kDedicatedIdentitiesRequired);
  // A path that cleaning would change, such as "/opt//core", is refused rather than rewritten.
  if (c.CorePath.empty() || c.CorePath.front() != '/' || CleanPath(c.CorePath) != c.CorePath)
    return Fail(kCorePathInvalid);
  // Either case decodes here; the integrity check later compares with the lower-case digest.
  if (c.CoreSHA256.size() != 64 || !IsLowerOrUpperHex(c.CoreSHA256)) return Fail(kCoreHashInvalid);
  if (c.APIOrigin != BuildAPIOrigin()) return Fail(kAPIOriginRejected);
  if (c.APIAddresses.empty() || c.APIAddresses.size() > 8) return Fail(kBootstrapAddressesRequired);
  for (const auto& a : c.APIAddresses)
    if (!PublicIP(a)) return Fail(kBootstrapAddressRejected);
  if (c.Keys.empty() || c.Keys.size() > 4) return Fail(kSigningKeysRequired);

  // sodium_init returns 1 when already initialised, so only a negative result is a failure.
  if (sodium_init() < 0) return Fail(kSigningKeyInvalid);
  SigningKeys keys;
  for (const auto& [id, text] : c.Keys) {
    if (id.empty() || id.size() > 128) return Fail(kSigningKeyInvalid);
    Ed25519PublicKey key{};
    size_t len = 0;
    const char* end = nullptr;
    // With an end pointer given, libsodium stops at the first character it cannot decode without
    // reporting an error, so comparing end rejects trailing text. Comparing len rejects keys that
    // are too short.
    if (sodium_base642bin(key.data(), key.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size() || len != key.size())
      return Fail(kSigningKeyInvalid);
    keys[id] = key;
  }
  return LoadedConfig{std::move(c), std::move(keys)};
}

}  // namespace orv::vpn
