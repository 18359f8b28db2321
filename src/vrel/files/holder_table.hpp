// Holder slots: which process holds which of a fixed number of places, across
// processes, with the places of dead processes reclaimed.
//
// A slot is 64 bytes inside its owner's mapped file:
//
//   0   u64  value   0 free; all ones taken, nothing published yet; else the payload
//   8   i32  pid     the holder's process id (0 after a release)
//   12  u32  start   the low half of the holder's start time (0: unknown)
//   16  48 bytes reserved, zero
//
// The structures built on slots (HolderTable, the epoch table's pins and tickets,
// SharedArc holders, an adaptive ring's holders region) all use the operations below;
// none takes a lock. Typical use:
//
//   HolderSlots slots = holder_slots(base + 64, capacity);
//   auto slot = holders_take_reclaiming(slots);          // index, or HoldersExhausted
//   holders_publish(slots[*slot], payload);
//   ...
//   holders_release(slots[*slot]);
//
// A slot is taken by one 16-byte compare-and-swap that writes the taking marker and
// the taker's pid and start time together, so a slot is never visible as taken
// without its holder: a sweep can always judge the holder of what it sees, and a
// taker that dies right after taking is swept like any other dead holder. With the
// start time a dead holder whose pid another process took since is swept too.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "vrel/base/interrupt.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/base/process_id.hpp"
#include "vrel/base/wait_backoff.hpp"
#include "vrel/files/seqlock.hpp"

namespace quenlor {

static_assert(std::endian::native == std::endian::little, "holder slots are little-endian");

inline constexpr std::uint64_t kHolderFree = 0;
inline constexpr std::uint64_t kHolderTaking = ~std::uint64_t{0};

struct alignas(16) HolderSlot {
  std::atomic<std::uint64_t> value;
  // The holder named in one word (process_name: the pid in the low half, the low half
  // of its start time above it), so that the take can swap it together with `value`.
  std::atomic<std::uint64_t> owner;
  std::byte reserved[48];

  std::int32_t pid() const noexcept { return named_pid(owner.load(std::memory_order_acquire)); }
};
static_assert(sizeof(HolderSlot) == 64);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

using HolderSlots = std::span<HolderSlot>;

// The slot array that starts at `first` (64-byte stride). The memory must be a
// shared mapping that outlives the span.
inline HolderSlots holder_slots(std::byte* first, std::size_t count) noexcept {
  return {reinterpret_cast<HolderSlot*>(first), count};
}

// The error of holders regions and of SharedArc holders.
struct HolderError {
  enum class Code : std::uint8_t { HoldersExhausted, LayoutMismatch, IoError };
  Code code = Code::HoldersExhausted;
  IoErrorKind kind = IoErrorKind::Other;  // IoError only

  static HolderError exhausted() { return {Code::HoldersExhausted, IoErrorKind::Other}; }
  static HolderError layout_mismatch() { return {Code::LayoutMismatch, IoErrorKind::Other}; }
  static HolderError io(IoErrorKind k) { return {Code::IoError, k}; }
  bool operator==(const HolderError&) const = default;

  std::string text() const;
  std::string debug() const;
};

// Whether the holder an owner word names has ended (process_ended, by its pid and start
// time): one that exited and waits to be reaped has; one that runs, is stopped, or
// belongs to another user has not. pid 0 names nobody and has not ended, so nothing
// reclaims a slot on its account.
bool holder_owner_ended(std::uint64_t owner) noexcept;

// Whether an owner word names this process: its pid, and its start time or none.
bool holder_names_this_process(std::uint64_t owner) noexcept;

// Whether the holder `owner` names in `slot` has ended: as holder_owner_ended, and where
// it names this process, whether the slot holds a claim of ours (own_claims.hpp): a
// name of ours in a slot none of our takes holds is a dead predecessor's that bore our
// pid and started in our clock tick. Every sweep that frees slots judges by this.
bool holder_slot_ended(const HolderSlot& slot, std::uint64_t owner) noexcept;

// Whether `payload` is one of the two reserved slot states.
constexpr bool holders_payload_reserved(std::uint64_t payload) noexcept {
  return payload == kHolderFree || payload == kHolderTaking;
}
// "payload {} collides with a reserved state"
std::string holders_reserved_payload_message(std::uint64_t payload);

// One pass in index order: the first free slot that this caller swaps to taken (with
// `pid` as its holder, named with this process's start time when it is this
// process's id). No sweep.
std::optional<std::size_t> holders_take(HolderSlots slots, std::int32_t pid) noexcept;

// Test-only: runs right after holders_take wins a slot (marker and pid written), so a
// test can stop or kill a taker there. Null in normal use.
inline void (*holders_taken_pause_for_tests)() = nullptr;

// Stores a payload with release order. A reserved payload is an internal fault
// (std::logic_error "payload {} collides with a reserved state"). Inline: a lane's claim
// publishes on every take.
[[noreturn, gnu::cold]] void holders_refuse_payload(std::uint64_t payload);
inline void holders_publish(HolderSlot& slot, std::uint64_t payload) {
  if (holders_payload_reserved(payload)) [[unlikely]] holders_refuse_payload(payload);
  slot.value.store(payload, std::memory_order_release);
}

// Gives a slot back: pid 0, then value 0, both with release order.
void holders_release(HolderSlot& slot) noexcept;

// Gives back a slot of ours if it still holds exactly (value, owner): the release in
// one swap (value and owner freed together, so a death between two stores never
// leaves a slot held by nobody).
bool holders_release_exact(HolderSlot& slot, std::uint64_t value, std::uint64_t owner) noexcept;

// Frees the slot if it still holds exactly (value, owner) as a caller judged it: a
// slot taken or changed since belongs to somebody else and is left alone. The owner
// word stays, as a sweep leaves it.
bool holders_free_exact(HolderSlot& slot, std::uint64_t value, std::uint64_t owner) noexcept;

// The same for a slot judged ended (holder_slot_ended): one naming this process is
// freed only while it still holds no claim of ours, judged again with our takes held
// off, so a take of ours that lands in it meanwhile is never freed under its thread.
bool holders_reclaim_exact(HolderSlot& slot, std::uint64_t value, std::uint64_t owner) noexcept;

// Frees every slot whose holder is dead (pid 0 is never judged); answers how many.
std::size_t holders_sweep_dead(HolderSlots slots) noexcept;

// A pass; when it finds nothing, a sweep and a second pass; then HoldersExhausted.
std::expected<std::size_t, HolderError> holders_take_reclaiming(HolderSlots slots);

// The floor walk behind holders_min_pinned and the epoch table's reclaim horizon:
// start from `start()` (itself a floor, or an error that ends the walk), lower it to
// value - bias for every published slot, and walk again (re-reading start()) while any
// slot reads taken; every 64th walk so abandoned sweeps the array first, so a dead
// taker cannot hold the walk up. A live taker can, for as long as it is stopped: with
// no Interrupt in `wait` the walk gives up after 64 tries with Busy (the caller waits
// detached and comes back with one); with one it walks on, ever more slowly, until the
// taker publishes or dies, or the Interrupt says stop (Interrupted).
template <class Start>
std::expected<std::uint64_t, SeqlockWaitEnd> holders_floor(HolderSlots slots, std::uint64_t bias, Start&& start,
                                                           SeqlockWait wait);

// The owner's header word: the u64 at byte 16 of its header.
inline const std::atomic<std::uint64_t>& holders_header_word(const std::byte* header) noexcept {
  return *reinterpret_cast<const std::atomic<std::uint64_t>*>(header + 16);
}

// min(header word, value - 2 of every published slot), unsigned; waits as holders_floor.
std::expected<std::uint64_t, SeqlockWaitEnd> holders_min_pinned(const std::atomic<std::uint64_t>& header_word,
                                                                HolderSlots slots, SeqlockWait wait);

// Takes a slot of `pinned` (reclaiming), publishes min_pinned(floor) + 1 into it and
// answers (slot, floor). A floor whose successor is reserved gives the slot back and
// is an internal fault; so does a floor walk that ends without one (Busy,
// Interrupted), which answers its end.
struct HolderPinFailure {
  std::optional<HolderError> refused;  // HoldersExhausted
  SeqlockWaitEnd wait_end = SeqlockWaitEnd::Busy;  // else: how the floor walk ended
};
std::expected<std::pair<std::size_t, std::uint64_t>, HolderPinFailure> holders_pin(
    const std::atomic<std::uint64_t>& header_word, HolderSlots pinned, HolderSlots floor, SeqlockWait wait);

// ---- implementation of the template -------------------------------------------------

// Paces the walks abandoned at a slot being taken: answers the walk's end once it
// should give up.
class HoldersFloorPace {
 public:
  explicit HoldersFloorPace(SeqlockWait wait) noexcept : wait_(wait) {}
  std::optional<SeqlockWaitEnd> after_busy_walk(HolderSlots slots);

 private:
  SeqlockWait wait_;
  std::uint64_t restarts_ = 0;
  std::optional<WaitBackoff> backoff_;
};

// The first slot from `i` on that does not read free, or slots.size(). Most slots a
// floor walk passes are free, and every pin walks them all: four are read to one test,
// which halves what the walk costs a slot.
[[gnu::always_inline]] inline std::size_t holders_next_in_use(HolderSlots slots, std::size_t i) noexcept {
  static_assert(kHolderFree == 0, "four free slots read as one zero");
  const std::size_t n = slots.size();
  for (; i + 4 <= n; i += 4) {
    const std::uint64_t any = slots[i].value.load(std::memory_order_acquire) |
                              slots[i + 1].value.load(std::memory_order_acquire) |
                              slots[i + 2].value.load(std::memory_order_acquire) |
                              slots[i + 3].value.load(std::memory_order_acquire);
    if (any != kHolderFree) break;
  }
  while (i < n && slots[i].value.load(std::memory_order_acquire) == kHolderFree) ++i;
  return i;
}

template <class Start>
std::expected<std::uint64_t, SeqlockWaitEnd> holders_floor(HolderSlots slots, std::uint64_t bias, Start&& start,
                                                           SeqlockWait wait) {
  HoldersFloorPace pace(wait);
  for (;;) {
    std::expected<std::uint64_t, SeqlockWaitEnd> floor = start();
    if (!floor) return floor;
    bool busy = false;
    for (std::size_t i = holders_next_in_use(slots, 0); i < slots.size(); i = holders_next_in_use(slots, i + 1)) {
      // Read again: the slot may have been freed since it was passed as in use.
      const std::uint64_t v = slots[i].value.load(std::memory_order_acquire);
      if (v == kHolderFree) continue;
      if (v == kHolderTaking) {
        busy = true;
        break;
      }
      if (v - bias < *floor) *floor = v - bias;
    }
    if (!busy) return floor;
    if (auto end = pace.after_busy_walk(slots)) return std::unexpected(*end);
  }
}

}  // namespace quenlor
