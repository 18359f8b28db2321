// The thread-local that holds this thread's cached capacity-ring generation, read on
// every send and receive through these calls only (the build file says why).
#include "vrel/adaptive/capacity_ring.hpp"

namespace quenlor::detail {

namespace {
constinit thread_local CachedGeneration* t_cached_generation = &t_no_generation;
}  // namespace

[[gnu::noipa]] CachedGeneration* cached_generation() noexcept { return t_cached_generation; }
[[gnu::noipa]] CachedGeneration*& cached_generation_slot() noexcept { return t_cached_generation; }

}  // namespace quenlor::detail
