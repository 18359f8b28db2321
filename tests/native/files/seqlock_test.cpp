#include "vrel/files/seqlock.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

using namespace quenlor;
using namespace std::chrono_literals;

namespace {

// A value that checks itself: eight words, the last the sum of the others.
struct Checked {
  std::array<std::uint64_t, 8> w{};
  static Checked of(std::uint64_t seed) {
    Checked c;
    std::uint64_t sum = 0;
    for (int i = 0; i < 7; ++i) sum += c.w[i] = seed * 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(i);
    c.w[7] = sum;
    return c;
  }
  bool intact() const {
    std::uint64_t sum = 0;
    for (int i = 0; i < 7; ++i) sum += w[i];
    return sum == w[7];
  }
};

struct alignas(64) Shared {
  std::uint32_t version = 0;
  std::byte value[sizeof(Checked)]{};
};

}  // namespace

// Overlapping writers on several threads: never two inside at once, and readers
// accept no torn value.
TEST(Seqlock, WritersExcludeEachOtherAndReadersSeeNoTear) {
  Shared shared;
  std::atomic<int> inside{0}, overlaps{0}, torn{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      Seqlock<std::uint32_t> lock(&shared.version);
      for (std::uint64_t i = 0; i < 20000; ++i) {
        auto odd = lock.write_begin();
        ASSERT_TRUE(odd);
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        Checked c = Checked::of(i * 4 + static_cast<std::uint64_t>(t));
        seqlock_copy_in(shared.value, reinterpret_cast<const std::byte*>(&c), sizeof c);
        inside.fetch_sub(1);
        lock.write_end(*odd);
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      Seqlock<std::uint32_t> lock(&shared.version);
      while (!stop.load()) {
        Checked c;
        ASSERT_TRUE(lock.read([&] { seqlock_copy_out(shared.value, reinterpret_cast<std::byte*>(&c), sizeof c); }));
        if (!c.intact()) torn.fetch_add(1);
      }
    });
  }
  for (int t = 0; t < 3; ++t) threads[t].join();
  stop = true;
  for (std::size_t t = 3; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(shared.version, 2u * 3 * 20000);
}

// A writer that never leaves (it died inside): waiters give up after the limit.
TEST(Seqlock, StandingOddVersionEndsWaitsWithStall) {
  Shared shared;
  Seqlock<std::uint32_t> lock(&shared.version);
  ASSERT_TRUE(lock.try_write_begin());  // and never write_end
  EXPECT_EQ(lock.version(), 1u);

  EXPECT_FALSE(lock.try_read([] {}));
  EXPECT_FALSE(lock.try_write_begin());
  auto start = std::chrono::steady_clock::now();
  auto read = lock.read([] {}, 50ms);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().version, 1u);
  auto write = lock.write_begin(50ms);
  ASSERT_FALSE(write);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 5s);
}

// Writes that keep landing are progress, not a stall: each holds the word odd for a
// while, and a reader whose limit is shorter than their sum waits them out.
TEST(Seqlock, BusyWritersAreNotAStall) {
  Shared shared;
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    Seqlock<std::uint32_t> lock(&shared.version);
    while (!stop.load()) {
      auto odd = lock.write_begin();
      std::this_thread::sleep_for(3ms);
      lock.write_end(*odd);
      writes.fetch_add(1);
      std::this_thread::sleep_for(200us);
    }
  });
  while (writes.load() == 0) std::this_thread::yield();
  Seqlock<std::uint32_t> lock(&shared.version);
  int waited = 0;
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(1ms);
    if (!lock.try_read([] {})) ++waited;
    EXPECT_TRUE(lock.read([] {}, 20ms));
  }
  stop = true;
  writer.join();
  EXPECT_GT(waited, 0) << "the reader never met a writer inside";
}

TEST(Seqlock, SixtyFourBitWord) {
  alignas(8) std::uint64_t word = 6;
  Seqlock<std::uint64_t> lock(&word);
  auto odd = lock.try_write_begin();
  ASSERT_TRUE(odd);
  EXPECT_EQ(*odd, 7u);
  lock.write_end(*odd);
  EXPECT_EQ(lock.version(), 8u);
}
