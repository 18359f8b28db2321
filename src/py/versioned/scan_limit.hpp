// The `limit` of a pin's scan (VersionedMap's and LanedMap's pins): any u64 is taken (0 walks
// nothing); past that width an OverflowError says the range, as for every count.
#pragma once

#include <cstdint>
#include <limits>

#include "py/bind/convert.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor::py {

inline constexpr SizeRange kScanLimit{"limit", 0, std::numeric_limits<std::uint64_t>::max(), "entries"};
using ScanLimit = Counted<std::uint64_t, kScanLimit>;

}  // namespace quenlor::py
