// HyperLogLog, CountMinSketch, Histogram and Reservoir: known answers, many processes
// feeding one file, and the reservoir's slot writers under races and deaths.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "vrel/sketches/count_min_sketch.hpp"
#include "vrel/sketches/hyper_log_log.hpp"
#include "vrel/sketches/reservoir_sample.hpp"
#include "vrel/sketches/shared_histogram.hpp"

using namespace quenlor;
using namespace std::chrono_literals;
using quenlor::testing::fork_child;
using quenlor::testing::numbered;
using quenlor::testing::ScratchDir;
using quenlor::testing::SharedWithChildren;
using quenlor::testing::wait_child;

namespace {

// Borrows the characters without copying. Passing a temporary string is fine within one full
// expression, but the span must not be stored beyond it.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Registers are one byte each and start 64 bytes into the mapping. They are copied with plain
// reads, so call this only while nobody is inserting.
std::vector<std::uint8_t> registers_of(const SharedHyperLogLog& h) {
  const auto* at = reinterpret_cast<const std::uint8_t*>(h.mapping().base() + 64);
  return {at, at + h.n_registers()};
}

// A self-checking reservoir value: length 8 + id % 45, every byte derived from the id.
std::vector<std::uint8_t> checked_value(std::uint64_t id) {
  // id % 45 is at most 44, so lengths run from 8 to 52, and 52 is the longest payload a slot
  // takes. Id 100 gives 8 + 10 = 18 bytes.
  std::vector<std::uint8_t> v(8 + id % 45);
  std::memcpy(v.data(), &id, 8);
  for (std::size_t i = 8; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(id * 31 + i);
  return v;
}
// Reads the id from the first 8 bytes, rebuilds the whole value and compares length and content,
// so bytes from two different ids do not match. Anything shorter than 8 bytes counts as damaged,
// so callers that may meet empty slots must test the length first.
bool intact(std::span<const std::uint8_t> v) {
  if (v.size() < 8) return false;
  std::uint64_t id;
  std::memcpy(&id, v.data(), 8);
  const auto want = checked_value(id);
  return std::equal(v.begin(), v.end(), want.begin(), want.end());
}

}  // namespace

TEST(HyperLogLog, RegistersRanksAndEstimatesOfKnownItems) {
  const std::uint64_t abc = hll_item_hash(bytes("abc"));
  // The top p bits of the hash choose the register, and the rank is one more than the number of
  // zero bits that follow. 3322 is 00110011111010 in 14 bits: its top four bits, 0011, give
  // register 3 at precision 4, and the next bits, 001, give rank 3.
  EXPECT_EQ(SharedHyperLogLog::register_of(abc, 14), 3322u);
  EXPECT_EQ(SharedHyperLogLog::rank_of(abc, 14), 1u);
  EXPECT_EQ(SharedHyperLogLog::register_of(abc, 4), 3u);
  EXPECT_EQ(SharedHyperLogLog::rank_of(abc, 4), 3u);
  const std::uint64_t empty = hll_item_hash({});
  EXPECT_EQ(SharedHyperLogLog::register_of(empty, 14), 15348u);
  EXPECT_EQ(SharedHyperLogLog::rank_of(empty, 14), 6u);
  // The guard bit caps the rank at 65 - p when every remaining bit is zero.
  EXPECT_EQ(SharedHyperLogLog::rank_of(0, 4), 61u);

  std::vector<std::uint8_t> regs(16, 61);
  // With 16 registers at 61 the raw estimate is about 0.673 * 16 * 2^61, more than 64 bits hold,
  // so the result stops at the maximum.
  EXPECT_EQ(SharedHyperLogLog::estimate_of(regs), ~std::uint64_t{0});
  std::ranges::fill(regs, 1);
  // 0.673 * 16 * 2 is about 21.5, which rounds to 22. No register is zero, so the correction for
  // small counts does not apply.
  EXPECT_EQ(SharedHyperLogLog::estimate_of(regs), 22u);
  std::ranges::fill(regs, 0);
  EXPECT_EQ(SharedHyperLogLog::estimate_of(regs), 0u);

  ScratchDir dir;
  auto h = SharedHyperLogLog::create_or_attach(dir.file("h"), 14);
  ASSERT_TRUE(h);
  h->insert(bytes("abc"));
  // A repeated item cannot raise its register again, so the rank stays 1 and the estimate stays 1.
  h->insert(bytes("abc"));
  EXPECT_EQ(registers_of(*h)[3322], 1);
  EXPECT_EQ(h->estimate(), 1u);
  EXPECT_EQ(SharedHyperLogLog::open(dir.file("h"), 13).error(), HyperLogLogError::layout_mismatch());
  EXPECT_EQ(SharedHyperLogLog::create_or_attach(dir.file("x"), 17).error().code,
            HyperLogLogError::Code::InvalidPrecision);
  // The refused precision 17 must not leave a file behind.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"h"});
}

// A file whose register count is not 2^precision is refused, so no walk leaves the mapping.
TEST(HyperLogLog, ForgedRegisterCountIsRefused) {
  ScratchDir dir;
  ASSERT_TRUE(SharedHyperLogLog::create_or_attach(dir.file("h"), 4));
  {
    auto h = SharedHyperLogLog::open(dir.file("h"), 4);
    ASSERT_TRUE(h);
    // Overwrites the 32-bit register count at offset 12 with 2^20 while the precision stays 4,
    // which allows only 16 registers. The handle closes with the block, so the checks below map
    // the changed file afresh.
    std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(h->mapping().base() + 12)).store(1u << 20);
  }
  EXPECT_EQ(SharedHyperLogLog::open(dir.file("h"), 4).error(), HyperLogLogError::layout_mismatch());
  EXPECT_EQ(SharedHyperLogLog::create_or_attach(dir.file("h"), 4).error(), HyperLogLogError::layout_mismatch());
}

TEST(HyperLogLog, EightProcessesCountAMillionDistinctItems) {
  ScratchDir dir;
  const std::string path = dir.file("h");
  ASSERT_TRUE(SharedHyperLogLog::create_or_attach(path, 14));
  // Returns an exit status because a child process cannot report through the parent's assertions.
  // The child number is part of each item, so 8 * 125,000 items make a million distinct ones.
  auto feed = [&](int c) {
    auto h = SharedHyperLogLog::open(path, 14);
    if (!h) return 2;
    for (int i = 0; i < 125'000; ++i) h->insert(bytes("item-" + std::to_string(c) + "-" + std::to_string(i)));
    return 0;
  };
  std::vector<pid_t> children;
  for (int c = 0; c < 8; ++c) children.push_back(fork_child([&, c] { return feed(c); }));
  for (pid_t child : children) ASSERT_EQ(wait_child(child), 0);
  auto h = SharedHyperLogLog::open(path, 14);
  ASSERT_TRUE(h);
  const auto estimate = static_cast<double>(h->estimate());
  // The standard error at precision 14 is 1.04 / sqrt(16384), about 0.8 percent, so 3 percent
  // leaves ample room. The items are fixed, so the estimate does not vary from run to run.
  EXPECT_NEAR(estimate, 1e6, 3e4);
  const auto before = registers_of(*h);
  // Registers only keep a maximum, so feeding the same million items again, now from this process,
  // must leave each byte as it was.
  for (int c = 0; c < 8; ++c) ASSERT_EQ(feed(c), 0);
  EXPECT_EQ(registers_of(*h), before);
  EXPECT_EQ(static_cast<double>(h->estimate()), estimate);
}

TEST(CountMinSketch, ColumnsOfAbcAndSuggestedConfigs) {
  const auto abc = sketch::sketch_hashes(bytes("abc"));
  struct Case {
    std::uint32_t width;
    std::array<std::uint32_t, 4> columns;
  };
  // From row to row the column advances by a fixed step modulo the width. At width 64 the step is
  // 4: 61, then 65 - 64 = 1, then 5 and 9. At width 1 only column 0 exists.
  for (const Case& c : {Case{1000, {202, 44, 886, 728}}, Case{64, {61, 1, 5, 9}}, Case{7, {1, 0, 6, 5}},
                        Case{1, {0, 0, 0, 0}}}) {
    for (std::uint32_t r = 0; r < 4; ++r) EXPECT_EQ(SharedCountMinSketch::column(abc, r, c.width), c.columns[r]);
  }
  using Config = std::pair<std::uint32_t, std::uint32_t>;
  // The result is depth, then width. Depth is ln(1 / 0.01) = 4.6 rounded up to 5, and width is e /
  // 0.01 = 271.8 rounded up to 272. An error bound of 1e-12 would need more columns than 32 bits
  // can express, so the width stops at the largest value.
  EXPECT_EQ(SharedCountMinSketch::suggest_config(0.01, 0.01), (Config{5, 272}));
  EXPECT_EQ(SharedCountMinSketch::suggest_config(0.1, 0.5), (Config{1, 28}));
  EXPECT_EQ(SharedCountMinSketch::suggest_config(1e-12, 0.5).second, 4294967295u);

  ScratchDir dir;
  auto s = SharedCountMinSketch::create_or_attach(dir.file("c"), 4, 1000);
  ASSERT_TRUE(s);
  s->insert(abc);
  const auto* cells = reinterpret_cast<const std::uint64_t*>(s->mapping().base());
  // Cells are 8 bytes wide, follow a 64-byte header and are laid out row by row. Row 0, column 202
  // lies at 64 + 202 * 8 = 1680; row 1, column 44 at 64 + 1044 * 8 = 8416.
  for (std::size_t offset : {1680u, 8416u, 23152u, 29888u}) EXPECT_EQ(cells[offset / 8], 1u);
  // Adding zero occurrences is allowed and changes neither cells nor total.
  s->insert_n(abc, 0);
  EXPECT_EQ(s->total(), 1u);
  EXPECT_EQ(SharedCountMinSketch::open(dir.file("c"), 4, 999).error(), SketchError::layout_mismatch());
  EXPECT_EQ(SharedCountMinSketch::create_or_attach(dir.file("z"), 0, 5).error().code,
            SketchError::Code::InvalidConfig);
  // A geometry past 64 bits of file size is never made.
  EXPECT_EQ(SharedCountMinSketch::create_or_attach(dir.file("huge"), 0xFFFF'FFFFu, 0xFFFF'FFFFu).error().code,
            SketchError::Code::IoError);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"c"});
}

// Zipf-like counts from 8 processes: no estimate below the truth, and the total is the sum.
TEST(CountMinSketch, EightProcessesNeverUndercount) {
  ScratchDir dir;
  const std::string path = dir.file("c");
  ASSERT_TRUE(SharedCountMinSketch::create_or_attach(path, 4, 256));
  constexpr int kItems = 2000;
  std::vector<pid_t> children;
  for (int c = 0; c < 8; ++c) {
    children.push_back(fork_child([&] {
      auto s = SharedCountMinSketch::open(path, 4, 256);
      if (!s) return 2;
      for (int k = 0; k < kItems; ++k) {
        const auto h = sketch::sketch_hashes(bytes(numbered("z", k)));
        // Integer division gives 1000 for the first item, 1 for items 500 to 999 and 0 from 1000
        // on, so both insert and insert_n run, the latter also with 0.
        const std::uint64_t n = 1000 / (k + 1);
        if (n == 1) s->insert(h); else s->insert_n(h, n);
      }
      return 0;
    }));
  }
  for (pid_t child : children) ASSERT_EQ(wait_child(child), 0);
  auto s = SharedCountMinSketch::open(path, 4, 256);
  ASSERT_TRUE(s);
  std::uint64_t sum = 0;
  for (int k = 0; k < kItems; ++k) {
    // The children all feed the same counts, so the truth is eight times one child's share. Items
    // that collide in a cell can only push an estimate up, which is why the check is a lower
    // bound.
    const std::uint64_t truth = 8 * std::uint64_t(1000 / (k + 1));
    sum += truth;
    EXPECT_GE(s->estimate(sketch::sketch_hashes(bytes(numbered("z", k)))), truth) << k;
  }
  EXPECT_EQ(s->total(), sum);
  // Clears the cells together with the total; either one left over would show in the two checks
  // below.
  s->reset();
  EXPECT_EQ(s->total(), 0u);
  EXPECT_EQ(s->estimate(sketch::sketch_hashes(bytes("z0"))), 0u);
}

// Threads that push one cell and the total over the top, while another reads: the
// counters stop at 2^64 - 1 and no reading ever shows a wrapped value.
TEST(CountMinSketch, CountersStopAtTheTopUnderThreads) {
  ScratchDir dir;
  auto s = SharedCountMinSketch::create_or_attach(dir.file("c"), 4, 64);
  ASSERT_TRUE(s);
  constexpr std::uint64_t kTop = ~std::uint64_t{0};
  const auto h = sketch::sketch_hashes(bytes("a"));
  // Leaves room for 5,000 more, while the adders bring 2 * 2000 * 1 + 2 * 2000 * 3 = 16,000, so
  // the limit is certain to be crossed during the race.
  s->insert_n(h, kTop - 5000);
  std::atomic<bool> done{false};
  std::uint64_t least = kTop;
  std::thread reader([&] {
    while (!done.load()) least = std::min(least, s->estimate(h));
  });
  std::vector<std::thread> adders;
  for (int t = 0; t < 4; ++t) {
    adders.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2 == 0) s->insert(h); else s->insert_n(h, 3);
      }
    });
  }
  for (auto& a : adders) a.join();
  // Set only after the adders have finished, so the reader covers the whole crossing. Its plain
  // variable least may be read here only once the reader has been joined.
  done.store(true);
  reader.join();
  // A counter that wrapped even briefly would read as a small number and pull this minimum far
  // below the starting count.
  EXPECT_GE(least, kTop - 5000);
  EXPECT_EQ(s->estimate(h), kTop);
  EXPECT_EQ(s->total(), kTop);
  s->insert_n(h, kTop);  // at the top already: stays
  EXPECT_EQ(s->estimate(h), kTop);
}

TEST(Histogram, BucketsAndPercentiles) {
  ScratchDir dir;
  const std::vector<std::uint64_t> b{10, 20, 30};
  auto h = SharedHistogram::create_or_attach(dir.file("h"), b);
  ASSERT_TRUE(h);
  struct Case {
    std::uint64_t value, bucket;
  };
  // Three boundaries make four buckets. A value equal to a boundary belongs to the bucket above
  // it, so 10 goes to bucket 1 and 30 to the open-ended bucket 3.
  for (const Case& c : {Case{5, 0}, Case{10, 1}, Case{29, 2}, Case{30, 3}, Case{~std::uint64_t{0}, 3}}) {
    EXPECT_EQ(h->record(c.value), c.bucket) << c.value;
  }
  EXPECT_EQ(h->counts(), (std::vector<std::uint64_t>{1, 1, 1, 2}));
  EXPECT_EQ(h->count(4).error().code, HistogramError::Code::OutOfBounds);

  auto two = SharedHistogram::create_or_attach(dir.file("two"), std::vector<std::uint64_t>{10, 20});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->percentile(50), 0u);  // nothing recorded
  for (std::uint64_t v : {12, 14, 16, 18}) two->record(v);
  // Percentiles interpolate between bucket edges, since the recorded values themselves are not
  // kept. All four lie in the bucket from 10 to 20, so half of them reaches 10 + 10 * 0.5 = 15 and
  // all of them reach 20.
  EXPECT_EQ(two->percentile(50), 15u);
  EXPECT_EQ(two->percentile(100), 20u);
  EXPECT_EQ(two->percentile(0), 0u);

  auto one = SharedHistogram::create_or_attach(dir.file("one"), std::vector<std::uint64_t>{10});
  ASSERT_TRUE(one);
  one->record(50);
  // The last bucket has no upper edge, so twice the last boundary stands in for it: 20 here,
  // although 50 was recorded. Doubling 2^63 below would overflow, so that result stops at the
  // maximum.
  EXPECT_EQ(one->percentile(100), 20u);
  auto high = SharedHistogram::create_or_attach(dir.file("high"), std::vector<std::uint64_t>{1ull << 63});
  ASSERT_TRUE(high);
  high->record(~std::uint64_t{0});
  EXPECT_EQ(high->percentile(100), ~std::uint64_t{0});

  // Opening compares the boundaries themselves as well as their number: one changed value is
  // refused here, and a shorter list just below.
  EXPECT_EQ(SharedHistogram::open(dir.file("h"), std::vector<std::uint64_t>{10, 20, 31}).error(),
            HistogramError::layout_mismatch());
  EXPECT_EQ(SharedHistogram::open(dir.file("h"), std::vector<std::uint64_t>{10, 20}).error(),
            HistogramError::layout_mismatch());
  EXPECT_EQ(SharedHistogram::open(dir.file("h"), {}).error().code, HistogramError::Code::EmptyBoundaries);
  EXPECT_EQ(SharedHistogram::create_or_attach(dir.file("n"), std::vector<std::uint64_t>{5, 5}).error().code,
            HistogramError::Code::NonMonotonicBoundaries);
}

TEST(Histogram, EightProcessesCountsSumToTheTotal) {
  ScratchDir dir;
  const std::string path = dir.file("h");
  std::vector<std::uint64_t> b;
  // Powers of three from 1 to 531,441 give 13 boundaries and so 14 buckets. Values recorded below
  // go up to 1,999,999, so the open-ended bucket is used too.
  for (std::uint64_t v = 1; v < 1'000'000; v *= 3) b.push_back(v);
  ASSERT_TRUE(SharedHistogram::create_or_attach(path, b));
  constexpr std::uint64_t kEach = quenlor::testing::kSanitized ? 20'000 : 1'000'000;
  std::vector<pid_t> children;
  for (int c = 0; c < 8; ++c) {
    children.push_back(fork_child([&, c] {
      auto h = SharedHistogram::open(path, b);
      if (!h) return 2;
      for (std::uint64_t i = 0; i < kEach; ++i) h->record((i * 7919 + static_cast<std::uint64_t>(c)) % 2'000'000);
      return 0;
    }));
  }
  for (pid_t child : children) ASSERT_EQ(wait_child(child), 0);
  auto h = SharedHistogram::open(path, b);
  ASSERT_TRUE(h);
  const auto counts = h->counts();
  std::uint64_t sum = 0;
  for (std::uint64_t c : counts) sum += c;
  // The total and the bucket counts are checked separately, so an increment lost between processes
  // shows up in either one.
  EXPECT_EQ(h->total(), 8 * kEach);
  EXPECT_EQ(sum, 8 * kEach);
}

TEST(Reservoir, FillsThenSamplesAndRefusesWhatItCannotHold) {
  ScratchDir dir;
  auto r = SharedReservoir::create_or_attach(dir.file("r"), 3);
  ASSERT_TRUE(r);
  // Until the reservoir is full, values take the slots in order, and record returns the slot used.
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(*r->record(bytes(std::string(1, char('a' + i)))), i);
  EXPECT_EQ(r->record(bytes(std::string(53, 'x'))).error().code, ReservoirError::Code::PayloadTooLarge);
  // The oversized value was refused before it was counted; counting it would skew the odds for
  // later values.
  EXPECT_EQ(r->seen(), 3u);
  SharedReservoir::Snapshot snap;
  ASSERT_TRUE(r->snapshot(snap, {}));
  ASSERT_EQ(snap.entries.size(), 3u);
  EXPECT_EQ(snap.entries[2].value()[0], 'c');
  // Capacities the u32 header cannot hold, and 0, are refused before any file.
  EXPECT_EQ(SharedReservoir::create_or_attach(dir.file("big"), 1ull << 32).error(), ReservoirError::layout_mismatch());
  EXPECT_EQ(SharedReservoir::create_or_attach(dir.file("zero"), 0).error(), ReservoirError::layout_mismatch());
  // Cut down to 32 bits this capacity would be 3 and match the file, so it has to be checked at
  // full width.
  EXPECT_EQ(SharedReservoir::open(dir.file("r"), 3 + (1ull << 32)).error(), ReservoirError::layout_mismatch());
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"r"});

  // A count that wrapped (a damaged file) draws a slot inside the capacity or none.
  std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(r->mapping().base() + 16)).store(~std::uint64_t{0});
  auto wrapped = r->record(bytes("w"));
  ASSERT_TRUE(wrapped);
  // A successful record may hold no slot, which means the value was counted but not chosen.
  if (*wrapped) {
    EXPECT_LT(**wrapped, 3u);
  }
}

// Capacity 10 fed 1000 values by 4 processes, over seeded runs: how often each value
// (in bins of 10) is in the sample passes a chi-squared test of uniformity.
TEST(Reservoir, InclusionIsUniformAcrossProcesses) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  ASSERT_TRUE(SharedReservoir::create_or_attach(path, 10));
  constexpr int kRuns = quenlor::testing::kSanitized ? 60 : 300;
  std::vector<std::uint64_t> bins(100);
  for (int run = 0; run < kRuns; ++run) {
    auto r = SharedReservoir::open(path, 10);
    ASSERT_TRUE(r);
    r->reset();
    std::vector<pid_t> children;
    for (int c = 0; c < 4; ++c) {
      children.push_back(fork_child([&, c] {
        auto mine = SharedReservoir::open(path, 10);
        if (!mine) return 2;
        // Each child of each run gets its own nonzero seed, so the children do not repeat one
        // another's draws.
        SharedReservoir::seed_thread_for_tests(static_cast<std::uint64_t>(run) * 4 + static_cast<std::uint64_t>(c) + 1);
        for (std::uint32_t i = 0; i < 250; ++i) {
          // Child c offers ids c * 250 to c * 250 + 249, so each run offers each of 0 to 999 once.
          const std::uint32_t id = static_cast<std::uint32_t>(c) * 250 + i;
          if (!mine->record({reinterpret_cast<const std::uint8_t*>(&id), 4})) return 3;
        }
        return 0;
      }));
    }
    for (pid_t child : children) ASSERT_EQ(wait_child(child), 0);
    SharedReservoir::Snapshot snap;
    ASSERT_TRUE(r->snapshot(snap, {}));
    ASSERT_EQ(snap.entries.size(), 10u);
    for (const auto& e : snap.entries) {
      std::uint32_t id;
      std::memcpy(&id, e.bytes.data(), 4);
      ASSERT_LT(id, 1000u);
      // Bin 0 collects ids 0 to 9, bin 1 ids 10 to 19, and so on. A run keeps 10 values over 100
      // bins, so 300 runs give an expected 30 per bin and the shorter 60 runs give 6.
      ++bins[id / 10];
    }
  }
  const double expected = kRuns * 10.0 / 100.0;
  double chi2 = 0;
  for (std::uint64_t n : bins) chi2 += (static_cast<double>(n) - expected) * (static_cast<double>(n) - expected) / expected;
  EXPECT_LT(chi2, 160.0);  // 99 degrees of freedom: p below 1e-4 past this
}

// Capacity 1, 8 writer processes offering self-checking values while another resets the
// sample often: writers of the one slot take turns, so no snapshot holds a mixed value.
TEST(Reservoir, RacingWritersNeverLeaveAMixedValue) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  ASSERT_TRUE(SharedReservoir::create_or_attach(path, 1));
  // Lives in memory shared across fork; an ordinary atomic would be copied into each child, and
  // the parent's stop would not reach them.
  SharedWithChildren<std::atomic<int>> stop;
  std::vector<pid_t> children;
  for (int c = 0; c < 8; ++c) {
    children.push_back(fork_child([&, c] {
      auto r = SharedReservoir::open(path, 1);
      if (!r) return 2;
      for (std::uint64_t i = 0; stop->load() == 0; ++i) {
        if (!r->record(checked_value(i * 8 + static_cast<std::uint64_t>(c)))) return 3;
      }
      return 0;
    }));
  }
  children.push_back(fork_child([&] {
    auto r = SharedReservoir::open(path, 1);
    if (!r) return 2;
    while (stop->load() == 0) {
      // In a reservoir of one the n-th value is kept with odds 1/n, so writes to the slot would
      // soon become rare. Starting the count again keeps the writers colliding.
      r->reset();
      ::usleep(100);
    }
    return 0;
  }));
  auto r = SharedReservoir::open(path, 1);
  ASSERT_TRUE(r);
  std::uint64_t mixed = 0, read = 0;
  const auto until = std::chrono::steady_clock::now() + 600ms;
  while (std::chrono::steady_clock::now() < until) {
    SharedReservoir::Snapshot snap;
    (void)r->snapshot(snap, {});  // Busy while a writer is inside: what it read so far still counts
    for (const auto& e : snap.entries) {
      ++read;
      // Length 0 marks a slot that holds no value yet, which is not a mixed one.
      if (e.length != 0 && !intact(e.value())) ++mixed;
    }
  }
  stop->store(1);
  for (pid_t child : children) EXPECT_EQ(wait_child(child), 0);
  EXPECT_EQ(mixed, 0u);
  // Guards against a run in which no snapshot returned anything and the check above would pass
  // without proof.
  EXPECT_GT(read, 0u);
}

// A writer killed between the two steps of its slot's word: a snapshot gives up within
// its bound with WriterStalled, and the next write into that slot heals it.
TEST(Reservoir, KilledWriterEndsSnapshotsWithinTheirBound) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  ASSERT_TRUE(SharedReservoir::create_or_attach(path, 2));
  pid_t writer = fork_child([&] {
    // Set inside the child, after the fork, so the parent's own writes below do not pause.
    SharedReservoir::write_pause_for_tests = [] { ::pause(); };
    auto r = SharedReservoir::open(path, 2);
    if (!r) return 2;
    (void)r->record(bytes("dead"));
    return 0;
  });
  auto r = SharedReservoir::open(path, 2);
  ASSERT_TRUE(r);
  // The slot's word is odd while a writer is inside. Waiting for that before the kill ensures that
  // the writer dies in the middle of its write.
  const auto* word = reinterpret_cast<const std::uint32_t*>(r->mapping().base() + 64);
  ASSERT_EQ(quenlor::testing::wait_for_child(
                writer, [&] { return std::atomic_ref<const std::uint32_t>(*word).load() % 2 == 1; }),
            quenlor::testing::ChildProgress::Done);
  ::kill(writer, SIGKILL);
  EXPECT_EQ(wait_child(writer), -1);

  SharedReservoir::Snapshot quick;
  // Without a wait the snapshot reports Busy at once. With one, below, it keeps trying until the
  // stall limit and then reports WriterStalled.
  EXPECT_EQ(r->snapshot(quick, {}).error().code, ReservoirError::Code::Busy);
  Interrupt never;
  const auto start = std::chrono::steady_clock::now();
  SharedReservoir::Snapshot waited;
  EXPECT_EQ(r->snapshot(waited, SeqlockWait{&never}).error().code, ReservoirError::Code::WriterStalled);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, kSeqlockStallLimit);
  EXPECT_LT(took, 3 * kSeqlockStallLimit);

  // The first record into an empty reservoir goes to slot 0, so this write meets the word the dead
  // writer left odd and has to take it over.
  ASSERT_TRUE(r->write(0, bytes("healed"), SeqlockWait{&never}));
  SharedReservoir::Snapshot after;
  ASSERT_TRUE(r->snapshot(after, {}));
  ASSERT_EQ(after.entries.size(), 1u);
  EXPECT_EQ(std::string(after.entries[0].value().begin(), after.entries[0].value().end()), "healed");
}

// A writer process stopped (alive) inside its slot write for longer than the stall
// limit: snapshots and other writes of that slot wait for it rather than give up or
// take its write over, and once it resumes its value is there whole.
TEST(Reservoir, ALiveWriterStoppedInsideIsWaitedForNotTakenOver) {
  ScratchDir dir;
  const std::string path = dir.file("r");
  ASSERT_TRUE(SharedReservoir::create_or_attach(path, 1));
  SharedWithChildren<std::atomic<int>> inside;
  // Set before the fork so that the child inherits the pointer; it refers to shared memory, so
  // both processes see the same flag.
  quenlor::testing::stopped_inside = &*inside;
  pid_t writer = fork_child([&] {
    SharedReservoir::write_pause_for_tests = &quenlor::testing::pause_inside_write;
    auto r = SharedReservoir::open(path, 1);
    return r && r->record(bytes("slow")) ? 0 : 2;
  });
  ASSERT_TRUE(quenlor::testing::wait_stopped(writer));
  auto r = SharedReservoir::open(path, 1);
  ASSERT_TRUE(r);

  // The interrupt fires 300 ms after the stall limit. A wait that treated the stopped writer as
  // dead would end earlier with another result, so Interrupted shows that both waits went past the
  // limit.
  quenlor::testing::StopAfter later(kSeqlockStallLimit + 300ms);
  const Interrupt stop(later);
  // Runs alongside the snapshot so that one timer covers both kinds of wait.
  std::thread other_writer([&] {
    EXPECT_EQ(r->write(0, bytes("over"), SeqlockWait{&stop}).error().code, ReservoirError::Code::Interrupted);
  });
  SharedReservoir::Snapshot waited;
  EXPECT_EQ(r->snapshot(waited, SeqlockWait{&stop}).error().code, ReservoirError::Code::Interrupted);
  // Both waits must be over before the writer resumes; otherwise the other write could still get
  // in and replace the value checked at the end.
  other_writer.join();

  ::kill(writer, SIGCONT);
  EXPECT_EQ(wait_child(writer), 0);
  Interrupt never;
  SharedReservoir::Snapshot after;
  ASSERT_TRUE(r->snapshot(after, SeqlockWait{&never}));
  ASSERT_EQ(after.entries.size(), 1u);
  EXPECT_EQ(std::string(after.entries[0].value().begin(), after.entries[0].value().end()), "slow");
}

// Every structure shared by native threads at once (run under ThreadSanitizer too).
TEST(CountingSketches, ThreadsShareEveryStructure) {
  ScratchDir dir;
  auto hll = SharedHyperLogLog::create_or_attach(dir.file("h"), 10);
  auto cms = SharedCountMinSketch::create_or_attach(dir.file("c"), 3, 64);
  auto hist = SharedHistogram::create_or_attach(dir.file("g"), std::vector<std::uint64_t>{100, 1000});
  auto res = SharedReservoir::create_or_attach(dir.file("r"), 4);
  ASSERT_TRUE(hll && cms && hist && res);
  std::vector<std::thread> threads;
  std::atomic<int> torn{0};
  // The threads share the same handles, and 4 * 5,000 operations give the exact totals of 20,000
  // checked after the join.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < 5000; ++i) {
        const std::string item = std::to_string(t) + ":" + std::to_string(i);
        hll->insert(bytes(item));
        cms->insert(sketch::sketch_hashes(bytes(item)));
        hist->record(i);
        // A refused record is added to torn as well, so the one zero check covers both kinds of
        // failure.
        if (!res->record(checked_value(i * 4 + static_cast<std::uint64_t>(t)))) torn.fetch_add(1);
        // Reads run on one iteration in 256, 20 times per thread, so that they overlap the writes
        // without dominating the run.
        if (i % 256 == 0) {
          (void)hll->estimate();
          (void)cms->estimate(sketch::sketch_hashes(bytes(item)));
          (void)hist->percentile(50);
          // A slot whose number another thread drew but has not yet written reads
          // empty (every value offered here is 8 bytes or more): only a value
          // written can be torn.
          SharedReservoir::Snapshot snap;
          if (res->snapshot(snap, {})) {
            for (const auto& e : snap.entries) torn += e.length != 0 && !intact(e.value());
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  SharedReservoir::Snapshot last;
  ASSERT_TRUE(res->snapshot(last, {}));
  ASSERT_EQ(last.entries.size(), 4u);
  // With the writers joined, no slot may still be waiting for its value, so an empty one fails
  // here, unlike in the loop above.
  for (const auto& e : last.entries) EXPECT_TRUE(intact(e.value())) << "a slot of length " << e.length;
  EXPECT_EQ(cms->total(), 20'000u);
  EXPECT_EQ(hist->total(), 20'000u);
  EXPECT_EQ(res->seen(), 20'000u);
  // Precision 10 has 1,024 registers and a standard error of about 3.25 percent, so the tolerance
  // of 10 percent is roughly three times that.
  EXPECT_NEAR(static_cast<double>(hll->estimate()), 20'000.0, 2'000.0);
}
