// Instants on the wire: strict RFC 3339 reading and the canonical writing.
#include <regex>

#include "fuzz/support.h"
#include "helper/base/time.h"

namespace {

// The accepted shape: date, "T", time, an optional 1-9 digit fraction and a
// zone of "Z" or a numeric offset.
const std::regex kShape(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(\.\d{1,9})?(Z|[+-](\d\d):(\d\d))$)");

bool Leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool InRange(const std::smatch& m) {
  auto n = [&](int i) { return std::stoi(m[i].str()); };
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int year = n(1), month = n(2), day = n(3);
  if (month < 1 || month > 12 || day < 1) return false;
  if (day > (month == 2 && Leap(year) ? 29 : kDays[month - 1])) return false;
  if (n(4) > 23 || n(5) > 59 || n(6) > 59) return false;
  if (m[9].matched && (n(9) > 23 || n(10) > 59)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64) return 0;  // longer text can never be an instant
  const std::string text(orv::fuzz::AsText(data, size));
  auto t = orv::ParseRFC3339(text);

  std::smatch m;
  const bool valid = std::regex_match(text, m, kShape) && InRange(m);
  FUZZ_CHECK(t.has_value() == valid);
  if (!t) {
    FUZZ_CHECK(t.error().Code() == "time_invalid");
    return 0;
  }
  // Writing and reading back keeps every reading and the zone offset; the
  // written form is itself canonical.
  const std::string written = orv::FormatRFC3339(*t);
  auto back = orv::ParseRFC3339(written);
  FUZZ_CHECK(back);
  FUZZ_CHECK(back->Identical(*t));
  FUZZ_CHECK(orv::FormatRFC3339(*back) == written);
  FUZZ_CHECK(t->Monotonic() == std::nullopt);
  return 0;
}
