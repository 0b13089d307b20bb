// A probe origin's answer body, as the exit-address check reads it: the
// decoder, then the public-address test of the "ip" it found.
#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "helper/base/json.h"
#include "helper/vpn/core/probe.h"
#include "helper/vpn/net/network_linux.h"

namespace {

using orv::Json;

bool IsMember(const std::string& key, const char* name) {
  return key.size() == std::strlen(name) && ::strncasecmp(key.c_str(), name, key.size()) == 0;
}

// The decoder's answer computed straight from the document: the "ip" and
// "nonce" texts it may return, or nothing when it must fail.
struct Model {
  std::vector<std::string> ips, nonces;
};

std::optional<Model> Expect(std::string_view body) {
  Json doc = Json::parse(orv::SanitizeUTF8(body), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  Model m;
  for (const auto& [key, value] : doc.items()) {
    const bool ip = IsMember(key, "ip"), nonce = IsMember(key, "nonce");
    if ((!ip && !nonce) || value.is_null()) continue;
    if (!value.is_string()) return std::nullopt;
    (ip ? m.ips : m.nonces).push_back(value.get<std::string>());
  }
  if (m.ips.empty()) return std::nullopt;
  return m;
}

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// An address the public test accepts is an address in full: the whole text
// parses as IPv4 or IPv6.
bool WholeAddress(const std::string& text) {
  unsigned char buf[16];
  if (text.find('\0') != std::string::npos) return false;
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(orv::fuzz::AsText(data, size));
  std::string nonce = "unset", ip;
  const bool ok = orv::vpn::DecodeOriginAnswer(body, nonce, ip);
  const auto want = Expect(body);
  FUZZ_CHECK(ok == want.has_value());
  if (!ok) return 0;
  FUZZ_CHECK(Contains(want->ips, ip));
  FUZZ_CHECK(want->nonces.empty() ? nonce == "unset" : Contains(want->nonces, nonce));
  if (orv::vpn::PublicIP(ip)) FUZZ_CHECK(WholeAddress(ip));
  return 0;
}
