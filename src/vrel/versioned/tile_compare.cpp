/*
 * Answers, for sixteen versions at once, which are at or below a reader's version, and decides
 * which compare form the process uses. The choice is computed on first use from what the processor
 * supports and cached in one atomic byte; a caller takes it from there and passes it back with its
 * versions. The vector forms must agree bit for bit with the scalar one, so a change to one form's
 * bit order or edge cases has to be made in all of them.
 */
#include "vrel/versioned/tile_compare.hpp"

#include <atomic>
#include <climits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quenlor {

namespace {

std::uint16_t at_or_below_scalar(const std::uint64_t* v, std::uint64_t reader) noexcept {
  std::uint16_t mask = 0;
  // With reader 7 and versions 5, 9, 7 in the first three slots, bits 0 and 2 are set: equality
  // counts as visible.
  for (unsigned i = 0; i < 16; ++i) mask |= static_cast<std::uint16_t>(v[i] <= reader) << i;
  return mask;
}

#if defined(__x86_64__)

// Unsigned compares, two registers of eight versions.
__attribute__((target("avx512f"))) std::uint16_t at_or_below_512(const std::uint64_t* v,
                                                                   std::uint64_t reader) noexcept {
  const __m512i r = _mm512_set1_epi64(static_cast<long long>(reader));
  // The loads are unaligned ones, so `v` needs no special alignment, but all sixteen versions must
  // be readable.
  const __mmask8 low = _mm512_cmple_epu64_mask(_mm512_loadu_si512(v), r);
  const __mmask8 high = _mm512_cmple_epu64_mask(_mm512_loadu_si512(v + 8), r);
  // Bit 0 of `high` stands for v[8], so it moves up by eight.
  return static_cast<std::uint16_t>(low | (high << 8));
}

// The narrower sets compare signed only: flipping the top bit of both sides turns
// unsigned order into signed order. A version above the reader is the complement.
__attribute__((target("avx2"))) std::uint16_t at_or_below_256(const std::uint64_t* v, std::uint64_t reader) noexcept {
  // With the top bit flipped, 0 becomes the smallest signed value and 2^63 becomes 0, so 0 still
  // sorts below 2^63.
  const __m256i flip = _mm256_set1_epi64x(LLONG_MIN);
  const __m256i r = _mm256_xor_si256(_mm256_set1_epi64x(static_cast<long long>(reader)), flip);
  unsigned above = 0;
  for (unsigned i = 0; i < 4; ++i) {
    const __m256i x = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + 4 * i)), flip);
    // A compare leaves each 64-bit lane all ones or all zeros, and movemask gathers the four top
    // bits. For i = 2 they cover v[8] to v[11] and land in bits 8 to 11.
    above |= static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(x, r)))) << (4 * i);
  }
  // If only v[1] and v[2] are above the reader, `above` is 0x0006 and the answer is 0xFFF9; the
  // cast drops the upper bits that the complement sets.
  return static_cast<std::uint16_t>(~above);
}

// The same method as the 256-bit form, with eight registers of two versions; the signed 64-bit
// compare is what needs SSE4.2.
__attribute__((target("sse4.2"))) std::uint16_t at_or_below_128(const std::uint64_t* v, std::uint64_t reader) noexcept {
  const __m128i flip = _mm_set1_epi64x(LLONG_MIN);
  const __m128i r = _mm_xor_si128(_mm_set1_epi64x(static_cast<long long>(reader)), flip);
  unsigned above = 0;
  for (unsigned i = 0; i < 8; ++i) {
    const __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 2 * i)), flip);
    above |= static_cast<unsigned>(_mm_movemask_pd(_mm_castsi128_pd(_mm_cmpgt_epi64(x, r)))) << (2 * i);
  }
  return static_cast<std::uint16_t>(~above);
}

#endif

// The choice, 255 until made. Threads racing on the first use each compute and store
// the same value, so relaxed order is enough.
std::atomic<std::uint8_t> g_choice{255};

// Relies on the enum running from widest to scalar: the first supported form wins.
TileCompare widest() noexcept {
  for (std::size_t i = 0; i < kTileCompareCount; ++i) {
    const auto form = static_cast<TileCompare>(i);
    if (tile_compare_supported(form)) return form;
  }
  return TileCompare::Scalar;
}

}  // namespace

bool tile_compare_supported(TileCompare form) noexcept {
#if defined(__x86_64__)
  // The support checks read data this call fills in, which may not be ready yet during static
  // initialization; calling it again does no harm.
  __builtin_cpu_init();
  switch (form) {
    case TileCompare::Wide512: return __builtin_cpu_supports("avx512f");
    case TileCompare::Wide256: return __builtin_cpu_supports("avx2");
    case TileCompare::Wide128: return __builtin_cpu_supports("sse4.2");
    case TileCompare::Scalar: return true;
  }
  return false;
#else
  return form == TileCompare::Scalar;
#endif
}

TileCompare tile_compare_choice() noexcept {
  std::uint8_t choice = g_choice.load(std::memory_order_relaxed);
  // No form has the value 255, since the enum runs from 0 to 3.
  if (choice == 255) {
    choice = static_cast<std::uint8_t>(widest());
    g_choice.store(choice, std::memory_order_relaxed);
  }
  return static_cast<TileCompare>(choice);
}

void tile_compare_force_for_tests(std::optional<TileCompare> form) noexcept {
  // Storing 255 makes the next tile_compare_choice compute the widest form again; a caller already
  // holding a form keeps it.
  g_choice.store(form ? static_cast<std::uint8_t>(*form) : 255, std::memory_order_relaxed);
}

std::string_view tile_compare_name(TileCompare form) noexcept {
  switch (form) {
    case TileCompare::Wide512: return "512-bit";
    case TileCompare::Wide256: return "256-bit";
    case TileCompare::Wide128: return "128-bit";
    case TileCompare::Scalar: break;
  }
  return "scalar";
}

std::uint16_t tile_versions_at_or_below(TileCompare form, const std::uint64_t* versions,
                                        std::uint64_t reader) noexcept {
#if defined(__x86_64__)
  // The form is not checked here: one the processor lacks would execute an illegal instruction.
  switch (form) {
    case TileCompare::Wide512: return at_or_below_512(versions, reader);
    case TileCompare::Wide256: return at_or_below_256(versions, reader);
    case TileCompare::Wide128: return at_or_below_128(versions, reader);
    case TileCompare::Scalar: break;
  }
#else
  (void)form;
#endif
  return at_or_below_scalar(versions, reader);
}

}  // namespace quenlor
