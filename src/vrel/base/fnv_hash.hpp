// FNV-1a 64: the one byte hash the shared files agree on (the hash map's probes,
// the sketches' item positions). It is part of those file formats: no seed, and
// every byte taken one at a time, so every process and host derives the same
// value from the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quenlor {

inline constexpr std::uint64_t kFnvPrime64 = 0x100000001B3ULL;
inline constexpr std::uint64_t kFnvOffsetBasis64 = 0xCBF29CE484222325ULL;

constexpr std::uint64_t fnv1a_64(std::span<const std::uint8_t> data, std::uint64_t basis = kFnvOffsetBasis64) noexcept {
  std::uint64_t h = basis;
  // Eight bytes to a turn of the loop: the chain of multiplications stays byte by
  // byte, but the loop's own count, compare and branch are paid once per eight (a key
  // is often 8 or 16), and the xor and multiply in place keep the hash in one register.
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  for (; left >= 8; left -= 8, p += 8) {
#pragma GCC unroll 8
    for (std::size_t i = 0; i < 8; ++i) {
      h ^= p[i];
      h *= kFnvPrime64;
    }
  }
  for (; left != 0; --left, ++p) h = (h ^ *p) * kFnvPrime64;
  return h;
}

}  // namespace quenlor
