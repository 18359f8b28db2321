// The HyperLogLog's kept totals: the estimate they give is the one the pass over the
// registers gives, and they stay exact while threads and processes raise registers,
// reset them, or change them without keeping the totals.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "vrel/sketches/hyper_log_log.hpp"

using namespace quenlor;
using quenlor::testing::fork_child;
using quenlor::testing::ScratchDir;
using quenlor::testing::wait_child;

namespace {

constexpr unsigned kP = 12;

std::span<std::uint8_t> registers_of(const SharedHyperLogLog& h) {
  return {reinterpret_cast<std::uint8_t*>(h.mapping().base() + 64), h.n_registers()};
}

// The totals worked out here from the registers, independently of the summary's scan.
HllTotals totals_of(std::span<const std::uint8_t> regs) {
  HllTotals t;
  for (const std::uint8_t r : regs) {
    if (r <= 36) t.sum += std::uint64_t{1} << (36 - r);
    t.zeros += r == 0;
    t.high += r >= 37;
  }
  return t;
}

// An item hash that offers `rank` to register `index` at precision kP.
std::uint64_t hash_for(std::uint32_t index, unsigned rank) {
  return (std::uint64_t{index} << (64 - kP)) | (std::uint64_t{1} << (64 - kP - rank));
}

// Offers every register of a 2^kP counter ranks 1 to `top` in an order of the seed's
// own, so that racing raisers meet on the same registers.
void raise_through(SharedHyperLogLog& h, unsigned top, unsigned seed) {
  std::vector<std::uint32_t> order(h.n_registers());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 rng(seed);
  for (unsigned rank = 1; rank <= top; ++rank) {
    std::shuffle(order.begin(), order.end(), rng);
    // Most registers stop below 37; a few go on into the ranks the totals count apart.
    for (const std::uint32_t i : order) {
      if (rank <= 30 || i % 64 == 0) h.insert(hash_for(i, rank));
    }
  }
}

void expect_kept_and_exact(const SharedHyperLogLog& h) {
  const auto kept = h.summary().kept();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, totals_of(registers_of(h)));
  EXPECT_EQ(h.summary().scan(), *kept);
}

}  // namespace

// While no register passes 36 the fixed-point totals give the double the index-order
// pass gives, so the estimates agree exactly, across precisions and register mixes.
TEST(HllTotals, EstimateFromTotalsIsThePassOverTheRegisters) {
  std::mt19937_64 rng(11);
  for (unsigned p = 4; p <= 16; ++p) {
    const std::uint32_t m = std::uint32_t{1} << p;
    for (int round = 0; round < 40; ++round) {
      std::vector<std::uint8_t> regs(m);
      const int shape = round % 4;
      for (auto& r : regs) {
        const std::uint64_t x = rng();
        if (shape == 0) r = static_cast<std::uint8_t>(std::countr_zero(x | (1ULL << 36)));  // a filled counter
        if (shape == 1) r = static_cast<std::uint8_t>(x % 37);                              // anything up to 36
        if (shape == 2) r = x % 50 == 0 ? static_cast<std::uint8_t>(1 + x % 36) : 0;      // nearly empty
        if (shape == 3) r = static_cast<std::uint8_t>(36 - x % 3);                          // all near the top
      }
      const HllTotals t = totals_of(regs);
      ASSERT_EQ(t.high, 0u);
      ASSERT_EQ(SharedHyperLogLog::estimate_of(t, m), SharedHyperLogLog::estimate_of(regs)) << p << " " << shape;
    }
  }
}

// Raisers in four processes of two threads each, all offering the same registers the
// same ranks in their own orders, while others read the totals: they end exact. (The
// readers only read: an estimate's periodic check would mend what a fault broke.)
TEST(HllTotals, ProcessesAndThreadsRaisingAtOnceKeepThemExact) {
  if (quenlor::testing::kSanitized) GTEST_SKIP() << "forks";
  ScratchDir dir;
  const std::string path = dir.file("h");
  ASSERT_TRUE(SharedHyperLogLog::create_or_attach(path, kP));
  std::vector<pid_t> children;
  for (unsigned c = 0; c < 4; ++c) {
    children.push_back(fork_child([&, c] {
      auto h = SharedHyperLogLog::open(path, kP);
      if (!h) return 2;
      std::vector<std::thread> threads;
      for (unsigned t = 0; t < 2; ++t) threads.emplace_back([&, t] { raise_through(*h, 44, c * 2 + t); });
      for (int i = 0; i < 20'000; ++i) (void)h->summary().kept();
      for (auto& t : threads) t.join();
      return 0;
    }));
  }
  for (const pid_t child : children) ASSERT_EQ(wait_child(child, std::chrono::seconds(120)), 0);
  auto h = SharedHyperLogLog::open(path, kP);
  ASSERT_TRUE(h);
  expect_kept_and_exact(*h);
  const HllTotals t = totals_of(registers_of(*h));
  EXPECT_EQ(t.zeros, 0u);
  EXPECT_EQ(t.high, h->n_registers() / 64);  // the registers taken past 36
  EXPECT_EQ(h->estimate(), SharedHyperLogLog::estimate_of(registers_of(*h)));
}

// Threads raising while one resets again and again (run under ThreadSanitizer too):
// whatever survives in the registers, the estimate afterwards is theirs, and the
// totals are kept again once an estimate has built them.
TEST(HllTotals, ResetsAmidRaisesLeaveThemRight) {
  ScratchDir dir;
  auto h = SharedHyperLogLog::create_or_attach(dir.file("h"), kP);
  ASSERT_TRUE(h);
  std::atomic<bool> raising{true};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 3; ++t) threads.emplace_back([&, t] { raise_through(*h, 40, t); });
  threads.emplace_back([&] {
    while (raising.load()) {
      h->reset();
      (void)h->estimate();
      std::this_thread::yield();
    }
  });
  for (std::size_t t = 0; t < 3; ++t) threads[t].join();
  raising = false;
  threads.back().join();
  EXPECT_EQ(h->estimate(), SharedHyperLogLog::estimate_of(registers_of(*h)));
  expect_kept_and_exact(*h);
  h->reset();
  expect_kept_and_exact(*h);
  EXPECT_EQ(h->estimate(), 0u);
}

// A file made before the totals were kept (those header bytes zero) answers from its
// registers, and its first estimate builds them.
TEST(HllTotals, AFileWithoutThemIsSummedThenBuilt) {
  ScratchDir dir;
  const std::string path = dir.file("h");
  {
    auto h = SharedHyperLogLog::create_or_attach(path, 14);
    ASSERT_TRUE(h);
    for (int i = 0; i < 50'000; ++i) {
      const std::string item = "item-" + std::to_string(i);
      h->insert(std::span(reinterpret_cast<const std::uint8_t*>(item.data()), item.size()));
    }
    std::memset(h->mapping().base() + 16, 0, 48);
  }
  auto h = SharedHyperLogLog::open(path, 14);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->summary().kept().has_value());
  const std::uint64_t want = SharedHyperLogLog::estimate_of(registers_of(*h));
  EXPECT_NEAR(static_cast<double>(want), 50'000.0, 2'500.0);
  EXPECT_EQ(h->estimate(), want);
  expect_kept_and_exact(*h);
  EXPECT_EQ(h->estimate(), want);
}

// Registers raised by a writer that does not keep the totals (an older build on the
// same file) show in the estimate by this handle's next check, which mends the totals;
// a counter too small to keep them from is summed every time.
TEST(HllTotals, RegistersChangedBehindTheirBackAreMendedAtTheCheck) {
  ScratchDir dir;
  auto h = SharedHyperLogLog::create_or_attach(dir.file("h"), kP);
  ASSERT_TRUE(h);
  raise_through(*h, 3, 1);
  const std::uint64_t before = h->estimate();
  for (std::uint32_t i = 0; i < 100; ++i) std::atomic_ref<std::uint8_t>(registers_of(*h)[i]).store(20);
  const std::uint64_t want = SharedHyperLogLog::estimate_of(registers_of(*h));
  ASSERT_NE(want, before);
  std::uint64_t last = 0;
  for (std::uint32_t n = 1; n <= SharedHyperLogLog::kCheckEvery; ++n) last = h->estimate();
  EXPECT_EQ(last, want);
  expect_kept_and_exact(*h);

  auto small = SharedHyperLogLog::create_or_attach(dir.file("s"), 8);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->estimate(), 0u);
  for (std::uint32_t i = 0; i < 256; ++i) std::atomic_ref<std::uint8_t>(registers_of(*small)[i]).store(1);
  EXPECT_EQ(small->estimate(), SharedHyperLogLog::estimate_of(registers_of(*small)));
}

// A process that died inside a change leaves it in flight for good: estimates sum the
// registers (and stay right) until a handle has seen it in flight for the stuck limit,
// then the totals are rebuilt around it. When the "dead" process was only stopped and
// finishes its change afterwards, the totals are untrusted again, then rebuilt again.
TEST(HllTotals, AChangeLeftInFlightIsWaitedOutThenBuiltAround) {
  ScratchDir dir;
  auto h = SharedHyperLogLog::create_or_attach(dir.file("h"), kP);
  ASSERT_TRUE(h);
  raise_through(*h, 5, 3);
  std::atomic_ref<std::uint64_t> control(*reinterpret_cast<std::uint64_t*>(h->mapping().base() + 16));
  const auto kept_again_within = [&](std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      EXPECT_EQ(h->estimate(), SharedHyperLogLog::estimate_of(registers_of(*h)));
      if (h->summary().kept()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };

  control.fetch_add(1);  // entered a change, never left it
  std::uint32_t i = 0;
  for (; registers_of(*h)[i] != 0; ++i) {
  }
  registers_of(*h)[i] = 9;  // and raised a register without its adds
  EXPECT_FALSE(h->summary().kept());
  EXPECT_EQ(h->estimate(), SharedHyperLogLog::estimate_of(registers_of(*h)));
  ASSERT_TRUE(kept_again_within(HllSummary::kStuckAfter * 5));
  expect_kept_and_exact(*h);

  control.fetch_add((std::uint64_t{1} << 34) - 1);  // it was only stopped, and leaves now
  EXPECT_FALSE(h->summary().kept());
  ASSERT_TRUE(kept_again_within(HllSummary::kStuckAfter * 5));
  expect_kept_and_exact(*h);
  raise_through(*h, 8, 4);
  expect_kept_and_exact(*h);
}

// Changes met in flight at two looks a stuck limit apart are two live changes when the
// looks between them (estimates from the kept totals) found none: neither is taken as
// left for good, so the totals stay kept once it has left.
TEST(HllTotals, QuietLooksBetweenTwoChangesInFlightKeepThemLive) {
  ScratchDir dir;
  auto h = SharedHyperLogLog::create_or_attach(dir.file("h"), kP);
  ASSERT_TRUE(h);
  raise_through(*h, 3, 5);
  std::atomic_ref<std::uint64_t> control(*reinterpret_cast<std::uint64_t*>(h->mapping().base() + 16));
  constexpr std::uint64_t kLeave = (std::uint64_t{1} << 34) - 1;
  const auto estimate_amid_a_change = [&] {
    control.fetch_add(1);  // a live raiser enters
    EXPECT_EQ(h->estimate(), SharedHyperLogLog::estimate_of(registers_of(*h)));  // a check: it sums
    control.fetch_add(kLeave);  // and leaves
  };
  estimate_amid_a_change();
  std::this_thread::sleep_for(HllSummary::kStuckAfter + std::chrono::milliseconds(100));
  for (std::uint32_t n = 1; n < SharedHyperLogLog::kCheckEvery; ++n) {
    ASSERT_EQ(h->estimate(), SharedHyperLogLog::estimate_of(registers_of(*h)));
  }
  estimate_amid_a_change();
  expect_kept_and_exact(*h);
}
