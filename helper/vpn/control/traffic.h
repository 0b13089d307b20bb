// Traffic through the verified tunnel, from the tunnel interface's own byte
// counters (the kernel's rx_bytes and tx_bytes of orv0).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "helper/base/time.h"

namespace orv::vpn {

struct State;

class TrafficMeter {
 public:
  // How far back the rate looks, and the shortest span it is computed over.
  static constexpr Duration kRateWindow = 5s;
  static constexpr Duration kShortestSpan = 1s;

  // `statisticsDir` holds the files rx_bytes and tx_bytes of the tunnel
  // interface (/sys/class/net/orv0/statistics in production).
  TrafficMeter(std::string statisticsDir, Clock now);

  // While `s` is Connected: its BytesDown and BytesUp are the bytes received
  // and sent since the connection (its generation and Since) was first seen
  // verified here, and SpeedMbps the rate of both together over about the
  // last kRateWindow (unset until two readings lie kShortestSpan apart). In
  // every other state, or when the counters cannot be read, all three are
  // unset.
  void Fill(State& s);

 private:
  struct Counters {
    uint64_t down = 0;
    uint64_t up = 0;
  };
  struct Sample {
    Instant at;
    uint64_t total;
  };
  std::optional<Counters> read() const;
  std::optional<double> rate(const Instant& t, uint64_t total);

  const std::string dir;
  const Clock now;

  std::mutex mu;  // a leaf; guards everything below
  // The connection the counters belong to: its generation and Since.
  std::optional<std::pair<uint64_t, Instant>> connection;
  Counters base;     // the interface's counters when the connection was first seen
  Counters last;     // the last reading
  Counters carried;  // counted on an earlier copy of the interface (the core restarted)
  std::deque<Sample> samples;
};

}  // namespace orv::vpn
