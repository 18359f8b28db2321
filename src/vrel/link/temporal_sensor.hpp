// The timing core: spacing and jitter of arrivals, the windows of (receive
// time, transit) pairs, the least-squares trend of the transit and the clock
// skew read off the lower hull of the transits. Shared by `Timing` and the
// block-code receiver; every time is the caller's, in microseconds.
#pragma once

#include <cstdint>
#include <deque>

namespace quenlor {

struct TimingSample {
  std::uint64_t received = 0;  // receiver's clock, microseconds
  double transit = 0.0;        // received - sent, signed: the two clocks need not agree
};

struct TimingState {
  TimingState(std::uint64_t trend_window, std::uint64_t skew_window)
      : trend_window(trend_window), skew_window(skew_window) {}

  bool has_prev = false;
  std::uint64_t prev_sent = 0;
  std::uint64_t prev_received = 0;
  // Oldest first; they grow as they fill, up to their limits.
  std::deque<TimingSample> trend_samples;
  std::deque<TimingSample> skew_samples;
  double spacing = 0.0;  // moving averages, microseconds
  double jitter = 0.0;
  std::uint64_t trend_window;
  std::uint64_t skew_window;
};

// `Timing(window)`'s skew window: max(16 x window, 256), 16 x window saturating.
std::uint64_t timing_skew_window(std::uint64_t window) noexcept;

// a - b as a signed number, exact up to 2^53 either way and never wrapping:
// a time that went backwards gives a negative difference, not a huge one.
inline double signed_difference(std::uint64_t a, std::uint64_t b) noexcept {
  return a >= b ? static_cast<double>(a - b) : -static_cast<double>(b - a);
}

void timing_observe(TimingState& state, std::uint64_t sent, std::uint64_t received);

// The slope of the transit against receive time along the lower convex hull of
// the skew samples, where it passes over their mean receive time: how fast the
// two clocks drift apart, read off the least-queued packets. 0 below 3 samples.
double timing_clock_skew(const TimingState& state);

// The least-squares slope of the transit against receive time over the trend
// samples: above 0 the one-way delay climbs. 0 below 2 samples or when every
// sample has the same receive time.
double timing_trend(const TimingState& state) noexcept;

}  // namespace quenlor
