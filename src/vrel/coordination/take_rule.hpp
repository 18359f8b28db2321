// The take rule of process ids that the owner lease and the leader election share:
// a lower id takes the role at once; a higher id only from an owner whose last beat
// lies more than the grace behind the epoch. Both files keep the four words at the
// same relative offsets, so one view serves both.
//
//   +0  u32 owner      process id, 0 for nobody
//   +4  u32 term       changes of hands, wrapping
//   +8  u64 last_beat  the epoch at the owner's take or latest beat
//   +16 u64 epoch      stepped only by tick
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quenlor {

struct TakeWords {
  std::atomic<std::uint32_t> owner;
  std::atomic<std::uint32_t> term;
  std::atomic<std::uint64_t> last_beat;
  std::atomic<std::uint64_t> epoch;
};
static_assert(sizeof(TakeWords) == 24);
static_assert(offsetof(TakeWords, term) == 4 && offsetof(TakeWords, last_beat) == 8 &&
              offsetof(TakeWords, epoch) == 16);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// The view of the words at `at` in a shared mapping (8-byte aligned).
inline TakeWords& take_words_at(std::byte* at) noexcept { return *reinterpret_cast<TakeWords*>(at); }

// Epochs since the owner's last beat; 0 when the beat lies ahead of the epoch.
inline std::uint64_t beat_distance(const TakeWords& w) noexcept {
  const std::uint64_t epoch = w.epoch.load(std::memory_order_acquire);
  const std::uint64_t beat = w.last_beat.load(std::memory_order_acquire);
  return beat > epoch ? 0 : epoch - beat;
}

// The take of `pid` (not 0) with `grace` epochs: true when `pid` owns the role
// afterwards (it was free, already its own, held by a higher id, or held by a stale
// lower id); false only when a lower id holds it and beat within the grace.
bool take_by_rule(TakeWords& w, std::uint32_t pid, std::uint64_t grace) noexcept;

// Gives the role up: owner pid -> 0. Term, beat and epoch stay.
inline bool give_up(TakeWords& w, std::uint32_t pid) noexcept {
  std::uint32_t expected = pid;
  return w.owner.compare_exchange_strong(expected, 0, std::memory_order_seq_cst);
}

// Renews the owner's beat; false when `pid` does not own the role.
bool beat_by(TakeWords& w, std::uint32_t pid) noexcept;

// Steps the epoch; answers the epoch reached.
inline std::uint64_t tick(TakeWords& w) noexcept { return w.epoch.fetch_add(1, std::memory_order_acq_rel) + 1; }

}  // namespace quenlor
