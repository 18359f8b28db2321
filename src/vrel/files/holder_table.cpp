#include "vrel/files/holder_table.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <unistd.h>

#include "vrel/base/atomic_pair.hpp"
#include "vrel/base/cpu_pause.hpp"
#include "vrel/base/own_claims.hpp"
#include "vrel/base/process_id.hpp"

namespace quenlor {

namespace {

// Value and holder change together: taking writes the marker and the taker's pid in
// one step, and a sweep frees only the exact (value, holder) pair it judged dead.
bool swap_slot(HolderSlot& slot, WordPair& expected, WordPair desired) noexcept {
  static_assert(offsetof(HolderSlot, owner) == 8);
  return compare_exchange_pair(&slot.value, expected, desired);
}

}  // namespace

std::string HolderError::text() const {
  switch (code) {
    case Code::HoldersExhausted: return "every holder slot is held by a live process";
    case Code::LayoutMismatch: return "the holders region was built for a different holder count";
    case Code::IoError: break;
  }
  return "holders region io: " + std::string(io_error_kind_description(kind));
}

std::string HolderError::debug() const {
  switch (code) {
    case Code::HoldersExhausted: return "HoldersExhausted";
    case Code::LayoutMismatch: return "LayoutMismatch";
    case Code::IoError: break;
  }
  return io_error_debug(kind);
}

// A holder that exited and waits to be reaped runs no code: its slot is free to take,
// or a parent waiting on it (before it reaps the child) would wait for good.
bool holder_owner_ended(std::uint64_t owner) noexcept { return named_process_ended(owner); }

bool holder_names_this_process(std::uint64_t owner) noexcept {
  if (named_pid(owner) != this_process_id()) return false;
  const std::uint64_t start = owner >> 32;
  return start == 0 || start == (this_process_start() & 0xFFFF'FFFFu);
}

bool holder_slot_ended(const HolderSlot& slot, std::uint64_t owner) noexcept {
  if (named_pid(owner) == 0) return false;
  if (holder_names_this_process(owner)) return !own_claim_held(&slot);
  return holder_owner_ended(owner);
}

bool holders_reclaim_exact(HolderSlot& slot, std::uint64_t value, std::uint64_t owner) noexcept {
  if (!holder_names_this_process(owner)) return holders_free_exact(slot, value, owner);
  return own_claim_settle(&slot, [&] { return holders_free_exact(slot, value, owner); });
}

std::string holders_reserved_payload_message(std::uint64_t payload) {
  return "payload " + std::to_string(payload) + " collides with a reserved state";
}

namespace {

// The first free slot swapped to taken under `name`. A take of ours is recorded before
// our name can stand in the slot: a thread of ours that sees it there finds the claim
// ours, never a dead namesake's to take back. Whose the take is, is settled once per
// walk, outside it.
template <bool Ours>
[[gnu::always_inline]] inline std::optional<std::size_t> take_first_free(HolderSlots slots,
                                                                         std::uint64_t name) noexcept {
  for (std::size_t i = 0; i < slots.size(); ++i) {
    HolderSlot& slot = slots[i];
    if (slot.value.load(std::memory_order_acquire) != kHolderFree) continue;
    if constexpr (Ours) own_claim_taking(&slot);
    WordPair expected{kHolderFree, slot.owner.load(std::memory_order_relaxed)};
    // A failure with the value still free means only the stale pid moved under us
    // (a taker came and went): try again with what is there now.
    while (!swap_slot(slot, expected, {kHolderTaking, name})) {
      if (expected.first != kHolderFree) break;
    }
    if (expected.first != kHolderFree) {
      if constexpr (Ours) own_claim_take_failed(&slot);
      continue;
    }
    if (holders_taken_pause_for_tests) [[unlikely]] holders_taken_pause_for_tests();
    return i;
  }
  return std::nullopt;
}

}  // namespace

// Named with this process's start time; a caller naming another process cannot know
// when that one started.
std::optional<std::size_t> holders_take(HolderSlots slots, std::int32_t pid) noexcept {
  if (pid == this_process_id()) return take_first_free<true>(slots, this_process_name());
  return take_first_free<false>(slots, process_name(pid, 0));
}

void holders_refuse_payload(std::uint64_t payload) {
  throw std::logic_error(holders_reserved_payload_message(payload));
}

void holders_release(HolderSlot& slot) noexcept {
  // A slot named ours was taken by this process, which asked its id then.
  const bool ours = named_pid(slot.owner.load(std::memory_order_relaxed)) == cached_process_id();
  slot.owner.store(0, std::memory_order_release);
  slot.value.store(kHolderFree, std::memory_order_release);
  if (ours) own_claim_dropped(&slot);  // only once our name has left
}

bool holders_release_exact(HolderSlot& slot, std::uint64_t value, std::uint64_t owner) noexcept {
  if (!holders_free_exact(slot, value, owner)) return false;
  if (named_pid(owner) == this_process_id()) own_claim_dropped(&slot);
  return true;
}

std::size_t holders_sweep_dead(HolderSlots slots) noexcept {
  std::size_t freed = 0;
  for (HolderSlot& slot : slots) {
    const std::uint64_t v = slot.value.load(std::memory_order_acquire);
    if (v == kHolderFree) continue;
    const std::uint64_t owner = slot.owner.load(std::memory_order_acquire);
    // pid 0: a slot being released, or one whose holder is unknown; never reclaimed.
    if (!holder_slot_ended(slot, owner)) continue;
    // A slot that changed since it was read belongs to somebody else: leave it. The
    // dead holder's pid stays until the next taker writes its own.
    if (holders_reclaim_exact(slot, v, owner)) ++freed;
  }
  return freed;
}

bool holders_free_exact(HolderSlot& slot, std::uint64_t value, std::uint64_t owner) noexcept {
  WordPair expected{value, owner};
  return swap_slot(slot, expected, {kHolderFree, owner});
}

namespace {
[[gnu::noinline]] std::expected<std::size_t, HolderError> take_after_sweep(HolderSlots slots) {
  holders_sweep_dead(slots);
  if (auto i = take_first_free<true>(slots, this_process_name())) return *i;
  return std::unexpected(HolderError::exhausted());
}
}  // namespace

std::expected<std::size_t, HolderError> holders_take_reclaiming(HolderSlots slots) {
  if (auto i = take_first_free<true>(slots, this_process_name())) [[likely]] return *i;
  return take_after_sweep(slots);
}

std::optional<SeqlockWaitEnd> HoldersFloorPace::after_busy_walk(HolderSlots slots) {
  ++restarts_;
  if (restarts_ % 64 == 0) holders_sweep_dead(slots);
  if (wait_.stop == nullptr) {
    if (restarts_ >= 64) return SeqlockWaitEnd::Busy;
    cpu_pause();
    return std::nullopt;
  }
  // A taker between its two steps takes nanoseconds; one that is still there after a
  // few dozen walks is not running (stopped, or unscheduled on a loaded machine): back
  // off as every looking wait does, asking the caller whether to stop.
  if (!backoff_) backoff_.emplace(*wait_.stop);
  if (backoff_->stop_requested()) return SeqlockWaitEnd::Interrupted;
  backoff_->refused();
  return std::nullopt;
}

std::expected<std::uint64_t, SeqlockWaitEnd> holders_min_pinned(const std::atomic<std::uint64_t>& header_word,
                                                                HolderSlots slots, SeqlockWait wait) {
  return holders_floor(
      slots, 2, [&] { return std::expected<std::uint64_t, SeqlockWaitEnd>(header_word.load(std::memory_order_acquire)); },
      wait);
}

std::expected<std::pair<std::size_t, std::uint64_t>, HolderPinFailure> holders_pin(
    const std::atomic<std::uint64_t>& header_word, HolderSlots pinned, HolderSlots floor, SeqlockWait wait) {
  auto taken = holders_take_reclaiming(pinned);
  if (!taken) return std::unexpected(HolderPinFailure{taken.error()});
  HolderSlot& slot = pinned[*taken];
  auto walked = holders_min_pinned(header_word, floor, wait);
  if (!walked) {
    holders_release(slot);  // never leave it "taking": every floor walk over it would wait
    return std::unexpected(HolderPinFailure{std::nullopt, walked.error()});
  }
  const std::uint64_t f = *walked;
  if (holders_payload_reserved(f + 1)) {
    // Refused: give the slot back rather than leave it reading "being taken", which
    // would stall every floor walk over this array until a sweep.
    holders_release(slot);
    throw std::logic_error(holders_reserved_payload_message(f + 1));
  }
  slot.value.store(f + 1, std::memory_order_release);
  return std::pair{*taken, f};
}

}  // namespace quenlor
