// The thread-local that holds this thread's replacement generator, read on every draw
// through this call only (the build file says why).
#include "vrel/sketches/reservoir_sample.hpp"

namespace quenlor::detail {

namespace {
constinit thread_local std::uint64_t t_reservoir_state = 0;
}  // namespace

[[gnu::noipa]] std::uint64_t& reservoir_state_slot() noexcept { return t_reservoir_state; }

}  // namespace quenlor::detail
