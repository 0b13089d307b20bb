/*
 * Builds instants, does arithmetic on them and converts them to and from RFC 3339 text. An instant
 * holds Unix seconds, nanoseconds, a UTC offset and sometimes a monotonic reading. The factories
 * go through FromUnix, which keeps nanoseconds within 0 to 999,999,999, and the later arithmetic
 * and comparison rely on that range. Parsing and formatting meet in a pair of inverse day-count
 * conversions, with the offset subtracted on the way in and added on the way out.
 */
#include "helper/base/time.h"

#include <ctime>
#include <limits>

namespace orv {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian civil date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end of the year; January and
  // February belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March 1 is day 0 of the shifted year. For 1970-01-01 the year is 1969, era 4, yoe 369, doy 306
  // and doe 135080, so 4 * 146097 + 135080 - 719468 gives 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

// Inverse of DaysFromCivil. Day 0 becomes 719468, giving era 4, doe 135080, yoe 369 and doy 306,
// then mp 10, which is January 1; the last line moves the year from 1969 to 1970.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  // Division truncates toward zero, so negative values are shifted first to round down and keep
  // doe non-negative.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be within 1 to 12, since it indexes the table.
unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Rounds toward negative infinity: -1 over a billion gives -1, not 0, which leaves a non-negative
// remainder for times before 1970.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  // A sum overflows only when both operands have the same sign, so the sign of b tells which limit
  // was passed.
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

// Reads exactly `n` decimal digits at `pos`.
bool Digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Pads with zeros on the left but never cuts, so a year above 9999 keeps all its digits.
void AppendDigits(std::string& out, int64_t v, int width) {
  std::string d = std::to_string(v);
  if (static_cast<int>(d.size()) < width) out.append(width - d.size(), '0');
  out += d;
}

}  // namespace

Instant Instant::FromUnix(int64_t sec, int32_t nsec, int32_t offset_seconds) {
  Instant t;
  // Whole seconds move out of nsec: second 10 with -1 ns becomes second 9 with 999,999,999 ns.
  sec += FloorDiv(nsec, kNanosPerSecond);
  nsec = static_cast<int32_t>(nsec - FloorDiv(nsec, kNanosPerSecond) * kNanosPerSecond);
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.offset_ = offset_seconds;
  return t;
}

Instant Instant::FromUnixNanos(int64_t unix_ns, int32_t offset_seconds) {
  return FromUnix(FloorDiv(unix_ns, kNanosPerSecond),
                  static_cast<int32_t>(unix_ns - FloorDiv(unix_ns, kNanosPerSecond) * kNanosPerSecond),
                  offset_seconds);
}

Instant Instant::WithMonotonic(int64_t unix_sec, int32_t nsec, int32_t offset_seconds, int64_t mono_ns) {
  Instant t = FromUnix(unix_sec, nsec, offset_seconds);
  t.mono_ = mono_ns;
  return t;
}

// Without the monotonic reading, Sub and Compare fall back to wall-clock time.
Instant Instant::StripMonotonic() const {
  Instant t = *this;
  t.mono_.reset();
  return t;
}

// The moment stays the same; only the local time shown by formatting changes.
Instant Instant::InOffset(int32_t offset_seconds) const {
  Instant t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Instant Instant::Add(Duration d) const {
  const int64_t ns = d.count();
  Instant t = *this;
  int64_t add_sec = FloorDiv(ns, kNanosPerSecond);
  int64_t add_nsec = ns - add_sec * kNanosPerSecond;
  int64_t nsec = nsec_ + add_nsec;
  // Both parts are below one second, so a single carry is enough. Adding -1 ns to 5 ns splits into
  // -1 s and 999,999,999 ns; the sum of 1,000,000,004 carries to 0 s and 4 ns.
  if (nsec >= kNanosPerSecond) {
    nsec -= kNanosPerSecond;
    add_sec += 1;
  }
  t.sec_ = SaturatingAdd(sec_, add_sec);
  t.nsec_ = static_cast<int32_t>(nsec);
  // Both clocks move together, so later differences agree whichever one is used.
  if (mono_) t.mono_ = SaturatingAdd(*mono_, ns);
  return t;
}

Duration Instant::Sub(const Instant& o) const {
  // The monotonic clock is preferred when both sides have it, because setting the system clock
  // does not disturb it.
  if (mono_ && o.mono_) return Duration(*mono_ - *o.mono_);
  // Wall-clock difference, saturated to the range of a duration.
  const __int128 diff = (static_cast<__int128>(sec_) - o.sec_) * kNanosPerSecond + (nsec_ - o.nsec_);
  if (diff > std::numeric_limits<int64_t>::max()) return Duration(std::numeric_limits<int64_t>::max());
  if (diff < std::numeric_limits<int64_t>::min()) return Duration(std::numeric_limits<int64_t>::min());
  return Duration(static_cast<int64_t>(diff));
}

std::strong_ordering Instant::Compare(const Instant& o) const {
  if (mono_ && o.mono_) return *mono_ <=> *o.mono_;
  // Offsets take no part, so the same moment written in two zones compares equal.
  if (sec_ != o.sec_) return sec_ <=> o.sec_;
  return nsec_ <=> o.nsec_;
}

Instant SystemNow() {
  timespec wall{}, mono{};
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  tm local{};
  time_t secs = wall.tv_sec;
  // Asks for the local offset at this very moment, so daylight saving time is reflected.
  localtime_r(&secs, &local);
  return Instant::WithMonotonic(wall.tv_sec, static_cast<int32_t>(wall.tv_nsec),
                                static_cast<int32_t>(local.tm_gmtoff),
                                static_cast<int64_t>(mono.tv_sec) * kNanosPerSecond + mono.tv_nsec);
}

Result<Instant> ParseRFC3339(std::string_view s) {
  auto bad = [] { return Fail(kTimeInvalid); };
  int64_t year, month, day, hour, minute, second;
  // The order matters: the length test runs before any direct index into s. The shortest accepted
  // form has 20 characters, such as "2024-01-01T00:00:00Z".
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, minute) ||
      s[16] != ':' || !Digits(s, 17, 2, second))
    return bad();
  // The month is checked before DaysInMonth uses it. A leap second written as 60 is refused.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, static_cast<unsigned>(month)) || hour > 23 ||
      minute > 59 || second > 59)
    return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return bad();
    int64_t frac;
    Digits(s, start, n, frac);
    // Scales the fraction to nanoseconds: ".25" reads as 25 and seven more zeros make 250,000,000.
    for (size_t i = n; i < 9; ++i) frac *= 10;
    nanos = frac;
  }
  int64_t offset = 0;
  if (pos >= s.size()) return bad();
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int64_t oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Anything after the zone makes the whole text invalid.
  if (pos != s.size()) return bad();
  const int64_t local = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                        hour * 3600 + minute * 60 + second;
  // The fields are local time, so the offset is taken off: 12:00:00+05:30 has offset 19800 and is
  // stored as 06:30:00 UTC.
  return Instant::FromUnix(local - offset, static_cast<int32_t>(nanos), static_cast<int32_t>(offset));
}

std::string FormatRFC3339(const Instant& t) {
  const int64_t local = t.UnixSeconds() + t.OffsetSeconds();
  // Rounding down keeps rem within 0 to 86399 even before 1970.
  const int64_t days = FloorDiv(local, 86400);
  const int64_t rem = local - days * 86400;
  const Civil c = CivilFromDays(days);
  std::string out;
  out.reserve(35);
  AppendDigits(out, c.year, 4);
  out += '-';
  AppendDigits(out, c.month, 2);
  out += '-';
  AppendDigits(out, c.day, 2);
  out += 'T';
  AppendDigits(out, rem / 3600, 2);
  out += ':';
  AppendDigits(out, rem / 60 % 60, 2);
  out += ':';
  AppendDigits(out, rem % 60, 2);
  // Trailing zeros go, so 250,000,000 prints as ".25". The loop must stop at a digit because the
  // value is not zero.
  if (t.Nanos() != 0) {
    std::string frac;
    AppendDigits(frac, t.Nanos(), 9);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  const int32_t off = t.OffsetSeconds();
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is written separately so that the divisions work on a positive number: -19800
    // prints as "-05:30".
    const int32_t a = off < 0 ? -off : off;
    out += off < 0 ? '-' : '+';
    AppendDigits(out, a / 3600, 2);
    out += ':';
    AppendDigits(out, a / 60 % 60, 2);
  }
  return out;
}

}  // namespace orv
