// The reader-writer lock shared between processes: one 64-bit word in a
// 64-byte file, taken and given back by compare-and-swap, and a table of
// per-process slots beside it where readers count.
//
//   lock file (".rwlock.bin")
//   offset 0   u64  magic "ZRRWLOCK"
//   offset 8   u64  the lock word:
//                     bits 0-31   with bit 63 clear: readers counted in the word
//                                 (those of a process without a slot); with bit
//                                 63 set: the writer's process id
//                     bits 32-62  blocking writers waiting for it
//                     bit  63     a writer holds it
//   offset 16  u64  the writer's start time (this_process_start), 0 when unknown
//
//   slot table (".holders.bin", process_slots.hpp): a process's slot value is
//   1 + the read holds its threads have; slot word 0 counts its blocking writers
//   waiting.
//
// Writer preference: a reader enters only while bits 32-63 are all clear, so
// a waiting blocking writer shuts new readers out; a writer enters whenever
// nobody holds the lock, whatever the waiting count says. Only the blocking
// write acquire counts itself as waiting.
//
// A reader counts itself in its own slot, then looks at the word; a writer
// takes the writer bit, then looks at the slots (both sides sequentially
// consistent, so one of them sees the other). A reader that finds a writer
// arrived steps back; a writer that finds readers either steps back (an
// attempt) or waits with the bit held for them to leave (the blocking acquire).
// Readers of different processes so never share a cache line.
//
// Every hold names its process: a writer in the word (id and start time), a
// reader by its slot, a waiting writer by its slot's count. A wait that has gone
// on asks whether the processes in its way still run (holder_check.hpp), and
// takes back what one that ended left: its write hold, its read holds, or the
// waiting count that no live writer stands behind. A live process is never
// judged gone, however slow or stopped. What stays with a dead process: read
// holds and waiting counts of a process that had no slot (the table full, or a
// lock made before slots were kept), and a write hold taken by code that named
// no writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "sidecar/observation_ring.hpp"
#include "vrel/base/function_ref.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/coordination/holder_check.hpp"
#include "vrel/coordination/process_slots.hpp"
#include "vrel/files/mmf_attach.hpp"

namespace quenlor {

inline constexpr std::uint64_t kRwReaders = 0xFFFF'FFFFull;
inline constexpr std::uint64_t kRwWaitingWriter = 1ull << 32;
inline constexpr std::uint64_t kRwWaitingWriters = 0x7FFF'FFFFull << 32;
inline constexpr std::uint64_t kRwWriter = 1ull << 63;
inline constexpr std::uint64_t kRwLockFileBytes = 64;
inline constexpr std::size_t kRwWordOffset = 8;
inline constexpr std::size_t kRwWriterStartOffset = 16;

enum class HoldMode : std::uint8_t { Read, Write };

// The failures of the lock file: IoError(kind) or LayoutMismatch. A busy lock
// is never an error.
using SharedRwLockError = AttachError;

class SharedRwLock {
 public:
  // Operation numbers of the observation records.
  enum OpKind : std::uint16_t { kAcquireRead = 1, kAcquireWrite = 2, kAttemptRead = 3, kAttemptWrite = 4 };

  // Creates the lock file in place (exclusive create, the magic stored last) or,
  // when it exists, waits up to 5 seconds for its magic to appear; then creates
  // or attaches the slot table at `slots_path`.
  static std::expected<SharedRwLock, SharedRwLockError> create_or_attach(std::string_view lock_path,
                                                                         std::string_view slots_path);
  // Attaches a complete lock file, without waiting, and its slot table when there
  // is one.
  static std::expected<SharedRwLock, SharedRwLockError> attach(std::string_view lock_path,
                                                               std::string_view slots_path);

  // Wait, with the one backoff, until the hold is taken: true. False only when
  // `stop` asked to give up (consulted every few milliseconds), with nothing
  // taken and nothing left counted. Recorded as kinds 1 and 2, contended when
  // they backed off at all.
  bool acquire_read(const Interrupt& stop = {}, WakeOthers wake = kNobodyToWake) noexcept;
  bool acquire_write(const Interrupt& stop = {}, WakeOthers wake = kNobodyToWake) noexcept;

  // One attempt each (a lost race retries and is not a refusal); recorded as
  // kinds 3 and 4, contended when refused. A refused attempt looks for dead
  // holders in its way at most once per check period.
  bool try_acquire_read(WakeOthers wake = kNobodyToWake) noexcept;
  bool try_acquire_write(WakeOthers wake = kNobodyToWake) noexcept;

  // Give a hold of this process back. They wake nobody. A read release where
  // this process counts none, or a write release of a hold this process does
  // not have (a child after fork), leaves the lock alone.
  void release_read() noexcept;
  void release_write() noexcept;

  // Takes back what holders whose process ended left in a taker of `mode`'s way;
  // answers whether it took anything back.
  bool recover(HoldMode mode) noexcept;

  // Whether the word alone lets a taker of `mode` in: no writer holds it, and for a
  // reader none waits either; for a writer, no reader counted in the word. One
  // relaxed load, for a spin that watches before it attempts (readers counted in
  // slots, and holders whose process ended, are the attempt's to find).
  bool looks_free(HoldMode mode) const noexcept {
    const std::uint64_t word = lock_word().load(std::memory_order_relaxed);
    return mode == HoldMode::Read ? (word & ~kRwReaders) == 0 : (word & (kRwWriter | kRwReaders)) == 0;
  }
  std::uint64_t word() const noexcept { return lock_word().load(std::memory_order_acquire); }
  // Read holds now taken, in the word and in the slots.
  std::uint32_t readers() const noexcept;
  bool keeps_slots() const noexcept { return slots_.has_value(); }
  Observed& observed() const noexcept { return *observed_; }

 private:
  SharedRwLock(MappedFile file, std::optional<ProcessSlots> slots)
      : observed_(make_observed()), file_(std::move(file)), slots_(std::move(slots)),
        gate_(std::make_unique<HolderCheckGate>()) {
    if (slots_) {
      slot_base_ = slots_->first_slot();
      high_water_ = slots_->high_water_word();
    }
  }
  std::atomic_ref<std::uint64_t> lock_word() const noexcept {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(file_.base() + kRwWordOffset));
  }
  // The write hold as a claim of this process (own_claims.hpp): the lock word's address.
  const void* write_claim() const noexcept { return file_.base() + kRwWordOffset; }
  std::atomic_ref<std::uint64_t> writer_start() const noexcept {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(file_.base() + kRwWriterStartOffset));
  }
  HolderSlot* own_slot() noexcept;

  enum class Try : std::uint8_t { Taken, Refused, SteppedBack };
  Try attempt_read(HolderSlot* slot) noexcept;
  Try attempt_write() noexcept;
  // The slower ends of the attempts, kept out of their hot paths: a swap that lost a
  // race, the look at the slots once the bit is ours, and a refused attempt.
  [[gnu::cold, gnu::noinline]] Try attempt_write_raced(std::uint64_t word) noexcept;
  bool swap_in_writer(std::uint64_t& word, std::uint64_t desired) noexcept;
  Try writer_bit_taken() noexcept;
  [[gnu::cold, gnu::noinline]] bool attempt_refused(HoldMode mode, Try t, WakeOthers wake) noexcept;
  // The writer bit is ours: note our start, or give it back.
  void noted_writer() noexcept;
  void step_back_writer() noexcept;
  bool readers_in_slots() const noexcept;
  void withdraw_waiting(HolderSlot* slot) noexcept;
  // Each takes back one kind of what ended processes left; true when it took any.
  bool recover_writer() noexcept;
  // Frees the slots of processes that ended and held something (with `idle_too`,
  // every such slot, to make room); answers whether read holds or waiting counts went.
  bool sweep_ended(bool idle_too) noexcept;
  bool recover_waiting() noexcept;

  ObservedPtr observed_;  // declared first, freed last: the mapping goes before its ring
  MappedFile file_;
  std::optional<ProcessSlots> slots_;
  std::unique_ptr<HolderCheckGate> gate_;
  // Inside slots_'s mapping, kept at hand for the hot paths; null without slots.
  HolderSlot* slot_base_ = nullptr;
  std::uint32_t* high_water_ = nullptr;
};

}  // namespace quenlor
