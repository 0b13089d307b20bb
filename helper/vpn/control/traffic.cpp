/*
 * Turns the tunnel interface's byte counters into per-connection totals and a smoothed speed. Fill
 * reads both counters, works out what has moved since the connection was first seen, and passes
 * the sum to rate, which compares it with an earlier sample. The baseline, carried bytes and
 * samples persist between calls under one lock, so the speed depends on Fill being called
 * repeatedly.
 */
#include "helper/vpn/control/traffic.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <utility>

#include "helper/vpn/control/controller.h"

namespace orv::vpn {
namespace {

// Samples older than this are of no use to the rate.
constexpr Duration kSampleLifetime = 3 * TrafficMeter::kRateWindow;
// Status calls in quick succession add one sample.
constexpr Duration kSampleSpacing = 250ms;

std::optional<uint64_t> readCounter(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be one number: "12x" parses as 12 but is rejected because the end pointer
  // stops short.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool sameConnection(const std::pair<uint64_t, Instant>& a, const std::pair<uint64_t, Instant>& b) {
  return a.first == b.first && a.second.Identical(b.second);
}

}  // namespace

TrafficMeter::TrafficMeter(std::string statisticsDir, Clock now_)
    : dir(std::move(statisticsDir)), now(std::move(now_)) {}

std::optional<TrafficMeter::Counters> TrafficMeter::read() const {
  const auto down = readCounter(dir + "/rx_bytes");
  const auto up = readCounter(dir + "/tx_bytes");
  if (!down || !up) return std::nullopt;
  return Counters{*down, *up};
}

void TrafficMeter::Fill(State& s) {
  // Cleared first, so each early return below leaves all three unset.
  s.BytesDown.reset();
  s.BytesUp.reset();
  s.SpeedMbps.reset();
  std::lock_guard lock(mu);
  if (s.Name != kConnected || !s.Since) {
    connection.reset();
    samples.clear();
    return;
  }
  const auto reading = read();
  // The connection's state is kept, so one failed read does not restart its totals.
  if (!reading) return;

  const std::pair<uint64_t, Instant> current{s.Generation, *s.Since};
  if (!connection || !sameConnection(*connection, current)) {
    connection = current;
    base = last = *reading;
    carried = {};
    samples.clear();
  }
  if (reading->down < last.down || reading->up < last.up) {
    // The counters went back: the interface was made anew under the same
    // connection. What the old one counted is kept.
    carried.down += last.down - base.down;
    carried.up += last.up - base.up;
    // A new interface counts from zero. With base 100, last 500 and a reading of 30, 400 is
    // carried and the total becomes 430.
    base = {};
  }
  last = *reading;
  const uint64_t down = carried.down + (last.down - base.down);
  const uint64_t up = carried.up + (last.up - base.up);
  s.BytesDown = down;
  s.BytesUp = up;
  s.SpeedMbps = rate(now(), down + up);
}

std::optional<double> TrafficMeter::rate(const Instant& t, uint64_t total) {
  while (!samples.empty() && t - samples.front().at > kSampleLifetime) samples.pop_front();
  // The oldest sample inside the window, else the newest one before it.
  const Sample* from = nullptr;
  // Runs oldest to newest: ages of 7, 4.9 and 0.5 seconds pick 4.9; ages of 7, 6 and 0.5 pick 6.
  for (const Sample& sample : samples) {
    const Duration age = t - sample.at;
    if (age < kShortestSpan) break;
    from = &sample;
    if (age <= kRateWindow) break;
  }
  std::optional<double> mbps;
  if (from) {
    const double seconds = std::chrono::duration<double>(t - from->at).count();
    const double bits = static_cast<double>(total - from->total) * 8.0;
    mbps = std::round(bits / seconds / 1e3) / 1e3;  // to a thousandth of a megabit
  }
  // Stored after the rate is computed, so a reading is never compared with itself.
  if (samples.empty() || t - samples.back().at >= kSampleSpacing) samples.push_back({t, total});
  return mbps;
}

}  // namespace orv::vpn
