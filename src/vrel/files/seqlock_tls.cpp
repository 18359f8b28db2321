// The thread-local that holds this thread's shard of the count of its process's open
// writes, read on every write through these calls only (the build file says why).
#include "vrel/files/seqlock.hpp"

namespace quenlor::detail {

namespace {
constinit thread_local std::size_t t_own_write_shard = 0;
}  // namespace

[[gnu::noipa]] std::size_t own_write_shard() noexcept { return t_own_write_shard; }
[[gnu::noipa]] std::size_t& own_write_shard_slot() noexcept { return t_own_write_shard; }

}  // namespace quenlor::detail
