/*
 * Checks the erasure code from the bottom up: GF(256) tables and products against fixed values,
 * then the codec, then the kernels against byte-by-byte sums of gf256::mul. A shard list holds the
 * k data shards at indices 0 to k - 1 and the parity shards after them, with an empty optional for
 * a lost one. encoded_block makes a full list, the tests clear some slots, and decode fills the
 * missing data slots in place, so a copy kept aside serves as the reference. Random bytes come
 * from mt19937 with fixed seeds, so a failure repeats on the next run.
 */
#include "vrel/link/fec.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace quenlor;

namespace {

using Shards = std::vector<std::optional<std::vector<std::uint8_t>>>;

// A block of k random data shards and their r parity shards, all present.
Shards encoded_block(const CauchyCodec& codec, std::size_t len, std::mt19937& rng) {
  std::vector<std::vector<std::uint8_t>> data(codec.k(), std::vector<std::uint8_t>(len));
  // Parity runs get their full length up front, because encode writes through spans and cannot
  // grow them.
  std::vector<std::vector<std::uint8_t>> parity(codec.r(), std::vector<std::uint8_t>(len));
  for (auto& shard : data)
    for (auto& b : shard) b = static_cast<std::uint8_t>(rng());
  std::vector<std::span<const std::uint8_t>> in(data.begin(), data.end());
  std::vector<std::span<std::uint8_t>> out(parity.begin(), parity.end());
  EXPECT_TRUE(codec.encode(in, out).has_value());
  Shards shards;
  // The shards move out only after encode has returned: until then the spans in `in` and `out`
  // point into them. Data goes in first, which gives parity shard i the index k + i.
  for (auto& s : data) shards.emplace_back(std::move(s));
  for (auto& s : parity) shards.emplace_back(std::move(s));
  return shards;
}

// Drops the shards whose bit is clear in `present`, decodes, and checks every
// data shard against the original.
void expect_rebuilds(const CauchyCodec& codec, const Shards& block, std::uint64_t present_mask) {
  // Works on a copy, so one block can serve many masks and still be the reference below.
  Shards shards = block;
  for (std::size_t i = 0; i < shards.size(); ++i) {
    // Bit i stands for shard i, data in the low bits: with k = 2 and r = 1, mask 0b110 loses data
    // shard 0 and keeps data shard 1 and the parity. The 64-bit mask limits a block to 64 shards.
    if (!(present_mask >> i & 1)) shards[i].reset();
  }
  ASSERT_TRUE(codec.decode(shards).has_value()) << "mask " << present_mask;
  for (std::size_t j = 0; j < codec.k(); ++j) ASSERT_EQ(shards[j], block[j]) << "shard " << j;
}

}  // namespace

TEST(Gf256, TablesAndProductsMatchTheField) {
  const std::uint8_t exp0[] = {1, 2, 4, 8, 16, 32, 64, 128, 29};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(gf256::kTables.exp[i], exp0[i]);
  // The powers of 2 repeat after 255 steps, so exponent 255 is 1 again, like exponent 0.
  EXPECT_EQ(gf256::kTables.exp[255], 1);
  const std::uint8_t log1[] = {0, 1, 25, 2, 50, 26, 198, 3};
  // Starts at 1 because zero has no logarithm.
  for (int v = 1; v <= 8; ++v) EXPECT_EQ(gf256::kTables.log[v], log1[v - 1]);
  // 2 * 0x80 is 0x100, which overflows a byte and is reduced by 0x11D to 0x1D.
  EXPECT_EQ(gf256::mul(2, 0x80), 0x1D);
  // This pair pins the field polynomial: under the 0x11B of AES the same product would be 1.
  EXPECT_EQ(gf256::mul(0x53, 0xCA), 0x8F);
  EXPECT_EQ(gf256::inv(2), 0x8E);
  for (unsigned a = 1; a < 256; ++a) EXPECT_EQ(gf256::mul(static_cast<std::uint8_t>(a), gf256::inv(a)), 1);
}

TEST(CauchyCodec, ParityRowsOfTheWorkedMatrices) {
  struct Case {
    std::size_t k, r;
    std::vector<std::uint8_t> rows;
  };
  // The rows equal inv((k + i) ^ j). For k = 2, row 0 is inv(2) = 0x8E and inv(3) = 0xF4, and row
  // 1 has the two swapped. Changing this formula would make parity from older encoders
  // undecodable.
  const Case cases[] = {
      {1, 1, {0x01}},
      {2, 2, {0x8E, 0xF4, 0xF4, 0x8E}},
      {4, 2, {0x47, 0xA7, 0x7A, 0xBA, 0xA7, 0x47, 0xBA, 0x7A}},
  };
  for (const auto& c : cases) {
    auto codec = CauchyCodec::create(c.k, c.r);
    ASSERT_TRUE(codec.has_value());
    for (std::size_t i = 0; i < c.r; ++i)
      for (std::size_t j = 0; j < c.k; ++j) EXPECT_EQ(codec->entry(i, j), c.rows[i * c.k + j]) << c.k << "," << c.r;
  }
}

TEST(CauchyCodec, CreateRefusesImpossibleShapes) {
  EXPECT_TRUE(CauchyCodec::create(255, 1).has_value());
  EXPECT_TRUE(CauchyCodec::create(1, 255).has_value());
  // k + r may reach 256, the number of distinct byte values, as in the two shapes above; 200 + 57
  // = 257 is one too many. Neither count may be zero.
  for (auto [k, r] : {std::pair{200, 57}, {0, 1}, {1, 0}, {256, 1}}) {
    auto codec = CauchyCodec::create(k, r);
    ASSERT_FALSE(codec.has_value()) << k << "," << r;
    EXPECT_EQ(codec.error(), FecError::BadParams);
  }
}

TEST(CauchyCodec, TwoByOneGoldenBlock) {
  auto codec = *CauchyCodec::create(2, 1);
  std::vector<std::uint8_t> d0{0x01, 0x10}, d1{0x02, 0x20}, p(2);
  std::span<const std::uint8_t> data[] = {d0, d1};
  std::span<std::uint8_t> parity[] = {p};
  ASSERT_TRUE(codec.encode(data, parity).has_value());
  // The coefficients are 0x8E and 0xF4, so the first byte is 0x8E * 1 ^ 0xF4 * 2 = 0x8E ^ 0xF5 =
  // 0x7B. The second column's data is 0x10 times the first's, and so is its parity: 0x7B * 0x10 =
  // 0xE3.
  EXPECT_EQ(p, (std::vector<std::uint8_t>{0x7B, 0xE3}));
  Shards shards{std::nullopt, d1, p};
  ASSERT_TRUE(codec.decode(shards).has_value());
  EXPECT_EQ(shards[0], d0);
  EXPECT_FALSE(shards[2] == std::nullopt);
}

TEST(CauchyCodec, OneByOneParityIsACopyOfTheData) {
  auto codec = *CauchyCodec::create(1, 1);
  std::mt19937 rng(1);
  Shards block = encoded_block(codec, 33, rng);
  EXPECT_EQ(block[1], block[0]);
  // Keeps only the parity shard; its single coefficient is 1, hence the plain copy.
  expect_rebuilds(codec, block, 0b10);
}

TEST(CauchyCodec, EveryChoiceOfKShardsRebuildsUpToTenShards) {
  std::mt19937 rng(7);
  for (std::size_t n = 2; n <= 10; ++n) {
    for (std::size_t k = 1; k < n; ++k) {
      auto codec = *CauchyCodec::create(k, n - k);
      const Shards block = encoded_block(codec, 37, rng);
      for (std::uint64_t mask = 0; mask < (1u << n); ++mask) {
        // Exactly k survivors is the tightest case that must still decode. For n = 4 and k = 2
        // that is 6 of the 16 masks, including the one that keeps both data shards.
        if (static_cast<std::size_t>(__builtin_popcountll(mask)) == k) expect_rebuilds(codec, block, mask);
      }
    }
  }
}

TEST(CauchyCodec, RandomChoicesRebuildLargeBlocks) {
  std::mt19937 rng(11);
  for (int round = 0; round < 1000; ++round) {
    const std::size_t k = 1 + rng() % 32, r = 1 + rng() % 24;
    auto codec = *CauchyCodec::create(k, r);
    Shards block = encoded_block(codec, 1 + rng() % 80, rng);
    std::vector<std::size_t> order(k + r);
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // After the shuffle the first k entries of `order` name the survivors, a random mix of data
    // and parity.
    std::shuffle(order.begin(), order.end(), rng);
    Shards shards = block;
    for (std::size_t i = k; i < order.size(); ++i) shards[order[i]].reset();  // keep exactly k
    ASSERT_TRUE(codec.decode(shards).has_value()) << k << "," << r;
    for (std::size_t j = 0; j < k; ++j) ASSERT_EQ(shards[j], block[j]);
  }
}

TEST(CauchyCodec, FailedDecodeChangesNothing) {
  std::mt19937 rng(3);
  auto codec = *CauchyCodec::create(4, 3);
  const Shards block = encoded_block(codec, 16, rng);

  Shards too_few = block;
  // Shards 2, 3 and 6 remain.
  too_few[0].reset(), too_few[1].reset(), too_few[4].reset(), too_few[5].reset();  // 3 of k = 4 left
  Shards before = too_few;
  auto result = codec.decode(too_few);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), FecError::TooFewShards);
  EXPECT_EQ(too_few, before);

  Shards uneven = block;
  // With a data shard gone, decode needs parity, so the odd length of shard 4 matters here.
  uneven[0].reset();
  uneven[4]->push_back(0);
  before = uneven;
  result = codec.decode(uneven);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), FecError::BadShardLen);
  EXPECT_EQ(uneven, before);

  // All four data shards are present, yet a list of 6 for a codec of 7 is refused: the count must
  // be k + r even when nothing needs rebuilding.
  Shards wrong_count(block.begin(), block.end() - 1);
  EXPECT_EQ(codec.decode(wrong_count).error(), FecError::BadParams);
}

TEST(CauchyCodec, AllDataPresentDecodesWithoutLookingAtParity) {
  std::mt19937 rng(5);
  auto codec = *CauchyCodec::create(3, 2);
  Shards shards = encoded_block(codec, 8, rng);
  shards[4]->resize(3);  // a parity shard of another length is not even read
  const Shards before = shards;
  ASSERT_TRUE(codec.decode(shards).has_value());
  EXPECT_EQ(shards, before);
}

TEST(CauchyCodec, EncodeChecksItsRuns) {
  auto codec = *CauchyCodec::create(2, 1);
  std::vector<std::uint8_t> a(4), b(4), short_run(3), empty, p(4);
  std::span<const std::uint8_t> one[] = {a};
  std::span<const std::uint8_t> uneven[] = {a, short_run};
  std::span<const std::uint8_t> zero[] = {empty, empty};
  std::span<const std::uint8_t> good[] = {a, b};
  std::span<std::uint8_t> parity[] = {p};
  // Parity runs must match the data length too: 2 bytes here against 4.
  std::span<std::uint8_t> short_parity[] = {std::span(p).first(2)};
  EXPECT_EQ(codec.encode(one, parity).error(), FecError::BadParams);
  EXPECT_EQ(codec.encode(uneven, parity).error(), FecError::BadShardLen);
  EXPECT_EQ(codec.encode(zero, parity).error(), FecError::BadShardLen);
  EXPECT_EQ(codec.encode(good, short_parity).error(), FecError::BadShardLen);
}

TEST(Gf256Kernels, EveryKernelEqualsTheScalarOne) {
  std::mt19937 rng(9);
  std::vector<std::uint8_t> src(4096), base(4096);
  for (auto& b : src) b = static_cast<std::uint8_t>(rng());
  for (auto& b : base) b = static_cast<std::uint8_t>(rng());
  int tried = 0;
  for (std::size_t k = 0; k < kGf256KernelCount; ++k) {
    const auto kernel = static_cast<Gf256Kernel>(k);
    // Kernels this CPU cannot run are skipped; `tried` makes sure that at least one was compared.
    if (!gf256_kernel_supported(kernel)) continue;
    ++tried;
    // Most lengths lie one byte off a multiple of 16, so a kernel working in wide blocks must also
    // get its tail right.
    for (std::size_t len : {0, 1, 15, 17, 33, 65, 127, 4096}) {
      for (unsigned c = 0; c < 256; ++c) {
        // `got` copies `want` before the products are added, so both start from the same base
        // bytes.
        std::vector<std::uint8_t> want(base.begin(), base.begin() + len), got = want;
        for (std::size_t i = 0; i < len; ++i) want[i] ^= gf256::mul(static_cast<std::uint8_t>(c), src[i]);
        // The source is the whole 4096 bytes; the destination's length sets how much is processed.
        gf256_mul_add_with(kernel, got, src, static_cast<std::uint8_t>(c));
        ASSERT_EQ(got, want) << gf256_kernel_name(kernel) << " c=" << c << " len=" << len;
      }
    }
  }
  EXPECT_GE(tried, 1);
  EXPECT_TRUE(gf256_kernel_supported(gf256_kernel_choice()));
}

TEST(Gf256Kernels, TheChoiceIsTheFirstSupportedKernel) {
  std::size_t first = 0;
  while (!gf256_kernel_supported(static_cast<Gf256Kernel>(first))) ++first;
  // The enumerator order is the order of preference, so a kernel inserted earlier wins wherever it
  // is supported.
  EXPECT_EQ(gf256_kernel_choice(), static_cast<Gf256Kernel>(first));
}

TEST(Gf256Kernels, AffineMatrixOfOneIsTheIdentity) {
  // Byte 7 - i holds bit i: the identity matrix of the affine instruction.
  EXPECT_EQ(gf256_affine_matrix(1), 0x0102040810204080ull);
  // Multiplying by 0 gives 0 for any byte, so no matrix bit is set.
  EXPECT_EQ(gf256_affine_matrix(0), 0u);
}

TEST(Gf256Kernels, MatrixApplyOfEveryKernelEqualsTheScalarSum) {
  std::mt19937 rng(13);
  for (std::size_t k : {1, 3, 8, 32}) {
    for (std::size_t rows : {1, 2, 9}) {
      for (std::size_t len : {1, 63, 64, 65, 1400}) {
        std::vector<std::uint8_t> coef(rows * k);
        // About a quarter of the coefficients are forced to 0 or 1, which plain random bytes would
        // seldom hit.
        for (auto& c : coef) c = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() % 2 : rng());  // 0s and 1s too
        std::vector<std::vector<std::uint8_t>> in(k, std::vector<std::uint8_t>(len));
        for (auto& run : in)
          for (auto& b : run) b = static_cast<std::uint8_t>(rng());
        std::vector<std::vector<std::uint8_t>> want(rows, std::vector<std::uint8_t>(len, 0));
        // Coefficients are stored row by row: output i is the XOR over j of coef[i * k + j] times
        // input j.
        for (std::size_t i = 0; i < rows; ++i)
          for (std::size_t j = 0; j < k; ++j)
            for (std::size_t n = 0; n < len; ++n) want[i][n] ^= gf256::mul(coef[i * k + j], in[j][n]);
        std::vector<const std::uint8_t*> in_ptrs;
        for (auto& run : in) in_ptrs.push_back(run.data());
        for (std::size_t kk = 0; kk < kGf256KernelCount; ++kk) {
          const auto kernel = static_cast<Gf256Kernel>(kk);
          if (!gf256_kernel_supported(kernel)) continue;
          // Unlike the mul-add kernels, matrix apply replaces its output; adding into it would
          // leave 0xEE mixed into the result.
          std::vector<std::vector<std::uint8_t>> got(rows, std::vector<std::uint8_t>(len, 0xEE));  // overwritten
          std::vector<std::uint8_t*> out_ptrs;
          for (auto& run : got) out_ptrs.push_back(run.data());
          gf256_matrix_apply_with(kernel, coef, in_ptrs, out_ptrs, len);
          ASSERT_EQ(got, want) << gf256_kernel_name(kernel) << " k=" << k << " rows=" << rows << " len=" << len;
        }
      }
    }
  }
}
