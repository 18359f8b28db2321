// The counts a Vec and a Slab take alike: both lay their elements out in one slot file
// of the same kind, so past the width each is held in they state the same ranges.
#pragma once

#include <cstdint>

#include "py/bind/module.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor::py {

inline constexpr SizeRange kSlotCapacity{"capacity", 1, 144115188075855870, "slots"};
// An attaching form takes 0 too, meaning whatever the file holds.
inline constexpr SizeRange kHeldSlotCapacity{"capacity", 0, kSlotCapacity.most, "slots"};
inline constexpr SizeRange kSlotElementSize{"element_size", 1, 4294967224, "bytes"};
inline constexpr SizeRange kSlotAlignment = powers_of_two("alignment", 1, 1073741824);
using SlotCapacity = Counted<std::uint64_t, kSlotCapacity>;
using HeldSlotCapacity = Counted<std::uint64_t, kHeldSlotCapacity>;
using SlotElementSize = Counted<std::uint64_t, kSlotElementSize>;
using SlotAlignment = Counted<std::uint64_t, kSlotAlignment>;

}  // namespace quenlor::py
