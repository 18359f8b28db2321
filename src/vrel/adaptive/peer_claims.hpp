// Registrations made on one adaptive ring for ids another ring chose: the ring
// sets a locale ring keeps side by side, and the backings a capacity morph
// carries ids onto.
#pragma once

#include <cstdint>

#include "vrel/adaptive/adaptive_ring.hpp"

namespace quenlor {

// Takes consumer `id` (below 256) for this process: a no-op when it is taken
// already; otherwise the count, the bit, the pid, a generation step and a
// rebalance.
void claim_consumer_id(AdaptiveRing& ring, std::uint64_t id);

// Gives producer `id` (below 4096) back: pid 0, bit cleared, and when the bit
// was set the count lowered and the generation stepped; then the shape rule.
void release_producer_id(AdaptiveRing& ring, std::uint64_t id);

}  // namespace quenlor
