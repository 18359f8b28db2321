// The periodicity core: one-way delays averaged into half-second buckets, the
// last minute of them searched for a regular beat by autocorrelation, and the
// time to the next spike. Shared by `Periodicity` and the block-code receiver;
// every time is the caller's, in microseconds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quenlor {

inline constexpr std::uint64_t kPeriodicityBucketUs = 500'000;
inline constexpr std::size_t kPeriodicityBuckets = 120;  // sixty seconds of history

// The closed buckets' mean delays, oldest first, at most 120; storage for all
// of them is taken when the state is made.
class BucketHistory {
 public:
  std::size_t size() const noexcept { return size_; }
  double operator[](std::size_t k) const noexcept { return means_[(first_ + k) % kPeriodicityBuckets]; }
  // Appends, dropping the oldest when full.
  void push(double mean) noexcept {
    if (size_ == kPeriodicityBuckets) {
      means_[first_] = mean;
      first_ = (first_ + 1) % kPeriodicityBuckets;
    } else {
      means_[(first_ + size_) % kPeriodicityBuckets] = mean;
      ++size_;
    }
  }

 private:
  std::array<double, kPeriodicityBuckets> means_{};
  std::size_t first_ = 0;
  std::size_t size_ = 0;
};

struct PeriodicityState {
  BucketHistory buckets;
  std::uint64_t bucket_start = 0;  // start of the bucket being filled
  double sum = 0.0;                // of the delays in that bucket
  std::uint32_t count = 0;
  bool started = false;
};

struct Beat {
  double seconds;   // the period, a multiple of half a second
  double strength;  // its autocorrelation, 0.4 to 1
};

// Adds a delay taken at `at` to the bucket under way, or closes that bucket
// and every empty one up to `at` (a delay earlier than the bucket joins it).
// Buckets stay on the half-second grid the first delay started.
void periodicity_observe(PeriodicityState& state, double delay, std::uint64_t at) noexcept;

// The lag of 4 to 20 seconds with the largest positive autocorrelation (the
// shortest on ties), when at least 16 buckets are held and it reaches 0.4.
std::optional<Beat> periodicity_period(const PeriodicityState& state) noexcept;

// Seconds until the next spike of the beat, counted from the latest spike
// within the last period.
std::optional<double> periodicity_seconds_to_next(const PeriodicityState& state) noexcept;

}  // namespace quenlor
