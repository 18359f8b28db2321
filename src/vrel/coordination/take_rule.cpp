#include "vrel/coordination/take_rule.hpp"

#include "vrel/base/cpu_pause.hpp"

namespace quenlor {

namespace {

// last_beat only moves forward here. A beat or take that read the epoch and was then
// delayed must not pull the beat of whoever owns the role by now back into the past,
// which would let a higher id take over from a live owner.
void raise_last_beat(TakeWords& w, std::uint64_t epoch) noexcept {
  std::uint64_t seen = w.last_beat.load(std::memory_order_relaxed);
  while (seen < epoch &&
         !w.last_beat.compare_exchange_weak(seen, epoch, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

}  // namespace

bool take_by_rule(TakeWords& w, std::uint32_t pid, std::uint64_t grace) noexcept {
  std::uint32_t owner = w.owner.load(std::memory_order_seq_cst);
  for (;;) {
    if (owner == pid) return true;  // already ours: neither a change of hands nor a beat
    // A lower id keeps the role while it beat within the grace (a tie keeps it).
    if (owner != 0 && owner < pid && beat_distance(w) <= grace) return false;
    // The beat is renewed before the owner word moves: a third process that sees the
    // new owner must never judge it by the beat of the one it replaced, or it could
    // take the role from an owner that has just been told it won.
    raise_last_beat(w, w.epoch.load(std::memory_order_acquire));
    if (w.owner.compare_exchange_strong(owner, pid, std::memory_order_seq_cst, std::memory_order_seq_cst)) {
      w.term.fetch_add(1, std::memory_order_acq_rel);
      raise_last_beat(w, w.epoch.load(std::memory_order_acquire));
      return true;
    }
    cpu_pause();  // the owner word moved: judge whoever holds it now
  }
}

bool beat_by(TakeWords& w, std::uint32_t pid) noexcept {
  if (w.owner.load(std::memory_order_acquire) != pid) return false;
  raise_last_beat(w, w.epoch.load(std::memory_order_acquire));
  return true;
}

}  // namespace quenlor
