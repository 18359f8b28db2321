// GF(2^8) arithmetic and the systematic Cauchy Reed-Solomon erasure code that
// both codes of the link stand on: the block code encodes and rebuilds whole
// blocks with `CauchyCodec`, the sliding code combines and solves symbols with
// the field operations and `gf256_mul_add` directly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quenlor {

// The field: polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D), generator 2.
namespace gf256 {

struct Tables {
  // exp[i] = 2^(i mod 255), twice the period long so that log a + log b (at
  // most 508) indexes it without a modulo.
  std::array<std::uint8_t, 512> exp{};
  // log[v] for v = 1..255; log[0] is 0 and never used as a logarithm.
  std::array<std::uint8_t, 256> log{};
};

consteval Tables make_tables() {
  Tables t;
  unsigned x = 1;
  for (unsigned i = 0; i < 255; ++i) {
    t.exp[i] = static_cast<std::uint8_t>(x);
    t.log[x] = static_cast<std::uint8_t>(i);
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  for (unsigned i = 255; i < 512; ++i) t.exp[i] = t.exp[i - 255];
  return t;
}

inline constexpr Tables kTables = make_tables();

constexpr std::uint8_t mul(std::uint8_t a, std::uint8_t b) noexcept {
  if (a == 0 || b == 0) return 0;
  return kTables.exp[kTables.log[a] + kTables.log[b]];
}

// inv(0) is not defined; callers never ask for it.
constexpr std::uint8_t inv(std::uint8_t a) noexcept { return kTables.exp[kTables.log[a] ^ 255]; }

}  // namespace gf256

// The multiply-add kernels, in the order of preference at the first use.
enum class Gf256Kernel : std::uint8_t {
  Affine512,   // GFNI with AVX-512: affine transform by the bit matrix of c
  Nibble512,   // AVX-512BW: two 16-entry lookups by byte shuffle
  Affine256,   // GFNI with AVX2
  Nibble256,   // AVX2
  Nibble128,   // SSSE3
  Scalar,      // the exponent and logarithm tables
};
inline constexpr std::size_t kGf256KernelCount = 6;

// dst[n] ^= c * src[n] for every n of dst; src is at least as long as dst. Runs
// the kernel chosen once for the process.
void gf256_mul_add(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, std::uint8_t c) noexcept;
// The kernel the process uses, chosen at the first call.
Gf256Kernel gf256_kernel_choice() noexcept;
// For tests and benchmarks: whether this processor can run a kernel, and a
// multiply-add forced through it (the caller checks support first).
bool gf256_kernel_supported(Gf256Kernel kernel) noexcept;
void gf256_mul_add_with(Gf256Kernel kernel, std::span<std::uint8_t> dst, std::span<const std::uint8_t> src,
                        std::uint8_t c) noexcept;
std::string_view gf256_kernel_name(Gf256Kernel kernel) noexcept;
// The 8x8 bit matrix of multiplication by c under 0x11D, in the layout of the
// affine-transform instruction: byte 7 - i has bit j set when bit i of
// c * 2^j is set. The instruction's own multiply reduces by 0x11B, so the
// affine kernels go through this matrix instead.
std::uint64_t gf256_affine_matrix(std::uint8_t c) noexcept;
// out[i][n] = sum_j coefficients[i * k + j] * in[j][n] for n < len, overwriting
// the outputs: encoding a block and rebuilding its lost shards both come down
// to this. The affine kernels do it in one pass that keeps every output of a
// group in registers; the others make one multiply-add per coefficient.
void gf256_matrix_apply(std::span<const std::uint8_t> coefficients, std::span<const std::uint8_t* const> in,
                        std::span<std::uint8_t* const> out, std::size_t len) noexcept;
void gf256_matrix_apply_with(Gf256Kernel kernel, std::span<const std::uint8_t> coefficients,
                             std::span<const std::uint8_t* const> in, std::span<std::uint8_t* const> out,
                             std::size_t len) noexcept;
// dst[n] ^= src[n]: the multiply-add for c = 1.
void xor_into(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) noexcept;

enum class FecError : std::uint8_t { BadParams, TooFewShards, BadShardLen };
std::string_view fec_error_name(FecError error) noexcept;

// Data shards 0..k-1 travel as they are; parity shard i (index k + i) is
// sum_j entry(i, j) * data j, with entry(i, j) = inv((k + i) xor j). Every
// square submatrix of that Cauchy matrix is invertible, so any k of the k + r
// shards rebuild the block. Immutable after create: safe on several threads.
class CauchyCodec {
 public:
  static constexpr std::size_t kMaxShards = 256;

  static std::expected<CauchyCodec, FecError> create(std::size_t k, std::size_t r);

  std::size_t k() const noexcept { return k_; }
  std::size_t r() const noexcept { return r_; }
  std::uint8_t entry(std::size_t row, std::size_t col) const noexcept { return matrix_[row * k_ + col]; }

  // Fills every parity run; all runs must share one non-zero length.
  std::expected<void, FecError> encode(std::span<const std::span<const std::uint8_t>> data,
                                       std::span<const std::span<std::uint8_t>> parity) const;
  // Rebuilds every missing data shard in place from the first k present shards.
  // Missing parity stays missing; nothing is written unless the whole decode
  // succeeds.
  std::expected<void, FecError> decode(std::span<std::optional<std::vector<std::uint8_t>>> shards) const;

 private:
  CauchyCodec(std::size_t k, std::size_t r, std::vector<std::uint8_t> matrix)
      : k_(k), r_(r), matrix_(std::move(matrix)) {}

  std::size_t k_;
  std::size_t r_;
  std::vector<std::uint8_t> matrix_;  // r rows of k, row-major
};

}  // namespace quenlor
