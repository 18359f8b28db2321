// The thread an object of a thread-bound class belongs to, and the check every
// entry of such an object makes first.
//
// A thread is named by a process-unique id. Unlike a pthread_t, it is never
// handed to a later thread, so an object bound to a thread that has ended stays
// refused everywhere else. Reading the id is a call (the thread-local lives in
// thread_owner_tls.cpp), so the check compares the thread pointer first, one
// instruction: a live thread's is its own, so another one means another thread.
// A later thread may be handed an ended thread's pointer, though, so the object
// also keeps the count of ended owner threads it last saw: while no owner thread
// has ended since, the thread with its pointer is still the one that made it.
// Otherwise the ids decide, and the owner keeps the count it then finds.
//
// A forked child's copy of an object made before the fork has its owner in no
// thread of the child, the forking thread's included: that thread goes on there
// under an id of the child's (the claim it took stays its parent's, and the child
// must not write through the copy). Ids go on from the parent's count in the
// child, so the ids of its threads are the ones handed out after the fork;
// telling such a copy apart reads one word, after a mismatch only.
#pragma once

#include <atomic>
#include <cstdint>

namespace quenlor::py {

namespace detail {
// Owner threads that have ended, counted as each ends, before a later thread can
// be handed its thread pointer; a forked child counts the threads the fork left
// behind. Read and bumped relaxed: a thread handed an ended one's pointer starts
// after that end, so it reads the count past it.
extern std::atomic<std::uint64_t> g_owner_threads_ended;
// In a forked child: the first id handed out after the fork (the forking
// thread's new one, when it had one). 0 in the first process of a line.
extern std::uint64_t g_first_id_after_fork;
std::uint64_t& thread_id_slot() noexcept;  // 0 until the thread's first ask
[[gnu::cold]] std::uint64_t assign_thread_id() noexcept;
inline std::uintptr_t thread_pointer() noexcept { return reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer()); }
}  // namespace detail

inline std::uint64_t current_thread_id() noexcept {
  const std::uint64_t id = detail::thread_id_slot();
  return id != 0 ? id : detail::assign_thread_id();
}

class ThreadOwner {
 public:
  // The calling thread (its id first: that makes its end counted).
  ThreadOwner() noexcept
      : id_(current_thread_id()),
        pointer_(detail::thread_pointer()),
        ended_(detail::g_owner_threads_ended.load(std::memory_order_relaxed)) {}
  ThreadOwner(const ThreadOwner&) = delete;
  ThreadOwner& operator=(const ThreadOwner&) = delete;

  // Whether the calling thread is the owner. Only the owner writes.
  [[gnu::always_inline]] bool is_current() noexcept {
    if (pointer_ != detail::thread_pointer()) [[unlikely]] return false;
    if (ended_.load(std::memory_order_relaxed) == detail::g_owner_threads_ended.load(std::memory_order_relaxed))
        [[likely]] {
      return true;
    }
    return confirm();
  }

  // Whether the owner is a thread of this process (if it has ended, one that was):
  // false in a forked child for every object made before the fork.
  bool owner_in_this_process() const noexcept { return id_ >= detail::g_first_id_after_fork; }

 private:
  // Rare, but not marked cold: g++ then judged every entry's path through the
  // check cold too, and moved each thread-bound entry's whole body into its cold
  // section, built for size with nothing inlined.
  bool confirm() noexcept;

  const std::uint64_t id_;
  const std::uintptr_t pointer_;
  std::atomic<std::uint64_t> ended_;
};

}  // namespace quenlor::py
