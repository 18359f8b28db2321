// The fence clock: a hybrid logical clock shared between processes, one slot per
// participant in one mapped file.
//
//   header  0  u64 magic "ZRUFCLK0"   8  u64 capacity   16..39 zero
//          40  u64 shared clock (the latest wall-clock reading any participant took)
//          48..63 zero
//   slot i at 64 + 64 i:
//           0  u32 pid (0: free)   4  u32 version   8  u64 physical_us   16  u64 logical
//          24  u64 last clock      32  u64 writer (the process inside the version's
//          write, 0: none)         40..63 zero
//
// A participant's reading (physical_us, logical) is written only inside its
// slot's version word (a seqlock: odd while written), so no reader pairs the
// physical part of one reading with the logical part of another, and two
// threads stepping one slot take turns instead of both stepping from the same
// reading. The writer names its process beside the version, by pid and start time
// (SeqlockHolderGuard with HolderWide: the word took the reserved bytes after the u32
// an older build kept there), so a section is finished in its writer's place only once
// that process has ended, and a process later handed its pid is never taken for it.
// Readers change nothing and need no such proof: a write left open for the stall limit
// (by a writer that ended, or that lives without running) holds them no longer.
// The physical part comes from the cached wall clock and never falls below the shared
// clock, which every tick or merge raises and nothing lowers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sidecar/observation_ring.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/coordination/hybrid_clock.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/seqlock.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor {

struct FenceClockError {
  enum class Code : std::uint8_t { Full, LayoutMismatch, IoError };
  Code code = Code::LayoutMismatch;
  IoErrorKind kind = IoErrorKind::Other;

  static FenceClockError full() { return {Code::Full, IoErrorKind::Other}; }
  static FenceClockError layout_mismatch() { return {Code::LayoutMismatch, IoErrorKind::Other}; }
  static FenceClockError io(IoErrorKind k) { return {Code::IoError, k}; }
  bool operator==(const FenceClockError&) const = default;

  std::string debug() const;
};

struct alignas(64) FenceClockSlot {
  std::atomic<std::uint32_t> pid;
  std::uint32_t version;  // seqlock word, used through Seqlock<std::uint32_t>
  std::atomic<std::uint64_t> physical_us;
  std::atomic<std::uint64_t> logical;
  std::atomic<std::uint64_t> last_clock;
  std::uint64_t writer;  // the process inside the version's write (0: none), a zero of older files
  std::byte reserved[24];
};
static_assert(sizeof(FenceClockSlot) == 64);
static_assert(offsetof(FenceClockSlot, version) == 4 && offsetof(FenceClockSlot, physical_us) == 8 &&
              offsetof(FenceClockSlot, logical) == 16 && offsetof(FenceClockSlot, last_clock) == 24 &&
              offsetof(FenceClockSlot, writer) == 32);

class FenceClock {
 public:
  enum OpKind : std::uint16_t { kTick = 1, kMerge = 2, kGetLocal = 3, kGlobalFence = 4 };

  // The largest capacity whose file length, 64 + 64 x capacity, a file can have
  // (a signed 64-bit offset).
  static constexpr std::uint64_t kMaxCapacity = (kMaxFileLength - 64) / 64;

  // Both start the process's cached clock first. capacity: 1 to kMaxCapacity.
  static std::expected<FenceClock, FenceClockError> create_or_attach(std::string_view path, std::uint64_t capacity);
  static std::expected<FenceClock, FenceClockError> open(std::string_view path, std::uint64_t capacity);

  std::uint64_t capacity() const noexcept { return capacity_; }
  std::uint64_t shared_clock_us() const noexcept { return shared_clock().load(std::memory_order_acquire); }

  // `pid` must not be 0. Never waits: a free slot that a writer is inside (one that
  // wrote a slot it did not hold, and lives) is passed by, as a held one is.
  std::expected<std::uint64_t, FenceClockError> register_pid(std::uint32_t pid) noexcept;

  // The calls below meet another writer inside a slot as `wait` allows: without an
  // Interrupt, a few quick looks and then Busy (nothing done); with one, the wait,
  // which answers Interrupted when it asks to stop. Writers wait for a live writer
  // however long it does not run, and finish the section of one whose process ended.
  // Readers wait for the stall limit at most: a reading whose write has stood open
  // that long is read as it stands (get_local) or passed by (global_fence).

  // A slot at or past the capacity changes nothing.
  std::expected<void, SeqlockWaitEnd> unregister(std::uint64_t slot, SeqlockWait wait) noexcept;
  // `slot` must be below the capacity.
  std::expected<HlcReading, SeqlockWaitEnd> tick(std::uint64_t slot, SeqlockWait wait) noexcept;
  std::expected<HlcReading, SeqlockWaitEnd> merge(std::uint64_t slot, HlcReading received, SeqlockWait wait) noexcept;
  std::expected<HlcReading, SeqlockWaitEnd> get_local(std::uint64_t slot, SeqlockWait wait) const;
  // The latest reading over the held slots, (0, 0) when none is later.
  std::expected<HlcReading, SeqlockWaitEnd> global_fence(SeqlockWait wait) const;

  // The clock value of one step: the cached wall clock, never below the shared
  // clock, which it raises when the wall clock is ahead of it.
  std::uint64_t clock_value() const noexcept;

  Observed& observed() const noexcept { return *observed_; }

 private:
  FenceClock(MappedFile file, std::uint64_t capacity)
      : observed_(make_observed()), file_(std::move(file)), capacity_(capacity) {}

  std::atomic_ref<std::uint64_t> shared_clock() const noexcept {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(file_.base() + 40));
  }
  FenceClockSlot& slot(std::uint64_t i) const noexcept {
    return reinterpret_cast<FenceClockSlot*>(file_.base() + 64)[i];
  }
  // Replaces the slot's reading by step(reading) inside its version word, with
  // `pt` as the last clock; answers the new reading.
  template <class Step>
  std::expected<HlcReading, SeqlockWaitEnd> step(std::uint64_t slot, std::uint64_t pt, Step&& next,
                                                 SeqlockWait wait) noexcept;

  // Declared first so that it is freed last: the mapping goes before its ring.
  ObservedPtr observed_;
  MappedFile file_;
  std::uint64_t capacity_;
};

}  // namespace quenlor
