// A sequence lock over a version word in shared memory (a mapped file), for a
// small value that writers replace whole and readers copy without a lock.
//
// The word is even while the value is stable and odd while a writer is inside;
// every completed write moves it on by 2. A writer enters only by compare-and-swap
// from an even value to the next odd one, so two writers never copy at once (with
// plain increments, two overlapping writers could leave the word even while both
// copy, and a reader would accept a torn value). A reader copies between two equal
// even readings.
//
// Processes die: a writer killed between its two steps leaves the word odd for
// good. Waits are therefore bounded: when the word has held one odd value for the
// stall limit, readers and writers give up with SeqlockStall instead of spinning
// for ever. The value cannot be trusted again until the file is rebuilt. Callers
// try the cheap bounded form first and run the waiting form detached from the
// interpreter.
//
// Time alone never proves a writer dead: on a loaded machine a live writer can go
// unscheduled inside its write for longer than the stall limit. A word whose stalled
// write someone closes or takes over therefore names its writer's process beside it
// (SeqlockHolder, below), and the write is taken from it only once that process has
// ended.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "vrel/base/cpu_pause.hpp"
#include "vrel/base/function_ref.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/base/process_id.hpp"
#include "vrel/base/process_maps.hpp"

namespace quenlor {

// How long one odd value may stand before its writer counts as dead.
inline constexpr std::chrono::milliseconds kSeqlockStallLimit{1000};

// How long one odd value may stand before a waiter that can ask whether the writer's
// process still runs (a holder beside the word) first asks, and then asks again: far
// longer than any write takes, so the fast path never pays for the question, and
// short enough that a writer's death costs the others a few milliseconds.
inline constexpr std::chrono::milliseconds kSeqlockLivenessProbe{5};

// The word stayed at `version` (odd) for the whole stall limit.
struct SeqlockStall {
  std::uint64_t version = 0;
};

// Copies between shared memory and private buffers as relaxed atomic accesses, so
// that the racing copies a seqlock tolerates are not data races. Both sides take the
// widest word the shared address allows (8 bytes, else 4, else 1), so a copy a writer
// made is seen whole or retried.
template <class W>
inline std::size_t seqlock_words_out(const std::byte* shared, std::byte* out, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + sizeof(W) <= n; i += sizeof(W)) {
    W w = std::atomic_ref<W>(*const_cast<W*>(reinterpret_cast<const W*>(shared + i))).load(std::memory_order_relaxed);
    std::memcpy(out + i, &w, sizeof(W));
  }
  return i;
}

template <class W>
inline std::size_t seqlock_words_in(std::byte* shared, const std::byte* in, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + sizeof(W) <= n; i += sizeof(W)) {
    W w;
    std::memcpy(&w, in + i, sizeof(W));
    std::atomic_ref<W>(*reinterpret_cast<W*>(shared + i)).store(w, std::memory_order_relaxed);
  }
  return i;
}

inline void seqlock_copy_out(const std::byte* shared, std::byte* out, std::size_t n) noexcept {
  std::size_t i = 0;
  const auto at = reinterpret_cast<std::uintptr_t>(shared);
  if (at % 8 == 0) {
    i = seqlock_words_out<std::uint64_t>(shared, out, n);
  } else if (at % 4 == 0) {
    i = seqlock_words_out<std::uint32_t>(shared, out, n);
  }
  i += seqlock_words_out<std::uint8_t>(shared + i, out + i, n - i);
}

inline void seqlock_copy_in(std::byte* shared, const std::byte* in, std::size_t n) noexcept {
  std::size_t i = 0;
  const auto at = reinterpret_cast<std::uintptr_t>(shared);
  if (at % 8 == 0) {
    i = seqlock_words_in<std::uint64_t>(shared, in, n);
  } else if (at % 4 == 0) {
    i = seqlock_words_in<std::uint32_t>(shared, in, n);
  }
  i += seqlock_words_in<std::uint8_t>(shared + i, in + i, n - i);
}

// Slots of a seqlocked array, `stride` bytes apart: a u32 version word at the start of
// each and a `size`-byte payload at `offset`.
struct SeqlockSlots {
  const std::byte* first = nullptr;
  std::size_t stride = 0, offset = 0, size = 0;
};

// The bulk read of a run of `count` slots into `out`, packed end to end, in one pass
// with no call per slot: it copies a batch of payloads, each after an acquire load of
// its word, then one acquire fence and a second look at every word of the batch.
// Answers how many leading slots were copied whole; the slot at that index had a writer
// inside or overlapping, and the caller reads it through its waiting path and resumes
// after it. A slot is only counted when its word was even and unchanged around its copy,
// exactly as Seqlock::try_read, so no torn payload is ever counted.
inline std::size_t seqlock_copy_run(const SeqlockSlots& slots, std::byte* out, std::size_t count) noexcept {
  constexpr std::size_t kBatch = 32;
  std::uint32_t seen[kBatch];
  std::size_t done = 0;
  while (done < count) {
    const std::size_t batch = std::min(kBatch, count - done);
    const std::byte* slot = slots.first + done * slots.stride;
    std::byte* to = out + done * slots.size;
    std::size_t copied = 0;
    for (; copied < batch; ++copied, slot += slots.stride, to += slots.size) {
      auto word = std::atomic_ref<std::uint32_t>(*const_cast<std::uint32_t*>(reinterpret_cast<const std::uint32_t*>(slot)));
      seen[copied] = word.load(std::memory_order_acquire);
      if (seen[copied] & 1) break;
      seqlock_copy_out(slot + slots.offset, to, slots.size);
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    slot = slots.first + done * slots.stride;
    for (std::size_t k = 0; k < copied; ++k, slot += slots.stride) {
      auto word = std::atomic_ref<std::uint32_t>(*const_cast<std::uint32_t*>(reinterpret_cast<const std::uint32_t*>(slot)));
      if (word.load(std::memory_order_relaxed) != seen[k]) return done + k;
    }
    done += copied;
    if (copied < batch) return done;
  }
  return done;
}

// How a loop that checks a word paces its looks: the watch spins (a pause hint at
// first, then yields), or the caller sleeps between looks and the watch adds nothing.
enum class SeqlockPace : std::uint8_t { Spin, CallerSleeps };

// Notices a version word that stands odd without moving: the writer inside
// died there. Spins with a pause hint at first, then yields. The clock is read
// every 64 looks while they are pauses; once each look yields or sleeps it costs
// far more than a clock reading, and is timed every time: on a loaded machine a
// yield or a short sleep can take milliseconds, and a stall counted in 64s of
// them would be noticed seconds late. For loops over a version word that Seqlock
// does not hold itself (a version sharing its word with other fields, say).
template <class Word>
class SeqlockStallWatch {
 public:
  explicit SeqlockStallWatch(std::chrono::nanoseconds limit = kSeqlockStallLimit,
                             SeqlockPace pace = SeqlockPace::Spin)
      : limit_(limit), pace_(pace) {}
  // Whether each look now yields the processor (rather than pausing).
  bool yields() const noexcept { return pace_ == SeqlockPace::Spin && checks_ >= kPausingLooks; }

  // Call once per look at the word: paces the loop, and answers the stall once
  // one odd value has stood for the limit.
  std::optional<SeqlockStall> check(Word seen) {
    ++checks_;
    const bool pausing = pace_ == SeqlockPace::Spin && checks_ < kPausingLooks;
    if (pausing) {
      cpu_pause();
    } else if (pace_ == SeqlockPace::Spin) {
      ::sched_yield();
    }
    if (!(seen & 1) || seen != odd_) {
      odd_ = seen;
      timing_ = false;
      return std::nullopt;
    }
    if (pausing && checks_ % 64 != 0) return std::nullopt;
    auto now = std::chrono::steady_clock::now();
    if (!timing_) timing_ = true, since_ = now;
    if (now - since_ >= limit_) return SeqlockStall{static_cast<std::uint64_t>(seen)};
    return std::nullopt;
  }

 private:
  static constexpr std::uint64_t kPausingLooks = 256;
  std::chrono::nanoseconds limit_;
  SeqlockPace pace_;
  std::uint64_t checks_ = 0;
  Word odd_ = 0;
  bool timing_ = false;  // since_ holds when odd_ was first seen standing
  std::chrono::steady_clock::time_point since_{};
};

// A view of a version word (32 or 64 bits) that lives in shared memory.
template <class Word>
class Seqlock {
  static_assert(std::is_same_v<Word, std::uint32_t> || std::is_same_v<Word, std::uint64_t>);

 public:
  explicit Seqlock(Word* word) noexcept : word_(*word) {}

  Word version() const noexcept { return word_.load(std::memory_order_relaxed); }

  // One consistent copy within `tries` attempts; false when writers kept the word
  // odd or moving. `copy()` reads the protected value (with seqlock_copy_out).
  template <class Copy>
  bool try_read(Copy&& copy, unsigned tries = 64) const {
    for (unsigned i = 0; i < tries; ++i) {
      if (read_once(copy)) return true;
      cpu_pause();
    }
    return false;
  }

  // Retries until a consistent copy, or until one odd value stood for `stall_limit`.
  template <class Copy>
  std::expected<void, SeqlockStall> read(Copy&& copy, std::chrono::nanoseconds stall_limit = kSeqlockStallLimit) const {
    SeqlockStallWatch<Word> watch(stall_limit);
    for (;;) {
      if (read_once(copy)) return {};
      if (auto stall = watch.check(word_.load(std::memory_order_relaxed))) return std::unexpected(*stall);
    }
  }

  // Enters as the one writer: the odd value now held, or nullopt after `tries`
  // attempts found another writer inside.
  std::optional<Word> try_write_begin(unsigned tries = 64) noexcept {
    for (unsigned i = 0; i < tries; ++i) {
      if (auto odd = enter_once()) return odd;
      cpu_pause();
    }
    return std::nullopt;
  }

  // Enters as the one writer, waiting for the one inside; bounded like read().
  std::expected<Word, SeqlockStall> write_begin(std::chrono::nanoseconds stall_limit = kSeqlockStallLimit) noexcept {
    SeqlockStallWatch<Word> watch(stall_limit);
    for (;;) {
      if (auto odd = enter_once()) return *odd;
      if (auto stall = watch.check(word_.load(std::memory_order_relaxed))) return std::unexpected(*stall);
    }
  }

  // Leaves: the word becomes even, 2 past its value before the write. Only the
  // writer that entered can be inside, so a store suffices.
  void write_end(Word odd) noexcept { word_.store(odd + 1, std::memory_order_release); }

  // Closes the write of a writer that stood still for the stall limit (a process
  // killed between its two steps): the word turns even again, so what the value holds
  // now counts as written and the next writer can enter. False when the word moved on
  // meanwhile (the writer was alive after all).
  bool close_stalled(SeqlockStall stall) noexcept {
    Word odd = static_cast<Word>(stall.version);
    return word_.compare_exchange_strong(odd, static_cast<Word>(odd + 1), std::memory_order_acq_rel,
                                         std::memory_order_relaxed);
  }

 private:
  template <class Copy>
  bool read_once(Copy& copy) const {
    Word before = word_.load(std::memory_order_acquire);
    if (before & 1) return false;
    copy();
    std::atomic_thread_fence(std::memory_order_acquire);
    return word_.load(std::memory_order_relaxed) == before;
  }

  std::optional<Word> enter_once() noexcept {
    Word even = word_.load(std::memory_order_relaxed);
    if (even & 1) return std::nullopt;
    // Acquire: the previous writer's copy is ordered before ours.
    if (word_.compare_exchange_weak(even, even + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      // An acquire does not keep our later stores behind the odd word. This fence
      // does, paired with the reader's acquire fence: a reader whose copy saw any of
      // our stores then sees the word moved and retries.
      std::atomic_thread_fence(std::memory_order_release);
      return static_cast<Word>(even + 1);
    }
    return std::nullopt;
  }

  std::atomic_ref<Word> word_;
};

// ---- waiting on a version word, and the writer guard ---------------------------------------
//
// The one way a structure meets another writer inside a version word, for every
// structure that keeps a seqlock over more than one value (a slab slot, a B-tree's
// whole node pool): a few quick attempts first, cheap enough to run while attached to
// an interpreter; then, when the caller lets it wait, attempts until one odd value has
// stood for the stall limit (its writer died there) or the caller's Interrupt says
// stop. Nothing here ever spins without a bound.

// How a wait goes: no Interrupt, quick attempts only (Busy when they fail, so the
// caller can detach and come back with one); with one, the bounded wait.
struct SeqlockWait {
  const Interrupt* stop = nullptr;
};

// Why a wait on a version word ended without its attempt succeeding.
enum class SeqlockWaitEnd : std::uint8_t {
  Busy,         // quick attempts only: a writer is inside
  Stalled,      // one odd value stood for the stall limit, and on_stall gave up on it
  Interrupted,  // the caller's Interrupt asked to stop; nothing was done
};

// Runs `attempt` (answering an optional: a value once it succeeded, nullopt while a
// writer is in the way) as `wait` allows, watching `version` (the word's current
// value) for a writer that stopped. When one odd value has stood for `stall_limit`,
// `on_stall()` decides: true keeps waiting (the writer is known to live, or the stall
// was dealt with and the next attempt may succeed), false gives up with Stalled.
// Once a writer is known to be slow, the wait sleeps between looks rather than spin.
template <class Version, class Attempt, class OnStall>
auto seqlock_attempt_or_wait(Version&& version, SeqlockWait wait, Attempt&& attempt, OnStall&& on_stall,
                             std::chrono::nanoseconds stall_limit = kSeqlockStallLimit)
    -> std::expected<typename std::remove_cvref_t<decltype(attempt())>::value_type, SeqlockWaitEnd> {
  for (unsigned i = 0; i < 64; ++i) {
    if (auto done = attempt()) return std::move(*done);
    cpu_pause();
  }
  if (wait.stop == nullptr) return std::unexpected(SeqlockWaitEnd::Busy);
  using Word = std::remove_cvref_t<decltype(version())>;
  SeqlockStallWatch<Word> watch(stall_limit);
  InterruptPacer pacer(*wait.stop);  // paced by the loop: see below
  bool slow = false;
  for (std::uint64_t looks = 1;; ++looks) {
    if (auto done = attempt()) return std::move(*done);
    if (auto stall = watch.check(version())) {
      const bool wait_on = on_stall();
      // A writer that left just now cleared what on_stall looked at after it moved the
      // word: a word seen moved after on_stall's (acquire) look is progress, not a stall.
      std::atomic_thread_fence(std::memory_order_acquire);
      if (!wait_on && static_cast<std::uint64_t>(version()) == stall->version) {
        return std::unexpected(SeqlockWaitEnd::Stalled);
      }
      slow = slow || wait_on;
      watch = SeqlockStallWatch<Word>(stall_limit, slow ? SeqlockPace::CallerSleeps : SeqlockPace::Spin);
      continue;  // straight to the next attempt: on_stall may have made it succeed
    }
    // A slow pass sleeps: it consults the interrupt every time, where 64 of its
    // sleeps would outlast a Ctrl-C's bound. A pausing look costs nanoseconds, and
    // reads the clock every 64; a yielding one may cost a time slice on a busy
    // machine, and reads it every time.
    const bool stop = slow                               ? pacer.stop_at_once()
                      : watch.yields() || looks % 64 == 0 ? pacer.stop_now()
                                                          : false;
    if (stop) return std::unexpected(SeqlockWaitEnd::Interrupted);
    if (slow) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

// The same, giving up at the first stall.
template <class Version, class Attempt>
auto seqlock_attempt_or_wait(Version&& version, SeqlockWait wait, Attempt&& attempt) {
  return seqlock_attempt_or_wait(std::forward<Version>(version), wait, std::forward<Attempt>(attempt),
                                 [] { return false; });
}

// The one writer inside a version word: entered by compare-and-swap from even to odd
// (a step of one, as a plain increment would make, so the file format is unchanged),
// which keeps out every other writer in every thread and process; left by the
// destructor (or leave()), which makes the word even again. A writer that finds
// another inside waits as `wait` allows.
template <class Word>
class SeqlockWriteGuard {
 public:
  static std::expected<SeqlockWriteGuard, SeqlockWaitEnd> enter(Word* word, SeqlockWait wait) {
    Seqlock<Word> lock(word);
    auto odd = seqlock_attempt_or_wait([&] { return lock.version(); }, wait,
                                       [&] { return lock.try_write_begin(1); });
    if (!odd) return std::unexpected(odd.error());
    return SeqlockWriteGuard(word, *odd);
  }

  SeqlockWriteGuard(SeqlockWriteGuard&& other) noexcept : word_(std::exchange(other.word_, nullptr)), odd_(other.odd_) {}
  SeqlockWriteGuard& operator=(SeqlockWriteGuard&&) = delete;
  SeqlockWriteGuard(const SeqlockWriteGuard&) = delete;
  ~SeqlockWriteGuard() { leave(); }

  // The odd value held while inside.
  Word odd() const noexcept { return odd_; }
  void leave() noexcept {
    if (word_ != nullptr) Seqlock<Word>(std::exchange(word_, nullptr)).write_end(odd_);
  }

 private:
  SeqlockWriteGuard(Word* word, Word odd) noexcept : word_(word), odd_(odd) {}
  Word* word_;
  Word odd_;
};

// ---- the writer's process beside the word ----------------------------------------------------
//
// Where a stalled write is closed or taken over (the next writer replaces the whole
// value, or a clear throws the value away), the version word has a holder: a spare word
// of the file naming the process whose writer is inside, 0 for none. A writer enters
// by compare-and-swap of the holder from 0 to its name, and only then makes the
// version odd; it leaves by making the version even, then clearing the holder. So an
// odd version always has its writer's process named beside it, and the
// compare-and-swap on the holder is what keeps writers apart.
//
// A holder that stood for the stall limit is taken over only once its process has
// ended, by compare-and-swap from that name to ours: a live writer, however long it
// went unscheduled, is never displaced, and of several waiters only one takes over. An
// odd version under holder 0 was left by a writer that named no holder (a file written
// before the holder was kept, or a write abandoned as untrustworthy) and counts as dead
// once it stood for the limit.
//
// Readers need not look at the holder: they copy between two equal even versions as
// before. A reader that may wait asks seqlock_writer_lives() at a stall and waits on
// for a live writer instead of giving up.
//
// A writer may do one thing of its own after the holder is its and before the version
// turns odd (`on_open`, given the odd value it is about to store): the last moment at
// which nothing of its write is visible. An undo journal stamps itself there
// (undo_journal.hpp), so that a write seen open always had its chance to be journaled.
//
// A name is a pid and a code of the process's start time (process_start_code, never
// 0), as far as the holder has room: a u64 holder (HolderWide) keeps the pid and 32
// bits of code; a u32 one the pid in its low 22 bits (Linux hands out ids below 2^22,
// its PID_MAX_LIMIT) and the code in the bits above (10 in a word of its own, 2 above
// a hash-map entry's state byte). The writer has ended when no process holds its pid
// (or a zombie does), or when the one that holds it now started at another time by the
// code: its pid was handed on. Where two start times can share a code (one time in
// 1,022, or in 2), or the writer could not read its own (its code says so), one more
// question settles it without ever misjudging a live writer:
// whether the process at the pid maps the file the holder word lies in
// (process_maps_file_at). A writer inside a write maps the file; a process handed a
// dead writer's pid that does not is a stranger, and the write is taken over. Only a
// stranger that maps the same file and whose start shares the code, or whose maps
// cannot be read (another user's process), keeps the write open while it lives:
// waiters wait (interruptibly) or give up, and nothing is torn.
//
// A name whose code is 0 names no start, and no writer of this build wrote it: it is
// damage (a stray word naming, say, pid 1, which would live for ever) or an older
// build's, and it counts as naming nobody: once it stood for the stall limit, its write
// is taken over as one under holder 0.
//
// A stranger that bears an ended holder's name (whose start shares the code, and which
// maps the file) may also enter the word between a taker's judgement of that name and
// its swap (the taker stopped there while the pid came round): the taker judges the
// name again once the word is its own, and hands the word back to a process it finds
// under it, so no two are ever inside.
//
// Limits: process ids are those of this pid namespace, so processes sharing a file
// across namespaces must not rely on this.
inline constexpr unsigned kSeqlockPidBits = 22, kSeqlockStartBits = 10;
inline constexpr std::uint32_t kSeqlockPidMask = (1u << kSeqlockPidBits) - 1;

// The u32 name of process `pid` started at `start` (0: a start that could not be read),
// with `code_bits` of code; and this process's, as every write it enters names it.
inline std::uint32_t seqlock_writer_name(std::int32_t pid, std::uint64_t start,
                                         unsigned code_bits = kSeqlockStartBits) noexcept {
  return (static_cast<std::uint32_t>(pid) & kSeqlockPidMask) |
         static_cast<std::uint32_t>(process_start_code(start, code_bits)) << kSeqlockPidBits;
}
inline std::uint32_t seqlock_own_name(unsigned code_bits = kSeqlockStartBits) noexcept {
  return seqlock_writer_name(this_process_id(), this_process_start(), code_bits);
}

// Whether the writer a u32 `name` (with `code_bits` of code) names still runs, for a
// holder word at `where`: 0 names none, nor does a name whose pid bits or code are 0.
bool seqlock_writer_lives(std::uint32_t name, const void* where, unsigned code_bits = kSeqlockStartBits) noexcept;

// Writes this process holds open under a holder word: counted by SeqlockHolderGuard
// from just before it names itself in the holder until just after it lets go (one
// kept open stays counted), and zero again in a forked child, which holds none.
void seqlock_own_write_opened() noexcept;
void seqlock_own_write_closed() noexcept;
bool seqlock_own_writes_open() noexcept;
namespace detail {
// This thread's shard of that count, plus one (0: none taken yet), read on every write
// through these calls only (the build file says why).
std::size_t own_write_shard() noexcept;
std::size_t& own_write_shard_slot() noexcept;
}  // namespace detail

// Whether a guard's holder naming process `pid` names an ended writer of our own pid:
// a predecessor that bore our pid, and whose start shares our code (pids come round
// fast on a busy machine, and two processes started in one clock tick share their
// start time), killed inside a write that none of our threads holds. Asked only of a
// name that stood for the probe: a thread of ours that named itself counted its write
// first, so a name of ours with nothing counted is not ours. Waiting for it would
// wait on ourselves for good.
inline bool seqlock_names_ended_self(std::int32_t pid) noexcept {
  return pid == this_process_id() && !seqlock_own_writes_open();
}

// Claims for the calling thread the write of such a predecessor, its holder still
// bearing our name (`still_there()`): one thread of ours at a time, and only while no
// write of ours is open (else that write may be this one); the claim is counted as
// an open write of ours. False when it is not ours to claim now (the caller waits on).
bool seqlock_claim_own_name(FunctionRef<bool()> still_there) noexcept;

// The same for the holder word of a SeqlockHolderGuard at `holder`, as it reads now.
inline bool seqlock_writer_lives(const std::uint32_t* holder) noexcept {
  const std::uint32_t name =
      std::atomic_ref<std::uint32_t>(*const_cast<std::uint32_t*>(holder)).load(std::memory_order_acquire);
  return seqlock_writer_lives(name, holder) &&
         !seqlock_names_ended_self(static_cast<std::int32_t>(name & kSeqlockPidMask));
}

// What a writer does before its version turns odd: nothing, unless it says.
struct SeqlockNoOpen {
  template <class Word>
  void operator()(Word) const noexcept {}
};

// Where the holder is kept: a u32 word of its own (HolderWord), a u64 one
// (HolderWide), or the upper 24 bits of a u32 whose low byte is another field of the
// file (HolderAboveByte: a hash-map entry's state byte, with the entry's three spare
// bytes above it). Each policy names this process, judges a name, reads the name back,
// swaps it by compare-and-swap and clears it. The packed one keeps the low byte as it
// finds it; it is for a byte that only the word's holder changes, or anyone by
// compare-and-swap while nobody holds the word, so the holder lets go with a plain
// store.
template <class W>
struct HolderOfWord {
  using Word = W;
  static Word load(const Word* at, std::memory_order order) noexcept {
    return std::atomic_ref<Word>(*const_cast<Word*>(at)).load(order);
  }
  // From `expected` to `desired`; on failure `expected` holds the name found.
  static bool swap(Word* at, Word& expected, Word desired, std::memory_order order) noexcept {
    return std::atomic_ref<Word>(*at).compare_exchange_strong(expected, desired, order, std::memory_order_relaxed);
  }
  static void clear(Word* at) noexcept { std::atomic_ref<Word>(*at).store(0, std::memory_order_release); }
};

struct HolderWord : HolderOfWord<std::uint32_t> {
  static Word mine() noexcept { return seqlock_own_name(); }
  static bool lives(Word name, const Word* at) noexcept {
    return seqlock_writer_lives(name, at) && !seqlock_names_ended_self(static_cast<std::int32_t>(name & kSeqlockPidMask));
  }
};

struct HolderWide : HolderOfWord<std::uint64_t> {
  static constexpr unsigned kCodeBits = 32;
  static Word name(std::int32_t pid, std::uint64_t start) noexcept {
    return process_start_code(start, kCodeBits) << 32 | static_cast<std::uint32_t>(pid);
  }
  static Word mine() noexcept { return name(this_process_id(), this_process_start()); }
  // 32 bits of code tell every later process at the pid apart: no more is asked.
  static bool lives(Word name, const Word*) noexcept {
    const auto pid = static_cast<std::int32_t>(static_cast<std::uint32_t>(name));
    return pid > 0 && (name >> 32) != 0 && !process_ended_by_code(pid, name >> 32, kCodeBits) &&
           !seqlock_names_ended_self(pid);
  }
};

struct HolderAboveByte {
  using Word = std::uint32_t;
  static constexpr unsigned kCodeBits = 2;
  static Word mine() noexcept { return seqlock_own_name(kCodeBits); }
  static bool lives(Word name, const Word* at) noexcept {
    return seqlock_writer_lives(name, at, kCodeBits) &&
           !seqlock_names_ended_self(static_cast<std::int32_t>(name & kSeqlockPidMask));
  }
  static Word load(const Word* at, std::memory_order order) noexcept { return HolderWord::load(at, order) >> 8; }
  static bool swap(Word* at, Word& expected, Word desired, std::memory_order order) noexcept {
    std::atomic_ref<Word> word(*at);
    Word seen = word.load(std::memory_order_relaxed);
    for (;;) {
      if ((seen >> 8) != expected) {
        expected = seen >> 8;
        return false;
      }
      if (word.compare_exchange_weak(seen, (seen & 0xFF) | (desired << 8), order, std::memory_order_relaxed)) {
        return true;
      }
    }
  }
  static void clear(Word* at) noexcept {
    std::atomic_ref<Word> word(*at);
    word.store(word.load(std::memory_order_relaxed) & 0xFF, std::memory_order_release);
  }
};

// The one writer inside a version word with a holder beside it.
template <class Word, class Holder = HolderWord>
class SeqlockHolderGuard {
  static_assert(std::is_same_v<Word, std::uint32_t> || std::is_same_v<Word, std::uint64_t>);

 public:
  using Name = typename Holder::Word;  // the holder word, and the names it holds

  // Enters, waiting as `wait` allows for the writer inside: for a live one as long as
  // it takes (the wait stops on the caller's Interrupt), and past one whose process
  // ended, taking its write over (inherited() then says so) once its odd value stood
  // for `stall_limit`. Busy and Interrupted as SeqlockWriteGuard; never Stalled.
  // `on_open(odd)` runs just before this writer's own write turns the version odd.
  template <class OnOpen = SeqlockNoOpen>
  static std::expected<SeqlockHolderGuard, SeqlockWaitEnd> enter(
      Word* version, Name* holder, SeqlockWait wait, OnOpen&& on_open = {},
      std::chrono::nanoseconds stall_limit = kSeqlockStallLimit) {
    if (auto in = try_enter(version, holder, on_open)) [[likely]] return std::move(*in);
    return enter_waiting(version, holder, wait, on_open, stall_limit);
  }

  // The same, past a first attempt that found a writer inside.
  template <class OnOpen>
  [[gnu::noinline]] static std::expected<SeqlockHolderGuard, SeqlockWaitEnd> enter_waiting(
      Word* version, Name* holder, SeqlockWait wait, OnOpen& on_open, std::chrono::nanoseconds stall_limit) {
    std::optional<SeqlockHolderGuard> taken;  // a takeover made at a stall, for the next attempt
    return seqlock_attempt_or_wait(
        [&] { return stall_key(version, holder); }, wait,
        [&]() -> std::optional<SeqlockHolderGuard> {
          if (taken) return std::exchange(taken, std::nullopt);
          return try_enter(version, holder, on_open);
        },
        [&] {
          taken = take_over_ended(version, holder, on_open);
          return true;
        },
        stall_limit);
  }

  // One attempt without waiting: in when nobody is; nullopt while a writer is inside.
  template <class OnOpen = SeqlockNoOpen>
  static std::optional<SeqlockHolderGuard> try_enter(Word* version, Name* holder, OnOpen&& on_open = {}) {
    Name free = 0;
    const Word before = std::atomic_ref<Word>(*version).load(std::memory_order_relaxed);
    if (before & 1) return std::nullopt;
    seqlock_own_write_opened();  // before our name can stand in the holder
    if (Holder::swap(holder, free, me(), std::memory_order_acquire)) {
      // The previous holder made the version even before it let go (our acquire
      // pairs with its release); an odd one now was left by a writer that named no
      // holder and is moving it: step back.
      const Word even = std::atomic_ref<Word>(*version).load(std::memory_order_relaxed);
      if (!(even & 1)) return SeqlockHolderGuard(version, holder, open_write(version, even, on_open), false, 0);
      Holder::clear(holder);
    }
    seqlock_own_write_closed();
    return std::nullopt;
  }

  // Takes over the write of a holder whose process ended, or of none while the version
  // is odd, by compare-and-swap (of several callers, one wins); nullopt while the
  // holder lives or nobody is inside. Waiters call it once the word stood for the stall
  // limit; a caller that is the word's only writer by contract (a ring's producer) may
  // call it at once, since nobody else can be inside. A write found closed (its writer
  // died before or after it) opens a fresh one of our own, through `on_open`.
  template <class OnOpen = SeqlockNoOpen>
  static std::optional<SeqlockHolderGuard> take_over_ended(Word* version, Name* holder,
                                                           OnOpen&& on_open = {}) noexcept {
    Name gone = Holder::load(holder, std::memory_order_acquire);
    const Word seen = std::atomic_ref<Word>(*version).load(std::memory_order_acquire);
    if (gone == 0 ? !(seen & 1) : Holder::lives(gone, holder)) return std::nullopt;
    const Name from = gone;
    if (from != 0 && from == me()) {
      // Left by a dead predecessor that bore our very name: a swap from it to itself
      // keeps none of our own threads out, so one of them claims it at a time. Our name
      // there may be a thread of ours that entered since we judged (the write we saw
      // left, another began): every entry and leave moves the version, and a dead
      // writer's stands, so the claim holds only while the version is the one judged.
      if (!seqlock_claim_own_name([&] {
            return Holder::load(holder, std::memory_order_acquire) == from &&
                   std::atomic_ref<Word>(*version).load(std::memory_order_acquire) == seen;
          })) {
        return std::nullopt;
      }
    } else {
      seqlock_own_write_opened();  // before our name can stand in the holder
      if (!Holder::swap(holder, gone, me(), std::memory_order_acquire) ||
          (from != 0 && !kept_after_second_look(holder, from))) {
        seqlock_own_write_closed();
        return std::nullopt;
      }
    }
    const Word now = std::atomic_ref<Word>(*version).load(std::memory_order_acquire);
    if (now & 1) {
      if (from != 0 || now == seen) return SeqlockHolderGuard(version, holder, now, true, from);
      Holder::clear(holder);  // a writer that names no holder moved it: alive
      seqlock_own_write_closed();
      return std::nullopt;
    }
    // It died before making the version odd, or after making it even again.
    return SeqlockHolderGuard(version, holder, open_write(version, now, on_open), false, from);
  }

  // What a waiter watches: the holder and the version together, "odd" (timed) while
  // anyone is inside. A change of either is progress.
  static std::uint64_t stall_key(const Word* version, const Name* holder) noexcept {
    const std::uint64_t v = std::atomic_ref<Word>(*const_cast<Word*>(version)).load(std::memory_order_relaxed);
    const std::uint64_t h = Holder::load(holder, std::memory_order_relaxed);
    if (h == 0 && !(v & 1)) return 0;
    return (v * 0x9E3779B97F4A7C15ull ^ h) | 1;
  }

  SeqlockHolderGuard(SeqlockHolderGuard&& other) noexcept
      : version_(std::exchange(other.version_, nullptr)), holder_(other.holder_), odd_(other.odd_),
        inherited_(other.inherited_), from_(other.from_) {}
  // Ends the write held (as the destructor does) and takes over the other's.
  SeqlockHolderGuard& operator=(SeqlockHolderGuard&& other) noexcept {
    if (this != &other) {
      drop();
      version_ = std::exchange(other.version_, nullptr);
      holder_ = other.holder_, odd_ = other.odd_, inherited_ = other.inherited_, from_ = other.from_;
    }
    return *this;
  }
  SeqlockHolderGuard(const SeqlockHolderGuard&) = delete;
  ~SeqlockHolderGuard() { drop(); }

  Word odd() const noexcept { return odd_; }
  // Whether a writer whose process ended left its write open here: the value may be
  // half written. The caller writes it whole (then leave()), throws it away, or
  // abandon()s.
  bool inherited() const noexcept { return inherited_; }
  // The holder this write was taken from (its process ended), 0 when none was named:
  // a writer that named nobody (a file written before holders were kept) may have left
  // anything half written.
  Name taken_from() const noexcept { return from_; }

  // The version even again (2 past its value before the write), then the holder free.
  void leave() noexcept {
    if (version_ == nullptr) return;
    std::atomic_ref<Word>(*std::exchange(version_, nullptr)).store(odd_ + 1, std::memory_order_release);
    Holder::clear(holder_);
    seqlock_own_write_closed();
  }
  // Forgets the write, leaving the version and the holder as they stand: the write
  // stays open and ours, and counted as ours (a test stopping a writer between its
  // two steps).
  void keep_open() noexcept { version_ = nullptr; }
  // Lets go without closing the write: the version stays odd, so what an ended writer
  // left is never read as whole; holder 0 lets the next writer (a clear) take it.
  void abandon() noexcept {
    if (version_ == nullptr) return;
    version_ = nullptr;
    Holder::clear(holder_);
    seqlock_own_write_closed();
  }

 private:
  SeqlockHolderGuard(Word* version, Name* holder, Word odd, bool inherited, Name from) noexcept
      : version_(version), holder_(holder), odd_(odd), inherited_(inherited), from_(from) {}

  // An inherited write is only closed by an explicit leave(), once the caller made the
  // value whole again; dropped otherwise, it stays open (abandon()).
  void drop() noexcept { inherited_ ? abandon() : leave(); }

  static Name me() noexcept { return Holder::mine(); }

  // A name is a pid and a code of a start time, so a process handed the ended holder's
  // pid can bear its very name, and may have entered the word between
  // our judgement and our swap: the swap then took the word from a live process. So the
  // name is judged again once the word is ours. A process under it now is the name's,
  // and gets the word back; if none is, it may still have been one that entered and
  // left meanwhile, clearing the word: it is ours only if it still names us. Only the
  // takeover pays for the second look.
  static bool kept_after_second_look(Name* holder, Name from) noexcept {
    if (Holder::lives(from, holder)) {
      Name mine = me();
      Holder::swap(holder, mine, from, std::memory_order_relaxed);  // unless it cleared it meanwhile
      return false;
    }
    return Holder::load(holder, std::memory_order_acquire) == me();
  }

  // Makes the even version odd, after `on_open`. Release: whoever sees it odd (acquire)
  // sees us named as its holder, and what on_open stored. The fence keeps our later
  // stores behind it (as Seqlock).
  template <class OnOpen>
  static Word open_write(Word* version, Word even, OnOpen& on_open) noexcept {
    on_open(static_cast<Word>(even + 1));
    std::atomic_ref<Word>(*version).store(even + 1, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_release);
    return even + 1;
  }

  Word* version_;
  Name* holder_;
  Word odd_;
  bool inherited_;
  Name from_;
};

}  // namespace quenlor
