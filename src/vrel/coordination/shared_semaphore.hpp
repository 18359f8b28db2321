// The counting semaphore shared by the processes of one host: three atomic
// cells beside the caller's path P, named from P's last component, and a table
// of per-process slots.
//
//   <last>.count.bin    width 4: the permits free now (u32 at offset 8); the
//                       u32 above it (offset 12) names the last move of permits
//                       between the count and a process's slot
//   <last>.wakeup.bin   width 8: the wake sequence, stepped by releases that find waiters
//   <last>.waiters.bin  width 4: threads (in all processes) inside a wait (u32 at
//                       offset 8); the u32 above it names the last waiter move
//   <last>.holders.bin  the slots (process_slots.hpp): slot word 0 is the process's
//                       ledger, the permits it holds and the move it followed last;
//                       slot word 1 its waiter ledger, the same for its waiters
//
// A permit is taken only by compare-and-swap from a non-zero count, and given
// back only by compare-and-swap below this process's limit (`max_permits`,
// held here and never in a file), so the count never leaves 0..limit and no
// taker ever sees a permit that is not there.
//
// Every permit a process takes or gives back moves between the count and its
// ledger, which cannot change in one step. So the move is named in the count's
// upper half by the same compare-and-swap that changes the count (its slot, its
// number in the ledger, and the permits moved so far): the process's next takes
// and gives grow that move, still one swap each; whoever names a move of another
// slot first makes the ledger follow the one named (a compare-and-swap of the
// ledger keyed by the move's number and growth, so it lands once, made only while
// the count still names that move, so a follower that stalls never counts it again
// once the slot's move numbers have wrapped). No permit is
// ever lost or counted twice, whoever dies where. A wait that has gone on gives
// back the permits of processes that ended, by such a move on their slot.
//
// Waiters count themselves the same way: a process's waiter announces and
// withdrawals each name themselves in the waiters cell's upper half, in the swap
// that changes the count, and are followed into its waiter ledger. So what a
// process that ended still counts there is known exactly, and is taken back (by a
// wait that has gone on, by a release that finds waiters announced, at most once
// per check period, and by a look at `waiters`). Waiters of a process that found
// no slot count in the cell alone and stay counted when it dies.
//
// A waiter raises the waiters count before it reads the wake sequence and
// looks at the count after that read; a releaser raises the count before it
// reads the waiters count and steps the sequence only after that read. So a
// waiter either finds the permit, or sees the sequence move.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sidecar/observation_ring.hpp"
#include "vrel/base/function_ref.hpp"
#include "vrel/base/process_id.hpp"
#include "vrel/coordination/holder_check.hpp"
#include "vrel/coordination/process_slots.hpp"
#include "vrel/coordination/shared_rw_lock.hpp"
#include "vrel/files/atomic_cell.hpp"

namespace quenlor {

struct SemaphoreError {
  enum class Code : std::uint8_t { Atomic, WouldBlock, ReleaseOverflow };
  Code code = Code::WouldBlock;
  AttachError attach{};  // Atomic only

  static SemaphoreError atomic(AttachError e) { return {Code::Atomic, e}; }
  static SemaphoreError would_block() { return {Code::WouldBlock}; }
  static SemaphoreError release_overflow() { return {Code::ReleaseOverflow}; }
  bool operator==(const SemaphoreError&) const = default;

  // "Atomic(IoError(NotFound))", "Atomic(LayoutMismatch)", "WouldBlock", "ReleaseOverflow".
  std::string debug() const;
};

// The three cell files of the semaphore at `path`; a path with no last
// component names none (Atomic(IoError(InvalidInput))).
struct SemaphoreCellPaths {
  std::string count, wakeup, waiters, holders;
};
std::expected<SemaphoreCellPaths, SemaphoreError> semaphore_cell_paths(std::string_view path);

namespace semaphore_detail {
constexpr std::uint64_t kCountHalf = 0xFFFF'FFFFull;

// The count word with its named move grown by one permit taken (+1) or given (-1) in
// place, when the move is slot `index`'s own and can grow: the bits of Move's
// grown_by, in a few operations; the count half is left as it is. 0 otherwise (a
// count word with a move named is never 0).
template <int Permits>
[[gnu::always_inline]] inline std::uint64_t grown_in_place(std::uint64_t word, std::uint32_t index) noexcept {
  static_assert(Permits == 1 || Permits == -1);
  const auto named = static_cast<std::uint32_t>(word >> 32);
  // The slot field, with the reclaim bit below it clear (no move names slot + 1 = 0);
  // room to grow, and the permits moved staying within -127..127.
  constexpr std::uint32_t kMovedEdge = Permits > 0 ? 0x7F : 0x81;
  if ((named >> 23) != (index + 1) << 1 || (named & 0xFF00) == 0xFF00 || (named & 0xFF) == kMovedEdge) return 0;
  const std::uint32_t moved = static_cast<std::uint8_t>(named + static_cast<std::uint32_t>(Permits));
  const std::uint32_t next = ((named & 0xFFFF'FF00u) + 0x100) | moved;
  return std::uint64_t{next} << 32 | (word & kCountHalf);
}
}  // namespace semaphore_detail

class SharedSemaphore {
 public:
  enum OpKind : std::uint16_t { kAcquire = 1, kRelease = 2, kAttempt = 3 };

  // The three cells created or attached in order (a cell that exists keeps its
  // value: `initial` seeds only a count file this call makes).
  static std::expected<SharedSemaphore, SemaphoreError> create_or_attach(const SemaphoreCellPaths& cells,
                                                                         std::uint32_t initial,
                                                                         std::uint32_t max_permits);
  // Attaches the three cells, without creating or waiting.
  static std::expected<SharedSemaphore, SemaphoreError> attach(const SemaphoreCellPaths& cells,
                                                               std::uint32_t max_permits);
  SharedSemaphore(SharedSemaphore&&) noexcept = default;
  SharedSemaphore& operator=(SharedSemaphore&&) = delete;
  // Follows this process's last move into its ledger, so that the slot, which goes back
  // with the handle when its ledger holds nothing, is judged by what the process holds.
  ~SharedSemaphore();

  // One attempt (a lost race retries); recorded as kind 3, contended when no permit was free.
  // A refused attempt gives back the permits of ended processes at most once per check period
  // (then `wake` runs when it did).
  // Inline, as release_in_place: a permit taken and given back call by call makes
  // no call (and `wake` is wrapped only for a refused attempt).
  template <class Wake = decltype(kNobodyToWake)>
  [[gnu::always_inline]] bool try_acquire(const Wake& wake = kNobodyToWake) noexcept {
    if (take_one()) [[likely]] {
      observed_->record(kAttempt);
      return true;
    }
    return attempt_refused(WakeOthers(wake));
  }
  // Waits for a permit, polling with the one backoff; no parking, no deadline.
  // False only when `stop` gave the wait up. Recorded as kind 1, contended when
  // it had to announce itself as a waiter.
  bool acquire_backoff(const Interrupt& stop = {}, WakeOthers wake = kNobodyToWake) noexcept;
  // Gives a permit that process `taker` took back, refusing one that would lift
  // the count past the limit (ReleaseOverflow, count unchanged, the permit no
  // longer counted as held). Steps the wake sequence when waiters are announced,
  // and answers whether it did; wakes nobody. Recorded as kind 2.
  std::expected<bool, SemaphoreError> release(std::int32_t taker = this_process_id()) noexcept;
  // release's usual way alone, inline, for a permit this process took: given back
  // to the move its slot has named. Whether the wake sequence was stepped, or
  // nothing, with nothing changed, when the permit cannot go back that way
  // (release then finds its own).
  [[gnu::always_inline]] std::optional<bool> release_in_place() noexcept {
    const std::uint32_t number = slots_ ? slots_->own_number() : 0;
    if (number != 0 && give_in_place(number - 1)) [[likely]] return given();
    return std::nullopt;
  }
  // Gives back what processes that ended held (never lifting the count past this
  // process's limit) and takes back the waiters they counted; answers how many permits
  // came back, having stepped the wake sequence when waiters are announced.
  // `waiters_only`: looks only at processes that count waiters.
  std::uint32_t reclaim(bool waiters_only = false) noexcept;
  // Permits the calling process holds, by its ledger.
  std::uint32_t held_here() const noexcept;

  // Whether a permit is free now, by one relaxed load of the count: for a spin that
  // watches before it attempts.
  bool looks_free() const noexcept { return (count_word().load(std::memory_order_relaxed) & 0xFFFF'FFFFull) != 0; }
  std::uint32_t available() const noexcept { return static_cast<std::uint32_t>(count_word().load(std::memory_order_seq_cst)); }
  bool keeps_slots() const noexcept { return slots_.has_value(); }
  const std::optional<ProcessSlots>& slots() const noexcept { return slots_; }
  std::uint32_t waiters() const noexcept { return waiters_.u32().load(std::memory_order_seq_cst); }
  // The waiters count once the waiters of processes that ended are taken back.
  std::uint32_t waiters_alive() noexcept {
    if (waiters() != 0) reclaim(true);
    return waiters();
  }
  std::uint64_t wake_sequence() const noexcept { return wakeup_.u64().load(std::memory_order_seq_cst); }
  std::uint32_t max_permits() const noexcept { return max_permits_; }
  Observed& observed() const noexcept { return *observed_; }

  // The waiters count, raised and lowered around each wait (named in this process's
  // waiter ledger when it has a slot).
  void announce_waiter() noexcept { change_waiters(true); }
  void withdraw_waiter() noexcept { change_waiters(false); }

  // Test-only: runs as a follow of a move begins, with the move already read (a
  // follower that stalls there while the moves go on).
  static inline void (*follow_pause_for_tests)() = nullptr;

 private:
  SharedSemaphore(AtomicCell count, AtomicCell wakeup, AtomicCell waiters, std::optional<ProcessSlots> slots,
                  std::uint32_t max_permits)
      : observed_(make_observed()),
        count_(std::move(count)),
        wakeup_(std::move(wakeup)),
        waiters_(std::move(waiters)),
        slots_(std::move(slots)),
        gate_(std::make_unique<HolderCheckGate>()),
        max_permits_(max_permits) {}
  // The count and, above it, the last move named.
  std::atomic_ref<std::uint64_t> count_word() const noexcept { return count_.u64(); }
  template <class Change>
  bool move(HolderSlot* slot, std::int32_t permits, Change&& change) noexcept;
  void follow(std::uint32_t named) noexcept;
  HolderSlot* own_slot() noexcept;
  [[gnu::always_inline]] inline bool take_one() noexcept;
  [[gnu::always_inline]] inline bool give_in_place(std::uint32_t index) noexcept;
  // The slower ends, kept out of the hot paths: a take or give that names a new move
  // (or has no slot), and a refused attempt.
  [[gnu::cold, gnu::noinline]] bool take_moving() noexcept;
  [[gnu::noinline]] std::expected<bool, SemaphoreError> give_moving(std::uint32_t number) noexcept;
  [[gnu::cold, gnu::noinline]] bool attempt_refused(WakeOthers wake) noexcept;
  void change_waiters(bool up) noexcept;
  void follow_waiter(std::uint32_t named) noexcept;
  // The permits slot `s` holds, the move named now counted.
  std::uint32_t held_in(HolderSlot& s) const noexcept;
  // The waiters slot `s` counts, the waiter move named now counted.
  std::uint32_t waiting_in(HolderSlot& s) const noexcept;
  // What the ended holder of `s` left: its waiters and permits taken back, its slot freed.
  std::uint32_t reclaim_slot(HolderSlot& s, std::uint64_t value, std::uint64_t owner, std::uint64_t start) noexcept;
  void take_back_waiters(HolderSlot& s) noexcept;
  [[gnu::cold, gnu::noinline]] void take_back_waiters_due() noexcept {
    if (gate_->due()) reclaim(true);
  }
  // Whether slot `index`'s ledger holds a permit, the move `named` (its own) counted.
  [[gnu::noinline]] bool ledger_holds(std::uint32_t index, std::uint32_t named) const noexcept;
  // A permit is back in the count: steps the wake sequence when waiters are announced.
  [[gnu::always_inline]] bool given() noexcept {
    // Sequentially consistent, after the count's swap: a waiter announces itself, then
    // reads the sequence and the count; we raised the count, then read the waiters. One
    // of us sees the other, so a waiter that missed the permit sees the sequence move.
    const bool announced = waiters_.u32().load(std::memory_order_seq_cst) != 0;
    if (announced) {
      wakeup_.u64().fetch_add(1, std::memory_order_seq_cst);
      // Waiters a process that ended left counted would make every release take this
      // way: take them back, at most once per check period.
      take_back_waiters_due();
    }
    observed_->record(kRelease);
    return announced;
  }

  ObservedPtr observed_;  // freed last: the mappings go before their ring
  AtomicCell count_;
  AtomicCell wakeup_;
  AtomicCell waiters_;
  std::optional<ProcessSlots> slots_;
  std::unique_ptr<HolderCheckGate> gate_;
  std::uint32_t max_permits_;
};

inline bool SharedSemaphore::take_one() noexcept {
  using semaphore_detail::grown_in_place, semaphore_detail::kCountHalf;
  const std::uint32_t number = slots_ ? slots_->own_number() : 0;
  if (number != 0) [[likely]] {
    // The common case: our own move is the one named, and grows by this permit in the
    // same swap that takes it. The load is relaxed: the swap checks what it read.
    const std::uint32_t index = number - 1;
    auto w = count_word();
    std::uint64_t word = w.load(std::memory_order_relaxed);
    for (;;) {
      if ((word & kCountHalf) == 0) return false;
      const std::uint64_t grown = grown_in_place<+1>(word, index);
      if (grown == 0) break;
      // Sequentially consistent: a waiter's look at the count after announcing itself
      // and a releaser's look at the waiters after raising the count must not both
      // miss (see given).
      if (w.compare_exchange_weak(word, grown - 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
        return true;
      }
    }
  }
  return take_moving();
}

// The fast give-back: our own move named and growing by -1, the count below the limit,
// and a permit on the ledger. Anything else takes move().
inline bool SharedSemaphore::give_in_place(std::uint32_t index) noexcept {
  using semaphore_detail::grown_in_place, semaphore_detail::kCountHalf;
  auto w = count_word();
  // Acquire: a ledger read below must be at least as new as what whoever named the
  // move we see had followed into it (a follower changes a ledger before its own swap
  // of the count, and a swap that names a move is a release).
  std::uint64_t word = w.load(std::memory_order_acquire);
  for (;;) {
    if ((word & kCountHalf) >= max_permits_) return false;
    const std::uint64_t grown = grown_in_place<-1>(word, index);
    if (grown == 0) return false;
    // The ledger holds what it held before our move was named (never below zero) and
    // what the move has moved since: while the move has taken more than it gave, a
    // permit is held without looking. Otherwise the ledger, as followed so far with
    // the move counted once (a follower may be following it meanwhile), says.
    const auto named = static_cast<std::uint32_t>(word >> 32);
    if (static_cast<std::int8_t>(named & 0xFF) <= 0 && !ledger_holds(index, named)) return false;
    // Sequentially consistent against the waiters' announcement (see given).
    if (w.compare_exchange_weak(word, grown + 1, std::memory_order_seq_cst, std::memory_order_acquire)) {
      return true;
    }
  }
}

}  // namespace quenlor
