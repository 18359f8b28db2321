// The thread-local that holds the calling thread's id, read through this call only (the
// build file says why).
#include "py/bind/thread_owner.hpp"

namespace quenlor::py::detail {

namespace {
constinit thread_local std::uint64_t t_thread_id = 0;
}  // namespace

[[gnu::noipa]] std::uint64_t& thread_id_slot() noexcept { return t_thread_id; }

}  // namespace quenlor::py::detail
