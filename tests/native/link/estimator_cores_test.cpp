// The path estimator cores the link's receivers share with the estimator
// classes: capacity median, timing, the loss-kind delays, periodicity.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "vrel/link/loss_kind.hpp"
#include "vrel/link/periodicity_sensor.hpp"
#include "vrel/link/temporal_sensor.hpp"
#include "vrel/link/wbest_sensor.hpp"

using namespace quenlor;

TEST(CapacityMedian, MiddleRateOrMeanOfTheTwo) {
  CapacitySamples s{{}, 11200.0};
  EXPECT_FALSE(wbest_median_capacity(s));
  s.dispersions_us = {400, 100, 200};
  EXPECT_EQ(*wbest_median_capacity(s), 11200.0 * 1e6 / 200);
  s.dispersions_us = {200, 100};
  EXPECT_EQ(*wbest_median_capacity(s), (11200.0 * 1e6 / 100 + 11200.0 * 1e6 / 200) / 2);
  s.dispersions_us = {300};
  EXPECT_EQ(*wbest_median_capacity(s), 11200.0 * 1e6 / 300);
}

TEST(TimingCore, SpacingAndJitterStartOnTheSecondItem) {
  TimingState t(64, 1024);
  timing_observe(t, 5000, 6000);
  EXPECT_EQ(t.spacing, 0.0);
  EXPECT_EQ(t.jitter, 0.0);
  timing_observe(t, 6000, 7000);
  EXPECT_EQ(t.spacing, 62.5);
  EXPECT_EQ(t.jitter, 0.0);
  // An earlier receive time is a negative spacing sample, not 2^64 - 1000.
  timing_observe(t, 7000, 6000);
  EXPECT_DOUBLE_EQ(t.spacing, 62.5 + (-1000.0 - 62.5) / 16);
  EXPECT_DOUBLE_EQ(t.jitter, 2000.0 / 16);
  EXPECT_EQ(t.trend_samples.back().transit, -1000.0);
}

TEST(TimingCore, WindowsKeepTheirLimits) {
  EXPECT_EQ(timing_skew_window(2), 256u);
  EXPECT_EQ(timing_skew_window(64), 1024u);
  EXPECT_EQ(timing_skew_window(std::numeric_limits<std::uint64_t>::max() / 8), std::numeric_limits<std::uint64_t>::max());
  TimingState t(4, 6);
  for (std::uint64_t i = 0; i < 10; ++i) timing_observe(t, i, i + 1);
  EXPECT_EQ(t.trend_samples.size(), 4u);
  EXPECT_EQ(t.skew_samples.size(), 6u);
  EXPECT_EQ(t.trend_samples.front().received, 7u);
}

TEST(TimingCore, SkewFollowsTheLowerHull) {
  TimingState t(64, 1024);
  EXPECT_EQ(timing_clock_skew(t), 0.0);
  // Transit grows 1 µs per 1000 µs of receive time; every fifth item queued.
  for (std::uint64_t i = 0; i < 50; ++i) {
    const std::uint64_t received = 10'000 + 1000 * i;
    const std::uint64_t queued = i % 5 == 4 ? 700 : 0;
    timing_observe(t, received - (100 + i + queued), received);
  }
  EXPECT_NEAR(timing_clock_skew(t), 0.001, 1e-12);
  EXPECT_GT(timing_trend(t), 0.0);
  // Two samples are not enough for a hull.
  TimingState two(64, 1024);
  timing_observe(two, 0, 10);
  timing_observe(two, 10, 30);
  EXPECT_EQ(timing_clock_skew(two), 0.0);
}

TEST(LossKindDelays, StandingQueueSetsAndClears) {
  LossKindDelays d;
  loss_kind_observe_delay(d, 10000);
  for (int i = 0; i < 32; ++i) loss_kind_observe_delay(d, 11001);
  EXPECT_TRUE(d.elevated);
  for (int i = 0; i < 32; ++i) loss_kind_observe_delay(d, 10400);
  EXPECT_FALSE(d.elevated);
  for (int i = 0; i < 32; ++i) loss_kind_observe_delay(d, 10700);
  EXPECT_FALSE(d.elevated);  // between 500 and 1000 it keeps its value
  EXPECT_EQ(d.base_min, 10000);
  EXPECT_EQ(d.spread(), 0.0);
}

namespace {
PeriodicityState beat_of(int every, int buckets) {
  PeriodicityState p;
  for (int i = 0; i < buckets * 5; ++i) {
    const std::uint64_t at = std::uint64_t(i) * 100'000;
    periodicity_observe(p, (at / kPeriodicityBucketUs) % every == 0 ? 5000.0 : 1000.0, at);
  }
  return p;
}
}  // namespace

TEST(PeriodicityCore, SkippedBucketsRepeatTheMean) {
  PeriodicityState p;
  periodicity_observe(p, 7.0, 0);
  periodicity_observe(p, 9.0, 1'700'000);
  ASSERT_EQ(p.buckets.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(p.buckets[k], 7.0);
  EXPECT_EQ(p.bucket_start, 1'500'000u);
  EXPECT_EQ(p.sum, 9.0);
  EXPECT_EQ(p.count, 1u);
  // A delay earlier than the bucket joins it.
  periodicity_observe(p, 1.0, 10);
  EXPECT_EQ(p.count, 2u);
}

TEST(PeriodicityCore, AJumpToTheEndOfTimeReturnsAtOnce) {
  PeriodicityState p;
  periodicity_observe(p, 3.0, 0);
  const auto start = std::chrono::steady_clock::now();
  periodicity_observe(p, 4.0, std::uint64_t(1) << 63);
  periodicity_observe(p, 5.0, std::numeric_limits<std::uint64_t>::max());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_EQ(p.buckets.size(), kPeriodicityBuckets);
  EXPECT_EQ(p.buckets[kPeriodicityBuckets - 1], 4.0);
  EXPECT_EQ(p.buckets[0], 4.0);  // 120 repeats fill the history: nothing older is left
  // Still on the grid the first delay started, and the bucket holds the time.
  EXPECT_EQ(p.bucket_start % kPeriodicityBucketUs, 0u);
  EXPECT_LT(std::numeric_limits<std::uint64_t>::max() - p.bucket_start, kPeriodicityBucketUs);
}

TEST(PeriodicityCore, FindsTheBeatAndTheNextSpike) {
  PeriodicityState p = beat_of(10, 60);
  auto beat = periodicity_period(p);
  ASSERT_TRUE(beat);
  EXPECT_EQ(beat->seconds, 5.0);
  EXPECT_NEAR(beat->strength, 0.833, 1e-3);
  EXPECT_EQ(*periodicity_seconds_to_next(p), 1.0);
  // A spike in the newest closed bucket: a whole period to the next.
  periodicity_observe(p, 1000.0, 30'000'000);
  periodicity_observe(p, 5000.0, 30'000'001);  // joins the bucket opened at 30 s
  periodicity_observe(p, 1000.0, 30'500'000);  // closes it: a spike newest
  beat = periodicity_period(p);
  ASSERT_TRUE(beat);
  EXPECT_EQ(beat->seconds, 5.0);
  EXPECT_EQ(*periodicity_seconds_to_next(p), 5.0);
}

TEST(PeriodicityCore, TooFewOrFlatBucketsHaveNoBeat) {
  PeriodicityState few;
  for (int b = 0; b <= 15; ++b) periodicity_observe(few, b % 3 ? 1.0 : 50.0, std::uint64_t(b) * 500'000);
  EXPECT_EQ(few.buckets.size(), 15u);
  EXPECT_FALSE(periodicity_period(few));
  PeriodicityState flat = beat_of(1, 100);
  EXPECT_FALSE(periodicity_period(flat));
  EXPECT_FALSE(periodicity_seconds_to_next(flat));
}

TEST(PeriodicityCore, TheStrongestLagWinsOverTheFirstPositive) {
  // Spikes at 0 and 4 of every 12 buckets: lag 8 already correlates (r > 0),
  // lag 12 correlates fully. The answer is 12 buckets, six seconds.
  PeriodicityState p;
  for (int b = 0; b < 100; ++b) periodicity_observe(p, b % 12 == 0 || b % 12 == 4 ? 5000.0 : 1000.0, std::uint64_t(b) * 500'000);
  const auto beat = periodicity_period(p);
  ASSERT_TRUE(beat);
  EXPECT_EQ(beat->seconds, 6.0);
  EXPECT_GT(beat->strength, 0.4);
}

TEST(PeriodicityCore, ANaNDelayHidesTheBeatUntilItLeaves) {
  PeriodicityState p = beat_of(10, 60);
  const std::uint64_t end = 60ull * kPeriodicityBucketUs;
  periodicity_observe(p, std::nan(""), end);
  periodicity_observe(p, 1000.0, end + kPeriodicityBucketUs);
  EXPECT_FALSE(periodicity_period(p));
  for (int b = 2; b < 130; ++b) {
    periodicity_observe(p, b % 10 == 0 ? 5000.0 : 1000.0, end + std::uint64_t(b) * kPeriodicityBucketUs);
  }
  EXPECT_TRUE(periodicity_period(p));
}
