#include "py/bind/thread_owner.hpp"

#include <pthread.h>

namespace quenlor::py {

namespace detail {
std::atomic<std::uint64_t> g_owner_threads_ended{0};
std::uint64_t g_first_id_after_fork = 0;
}  // namespace detail

namespace {

using detail::g_owner_threads_ended;

std::atomic<std::uint64_t> g_next_id{1};

struct EndCount {
  bool armed = false;
  ~EndCount() {
    if (armed) g_owner_threads_ended.fetch_add(1, std::memory_order_relaxed);
  }
};
thread_local EndCount t_end_count;

// A forked child keeps only the forking thread: the pointers of every other one
// are free there for its next threads, and the ids of its next threads follow the
// ids of the parent's. The forking thread goes on in the child under a new id, so
// that what it took before the fork is a copy there like the rest: the parent
// still holds it, and the child must not write through it.
const int g_fork_hook = pthread_atfork(nullptr, nullptr, [] {
  g_owner_threads_ended.fetch_add(1, std::memory_order_relaxed);
  detail::g_first_id_after_fork = g_next_id.load(std::memory_order_relaxed);
  std::uint64_t& forking = detail::thread_id_slot();
  if (forking != 0) forking = g_next_id.fetch_add(1, std::memory_order_relaxed);
});

}  // namespace

namespace detail {

std::uint64_t assign_thread_id() noexcept {
  t_end_count.armed = true;
  return thread_id_slot() = g_next_id.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace detail

bool ThreadOwner::confirm() noexcept {
  const std::uint64_t ended = g_owner_threads_ended.load(std::memory_order_relaxed);
  if (id_ != current_thread_id()) return false;
  ended_.store(ended, std::memory_order_relaxed);
  return true;
}

}  // namespace quenlor::py
