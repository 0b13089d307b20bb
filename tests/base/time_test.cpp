/*
 * Checks the conversion between RFC 3339 text and Instant, then the arithmetic and ordering of
 * Instant itself. An Instant carries wall-clock seconds and nanoseconds, a zone offset and,
 * optionally, a monotonic reading. Text supplies only the first three, so the later tests build
 * values with WithMonotonic to make the two clocks disagree.
 */
#include "helper/base/time.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

// The output is a normal form, not a copy: trailing zeros of the fraction go, an all-zero fraction
// goes with its point, and "+00:00" becomes "Z". Other offsets stay as written.
TEST(RFC3339, RoundTripsWithOffsetsAndFractions) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2026-07-14T14:25:16.500+02:00", "2026-07-14T14:25:16.5+02:00"},
      {"2026-07-14T14:25:16.000Z", "2026-07-14T14:25:16Z"},
      {"2026-07-14T14:25:16+00:00", "2026-07-14T14:25:16Z"},
      {"2026-07-14T14:25:16.123456789-05:30", "2026-07-14T14:25:16.123456789-05:30"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2024-02-29T23:59:59.1Z", "2024-02-29T23:59:59.1Z"},
      {"1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(FormatRFC3339(*t), c.out) << c.in;
  }
}

TEST(RFC3339, KeepsTheInstantAndItsOffset) {
  auto a = ParseRFC3339("2026-07-14T14:25:16.5+02:00");
  auto b = ParseRFC3339("2026-07-14T12:25:16.5Z");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->Equal(*b));
  EXPECT_EQ(a->OffsetSeconds(), 7200);
  EXPECT_EQ(b->OffsetSeconds(), 0);
  // 14:25:16 at +02:00 is 12:25:16 UTC; the 7200 s are already taken off here and kept only as the
  // offset.
  EXPECT_EQ(a->UnixSeconds(), 1784031916);
  EXPECT_EQ(a->Nanos(), 500000000);
}

// The whole text must match, so a blank at either end fails. The parser is stricter than the RFC,
// refusing a lower-case "z" and second 60. It also checks the calendar: 29 February fails for 2026
// but passes for 2024 above.
TEST(RFC3339, RejectsMalformedText) {
  for (const char* in : {"", "2026-07-14", "2026-07-14T14:25:16", "2026-07-14 14:25:16Z", "2026-07-14T14:25:16.Z",
                         "2026-07-14T14:25:16.1234567890Z", "2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z",
                         "2026-07-14T24:00:00Z", "2026-07-14T14:25:16+0200", "2026-07-14T14:25:16z",
                         "2026-07-14T14:25:16Z ", " 2026-07-14T14:25:16Z", "2026-07-14T14:25:60Z"}) {
    EXPECT_FALSE(ParseRFC3339(in)) << in;
  }
}

TEST(RFC3339, ZeroInstantIsDefault) {
  // The default value is the start of year 1 in UTC, not the Unix epoch.
  Instant zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
}

TEST(Instant, ComparesOnMonotonicWhenBothHaveIt) {
  // The wall clock jumped back an hour between the two readings; the
  // monotonic readings still say b is 10 s after a.
  Instant a = Instant::WithMonotonic(1'000'000, 0, 0, 50'000'000'000);
  Instant b = Instant::WithMonotonic(1'000'000 - 3600, 0, 0, 60'000'000'000);
  EXPECT_TRUE(a.Before(b));
  EXPECT_EQ(b - a, 10s);
  // Without monotonic readings the wall clock decides.
  EXPECT_TRUE(a.StripMonotonic().After(b));
  // Only b is stripped here: one missing monotonic reading is enough to fall back to the wall
  // clock, 996,400 - 1,000,000 = -3600 s.
  EXPECT_EQ(b.StripMonotonic() - a, -3600s);
}

TEST(Instant, AddShiftsBothReadings) {
  Instant a = Instant::WithMonotonic(100, 900'000'000, 3600, 5);
  // 100.9 s + 1.5 s = 102.4 s, so the nanoseconds overflow and carry into the seconds.
  Instant b = a + 1500ms;
  EXPECT_EQ(b.UnixSeconds(), 102);
  EXPECT_EQ(b.Nanos(), 400'000'000);
  EXPECT_EQ(*b.Monotonic(), 5 + 1'500'000'000);
  // A bare Duration counts nanoseconds, so this is minus 2 s: 98.9 s, with the fraction unchanged.
  Instant c = a + Duration(-2'000'000'000);
  EXPECT_EQ(c.UnixSeconds(), 98);
  EXPECT_EQ(c.Nanos(), 900'000'000);
}

TEST(Instant, SystemNowCarriesBothReadings) {
  Instant a = SystemNow();
  Instant b = SystemNow();
  EXPECT_TRUE(a.Monotonic().has_value());
  // Two quick readings may be equal, so the test asks for "not before" instead of "after".
  EXPECT_FALSE(b.Before(a));
}

}  // namespace
}  // namespace orv
