// The counts a Vec and a Slab take alike: both lay their elements out in one slot file
// of the same kind (SlabLayout), whose checks hold each count to a range the others
// give it, and past the width each is held in they state that same range.
#pragma once

#include <cstdint>

#include "py/bind/module.hpp"
#include "vrel/files/size_range.hpp"
#include "vrel/versioned/shared_versioned_slab.hpp"

namespace quenlor::py {

inline constexpr SizeRange kSlotAlignment = powers_of_two("alignment", 1, 1073741824);
using SlotAlignment = Counted<std::uint64_t, kSlotAlignment>;
// The capacity follows the element size and the alignment, the element size the alignment.
using SlotCapacity = BoundedCount;
using SlotElementSize = BoundedCount;

// The layout of the counts given, the capacity or the element size refused past its
// width with the range the others give it; `least_capacity` is 1 for a constructor, 0
// for an attaching form (whatever the file holds).
inline PyResult<SlabLayout> slot_layout(const SlotCapacity& capacity, const SlotElementSize& element_size,
                                        std::uint64_t alignment, std::uint64_t tag, std::uint64_t least_capacity) {
  const SlabLayout layout{capacity, element_size, alignment, tag};
  if (capacity.past_width) return past_width(capacity, layout.capacity_range(least_capacity));
  if (element_size.past_width) return past_width(element_size, layout.element_size_range());
  return layout;
}

}  // namespace quenlor::py
