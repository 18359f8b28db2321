/*
 * Checks that a SharedArena hands out disjoint byte ranges and refuses what does not fit.
 * Interning bytes yields a 64-bit reference made from an offset and a length, and resolving it
 * gives the bytes back. One test races eight threads and compares contents after joining them; the
 * other steps a ten-byte arena through its limits, each call depending on the offset left before
 * it.
 */
#include "vrel/containers/intern_arena.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

using namespace quenlor;
using quenlor::testing::ScratchDir;

namespace {
// The span borrows the string's storage, so a temporary built from a literal must be used within
// the same full expression.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

// Threads fill one arena with strings of random lengths, many claims failing
// near the end: no two strings share a byte and `used` never passes the capacity.
TEST(InternArena, RacingClaimsNeverOverlapOrOverfill) {
  ScratchDir dir;
  constexpr std::uint64_t kCapacity = 200'000;
  auto arena = SharedArena::create_or_attach(dir.file("a"), kCapacity);
  ASSERT_TRUE(arena);
  std::vector<std::vector<std::pair<std::uint64_t, std::string>>> got(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      int failures = 0;
      // One refusal does not end the loop, since a shorter string may still fit the remaining
      // space.
      for (int i = 0; failures < 200; ++i) {
        // The letter marks the thread and the number the attempt, so an overwrite by another
        // thread shows up in the comparison.
        std::string s(1 + rng() % 300, static_cast<char>('a' + t));
        s += std::to_string(i);
        auto r = arena->intern(bytes(s));
        if (!r) {
          EXPECT_EQ(r.error().code, ArenaError::Code::Full);
          ++failures;
          continue;
        }
        // Each thread touches only its own element of the presized vector, so no lock is needed.
        got[t].emplace_back(*r, std::move(s));
        EXPECT_LE(arena->used(), kCapacity);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(arena->used(), kCapacity);
  std::uint64_t total = 0;
  for (auto& mine : got) {
    for (auto& [ref, s] : mine) {
      auto b = arena->resolve(ref);
      ASSERT_TRUE(b);
      ASSERT_EQ(std::string(b->begin(), b->end()), s);
      total += s.size();
    }
  }
  EXPECT_EQ(total, arena->used()) << "every claimed byte belongs to exactly one string";
}

TEST(InternArena, EdgesOfTheReference) {
  ScratchDir dir;
  auto arena = SharedArena::create_or_attach(dir.file("a"), 10);
  ASSERT_TRUE(arena);
  EXPECT_EQ(*arena->intern(bytes("abc")), SharedArena::reference(0, 3));
  EXPECT_EQ(*arena->intern(bytes("")), SharedArena::reference(3, 0));
  // 3 + 8 = 11 exceeds 10; the refusal leaves `used` at 3, so seven bytes then fit exactly.
  EXPECT_EQ(arena->intern(bytes("12345678")).error().code, ArenaError::Code::Full);
  EXPECT_EQ(arena->used(), 3u);
  EXPECT_EQ(*arena->intern(bytes("1234567")), SharedArena::reference(3, 7));
  EXPECT_EQ(*arena->intern(bytes("")), SharedArena::reference(10, 0)) << "the empty item fits a full arena";
  EXPECT_EQ(arena->remaining(), 0u);
  EXPECT_TRUE(arena->resolve(0));
  // This range would end at 11, one past the capacity.
  EXPECT_EQ(arena->resolve(SharedArena::reference(8, 3)).error().code, ArenaError::Code::InvalidRef);
  EXPECT_EQ(arena->resolve(~std::uint64_t{0}).error().code, ArenaError::Code::InvalidRef);
  EXPECT_FALSE(SharedArena::create_or_attach(dir.file("b"), 0));
  EXPECT_FALSE(SharedArena::create_or_attach(dir.file("b"), SharedArena::kMaxCapacity + 1));
}
