// Which process took a claim, kept beside it by whatever gives it back.
//
// A forked child inherits copies of its parent's claim objects and handles, not the
// claims: a lane, a pin, a slot, a lease, a registration stays its parent's whatever
// the child does with its copy (gives it back, drops it, exits normally, is killed).
// So every give-back that is not judged by a name in the shared word itself asks
// here() first, and a copy in another process gives nothing back (the copy still
// counts as given back there). Claims the child takes itself, through a handle it
// inherited or made, are its own.
//
// A process is told apart by how many forks separate it from the first process of its
// line rather than by its pid: a descendant may be handed the pid of a taker that
// died (ids wrap), and must not give back what another process took over since.
// Taking and asking are a relaxed load each, with no system call.
#pragma once

#include <atomic>
#include <cstdint>

namespace quenlor {

namespace detail {
// Forks since the first process of this line, one more in each child (set at fork).
extern std::atomic<std::uint32_t> g_forks_behind;
}  // namespace detail

class ClaimTaker {
 public:
  // The calling process.
  ClaimTaker() noexcept : forks_(detail::g_forks_behind.load(std::memory_order_relaxed)) {}

  // Whether the calling process is the one that took the claim.
  bool here() const noexcept { return forks_ == detail::g_forks_behind.load(std::memory_order_relaxed); }

 private:
  std::uint32_t forks_;
};

}  // namespace quenlor
