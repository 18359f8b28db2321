/*
 * Turns pairs of send and receive times into running averages and two slopes. timing_observe feeds
 * each pair to the averages and to two bounded windows; timing_trend fits a line through one,
 * timing_clock_skew follows the lower edge of the other. A constant offset between the clocks
 * shifts every transit alike and so drops out of both slopes.
 */
#include "vrel/link/temporal_sensor.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace quenlor {
namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();  // 2^-52

// A limit of 0 leaves the ring empty, and the slope read from it is then 0.
void push_bounded(std::deque<TimingSample>& ring, std::uint64_t limit, TimingSample sample) {
  ring.push_back(sample);
  while (ring.size() > limit) ring.pop_front();
}

struct Point {
  double x;
  double y;
};

}  // namespace

// A window of 10 gives 160, raised to 256; 100 gives 1600. Dividing the maximum first finds an
// overflow before it can wrap.
std::uint64_t timing_skew_window(std::uint64_t window) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t sixteen = window > kMax / 16 ? kMax : window * 16;
  return sixteen > 256 ? sixteen : 256;
}

void timing_observe(TimingState& state, std::uint64_t sent, std::uint64_t received) {
  if (state.has_prev) {
    const double dr = signed_difference(received, state.prev_received);
    // Packets sent 1000 apart and received 1160 apart move a jitter of 0 to 160 / 16 = 10.
    const double ds = signed_difference(sent, state.prev_sent);
    state.spacing += (dr - state.spacing) / 16.0;
    state.jitter += (std::fabs(dr - ds) - state.jitter) / 16.0;
  }
  state.has_prev = true;
  state.prev_sent = sent;
  state.prev_received = received;
  const TimingSample sample{received, signed_difference(received, sent)};
  push_bounded(state.trend_samples, state.trend_window, sample);
  push_bounded(state.skew_samples, state.skew_window, sample);
}

double timing_clock_skew(const TimingState& state) {
  const auto& samples = state.skew_samples;
  if (samples.size() < 3) return 0.0;
  const std::uint64_t r0 = samples.front().received;
  std::vector<Point> hull;
  hull.reserve(samples.size());
  double x_sum = 0.0;
  for (const TimingSample& s : samples) {
    const Point p{signed_difference(s.received, r0), s.transit};
    x_sum += p.x;
    // Monotone chain, lower side: drop the last point while it does not lie
    // strictly below the line from the one before it to p.
    while (hull.size() >= 2) {
      const Point& m = hull[hull.size() - 2];
      const Point& q = hull.back();
      // For (0,5), (1,9), (2,5) the product is 1*0 - 4*2 = -8, so the middle point, a delayed
      // packet, is dropped.
      if ((q.x - m.x) * (p.y - m.y) - (q.y - m.y) * (p.x - m.x) > 0.0) break;
      hull.pop_back();
    }
    hull.push_back(p);
  }
  if (hull.size() < 2) return 0.0;
  const double x_mean = x_sum / static_cast<double>(samples.size());
  // The last edge stands in when no vertex reaches the mean, as can happen when receive times go
  // backwards.
  std::size_t b = hull.size() - 1;
  for (std::size_t i = 1; i < hull.size(); ++i) {
    if (hull[i].x >= x_mean) {
      b = i;
      break;
    }
  }
  const double dx = hull[b].x - hull[b - 1].x;
  if (std::fabs(dx) < kEpsilon) return 0.0;
  return (hull[b].y - hull[b - 1].y) / dx;
}

double timing_trend(const TimingState& state) noexcept {
  const auto& samples = state.trend_samples;
  const std::size_t count = samples.size();
  if (count < 2) return 0.0;
  // Times count from the oldest sample, which keeps the squares small enough for a double's
  // precision.
  const std::uint64_t t0 = samples.front().received;
  double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
  for (const TimingSample& s : samples) {
    const double x = signed_difference(s.received, t0);
    sx += x;
    sy += s.transit;
    sxx += x * x;
    sxy += x * s.transit;
  }
  const double n = static_cast<double>(count);
  // Transits 50 and 60 received at 0 and 100 give den = 2*10000 - 100*100 = 10000 and a slope of
  // (2*6000 - 110*100) / 10000 = 0.1.
  const double den = n * sxx - sx * sx;
  if (std::fabs(den) < kEpsilon) return 0.0;
  return (n * sxy - sy * sx) / den;
}

}  // namespace quenlor
