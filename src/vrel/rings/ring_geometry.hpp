// The geometry every ring file shares: a header, then `capacity` slots of one
// size. Lengths come from callers' arguments and from other processes' files,
// so they are computed with checks: a ring that would pass the largest file
// length (2^63 - 1 bytes) has no length at all.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>

#include "vrel/files/size_range.hpp"

namespace quenlor {

// The creators' precondition on the capacity of the power-of-two rings.
inline constexpr const char kRingCapacityMessage[] = "capacity must be pow2 >= 2";

constexpr bool ring_capacity_valid(std::uint64_t capacity) noexcept {
  return capacity >= 2 && (capacity & (capacity - 1)) == 0;
}

// The capacity of a power-of-two ring of `slot`-byte slots after a `header`: from 2 to
// the largest power of two whose ring one file holds.
constexpr SizeRange ring_capacity_range(std::uint64_t header, std::uint64_t slot) noexcept {
  return powers_of_two("capacity", 2, std::bit_floor((kMaxFileLength - header) / slot), "slots");
}

// header + slot x capacity, or nothing when that overflows or passes 2^63 - 1.
constexpr std::optional<std::uint64_t> ring_file_bytes(std::uint64_t header, std::uint64_t slot,
                                                       std::uint64_t capacity) noexcept {
  std::uint64_t slots = 0, total = 0;
  if (__builtin_mul_overflow(slot, capacity, &slots) || __builtin_add_overflow(slots, header, &total) ||
      total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return total;
}

}  // namespace quenlor
