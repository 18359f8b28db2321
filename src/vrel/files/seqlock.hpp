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
#include <type_traits>
#include <utility>

#include "vrel/base/cpu_pause.hpp"
#include "vrel/base/interrupt.hpp"

namespace quenlor {

// How long one odd value may stand before its writer counts as dead.
inline constexpr std::chrono::milliseconds kSeqlockStallLimit{1000};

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

// Notices a version word that stands odd without moving: the writer inside
// died there. Spins with a pause hint at first, then yields, and reads the
// clock only every 64 checks. For loops over a version word that Seqlock does
// not hold itself (a version sharing its word with other fields, say).
template <class Word>
class SeqlockStallWatch {
 public:
  explicit SeqlockStallWatch(std::chrono::nanoseconds limit = kSeqlockStallLimit) : limit_(limit) {}
  // Call once per look at the word: paces the loop, and answers the stall once
  // one odd value has stood for the limit.
  std::optional<SeqlockStall> check(Word seen) {
    ++checks_;
    if (checks_ < 256) {
      cpu_pause();
    } else {
      ::sched_yield();
    }
    if (!(seen & 1) || seen != odd_) {
      odd_ = seen;
      timing_ = false;
      return std::nullopt;
    }
    if (checks_ % 64 != 0) return std::nullopt;
    auto now = std::chrono::steady_clock::now();
    if (!timing_) timing_ = true, since_ = now;
    if (now - since_ >= limit_) return SeqlockStall{static_cast<std::uint64_t>(seen)};
    return std::nullopt;
  }

 private:
  std::chrono::nanoseconds limit_;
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
  Stalled,      // one odd value stood for the stall limit: its writer died inside
  Interrupted,  // the caller's Interrupt asked to stop; nothing was done
};

// Runs `attempt` (answering an optional: a value once it succeeded, nullopt while a
// writer is in the way) as `wait` allows, watching `version` (the word's current
// value) for a writer that stopped.
template <class Version, class Attempt>
auto seqlock_attempt_or_wait(Version&& version, SeqlockWait wait, Attempt&& attempt)
    -> std::expected<typename std::remove_cvref_t<decltype(attempt())>::value_type, SeqlockWaitEnd> {
  for (unsigned i = 0; i < 64; ++i) {
    if (auto done = attempt()) return std::move(*done);
    cpu_pause();
  }
  if (wait.stop == nullptr) return std::unexpected(SeqlockWaitEnd::Busy);
  SeqlockStallWatch<std::remove_cvref_t<decltype(version())>> watch;
  InterruptPacer pacer(*wait.stop, 64);
  for (;;) {
    if (auto done = attempt()) return std::move(*done);
    if (watch.check(version())) return std::unexpected(SeqlockWaitEnd::Stalled);
    if (pacer.stop_now()) return std::unexpected(SeqlockWaitEnd::Interrupted);
  }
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

}  // namespace quenlor
