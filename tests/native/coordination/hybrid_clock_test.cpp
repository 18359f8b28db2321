/*
 * Checks the clock arithmetic on fixed values, with the time passed in as an argument, so every
 * result is exact: stepping and merging readings, hashing them, and ordering causal counts.
 */
#include "vrel/coordination/hybrid_clock.hpp"

#include <gtest/gtest.h>

using namespace quenlor;

TEST(HybridClock, AdvanceAndMergeTables) {
  struct Advance { HlcReading own; std::uint64_t t; HlcReading want; };
  // A time equal to or behind the physical part keeps it and adds one to the count; a later one, 6
  // against 5, restarts the count at 0. In the last row the count wraps without carrying into the
  // physical part.
  for (const Advance& c : {Advance{{5, 2}, 5, {5, 3}}, Advance{{5, 2}, 4, {5, 3}}, Advance{{5, 2}, 6, {6, 0}},
                           Advance{{0, ~std::uint64_t{0}}, 0, {0, 0}}}) {
    EXPECT_EQ(hlc_advance(c.own, c.t), c.want) << c.own.physical << "." << c.own.logical << " at " << c.t;
  }
  struct Merge { HlcReading received; std::uint64_t t; HlcReading want; };
  const HlcReading own{10, 3};
  // The latest of the three physical parts wins. A tie at 10 takes the larger count plus one, so 3
  // and 7 give 8; time 15, ahead of both readings, starts at 0.
  for (const Merge& c : {Merge{{10, 7}, 9, {10, 8}}, Merge{{9, 7}, 9, {10, 4}}, Merge{{12, 7}, 11, {12, 8}},
                         Merge{{9, 7}, 15, {15, 0}}, Merge{{10, 1}, 10, {10, 4}}}) {
    EXPECT_EQ(hlc_merge(own, c.received, c.t), c.want) << c.received.physical << "." << c.received.logical;
  }
}

TEST(HybridClock, HashNeverAnswersMinusOne) {
  EXPECT_EQ(hlc_hash({2, 0}), 2);
  EXPECT_EQ(hlc_hash({0, 1}), std::int64_t{1} << 32);
  EXPECT_EQ(hlc_hash({~std::uint64_t{0}, 0}), -2);  // -1 answers -2
  // This reading shares its hash with the one above, so equal hashes do not prove equal readings.
  EXPECT_EQ(hlc_hash({~std::uint64_t{0} - 1, 0}), -2);
  EXPECT_EQ(hlc_hash({7, 3}), hlc_hash({7, 3}));
}

TEST(HybridClock, CausalOrders) {
  CausalCounts zero;
  // Each holds a step the other lacks, so neither comes before the other.
  CausalCounts a = causal_tick(zero, 3), b = causal_tick(zero, 5);
  EXPECT_EQ(causal_compare(a, zero), CausalOrder::After);
  EXPECT_EQ(causal_compare(zero, a), CausalOrder::Before);
  EXPECT_EQ(causal_compare(a, b), CausalOrder::Concurrent);
  EXPECT_EQ(causal_compare(a, a), CausalOrder::Equal);
  CausalCounts m = causal_merge(a, b);
  EXPECT_EQ(m.counts[3], 1u);
  EXPECT_EQ(m.counts[5], 1u);
  EXPECT_EQ(causal_compare(a, m), CausalOrder::Before);
  CausalCounts top;
  top.counts[15] = ~std::uint64_t{0};
  EXPECT_EQ(causal_tick(top, 15).counts[15], 0u);  // counts wrap
  EXPECT_EQ(causal_order_name(CausalOrder::Concurrent), "concurrent");
}
