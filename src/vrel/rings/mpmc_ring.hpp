// The MPMC grid: P producers and C consumers (1 <= C <= P) over the MPSC
// pool's rings, without any shared counter. Ring i belongs to producer i and
// to consumer i mod C, so items of one producer always reach the same
// consumer and consumers never take from each other's rings. The consumer
// count is stored nowhere: every process that consumes passes the same count
// and uses its own consumer index.
#pragma once

#include <cstdint>
#include <vector>

#include "vrel/rings/mpsc_ring.hpp"

namespace quenlor {

// At most one consumer for each ring; the grid's own check ties it to the producers.
inline constexpr SizeRange kGridConsumers{"consumers", 1, kRingSetProducers.most, "consumers"};

// Consumer j's rings: j, j + C, j + 2C, ... below the ring count, ascending.
// consumers must be at least 1 and at most rings.size().
std::vector<std::vector<SharedSpscRing>> assign_rings(const std::vector<SharedSpscRing>& rings,
                                                      std::uint64_t consumers);

}  // namespace quenlor
