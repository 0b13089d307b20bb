// The kernel's TCP socket tables (/proc/net/tcp and tcp6), read for the
// owners of the listeners that take connections to 127.0.0.1 on one port.
// The reader's answer must equal one worked out straight from the text: the
// header line skipped, then every line of at least 8 fields in state 0A whose
// local address takes loopback on the port, its uid a decimal 32-bit number.
// The same text read from files, as IPv4 and IPv6 table both, gives the same
// owners twice, and a missing IPv6 table none.
//
// Input: two bytes of port (little-endian), then the table's text.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "helper/base/fd.h"
#include "helper/vpn/model/errors.h"
#include "helper/vpn/net/network_linux.h"

namespace {

std::vector<std::string> Split(std::string_view line) {
  std::vector<std::string> out;
  std::string field;
  for (char c : line) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!field.empty()) out.push_back(std::move(field));
      field.clear();
    } else {
      field += c;
    }
  }
  if (!field.empty()) out.push_back(std::move(field));
  return out;
}

std::optional<std::vector<uint8_t>> Hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); i += 2) {
    uint8_t b = 0;
    for (char c : text.substr(i, 2)) {
      const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      int d = -1;
      if (l >= '0' && l <= '9') d = l - '0';
      if (l >= 'a' && l <= 'f') d = l - 'a' + 10;
      if (d < 0) return std::nullopt;
      b = static_cast<uint8_t>(b << 4 | d);
    }
    out.push_back(b);
  }
  return out;
}

// The address bytes in network order: each 32-bit word is printed as a
// native integer of its bytes in memory.
std::optional<std::vector<uint8_t>> AddressBytes(std::string_view hex) {
  auto bytes = Hex(hex);
  if (!bytes) return std::nullopt;
  const bool little = htonl(1) != 1;
  if (little)
    for (size_t w = 0; w + 4 <= bytes->size(); w += 4)
      std::swap((*bytes)[w], (*bytes)[w + 3]), std::swap((*bytes)[w + 1], (*bytes)[w + 2]);
  return bytes;
}

bool TakesLoopback(std::string_view local, uint16_t port) {
  const auto colon = local.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view address = local.substr(0, colon), port_hex = local.substr(colon + 1);
  auto p = Hex(port_hex);
  if (port_hex.size() != 4 || !p || ((*p)[0] << 8 | (*p)[1]) != port) return false;
  if (address.size() != 8 && address.size() != 32) return false;
  auto a = AddressBytes(address);
  if (!a) return false;
  const std::vector<uint8_t> loopback = {127, 0, 0, 1}, any = {0, 0, 0, 0};
  if (a->size() == 4) return *a == loopback || *a == any;
  if (*a == std::vector<uint8_t>(16, 0)) return true;
  const std::vector<uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (!std::equal(mapped.begin(), mapped.end(), a->begin())) return false;
  const std::vector<uint8_t> v4(a->begin() + 12, a->end());
  return v4 == loopback || v4 == any;
}

// nullopt: the table is refused.
std::optional<std::vector<uid_t>> Model(std::string_view table, uint16_t port) {
  std::vector<uid_t> owners;
  bool header = true;
  size_t start = 0;
  while (start < table.size()) {
    size_t end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    const std::string_view line = table.substr(start, end - start);
    start = end + 1;
    if (header) {
      header = false;
      continue;
    }
    const auto f = Split(line);
    if (f.size() < 8 || f[3] != "0A" || !TakesLoopback(f[1], port)) continue;
    if (f[7].empty() || f[7].size() > 10 || f[7].find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    const unsigned long long uid = std::stoull(f[7]);
    if (uid > 0xFFFFFFFFull) return std::nullopt;
    owners.push_back(static_cast<uid_t>(uid));
  }
  return owners;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = orv::fuzz::AsText(data, size);
  const auto port = static_cast<uint16_t>(orv::fuzz::TakeInt(in, 2));
  const auto want = Model(in, port);
  auto got = orv::vpn::LoopbackListenersIn(in, port);
  if (!want) {
    FUZZ_CHECK(!got);
    FUZZ_CHECK(got.error().Code() == orv::vpn::kSocketTableUnreadable);
  } else {
    FUZZ_CHECK(got);
    FUZZ_CHECK(*got == *want);
  }

  // Through the files: the text as both tables, then without an IPv6 table.
  orv::UniqueFd file(orv::fuzz::MemFile(in));
  if (!file) return 0;
  const std::string path = "/proc/self/fd/" + std::to_string(file.Get());
  auto both = orv::vpn::LoopbackListenerOwners(port, path, path);
  auto only4 = orv::vpn::LoopbackListenerOwners(port, path, "/nonexistent/orv-fuzz/tcp6");
  if (!want) {
    FUZZ_CHECK(!both && !only4);
  } else {
    std::vector<uid_t> twice = *want;
    twice.insert(twice.end(), want->begin(), want->end());
    FUZZ_CHECK(both && *both == twice);
    FUZZ_CHECK(only4 && *only4 == *want);
  }
  return 0;
}
