// Registrations made on one adaptive ring for ids another ring chose: the ring
// sets a locale ring keeps side by side, and the backings a capacity morph
// carries ids onto.
#pragma once

#include <cstdint>
#include <optional>

#include "vrel/adaptive/adaptive_ring.hpp"

namespace quenlor {

// Takes consumer `id` (below 256) for this process, or for the process named
// `holder` (then never recorded as a claim of ours): a no-op when it is taken
// already; otherwise the count, the bit, the pid, a generation step and a
// rebalance.
void claim_consumer_id(AdaptiveRing& ring, std::uint64_t id, std::optional<std::uint64_t> holder = std::nullopt);

// Records as a claim of ours an id claimed already whose word names this
// process unrecorded (carried before its registration of ours was seen as
// ours): a no-op when the word names another or the claim is ours already.
void keep_as_ours(const AdaptiveRing& ring, bool producer, std::uint64_t id);

// Gives producer `id` (below 4096) back: pid 0, bit cleared, and when the bit
// was set the count lowered and the generation stepped; then the shape rule.
void release_producer_id(AdaptiveRing& ring, std::uint64_t id);

}  // namespace quenlor
