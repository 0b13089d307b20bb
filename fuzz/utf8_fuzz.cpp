// The UTF-8 repair that every JSON reader of outside text runs first.
#include "fuzz/support.h"
#include "helper/base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = orv::fuzz::AsText(data, size);
  const std::string out = orv::SanitizeUTF8(in);
  FUZZ_CHECK(orv::fuzz::WellFormed(out));
  FUZZ_CHECK(orv::SanitizeUTF8(out) == out);
  // Valid text passes unchanged; each replacement stands for at least one byte.
  if (orv::fuzz::WellFormed(in)) FUZZ_CHECK(out == in);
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
