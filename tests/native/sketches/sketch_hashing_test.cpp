#include "vrel/sketches/sketch_hashing.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string_view>

using namespace quenlor::sketch;

namespace {
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

TEST(SketchHashing, KnownAnswersOfAbcAndEmpty) {
  EXPECT_EQ(fnv1a_64(bytes("abc"), kSketchBasis1), 0xE71FA2190541574BULL);
  EXPECT_EQ(fnv1a_64(bytes("abc"), kSketchBasis2), 0x7BAB84F7414251ACULL);
  const auto abc = sketch_hashes(bytes("abc"));
  EXPECT_EQ(abc.first, 0x33EBAF9927CBC5BDULL);
  EXPECT_EQ(abc.second, 0xD784216F09AA5C84ULL);
  const auto empty = sketch_hashes(bytes(""));
  EXPECT_EQ(empty.first, 0xEFD01F60BA992926ULL);
  EXPECT_EQ(empty.second, 0xB94678EA86D5CB1AULL);
  EXPECT_EQ(fmix64(0), 0u);

  const std::uint64_t want1000[] = {202, 44, 886, 728}, want64[] = {12, 2, 56, 46};
  std::uint64_t g = abc.first;
  for (int i = 0; i < 4; ++i, g += abc.second) {
    EXPECT_EQ(fast_range(g, 1000), want1000[i]);
    EXPECT_EQ(fast_range(g, 64), want64[i]);
  }
  // A trailing zero byte still goes through a multiplication.
  EXPECT_NE(sketch_hashes(bytes(std::string_view("ab\0", 3))).first, sketch_hashes(bytes("ab")).first);
}

// The passes take whole runs of eight bytes at a time: at every length, and so at every
// split between those runs and the bytes left after them, they answer what a plain loop
// over one byte at a time answers, as every file written before holds.
TEST(SketchHashing, EveryLengthHashesAsOneByteAtATime) {
  const auto plain = [](std::span<const std::uint8_t> x, std::uint64_t h) {
    for (const std::uint8_t byte : x) h = (h ^ byte) * 0x100000001B3ULL;
    return h;
  };
  const auto key = sketch_hashes(bytes("key-0001"));
  EXPECT_EQ(key.first, 0x7897C342D36A8817ULL);
  EXPECT_EQ(key.second, 0x8DB252F82E966B0EULL);
  const auto item = sketch_hashes(bytes("item-00000000001x"));
  EXPECT_EQ(item.first, 0xBA5FEB4AC4604176ULL);
  EXPECT_EQ(item.second, 0x8E4082063A55DB96ULL);
  std::mt19937_64 rng(11);
  std::uint8_t data[64];
  for (auto& byte : data) byte = static_cast<std::uint8_t>(rng());
  for (std::size_t n = 0; n <= sizeof data; ++n) {
    const std::span<const std::uint8_t> x(data, n);
    EXPECT_EQ(fnv1a_64(x, kSketchBasis1), plain(x, kSketchBasis1)) << n;
    const auto both = sketch_hashes(x);
    EXPECT_EQ(both.first, fmix64(plain(x, kSketchBasis1))) << n;
    EXPECT_EQ(both.second, fmix64(plain(x, kSketchBasis2))) << n;
    EXPECT_EQ(first_hash(x), both.first) << n;
  }
}

TEST(SketchHashing, FastRangeEdgesAndThePortableForm) {
  EXPECT_EQ(fast_range(~0ULL, 1), 0u);
  EXPECT_EQ(fast_range(~0ULL, 1000), 999u);
  EXPECT_EQ(fast_range(~0ULL, ~0ULL), ~0ULL - 1);
  std::mt19937_64 rng(7);
  for (int i = 0; i < 100000; ++i) {
    const std::uint64_t x = rng(), n = i % 3 == 0 ? rng() : rng() >> (i % 64);
    if (n == 0) continue;
    ASSERT_EQ(fast_range_portable(x, n), fast_range(x, n)) << x << " " << n;
    ASSERT_LT(fast_range(x, n), n);
  }
  for (const std::uint64_t n : {1ULL, 2ULL, 1000ULL, ~0ULL}) EXPECT_EQ(fast_range_portable(~0ULL, n), n - 1);
}

// Two items hashed at once give what each gives alone, whichever is longer.
TEST(SketchHashing, TwoAtOnceEqualEachAlone) {
  const std::string_view cases[][2] = {{"", ""},        {"abc", ""},          {"", "abc"},
                                       {"abc", "abd"},  {"item-00000000001", "item-00000000002"},
                                       {"a", "longer than the other one"}, {"seventeen bytes!!", "sixteen bytes!!!"}};
  for (const auto& c : cases) {
    const auto two = sketch_hashes_two(bytes(c[0]), bytes(c[1]));
    const auto firsts = first_hash_two(bytes(c[0]), bytes(c[1]));
    for (int k = 0; k < 2; ++k) {
      const auto one = sketch_hashes(bytes(c[k]));
      EXPECT_EQ(two[k].first, one.first) << c[k];
      EXPECT_EQ(two[k].second, one.second) << c[k];
      EXPECT_EQ(firsts[k], first_hash(bytes(c[k]))) << c[k];
      EXPECT_EQ(firsts[k], one.first) << c[k];
    }
  }
}

TEST(SketchHashing, InProcessFilterBitsOfAbcAndEmpty) {
  EXPECT_EQ(tiny_bloom_mask(bytes("abc")), (1ULL << 54) | (1ULL << 30) | (1ULL << 6) | (1ULL << 5));
  EXPECT_EQ(tiny_bloom_mask(bytes("")), (1ULL << 23) | (1ULL << 28) | (1ULL << 40) | (1ULL << 63));
  const FineBloomWords fine = fine_bloom_masks(bytes("abc"));
  EXPECT_EQ(fine[0], (1ULL << 6) | (1ULL << 54));
  EXPECT_EQ(fine[1], 1ULL << 53);
  EXPECT_EQ(fine[2], (1ULL << 5) | (1ULL << 30) | (1ULL << 33));
  EXPECT_EQ(fine[3], (1ULL << 5) | (1ULL << 59));
  // Keys of eight bytes and more take the word path; their last byte still counts.
  EXPECT_NE(bloom_key_hash(bytes("abcdefghi"), 0), bloom_key_hash(bytes("abcdefghj"), 0));
  EXPECT_NE(bloom_key_hash(bytes("abcdefgh"), 0), bloom_key_hash(bytes("abcdefgi"), 0));
}
