#include "vrel/base/claim_taker.hpp"

#include <pthread.h>

namespace quenlor {

std::atomic<std::uint32_t> detail::g_forks_behind{0};

namespace {

void forked() noexcept { detail::g_forks_behind.fetch_add(1, std::memory_order_relaxed); }

// Hooked as the library loads, before any claim can be taken, so that every fork
// counts (the cached process id rests on the same hook).
[[maybe_unused]] const int g_hooked = ::pthread_atfork(nullptr, nullptr, &forked);

}  // namespace
}  // namespace quenlor
