// The item hashing of the sketches. It decides which bits of a shared file an item
// touches, so it is part of every sketch's file format: no seed, no per-process key,
// and every byte read one at a time, so any process on any host or build derives the
// same positions from the same bytes.
//
//   sketch_hashes(item)   two FNV-1a 64 passes (two offset bases), each finished by fmix64
//   first_hash(item)      the first of them alone; the _two forms hash two items at once
//   fast_range(x, n)      x mapped onto 0..n-1 by the high half of the 128-bit x * n
//   bloom_key_hash(k, s)  the key hash of the in-process filters (TinyBloom, FineBloom)
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vrel/base/fnv_hash.hpp"

namespace quenlor::sketch {

using quenlor::fnv1a_64;
using quenlor::kFnvPrime64;
inline constexpr std::uint64_t kSketchBasis1 = kFnvOffsetBasis64;       // the standard FNV-1a basis
inline constexpr std::uint64_t kSketchBasis2 = 0x84222325CBF29CE4ULL;  // its 32-bit halves exchanged

// The MurmurHash3 64-bit finaliser: a bijection that maps 0 to 0.
constexpr std::uint64_t fmix64(std::uint64_t x) noexcept {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDULL;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ULL;
  x ^= x >> 33;
  return x;
}

struct SketchHashes {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
};

// Both passes in one loop: their multiplications do not depend on each other, so
// they overlap and the pair costs about what one hash does. Still byte by byte, but
// eight bytes to a turn of the loop, each byte xored into both before either
// multiplies: the compiler then keeps each pass in its own register, five
// instructions a byte rather than six, and pays the loop's count once per eight.
constexpr SketchHashes sketch_hashes(std::span<const std::uint8_t> item) noexcept {
  std::uint64_t a = kSketchBasis1, b = kSketchBasis2;
  const std::uint8_t* p = item.data();
  std::size_t left = item.size();
  for (; left >= 8; left -= 8, p += 8) {
#pragma GCC unroll 8
    for (std::size_t i = 0; i < 8; ++i) {
      a ^= p[i];
      b ^= p[i];
      a *= kFnvPrime64;
      b *= kFnvPrime64;
    }
  }
  for (; left != 0; --left, ++p) {
    a = (a ^ *p) * kFnvPrime64;
    b = (b ^ *p) * kFnvPrime64;
  }
  return {fmix64(a), fmix64(b)};
}

// The first hash alone, for a structure that needs no second.
constexpr std::uint64_t first_hash(std::span<const std::uint8_t> item) noexcept {
  return fmix64(fnv1a_64(item, kSketchBasis1));
}

// FNV-1a 64 of two items from each of `bases`, at once. One item's chains wait on
// their own multiplications byte after byte; two items' chains overlap in those waits,
// which is about the most the registers hold. The bytes both items have run in
// lockstep, the rest of the longer one alone.
template <std::size_t B>
constexpr std::array<std::array<std::uint64_t, B>, 2> fnv1a_64_two(std::span<const std::uint8_t> x,
                                                                   std::span<const std::uint8_t> y,
                                                                   const std::array<std::uint64_t, B>& bases) noexcept {
  std::array<std::uint64_t, B> hx = bases, hy = bases;
  const std::size_t common = x.size() < y.size() ? x.size() : y.size();
  for (std::size_t i = 0; i < common; ++i) {
    for (std::size_t b = 0; b < B; ++b) {
      hx[b] = (hx[b] ^ x[i]) * kFnvPrime64;
      hy[b] = (hy[b] ^ y[i]) * kFnvPrime64;
    }
  }
  for (std::size_t i = common; i < x.size(); ++i)
    for (std::size_t b = 0; b < B; ++b) hx[b] = (hx[b] ^ x[i]) * kFnvPrime64;
  for (std::size_t i = common; i < y.size(); ++i)
    for (std::size_t b = 0; b < B; ++b) hy[b] = (hy[b] ^ y[i]) * kFnvPrime64;
  return {hx, hy};
}

// sketch_hashes and first_hash of two items, equal to theirs, for a run of items.
constexpr std::array<SketchHashes, 2> sketch_hashes_two(std::span<const std::uint8_t> x,
                                                        std::span<const std::uint8_t> y) noexcept {
  const auto h = fnv1a_64_two<2>(x, y, {kSketchBasis1, kSketchBasis2});
  return {SketchHashes{fmix64(h[0][0]), fmix64(h[0][1])}, SketchHashes{fmix64(h[1][0]), fmix64(h[1][1])}};
}
constexpr std::array<std::uint64_t, 2> first_hash_two(std::span<const std::uint8_t> x,
                                                      std::span<const std::uint8_t> y) noexcept {
  const auto h = fnv1a_64_two<1>(x, y, {kSketchBasis1});
  return {fmix64(h[0][0]), fmix64(h[1][0])};
}

// floor(x * n / 2^64) from 32-bit halves, for compilers without a 128-bit integer.
constexpr std::uint64_t fast_range_portable(std::uint64_t x, std::uint64_t n) noexcept {
  const std::uint64_t x_lo = x & 0xFFFFFFFFu, x_hi = x >> 32;
  const std::uint64_t n_lo = n & 0xFFFFFFFFu, n_hi = n >> 32;
  const std::uint64_t lo_lo = x_lo * n_lo;
  const std::uint64_t hi_lo = x_hi * n_lo;
  const std::uint64_t lo_hi = x_lo * n_hi;
  const std::uint64_t hi_hi = x_hi * n_hi;
  const std::uint64_t cross = (lo_lo >> 32) + (hi_lo & 0xFFFFFFFFu) + lo_hi;
  return hi_hi + (hi_lo >> 32) + (cross >> 32);
}

// For n >= 1, always in 0..n-1: one widening multiplication, no division.
constexpr std::uint64_t fast_range(std::uint64_t x, std::uint64_t n) noexcept {
#if defined(__SIZEOF_INT128__)
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(x) * n) >> 64);
#else
  return fast_range_portable(x, n);
#endif
}

// ---- the key hash of the in-process filters ---------------------------------------

inline constexpr std::uint64_t kBloomKeyMultiplier = 0x517CC1B727220A95ULL;
inline constexpr std::uint64_t kBloomKeyStartA = 0xB8BCABBF6D0BE60AULL;
inline constexpr std::uint64_t kBloomKeyStartB = 0x12A64C201D1083CEULL;

constexpr std::uint64_t bloom_key_hash(std::span<const std::uint8_t> key, std::uint64_t start) noexcept {
  const auto mix = [](std::uint64_t state, std::uint64_t w) { return (std::rotl(state, 5) ^ w) * kBloomKeyMultiplier; };
  std::uint64_t state = (static_cast<std::uint64_t>(key.size()) ^ start) * kBloomKeyMultiplier;
  std::size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    std::uint64_t w = 0;  // little-endian whatever the host's order
    for (int b = 7; b >= 0; --b) w = (w << 8) | key[i + static_cast<std::size_t>(b)];
    state = mix(state, w);
  }
  for (; i < key.size(); ++i) state = mix(state, key[i]);
  return fmix64(state);
}

// TinyBloom: the low six bits of bytes 0, 2, 4 and 6 of the key hash.
constexpr std::uint64_t tiny_bloom_mask(std::span<const std::uint8_t> key) noexcept {
  const std::uint64_t g = bloom_key_hash(key, kBloomKeyStartA);
  std::uint64_t mask = 0;
  for (int shift = 0; shift < 64; shift += 16) mask |= std::uint64_t{1} << ((g >> shift) & 63);
  return mask;
}

// FineBloom: eight probe bytes (bytes 0, 2, 4, 6 of each of two key hashes); a byte's
// top two bits pick the word and its low six the bit. The masks of all eight, by word.
using FineBloomWords = std::array<std::uint64_t, 4>;
constexpr FineBloomWords fine_bloom_masks(std::span<const std::uint8_t> key) noexcept {
  FineBloomWords masks{};
  for (const std::uint64_t start : {kBloomKeyStartA, kBloomKeyStartB}) {
    const std::uint64_t g = bloom_key_hash(key, start);
    for (int shift = 0; shift < 64; shift += 16) {
      const auto byte = static_cast<std::uint8_t>(g >> shift);
      masks[byte >> 6] |= std::uint64_t{1} << (byte & 63);
    }
  }
  return masks;
}

}  // namespace quenlor::sketch
