// The waker table: where every blocking wait of the system sleeps. A waiter
// claims a slot, publishes the value of its user's wake sequence it waits for
// (the key), re-checks its condition and parks on the slot's state word with
// a futex; a waker that made a condition true advances its wake sequence and
// wakes every parked slot whose key the sequence has reached. The table keeps
// no condition and no sequence of its own.
//
// Typical wait (the whole sequence is waker_wait() below):
//
//   auto done = waker_wait(table, [&] { return try_take(); },
//                          [&] { return wake_seq.load(); }, deadline, WaitStyle::timed());
//
// and the waker side:
//
//   make_condition_true();
//   waker_wake_parked(table, [&] { return wake_seq.fetch_add(1) + 1; });
//
// which costs a fence and one load of a word that changes only when a waiter
// parks or leaves, and wakes (advancing the sequence) only when someone may be
// parked.
//
// The table lives in a file (32 slots, shared between processes; a slot whose
// waiter's process died is freed by the next wake that reaches it, or reclaimed
// when the table is full, wherever between its claim and its free the waiter
// died), inside a file that keeps several tables side by side, or in an
// anonymous private mapping of any capacity (threads of one process).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "vrel/base/interrupt.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/waits/park_spin.hpp"
#include "vrel/base/cpu_pause.hpp"
#include "vrel/waits/deadline.hpp"
#include "vrel/waits/wait_settings.hpp"

namespace quenlor {

inline constexpr std::uint64_t kWakerMagic = 0xE7E757424B455201ull;
inline constexpr std::uint32_t kWakerFileSlots = 32;
inline constexpr std::size_t kWakerHeaderBytes = 64;
inline constexpr std::size_t kWakerSlotBytes = 64;
inline constexpr std::size_t kWakerFileBytes = kWakerHeaderBytes + kWakerFileSlots * kWakerSlotBytes;  // 2,112

// Slot states; the state word is the futex word.
inline constexpr std::uint32_t kSlotFree = 0;
inline constexpr std::uint32_t kSlotClaimed = 1;
inline constexpr std::uint32_t kSlotParked = 2;
inline constexpr std::uint32_t kSlotWoken = 3;

// Longest single park of waker_wait_slot_for.
inline constexpr std::chrono::nanoseconds kSlotWaitBound = std::chrono::milliseconds(1);

struct WakerHeader {
  std::uint64_t magic;
  std::uint32_t capacity;
  std::uint32_t reserved0;
  std::uint64_t occupancy;  // bit i: slot i (below 64) is parked or being freed
  std::uint8_t reserved[40];
};
static_assert(sizeof(WakerHeader) == kWakerHeaderBytes);

// A waiter's tag says which kind of wait parked in a slot, so that a user
// sharing one table with others (a condition variable beside a lock at one
// path) can wake only its own waiters. 0 is every wait that does not ask.
inline constexpr std::uint32_t kWakerUntagged = 0;

// The waiter's name (pid and start time) and the two hints a wake reads to tell
// whether a waiter it could not find asleep may have ended (waker_wake_up_to) are
// written before the slot is published, like the key and the tag. The pid goes in
// with the claim itself and leaves with the free (the state and the pid change as
// one 64-bit word): a slot that is not free names its holder at every moment. Its
// start reads 0 (unknown: the pid alone decides) until the holder writes it, and
// again from the start of its free: it is never another process's.
struct alignas(64) WakerSlot {
  std::uint32_t state;
  std::int32_t pid;  // the waiter's process (0 in a free slot)
  std::uint64_t key;
  std::uint32_t tag;
  std::uint32_t sleeping;  // 1 while the waiter is inside its futex wait
  std::uint64_t start;      // the waiter's process start time (0: unknown)
  std::int64_t parked_at;   // coarse monotonic nanoseconds when the slot was published
  std::uint8_t reserved[24];
};
static_assert(sizeof(WakerSlot) == kWakerSlotBytes);
static_assert(offsetof(WakerSlot, key) == 8 && offsetof(WakerSlot, tag) == 16 &&
              offsetof(WakerSlot, sleeping) == 20 && offsetof(WakerSlot, start) == 24 &&
              offsetof(WakerSlot, parked_at) == 32);

struct WakerError {
  // Interrupted: the caller's Interrupt asked the wait to stop; nothing was taken.
  enum class Code : std::uint8_t { Full, Timeout, LayoutMismatch, IoError, Interrupted };
  Code code = Code::Full;
  IoErrorKind kind = IoErrorKind::Other;  // IoError only

  static WakerError full() { return {Code::Full}; }
  static WakerError timeout() { return {Code::Timeout}; }
  static WakerError interrupted() { return {Code::Interrupted}; }
  static WakerError layout_mismatch() { return {Code::LayoutMismatch}; }
  static WakerError io(IoErrorKind k) { return {Code::IoError, k}; }
  bool operator==(const WakerError&) const = default;

  // "Full", "Timeout", "LayoutMismatch", "IoError(<kind>)", "Interrupted": users quote it in
  // their own messages.
  std::string debug() const;
};

// A table handle: move-only; dropping it unmaps (and closes the file). The
// file and its slots outlive every handle.
class WakerTable {
 public:
  // Over a mapping that holds a table; its capacity is the header's, kept
  // within what the mapping holds.
  explicit WakerTable(MappedFile file) noexcept;
  explicit WakerTable(AnonymousMapping memory) noexcept;
  // A table inside a shared file mapping that its caller holds, and keeps
  // mapped for as long as this handle lives (a file of several tables).
  static WakerTable inside(std::span<std::byte> shared_memory) noexcept;

  std::uint32_t capacity() const noexcept { return capacity_; }
  // Shared between processes: its waiters may belong to any of them.
  bool file_backed() const noexcept { return file_backed_; }
  std::byte* base() const noexcept { return base_; }
  std::size_t size_bytes() const noexcept { return kWakerHeaderBytes + kWakerSlotBytes * std::size_t{capacity_}; }
  WakerHeader& header() const noexcept { return *reinterpret_cast<WakerHeader*>(base_); }
  WakerSlot& slot(std::uint32_t i) const noexcept {
    return reinterpret_cast<WakerSlot*>(base_ + kWakerHeaderBytes)[i];
  }

 private:
  WakerTable(std::byte* base, std::size_t len, bool file_backed) noexcept;

  MappedFile file_;
  AnonymousMapping memory_;
  std::byte* base_ = nullptr;
  std::uint32_t capacity_ = 0;
  bool file_backed_ = false;
};

// Writes an empty table of `capacity` slots (at least 1) into zeroed memory of
// 64 + 64 x capacity bytes: what a new file or mapping holds.
void waker_table_format(std::span<std::byte> zeroed, std::uint32_t capacity) noexcept;

// The file form at exactly `path` (users add their own suffix): created with
// 32 free slots or attached through the create-or-attach protocol. A file
// shorter than 2,112 bytes, or with another magic or capacity, is
// LayoutMismatch; a larger one is attached.
std::expected<WakerTable, WakerError> create_or_attach_waker(std::string_view path);

// Attach only: the file must exist (else IoError(NotFound)) and be a table.
std::expected<WakerTable, WakerError> open_waker(std::string_view path);

// An anonymous table of `capacity` slots (at least 1: 0 is a caller's bug
// and throws std::invalid_argument "capacity must be >= 1").
std::expected<WakerTable, WakerError> waker_table_new_anonymous(std::uint32_t capacity);

// Which parked slots a wake may move: all of them, or only those claimed with
// one tag.
struct WakeFilter {
  std::uint32_t tag = kWakerUntagged;
  bool any = true;
  static constexpr WakeFilter every() { return {}; }
  static constexpr WakeFilter tagged(std::uint32_t tag) { return {tag, false}; }
};

// A waiter whose wake found it neither asleep nor just parked for longer than this is
// asked about (its process may have ended).
inline constexpr std::chrono::milliseconds kWakerRunningGrace{10};

// Wakes every parked slot whose key is at most `bound`; answers how many live
// waiters it woke. With nothing parked: one fence and one load, no system call.
//
// A slot whose waiter's process has ended is freed, not counted: a killed waiter
// keeps its slot parked. A wake that the futex shows reached a sleeper, or that
// moved a waiter of this process, knows the waiter lives at no cost. A waiter of
// another process that the futex did not find asleep (still spinning, running
// its last look before the park, or dead) is asked about (process_ended, by pid
// and start time) only when it had marked itself asleep or was parked more than
// kWakerRunningGrace ago, and did not show itself running while the wake
// watched its slot for a moment: a waiter runs for microseconds between
// publishing its slot and falling asleep, so asking on every wake of a
// spinning waiter would cost system calls on the hot path for nothing.
std::uint64_t waker_wake_up_to(const WakerTable& table, std::uint64_t bound,
                               WakeFilter filter = WakeFilter::every()) noexcept;

// Wakes the lowest-indexed parked slot of a live waiter whose key is at most
// `bound`, freeing the slots of ended waiters it passes on the way (as above).
// While other waiters are parked behind a waiter it could not find asleep, it
// asks about that one however recently it parked, so that a waiter killed just
// after parking never takes the wake from a live one.
bool waker_wake_one(const WakerTable& table, std::uint64_t bound, WakeFilter filter = WakeFilter::every()) noexcept;

// Whether a waiter may be parked in the table right now: the occupancy word,
// which changes only when a waiter parks or leaves, so while nobody comes or
// goes its line stays shared in every reader's cache and the load is one hit.
// Tables above 64 slots have no such word and always answer true.
//
// A waker that skips waker_wake_up_to when this answers false must order the
// read after its condition became true, against the waiter's side: a waiter
// sets its occupancy bit (a sequentially consistent read-modify-write), issues
// a full fence, then re-checks its condition (waker_claim, waker_wait). Two
// ways serve:
// - a full fence between making the condition true and this read, as
//   waker_wake_parked does. The two fences are ordered one way or the other:
//   if the waiter's came first, this read sees its bit (only the waiter
//   clears it, once it has left); if the waker's came first, the waiter's
//   re-check sees the condition and it does not park;
// - this read right after a sequentially consistent read-modify-write that the
//   waiter's re-check reads (a ring position claimed by compare-and-swap),
//   with the condition made true after it. Either this read sees the bit, or
//   the waiter's re-check sees the claim and must wait for the condition that
//   is on its way instead of parking: no fence at all (the Channel's ends).
// The load is sequentially consistent, which the second way needs; where
// loads are ordered anyway (x86) it is a plain load.
inline bool waker_may_be_parked(const WakerTable& table) noexcept {
  if (table.capacity() > 64) return true;
  return std::atomic_ref<std::uint64_t>(table.header().occupancy).load(std::memory_order_seq_cst) != 0;
}

// The waker's side for a condition just made true, in the first way above:
// wakes every parked slot whose key is at most `bound()`, and answers at once,
// after one fence and one load, when nobody may be parked; `bound` is called
// only when somebody may be (a user with a wake sequence advances it there).
// Whatever a waiter did before setting its bit (reading the wake sequence for
// its key) happens before `bound()` runs, so the bound reaches the key of every
// waiter this call saw.
template <class Bound>
inline void waker_wake_parked(const WakerTable& table, Bound&& bound) noexcept {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (waker_may_be_parked(table)) waker_wake_up_to(table, bound());
}

// --- The waiter's side ----------------------------------------------------------

// Claims a free slot (reclaiming one of a dead process when a file-backed table
// is full: one its holder claimed, parked, was woken in or was freeing when it
// died), publishes `key` and `tag` and parks it, then issues a full fence.
// Answers the slot index, or Full.
std::expected<std::uint32_t, WakerError> waker_claim(const WakerTable& table, std::uint64_t key,
                                                     std::uint32_t tag = kWakerUntagged) noexcept;

// Gives a claimed slot back without parking (the condition came true).
void waker_free_slot(const WakerTable& table, std::uint32_t slot) noexcept;

// Parks on a claimed slot until it is woken or `timeout` (none: no limit)
// runs out; frees the slot on every return. Timeout only when the time ran
// out with the slot still parked.
std::expected<void, WakerError> waker_park(const WakerTable& table, std::uint32_t slot,
                                           std::optional<std::chrono::nanoseconds> timeout,
                                           const ParkSpin& setting) noexcept;

// One slice of a park that goes on: woken, the slot is freed (success); the
// slice over with the slot still parked, it stays claimed and parked
// (Timeout), and a wake that lands now is seen by the next slice. So a wait
// can consult its interrupt between slices without a new claim or attempt.
// With `end_on_signal`, a signal that reaches the parked thread ends the slice
// early, the slot still parked as well (Interrupted).
std::expected<void, WakerError> waker_park_slice(const WakerTable& table, std::uint32_t slot,
                                                 std::chrono::nanoseconds slice, const ParkSpin& setting,
                                                 bool end_on_signal = false) noexcept;

// The bounded park of waits that look at their own state at least every
// millisecond: Timeout (slot freed, no park) when `deadline` has passed, else
// a park of at most 1 ms and success, woken or not.
std::expected<void, WakerError> waker_wait_slot_for(const WakerTable& table, std::uint32_t slot,
                                                    std::optional<MonotonicTime> deadline) noexcept;

// How a wait parks between its attempts.
struct WaitStyle {
  bool pre_claim_spin = true;  // retry `rounds` times with a pause before claiming a slot
  bool bounded = false;        // waker_wait_slot_for (1 ms parks) instead of one waker_park
  std::uint32_t tag = kWakerUntagged;  // written into every slot the wait claims
  const Interrupt* interrupt = nullptr;  // consulted every few milliseconds when set
  // With a value, no park lasts longer: the wait makes its attempt again at least
  // this often, though nobody woke it, keeping its slot parked meanwhile (so no
  // other waiter takes it). For attempts that look at more than the wake sequence
  // tells, such as whether a holder's process ended.
  std::chrono::nanoseconds recheck{0};
  static constexpr WaitStyle timed() { return {true, false}; }
  static constexpr WaitStyle slot_bounded() { return {false, true}; }
  // This style, stopped when `stop` asks (it must outlive the wait).
  constexpr WaitStyle interruptible_by(const Interrupt& stop) const {
    WaitStyle s = *this;
    s.interrupt = &stop;
    return s;
  }
  // This style, looking at its attempt again at least every `period`.
  constexpr WaitStyle rechecking_every(std::chrono::nanoseconds period) const {
    WaitStyle s = *this;
    s.recheck = period;
    return s;
  }
  // No spinning attempts: each attempt is dear (it may call back into Python).
  static constexpr WaitStyle untimed_attempts(std::uint32_t tag) { return {false, false, tag}; }
};

// An attempt that can tell, from one load of its word, whether trying may
// succeed. The pre-claim spin of such a wait only watches that word (a load and a
// pause, no clock read, no look at holders' liveness) and makes the attempt when
// the word shows the way free; the attempts before and after the spin, and at
// each recheck of a parked wait, are the whole attempt. The look must never
// answer false while an attempt would succeed on the word it read, or the spin
// would park a waiter whose way was free (the re-check after the claim would
// still catch it, at the cost of a claim).
template <class A>
concept LooksBeforeAttempt = requires(std::remove_cvref_t<A>& a) {
  { a.looks_free() } -> std::convertible_to<bool>;
};

template <class Look, class Attempt>
struct LookedAttempt {
  Look look;
  Attempt attempt;
  bool looks_free() { return look(); }
  bool operator()() { return attempt(); }
};
template <class Look, class Attempt>
LookedAttempt(Look, Attempt) -> LookedAttempt<Look, Attempt>;

// The most rounds of the watching spin: enough to catch a hold given back within
// a few microseconds, short enough that a waiter that will park anyway spends
// little of its processor time first.
inline constexpr std::uint32_t kLookSpinRounds = 32;

// What a wait does around each pass that claims a slot. Users that count
// their waiters (a semaphore's waiters cell, which tells a releaser to step
// the wake sequence) announce before the wake sequence is read and withdraw
// once the pass's slot is given back, on every way out of the pass.
struct NoAnnounce {
  void announce() noexcept {}
  void withdraw() noexcept {}
};

// The waiter's sequence, run by every blocking wait: try; spin-retry; read the
// wake sequence S; claim a slot with key S + 1; re-check; park for the time
// left; repeat. `attempt` answers true when the wait is over (the caller keeps
// what it took); `wake_sequence` reads the user's wake sequence. The deadline
// is taken once by the caller. Answers success, Full, Timeout (only with a
// deadline) or Interrupted (only when the style carries an Interrupt, which is
// then consulted at least every kInterruptPoll, or for one raised by signals
// whenever a signal ends a park and at least every kSignalledInterruptPoll: no
// park lasts longer, and a stopped wait has taken nothing); every way out
// leaves no slot claimed.
template <class Attempt, class WakeSequence, class Announce = NoAnnounce>
std::expected<void, WakerError> waker_wait(const WakerTable& table, Attempt&& attempt, WakeSequence&& wake_sequence,
                                           std::optional<MonotonicTime> deadline, WaitStyle style,
                                           Announce&& announce = Announce{}) {
  const bool cross_process = table.file_backed();
  static constexpr Interrupt kNoInterrupt{};
  const Interrupt& interrupt = style.interrupt ? *style.interrupt : kNoInterrupt;
  // Started at the first park: a wait that never parks never reads the clock for it.
  InterruptPacer pacer(interrupt, 1, InterruptPacer::Start::Later);
  auto stop_now = [&] { return pacer.stop_now(); };
  // An interrupt raised by signals is consulted when a signal ends a slice, and
  // otherwise once per longer slice (kSignalledInterruptPoll).
  const bool by_signals = interrupt.by_signals();
  const std::chrono::nanoseconds poll = by_signals ? kSignalledInterruptPoll : kInterruptPoll;
  auto stop_after = [&](const std::expected<void, WakerError>& slice) {
    return slice.error().code == WakerError::Code::Interrupted ? pacer.stop_at_once() : stop_now();
  };
  for (;;) {
    if (attempt()) return {};
    // After the attempt: a woken wait that takes what it waited for returns without
    // consulting the interrupt, which may mean re-attaching to the interpreter on the
    // hand-off's path. (The first pass has not started the pace: no consultation.)
    if (stop_now()) return std::unexpected(WakerError::interrupted());
    if (style.pre_claim_spin) {
      const std::uint32_t rounds = calibrated_park_spin(cross_process).rounds;
      if constexpr (LooksBeforeAttempt<Attempt>) {
        for (std::uint32_t i = 0, n = std::min(rounds, kLookSpinRounds); i < n; ++i) {
          cpu_pause();
          if (attempt.looks_free() && attempt()) return {};
        }
      } else {
        for (std::uint32_t i = 0; i < rounds; ++i) {
          cpu_pause();
          if (attempt()) return {};
        }
      }
    }
    announce.announce();
    struct Withdraw {
      Announce& a;
      ~Withdraw() { a.withdraw(); }
    } withdraw{announce};
    const std::uint64_t seen = wake_sequence();
    auto slot = waker_claim(table, seen + 1, style.tag);
    if (!slot) return std::unexpected(slot.error());
    if (attempt()) {
      waker_free_slot(table, *slot);
      return {};
    }
    if (style.bounded) {
      pacer.start();
      if (auto parked = waker_wait_slot_for(table, *slot, deadline); !parked) return parked;
    } else {
      // Park for the time left. With an interrupt to consult, the park goes
      // in slices of `poll` that keep the slot parked between them (and end
      // early on a signal, for an interrupt raised by signals): a long wait is
      // stopped within milliseconds, yet makes no new attempt (which may be
      // dear) and no new claim until it is woken, or until the style's recheck
      // period has passed.
      // One reading of the clock starts the interrupt's pace, the recheck period
      // and the first slice; each later slice reads it again.
      const bool rechecks = style.recheck > std::chrono::nanoseconds::zero();
      auto now = std::chrono::steady_clock::now();
      pacer.start(now);
      auto look_again = rechecks ? now + style.recheck : MonotonicTime{};
      for (bool first = true;; first = false) {
        std::optional<std::chrono::nanoseconds> remaining;
        if (!first) now = std::chrono::steady_clock::now();
        if (deadline) {
          if (now >= *deadline) {
            waker_free_slot(table, *slot);
            return std::unexpected(WakerError::timeout());
          }
          remaining = *deadline - now;
        }
        bool capped = false;  // the park ends at the recheck, not at the deadline
        if (rechecks) {
          if (now >= look_again) {
            if (attempt()) {
              waker_free_slot(table, *slot);
              return {};
            }
            look_again = now + style.recheck;
          }
          if (!remaining || look_again - now < *remaining) remaining = look_again - now, capped = true;
        }
        if (capped) {
          // A slice that keeps the slot parked: woken, it is freed and the wait
          // attempts afresh; not yet, the recheck comes round above.
          const auto slice = interrupt ? std::min<std::chrono::nanoseconds>(*remaining, poll) : *remaining;
          const auto parked = waker_park_slice(table, *slot, slice, calibrated_park_spin(cross_process), by_signals);
          if (parked) break;
          if (stop_after(parked)) {
            waker_free_slot(table, *slot);
            return std::unexpected(WakerError::interrupted());
          }
          continue;
        }
        if (!interrupt || (remaining && *remaining <= kInterruptPoll)) {
          if (auto parked = waker_park(table, *slot, remaining, calibrated_park_spin(cross_process)); !parked)
            return parked;
          break;
        }
        const auto slice = remaining ? std::min<std::chrono::nanoseconds>(*remaining, poll) : poll;
        const auto parked = waker_park_slice(table, *slot, slice, calibrated_park_spin(cross_process), by_signals);
        if (parked) break;
        if (stop_after(parked)) {
          waker_free_slot(table, *slot);
          return std::unexpected(WakerError::interrupted());
        }
      }
    }
  }
}

}  // namespace quenlor
