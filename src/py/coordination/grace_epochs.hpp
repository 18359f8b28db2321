// The `grace_epochs` argument of the calls that judge a holder or a peer by how recently it
// beat (EpochBarrier, OwnerLease, LeaderElection): any u64 is taken; past that width an
// OverflowError says the range, as for every count.
#pragma once

#include <cstdint>
#include <limits>

#include "py/bind/convert.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor::py {

inline constexpr SizeRange kGraceEpochs{"grace_epochs", 0, std::numeric_limits<std::uint64_t>::max(), "epochs"};
using GraceEpochs = Counted<std::uint64_t, kGraceEpochs>;

}  // namespace quenlor::py
