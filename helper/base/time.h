// Instants, durations and the injectable clock.
//
// An Instant taken from the daemon's clock carries a wall-clock reading (with
// the local zone offset) and a monotonic reading. An Instant read from the wire
// (RFC 3339) carries only the wall clock and its zone offset. Two instants that
// both have monotonic readings compare and subtract on those; otherwise on the
// wall clock, so rolling windows and penalties are immune to wall-clock jumps.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "helper/base/error.h"

namespace orv {

// Durations are signed 64-bit nanosecond counts.
using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

class Instant {
 public:
  // Seconds from 1970-01-01T00:00:00Z to 0001-01-01T00:00:00Z (negative).
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  // The zero instant 0001-01-01T00:00:00Z, without monotonic reading.
  Instant() = default;

  // Wall-clock instant from Unix seconds and nanoseconds with a zone offset.
  static Instant FromUnix(int64_t sec, int32_t nsec = 0, int32_t offset_seconds = 0);
  static Instant FromUnixNanos(int64_t unix_ns, int32_t offset_seconds = 0);
  // Wall-clock and monotonic readings together (what clocks produce).
  static Instant WithMonotonic(int64_t unix_sec, int32_t nsec, int32_t offset_seconds, int64_t mono_ns);

  bool IsZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }
  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  int32_t OffsetSeconds() const { return offset_; }
  std::optional<int64_t> Monotonic() const { return mono_; }

  // The same instant without its monotonic reading (as if read from the wire).
  Instant StripMonotonic() const;
  // The same instant shown in another zone offset.
  Instant InOffset(int32_t offset_seconds) const;

  // Shifts both readings. Saturates instead of overflowing.
  Instant Add(Duration d) const;
  // this - other: on monotonic readings when both have one, else on the wall clock.
  Duration Sub(const Instant& other) const;

  // Order as described above; the zone offset never matters.
  std::strong_ordering Compare(const Instant& other) const;
  bool Before(const Instant& o) const { return Compare(o) < 0; }
  bool After(const Instant& o) const { return Compare(o) > 0; }
  bool Equal(const Instant& o) const { return Compare(o) == 0; }

  // Exact equality of every reading and the offset (for tests of decoders).
  bool Identical(const Instant& o) const {
    return sec_ == o.sec_ && nsec_ == o.nsec_ && offset_ == o.offset_ && mono_ == o.mono_;
  }

 private:
  int64_t sec_ = kZeroUnixSeconds;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
  std::optional<int64_t> mono_;
};

inline Instant operator+(const Instant& t, Duration d) { return t.Add(d); }
inline Duration operator-(const Instant& a, const Instant& b) { return a.Sub(b); }

// Returns the current time.
using Clock = std::function<Instant()>;

// The system clock: wall clock in the local zone offset plus CLOCK_MONOTONIC.
Instant SystemNow();

// RFC 3339: "2026-07-14T14:25:16.5+02:00". The fraction is optional (1 to 9
// digits), the zone is "Z" or a numeric offset (which the result keeps).
// Parsing is strict: anything else fails with "time_invalid".
Result<Instant> ParseRFC3339(std::string_view text);

// Nanosecond precision with trailing zeros (and a zero fraction) left out; "Z"
// for offset zero, +hh:mm / -hh:mm otherwise. The zero instant gives
// "0001-01-01T00:00:00Z".
std::string FormatRFC3339(const Instant& t);

}  // namespace orv
