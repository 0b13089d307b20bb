// The UTF-8 repair that every JSON reader of outside text runs first.
#include "fuzz/support.h"
#include "helper/base/json.h"

namespace {

// Well-formed UTF-8 (Unicode's table 3-7): no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool WellFormed(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    unsigned lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c == 0xE0) {
      len = 3, lo = 0xA0;
    } else if (c == 0xED) {
      len = 3, hi = 0x9F;
    } else if (c >= 0xE1 && c <= 0xEF) {
      len = 3;
    } else if (c == 0xF0) {
      len = 4, lo = 0x90;
    } else if (c == 0xF4) {
      len = 4, hi = 0x8F;
    } else if (c >= 0xF1 && c <= 0xF3) {
      len = 4;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t j = 1; j < len; ++j) {
      const auto b = static_cast<unsigned char>(s[i + j]);
      if (b < (j == 1 ? lo : 0x80) || b > (j == 1 ? hi : 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = orv::fuzz::AsText(data, size);
  const std::string out = orv::SanitizeUTF8(in);
  FUZZ_CHECK(WellFormed(out));
  FUZZ_CHECK(orv::SanitizeUTF8(out) == out);
  // Valid text passes unchanged; each replacement stands for at least one byte.
  if (WellFormed(in)) FUZZ_CHECK(out == in);
  FUZZ_CHECK(out.size() <= 3 * in.size());
  // The JSON reader never sees invalid UTF-8, so a JSON string holding the
  // repaired text always parses.
  std::string quoted = "\"";
  for (unsigned char c : out) {
    if (c < 0x20 || c == '"' || c == '\\') continue;
    quoted += static_cast<char>(c);
  }
  quoted += '"';
  FUZZ_CHECK(orv::ParseJson(quoted, "x"));
  return 0;
}
