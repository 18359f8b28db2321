/*
 * Scales and sums byte runs over GF(256) in several vector widths, and builds the erasure code's
 * encoder and decoder on that. Both end in gf256_matrix_apply: encode hands it the Cauchy matrix,
 * decode the rows of an inverse that belong to the missing data shards. From there the two affine
 * kernels produce up to eight outputs per pass, while the others go coefficient by coefficient
 * through a multiply-add function. The kernel comes from a process-wide atomic filled at first
 * use; the functions ending in _with take it from their caller and run it without a support check.
 * That atomic is the only mutable state shared between calls.
 */
#include "vrel/link/fec.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
// GCC 12's AVX-512 headers read an "undefined" vector to build broadcasts and
// warn about it from inside the header; the value is never used.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#endif

namespace quenlor {
namespace {

using gf256::kTables;

// Multiplication by c is linear over XOR, so its effect on the eight single-bit bytes describes it
// fully: column j is c * 2^j. For c = 1 column j is just bit j, which gives the identity in this
// layout, 0x0102040810204080.
consteval std::array<std::uint64_t, 256> make_affine_matrices() {
  std::array<std::uint64_t, 256> table{};
  for (unsigned c = 0; c < 256; ++c) {
    for (unsigned j = 0; j < 8; ++j) {
      const std::uint8_t column = gf256::mul(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(1u << j));
      for (unsigned i = 0; i < 8; ++i) {
        // For c = 2 and j = 7 the column is 0x80 * 2 = 0x1D, bits 0, 2, 3 and 4, so bit 7 is set
        // in bytes 7, 5, 4 and 3 of the word.
        if (column & (1u << i)) table[c] |= std::uint64_t{1} << (8 * (7 - i) + j);
      }
    }
  }
  return table;
}

// The bit matrix of every constant, so the affine kernels never build one.
constexpr std::array<std::uint64_t, 256> kAffineMatrices = make_affine_matrices();

// Nibble tables for a constant: c * s = low[s & 15] ^ high[s >> 4].
struct NibbleTables {
  // The kernels read both tables with the aligned load, which faults on an address that is not a
  // multiple of 16.
  alignas(16) std::uint8_t low[16];
  alignas(16) std::uint8_t high[16];
};

// Splitting works because s is the XOR of its two nibbles and the product distributes over XOR.
// For c = 2 and s = 0x93: low[3] = 0x06, high[9] = 2 * 0x90 = 0x3D, and their XOR 0x3B is 2 *
// 0x93.
NibbleTables nibble_tables(std::uint8_t c) noexcept {
  NibbleTables t;
  for (unsigned x = 0; x < 16; ++x) {
    t.low[x] = gf256::mul(c, static_cast<std::uint8_t>(x));
    t.high[x] = gf256::mul(c, static_cast<std::uint8_t>(x << 4));
  }
  return t;
}

// The bytes a vector kernel leaves over, one at a time through the tables.
void mul_add_tail(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::uint8_t c) noexcept {
  // Needs c != 0: log[0] is 0, the same as log[1], so a zero constant would act as 1. Both routes
  // to the kernels drop zero constants beforehand.
  const unsigned lc = kTables.log[c];
  for (std::size_t i = 0; i < n; ++i) {
    // A zero source byte must be skipped for the same reason: its table logarithm of 0 would add c
    // itself instead of nothing.
    if (src[i] != 0) dst[i] ^= kTables.exp[lc + kTables.log[src[i]]];
  }
}

// Gives the same result as mul_add_tail for the same nonzero c, but takes two bytes per step and
// turns a zero source byte into a zero product rather than skipping the write.
void mul_add_scalar(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::uint8_t c) noexcept {
  const unsigned lc = kTables.log[c];
  auto product = [lc](std::uint8_t s) -> std::uint8_t { return s == 0 ? 0 : kTables.exp[lc + kTables.log[s]]; };
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    dst[i] ^= product(src[i]);
    dst[i + 1] ^= product(src[i + 1]);
  }
  // An odd length leaves exactly one byte.
  if (i < n) dst[i] ^= product(src[i]);
}

#if defined(__x86_64__)

// Multiplies 16 bytes at once by using each nibble as an index into a 16-byte table held in a
// register. Loads and stores of the runs are unaligned, so dst and src may start anywhere.
__attribute__((target("ssse3"))) void mul_add_nibble128(std::uint8_t* dst, const std::uint8_t* src, std::size_t n,
                                                        std::uint8_t c) noexcept {
  const NibbleTables t = nibble_tables(c);
  const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(t.low));
  const __m128i high = _mm_load_si128(reinterpret_cast<const __m128i*>(t.high));
  const __m128i mask = _mm_set1_epi8(0x0F);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    // The shuffle returns 0 for an index byte whose top bit is set, so without the mask every
    // source byte from 0x80 up would lose its low-nibble product.
    const __m128i lo = _mm_shuffle_epi8(low, _mm_and_si128(s, mask));
    // There is no byte-wise shift, so the 64-bit one drags the low bits of each neighbouring byte
    // into the upper half of the index; the mask clears them.
    const __m128i hi = _mm_shuffle_epi8(high, _mm_and_si128(_mm_srli_epi64(s, 4), mask));
    __m128i* d = reinterpret_cast<__m128i*>(dst + i);
    _mm_storeu_si128(d, _mm_xor_si128(_mm_loadu_si128(d), _mm_xor_si128(lo, hi)));
  }
  // Between 0 and 15 bytes are left: with n = 37 the loop stops at i = 32 and the tail takes 5.
  mul_add_tail(dst + i, src + i, n - i, c);
}

__attribute__((target("avx2"))) void mul_add_nibble256(std::uint8_t* dst, const std::uint8_t* src, std::size_t n,
                                                       std::uint8_t c) noexcept {
  const NibbleTables t = nibble_tables(c);
  // The 256-bit shuffle looks up within each 128-bit half separately, so both halves need their
  // own copy of the table.
  const __m256i low = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.low)));
  const __m256i high = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.high)));
  const __m256i mask = _mm256_set1_epi8(0x0F);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i lo = _mm256_shuffle_epi8(low, _mm256_and_si256(s, mask));
    const __m256i hi = _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi64(s, 4), mask));
    __m256i* d = reinterpret_cast<__m256i*>(dst + i);
    _mm256_storeu_si256(d, _mm256_xor_si256(_mm256_loadu_si256(d), _mm256_xor_si256(lo, hi)));
  }
  mul_add_tail(dst + i, src + i, n - i, c);
}

// Multiplies by one bit matrix repeated in every 64-bit lane, with no nibble split. The last
// operand of the transform is a constant XORed into each result; it stays 0 because a product has
// no such term.
__attribute__((target("gfni,avx2"))) void mul_add_affine256(std::uint8_t* dst, const std::uint8_t* src, std::size_t n,
                                                            std::uint8_t c) noexcept {
  const __m256i matrix = _mm256_set1_epi64x(static_cast<long long>(gf256_affine_matrix(c)));
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    __m256i* d = reinterpret_cast<__m256i*>(dst + i);
    _mm256_storeu_si256(d, _mm256_xor_si256(_mm256_loadu_si256(d), _mm256_gf2p8affine_epi64_epi8(s, matrix, 0)));
  }
  mul_add_tail(dst + i, src + i, n - i, c);
}

__attribute__((target("avx512f,avx512bw"))) void mul_add_nibble512(std::uint8_t* dst, const std::uint8_t* src,
                                                                   std::size_t n, std::uint8_t c) noexcept {
  const NibbleTables t = nibble_tables(c);
  // One table copy for each of the four 128-bit lanes, as the shuffle does not cross them.
  const __m512i low = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(t.low)));
  const __m512i high = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(t.high)));
  const __m512i mask = _mm512_set1_epi8(0x0F);
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i s = _mm512_loadu_si512(src + i);
    const __m512i lo = _mm512_shuffle_epi8(low, _mm512_and_si512(s, mask));
    const __m512i hi = _mm512_shuffle_epi8(high, _mm512_and_si512(_mm512_srli_epi64(s, 4), mask));
    _mm512_storeu_si512(dst + i, _mm512_xor_si512(_mm512_loadu_si512(dst + i), _mm512_xor_si512(lo, hi)));
  }
  mul_add_tail(dst + i, src + i, n - i, c);
}

// Serves single multiply-adds; whole matrices under the same kernel go through apply_affine512.
// Here up to 63 leftover bytes are done one by one through the tables.
__attribute__((target("gfni,avx512f,avx512bw"))) void mul_add_affine512(std::uint8_t* dst, const std::uint8_t* src,
                                                                        std::size_t n, std::uint8_t c) noexcept {
  const __m512i matrix = _mm512_set1_epi64(static_cast<long long>(gf256_affine_matrix(c)));
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i s = _mm512_loadu_si512(src + i);
    _mm512_storeu_si512(dst + i,
                        _mm512_xor_si512(_mm512_loadu_si512(dst + i), _mm512_gf2p8affine_epi64_epi8(s, matrix, 0)));
  }
  mul_add_tail(dst + i, src + i, n - i, c);
}

// One pass over the inputs for up to kGroup outputs at a time: each input
// vector is loaded once and folded into every output's accumulator, and the
// group's bit matrices are laid out beforehand so that each is one broadcast
// load inside the loop.
constexpr std::size_t kGroup = 8;

// Holds the matrices of one group for all inputs, 16 KiB on the stack and left uninitialized. Only
// the first k * group words are valid after fill_group, and k must not exceed kMaxShards.
struct GroupMatrices {
  std::size_t group;
  std::uint64_t m[kGroup * CauchyCodec::kMaxShards];  // [j * group + g]
};

// Reorders the coefficients from output-major to input-major, so the inner loop reads consecutive
// words. With 10 rows and k = 3 the second group has first = 8 and group = 2, and its m[3] (j = 1,
// g = 1) comes from coef[9 * 3 + 1].
void fill_group(GroupMatrices& gm, const std::uint8_t* coef, std::size_t first, std::size_t group,
                std::size_t k) noexcept {
  gm.group = group;
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t g = 0; g < group; ++g) gm.m[j * group + g] = kAffineMatrices[coef[(first + g) * k + j]];
}

__attribute__((target("gfni,avx512f,avx512bw"))) void apply_affine512(const std::uint8_t* coef, std::size_t rows,
                                                                      std::size_t k, const std::uint8_t* const* in,
                                                                      std::uint8_t* const* out, std::size_t len) noexcept {
  GroupMatrices gm;
  for (std::size_t first = 0; first < rows; first += kGroup) {
    fill_group(gm, coef, first, std::min(kGroup, rows - first), k);
    // A length of 100 takes two steps, the second with the low 36 mask bits set. A full 64 bytes
    // gets its own case because shifting a 64-bit value by 64 is undefined.
    for (std::size_t off = 0; off < len; off += 64) {
      // The last step loads and stores only the bytes that remain.
      const __mmask64 mask = len - off >= 64 ? ~__mmask64{0} : (__mmask64{1} << (len - off)) - 1;
      __m512i acc[kGroup];
      // Starting from zero instead of the old output is what makes this overwrite rather than add.
      for (std::size_t g = 0; g < gm.group; ++g) acc[g] = _mm512_setzero_si512();
      for (std::size_t j = 0; j < k; ++j) {
        // Masked-off bytes are not accessed, so a run may end right before an unmapped page; they
        // read as zero.
        const __m512i x = _mm512_maskz_loadu_epi8(mask, in[j] + off);
        const std::uint64_t* m = &gm.m[j * gm.group];
        for (std::size_t g = 0; g < gm.group; ++g) {
          acc[g] = _mm512_xor_si512(acc[g], _mm512_gf2p8affine_epi64_epi8(x, _mm512_set1_epi64(static_cast<long long>(m[g])), 0));
        }
      }
      for (std::size_t g = 0; g < gm.group; ++g) _mm512_mask_storeu_epi8(out[first + g] + off, mask, acc[g]);
    }
  }
}

// Every step loads and stores 32 full bytes, so len must be a multiple of 32; zero does nothing.
// The outputs are indexed from 0 within the group, hence the caller passes out + first.
__attribute__((target("gfni,avx2"))) void apply_affine256_rows(const GroupMatrices& gm, std::size_t k,
                                                               const std::uint8_t* const* in, std::size_t in_off,
                                                               std::uint8_t* const* out, std::size_t out_off,
                                                               std::size_t len) noexcept {
  for (std::size_t off = 0; off < len; off += 32) {
    __m256i acc[kGroup];
    for (std::size_t g = 0; g < gm.group; ++g) acc[g] = _mm256_setzero_si256();
    for (std::size_t j = 0; j < k; ++j) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[j] + in_off + off));
      const std::uint64_t* m = &gm.m[j * gm.group];
      for (std::size_t g = 0; g < gm.group; ++g) {
        acc[g] = _mm256_xor_si256(acc[g], _mm256_gf2p8affine_epi64_epi8(x, _mm256_set1_epi64x(static_cast<long long>(m[g])), 0));
      }
    }
    for (std::size_t g = 0; g < gm.group; ++g) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[g] + out_off + off), acc[g]);
    }
  }
}

void apply_affine256(const std::uint8_t* coef, std::size_t rows, std::size_t k, const std::uint8_t* const* in,
                     std::uint8_t* const* out, std::size_t len) noexcept {
  // For len = 100, whole is 96 and rest is 4; below 32 bytes whole is 0 and only the padded step
  // does work.
  const std::size_t whole = len / 32 * 32, rest = len - whole;
  GroupMatrices gm;
  // The bytes past the last whole vector go through one padded vector step.
  alignas(32) std::uint8_t tail_in[CauchyCodec::kMaxShards][32];
  alignas(32) std::uint8_t tail_out[kGroup][32];
  const std::uint8_t* tail_in_ptrs[CauchyCodec::kMaxShards];
  std::uint8_t* tail_out_ptrs[kGroup];
  // The padded inputs are built once, since every group of outputs reads the same ones.
  if (rest != 0) {
    for (std::size_t j = 0; j < k; ++j) {
      // The padding never reaches an output; clearing it keeps the vector load from reading
      // indeterminate bytes.
      std::memset(tail_in[j], 0, 32);
      std::memcpy(tail_in[j], in[j] + whole, rest);
      tail_in_ptrs[j] = tail_in[j];
    }
    for (std::size_t g = 0; g < kGroup; ++g) tail_out_ptrs[g] = tail_out[g];
  }
  for (std::size_t first = 0; first < rows; first += kGroup) {
    fill_group(gm, coef, first, std::min(kGroup, rows - first), k);
    apply_affine256_rows(gm, k, in, 0, out + first, 0, whole);
    if (rest != 0) {
      apply_affine256_rows(gm, k, tail_in_ptrs, 0, tail_out_ptrs, 0, 32);
      // Only rest bytes are copied out, so memory after the end of an output is untouched. The
      // next group may reuse tail_out because the padded step overwrites all 32 bytes of each
      // entry it uses.
      for (std::size_t g = 0; g < gm.group; ++g) std::memcpy(out[first + g] + whole, tail_out[g], rest);
    }
  }
}

#endif  // __x86_64__

using KernelFn = void (*)(std::uint8_t*, const std::uint8_t*, std::size_t, std::uint8_t) noexcept;

// On other processors than x86-64 the vector functions do not exist, so every enumerator maps to
// the scalar loop there.
KernelFn kernel_fn(Gf256Kernel kernel) noexcept {
  switch (kernel) {
#if defined(__x86_64__)
    case Gf256Kernel::Affine512: return &mul_add_affine512;
    case Gf256Kernel::Nibble512: return &mul_add_nibble512;
    case Gf256Kernel::Affine256: return &mul_add_affine256;
    case Gf256Kernel::Nibble256: return &mul_add_nibble256;
    case Gf256Kernel::Nibble128: return &mul_add_nibble128;
#endif
    default: return &mul_add_scalar;
  }
}

// The choice, 255 until made. Threads racing on the first use each compute and
// store the same value, so relaxed order is enough.
std::atomic<std::uint8_t> g_kernel_choice{255};

// Takes the first supported enumerator, so the order of Gf256Kernel decides the preference and
// kGf256KernelCount must cover it. Scalar is supported everywhere, so the loop finds a kernel at
// the latest there.
Gf256Kernel choose_kernel() noexcept {
  for (std::size_t i = 0; i < kGf256KernelCount; ++i) {
    const auto kernel = static_cast<Gf256Kernel>(i);
    if (gf256_kernel_supported(kernel)) return kernel;
  }
  return Gf256Kernel::Scalar;
}

}  // namespace

bool gf256_kernel_supported(Gf256Kernel kernel) noexcept {
#if defined(__x86_64__)
  // __builtin_cpu_supports also checks that the system saves the wide registers.
  __builtin_cpu_init();
  // Each case must ask for exactly the features in the target attributes of that kernel's
  // functions, or an illegal instruction could follow. A new kernel needs both kept in step.
  switch (kernel) {
    case Gf256Kernel::Affine512:
      return __builtin_cpu_supports("gfni") && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512bw");
    case Gf256Kernel::Nibble512: return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    case Gf256Kernel::Affine256: return __builtin_cpu_supports("gfni") && __builtin_cpu_supports("avx2");
    case Gf256Kernel::Nibble256: return __builtin_cpu_supports("avx2");
    case Gf256Kernel::Nibble128: return __builtin_cpu_supports("ssse3");
    case Gf256Kernel::Scalar: return true;
  }
  return false;
#else
  return kernel == Gf256Kernel::Scalar;
#endif
}

// 255 cannot be mistaken for a choice, as the enumerators run from 0 to 5. The result is returned
// from the local value, so it does not depend on whose store lands last.
Gf256Kernel gf256_kernel_choice() noexcept {
  std::uint8_t choice = g_kernel_choice.load(std::memory_order_relaxed);
  if (choice == 255) {
    choice = static_cast<std::uint8_t>(choose_kernel());
    g_kernel_choice.store(choice, std::memory_order_relaxed);
  }
  return static_cast<Gf256Kernel>(choice);
}

std::string_view gf256_kernel_name(Gf256Kernel kernel) noexcept {
  switch (kernel) {
    case Gf256Kernel::Affine512: return "affine, 512-bit";
    case Gf256Kernel::Nibble512: return "nibble tables, 512-bit";
    case Gf256Kernel::Affine256: return "affine, 256-bit";
    case Gf256Kernel::Nibble256: return "nibble tables, 256-bit";
    case Gf256Kernel::Nibble128: return "nibble tables, 128-bit";
    case Gf256Kernel::Scalar: return "scalar";
  }
  return "unknown";
}

std::uint64_t gf256_affine_matrix(std::uint8_t c) noexcept { return kAffineMatrices[c]; }

void gf256_mul_add_with(Gf256Kernel kernel, std::span<std::uint8_t> dst, std::span<const std::uint8_t> src,
                        std::uint8_t c) noexcept {
  // Upholds the kernels' rule that c is nonzero. The length comes from dst alone; src is not
  // measured.
  if (c == 0 || dst.empty()) return;
  kernel_fn(kernel)(dst.data(), src.data(), dst.size(), c);
}

void gf256_mul_add(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, std::uint8_t c) noexcept {
  gf256_mul_add_with(gf256_kernel_choice(), dst, src, c);
}

void gf256_matrix_apply_with(Gf256Kernel kernel, std::span<const std::uint8_t> coefficients,
                             std::span<const std::uint8_t* const> in, std::span<std::uint8_t* const> out,
                             std::size_t len) noexcept {
  const std::size_t k = in.size(), rows = out.size();
  if (len == 0 || rows == 0) return;
#if defined(__x86_64__)
  // The affine paths need no special case for the coefficients 0 and 1: their matrices are all
  // zero bits and the identity.
  if (kernel == Gf256Kernel::Affine512) return apply_affine512(coefficients.data(), rows, k, in.data(), out.data(), len);
  if (kernel == Gf256Kernel::Affine256) return apply_affine256(coefficients.data(), rows, k, in.data(), out.data(), len);
#endif
  const KernelFn mul_add = kernel_fn(kernel);
  for (std::size_t i = 0; i < rows; ++i) {
    // The output is cleared before any input is read, so no output may overlap an input; an
    // overlapping one would be wiped first.
    std::memset(out[i], 0, len);
    for (std::size_t j = 0; j < k; ++j) {
      const std::uint8_t c = coefficients[i * k + j];
      // A coefficient of 1 needs no multiplication, and one of 0 must not reach a kernel, which
      // would treat it as 1.
      if (c == 1) {
        xor_into({out[i], len}, {in[j], len});
      } else if (c != 0) {
        mul_add(out[i], in[j], len, c);
      }
    }
  }
}

void gf256_matrix_apply(std::span<const std::uint8_t> coefficients, std::span<const std::uint8_t* const> in,
                        std::span<std::uint8_t* const> out, std::size_t len) noexcept {
  gf256_matrix_apply_with(gf256_kernel_choice(), coefficients, in, out, len);
}

// Works in steps of 32, then 4, then 1 byte: 45 bytes are one block, three words and one byte.
// Copying through locals with memcpy allows any alignment without breaking the aliasing rules.
void xor_into(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) noexcept {
  std::uint8_t* d = dst.data();
  const std::uint8_t* s = src.data();
  std::size_t n = dst.size();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    std::uint64_t a[4], b[4];
    std::memcpy(a, d + i, 32);
    std::memcpy(b, s + i, 32);
    for (int w = 0; w < 4; ++w) a[w] ^= b[w];
    std::memcpy(d + i, a, 32);
  }
  for (; i + 4 <= n; i += 4) {
    std::uint32_t a, b;
    std::memcpy(&a, d + i, 4);
    std::memcpy(&b, s + i, 4);
    a ^= b;
    std::memcpy(d + i, &a, 4);
  }
  for (; i < n; ++i) d[i] ^= s[i];
}

std::string_view fec_error_name(FecError error) noexcept {
  switch (error) {
    case FecError::BadParams: return "BadParams";
    case FecError::TooFewShards: return "TooFewShards";
    case FecError::BadShardLen: return "BadShardLen";
  }
  return "Unknown";
}

namespace {

// dst ^= c * src, with 0 skipped and 1 a plain XOR: neither reaches a kernel.
void combine(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, std::uint8_t c) noexcept {
  if (c == 0) return;
  if (c == 1) {
    xor_into(dst, src);
  } else {
    gf256_mul_add(dst, src, c);
  }
}

}  // namespace

std::expected<CauchyCodec, FecError> CauchyCodec::create(std::size_t k, std::size_t r) {
  // The order matters: k is bounded first, so kMaxShards - k cannot wrap, and comparing r with it
  // avoids a sum that could overflow. With k = 200, r = 56 is accepted and 57 refused.
  if (k == 0 || r == 0 || k > kMaxShards || r > kMaxShards - k) return std::unexpected(FecError::BadParams);
  std::vector<std::uint8_t> matrix(r * k);
  // For k = 2 and r = 2 the rows are inv(2), inv(3) and inv(3), inv(2). With k = 1 the first entry
  // is inv(1) = 1, so the first parity shard is a plain copy of the data.
  for (std::size_t i = 0; i < r; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      // x = k + i >= k > y = j, so x xor y is never 0 and always below 256.
      matrix[i * k + j] = gf256::inv(static_cast<std::uint8_t>((k + i) ^ j));
    }
  }
  return CauchyCodec(k, r, std::move(matrix));
}

std::expected<void, FecError> CauchyCodec::encode(std::span<const std::span<const std::uint8_t>> data,
                                                  std::span<const std::span<std::uint8_t>> parity) const {
  // Since create refuses k = 0, passing this check also means data[0] exists.
  if (data.size() != k_ || parity.size() != r_) return std::unexpected(FecError::BadParams);
  const std::size_t len = data[0].size();
  if (len == 0) return std::unexpected(FecError::BadShardLen);
  for (const auto& run : data) {
    if (run.size() != len) return std::unexpected(FecError::BadShardLen);
  }
  for (const auto& run : parity) {
    if (run.size() != len) return std::unexpected(FecError::BadShardLen);
  }
  // Left uninitialized on purpose of use: only the first k_ and r_ pointers are set, and only
  // those are passed on.
  std::array<const std::uint8_t*, kMaxShards> in;
  std::array<std::uint8_t*, kMaxShards> out;
  for (std::size_t j = 0; j < k_; ++j) in[j] = data[j].data();
  for (std::size_t i = 0; i < r_; ++i) out[i] = parity[i].data();
  gf256_matrix_apply(matrix_, std::span(in).first(k_), std::span(out).first(r_), len);
  return {};
}

namespace {

// In-place Gauss-Jordan inversion of an n x n matrix over GF(256); false when
// some column has no pivot. `a` becomes garbage; `out` becomes the inverse.
bool invert(std::vector<std::uint8_t>& a, std::vector<std::uint8_t>& out, std::size_t n) {
  // Starts as the identity and receives every row operation done on a, so it holds the inverse
  // once a has been reduced to the identity.
  out.assign(n * n, 0);
  for (std::size_t i = 0; i < n; ++i) out[i * n + i] = 1;
  auto row = [n](std::vector<std::uint8_t>& m, std::size_t r) { return std::span(m).subspan(r * n, n); };
  for (std::size_t col = 0; col < n; ++col) {
    // Searches from the diagonal down only, because the rows above already hold the pivots of
    // earlier columns.
    std::size_t pivot = col;
    while (pivot < n && a[pivot * n + col] == 0) ++pivot;
    if (pivot == n) return false;
    if (pivot != col) {
      std::swap_ranges(row(a, pivot).begin(), row(a, pivot).end(), row(a, col).begin());
      std::swap_ranges(row(out, pivot).begin(), row(out, pivot).end(), row(out, col).begin());
    }
    // Read before the loop, which overwrites the pivot with 1; all other entries of both rows need
    // the original factor.
    const std::uint8_t scale = gf256::inv(a[col * n + col]);
    for (std::size_t j = 0; j < n; ++j) {
      a[col * n + j] = gf256::mul(a[col * n + j], scale);
      out[col * n + j] = gf256::mul(out[col * n + j], scale);
    }
    for (std::size_t u = 0; u < n; ++u) {
      // Copied by value because the first combine clears this very entry, and the second needs the
      // same factor.
      const std::uint8_t e = a[u * n + col];
      // The pivot row must be left out: its own entry is 1, so combining it with itself would turn
      // it to zero.
      if (u == col || e == 0) continue;
      // Subtraction is XOR here, so adding e times the pivot row gives e ^ e * 1 = 0 in this
      // column. For rows 1 0 and 2 3, the first column turns the second row into 0 3 and its row
      // in out into 2 1.
      combine(row(a, u), row(a, col), e);
      combine(row(out, u), row(out, col), e);
    }
  }
  return true;
}

}  // namespace

std::expected<void, FecError> CauchyCodec::decode(std::span<std::optional<std::vector<std::uint8_t>>> shards) const {
  if (shards.size() != k_ + r_) return std::unexpected(FecError::BadParams);
  bool all_data = true;
  // With all data present the call succeeds at once, without comparing lengths and whatever parity
  // is missing.
  for (std::size_t j = 0; j < k_; ++j) all_data = all_data && shards[j].has_value();
  if (all_data) return {};

  // The first k present shards, data before parity.
  std::vector<std::size_t> chosen;
  chosen.reserve(k_);
  // Taking data first gives more identity rows and so less elimination. Present shards beyond the
  // first k are ignored, their lengths included.
  for (std::size_t f = 0; f < shards.size() && chosen.size() < k_; ++f) {
    if (shards[f]) chosen.push_back(f);
  }
  if (chosen.size() < k_) return std::unexpected(FecError::TooFewShards);
  const std::size_t len = shards[chosen[0]]->size();
  for (std::size_t f : chosen) {
    if (shards[f]->size() != len) return std::unexpected(FecError::BadShardLen);
  }
  if (len == 0) return std::unexpected(FecError::TooFewShards);

  // Row t says how chosen[t] was made from the data: a unit row for a data shard, the codec's own
  // row for parity. With k = 3, r = 2 and shard 1 lost, chosen is 0, 2, 3 and the rows are 1 0 0,
  // then 0 0 1, then parity row 0; the zero on the second diagonal place forces a row swap in
  // invert.
  std::vector<std::uint8_t> a(k_ * k_, 0);
  for (std::size_t t = 0; t < k_; ++t) {
    const std::size_t f = chosen[t];
    if (f < k_) {
      a[t * k_ + f] = 1;
    } else {
      std::memcpy(&a[t * k_], &matrix_[(f - k_) * k_], k_);
    }
  }
  std::vector<std::uint8_t> inverse;
  if (!invert(a, inverse, k_)) return std::unexpected(FecError::TooFewShards);

  // The rows of the inverse that give the missing data shards.
  std::vector<std::uint8_t> rows;
  std::vector<std::size_t> missing;
  std::vector<std::vector<std::uint8_t>> rebuilt;
  // Row w of the inverse expresses data shard w through the chosen shards, so only rows of missing
  // shards are kept. They are appended in the same order as missing and rebuilt, which ties the
  // three together by position.
  for (std::size_t w = 0; w < k_; ++w) {
    if (shards[w]) continue;
    missing.push_back(w);
    // The end is formed by pointer arithmetic, since indexing at (w + 1) * k_ would step outside
    // the vector for the last row.
    rows.insert(rows.end(), &inverse[w * k_], &inverse[w * k_] + k_);
    rebuilt.emplace_back(len);
  }
  std::array<const std::uint8_t*, kMaxShards> in;
  std::array<std::uint8_t*, kMaxShards> out;
  // The inputs must follow the order of chosen, not plain shard order from 0: column t of the
  // inverse belongs to chosen[t]. In the example above they are shards 0, 2 and 3.
  for (std::size_t t = 0; t < k_; ++t) in[t] = shards[chosen[t]]->data();
  for (std::size_t m = 0; m < missing.size(); ++m) out[m] = rebuilt[m].data();
  gf256_matrix_apply(rows, std::span(in).first(k_), std::span(out).first(missing.size()), len);

  // Every check has passed: only now is anything written.
  for (std::size_t m = 0; m < missing.size(); ++m) shards[missing[m]] = std::move(rebuilt[m]);
  return {};
}

}  // namespace quenlor
