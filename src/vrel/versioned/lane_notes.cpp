#include "vrel/versioned/lane_notes.hpp"

#include <algorithm>

#include "vrel/base/cpu_pause.hpp"
#include "vrel/base/process_id.hpp"

namespace quenlor {

void LaneNotes::widen(std::uint64_t key) noexcept {
  constexpr std::uint64_t kTop = ~std::uint64_t{0};
  const Cover now{~word(kLeastInverted).load(std::memory_order_relaxed), word(kGreatest).load(std::memory_order_relaxed)};
  if (now.holds(key)) return;
  // Slack of an eighth of the span (at least 64 keys) on the side that grows: keys
  // that arrive in order widen the cover a few dozen times, not once each.
  const std::uint64_t slack = std::max<std::uint64_t>(64, now.empty() ? 0 : (now.greatest - now.least) / 8);
  Cover wider = now;
  if (now.empty() || key < now.least) wider.least = key - std::min(slack, key);
  if (now.empty() || key > now.greatest) wider.greatest = key + std::min(slack, kTop - key);
  // Least first: a reader takes greatest first (cover()), so whoever sees the new
  // greatest sees the new least as well.
  if (wider.least != now.least) word(kLeastInverted).store(~wider.least, std::memory_order_seq_cst);
  if (wider.greatest != now.greatest) word(kGreatest).store(wider.greatest, std::memory_order_seq_cst);
}

std::optional<LaneNotes::Mark> LaneNotes::mark() const noexcept {
  for (;;) {
    const std::uint64_t seq = word(kSeq).load(std::memory_order_seq_cst);
    if (!(seq & 1)) return std::nullopt;
    Mark seen{seq, word(kKey).load(std::memory_order_relaxed), word(kOwner).load(std::memory_order_relaxed)};
    std::atomic_thread_fence(std::memory_order_acquire);
    if (word(kSeq).load(std::memory_order_relaxed) == seq) return seen;
    cpu_pause();  // set again meanwhile: read it again
  }
}

void LaneNotes::set_mark(std::uint64_t key) noexcept {
  std::uint64_t seq = word(kSeq).load(std::memory_order_relaxed);
  // A mark left standing by a writer that died is moved on before its key changes, so
  // no reader pairs the old mark with the new key.
  if (seq & 1) word(kSeq).store(++seq, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  word(kKey).store(key, std::memory_order_relaxed);
  word(kOwner).store(this_process_name(), std::memory_order_relaxed);
  word(kSeq).store(seq + 1, std::memory_order_seq_cst);
}

}  // namespace quenlor
