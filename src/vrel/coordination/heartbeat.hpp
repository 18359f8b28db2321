// The heartbeat table: which processes take part, and which of them still beat.
//
// One file at the caller's path, 64 + 64 x capacity bytes:
//
//   header  0  u64 magic "ZRMFHBAT"   8  u64 capacity   16  u64 global epoch   24..63 zero
//   slot i at 64 + 64 i:
//           0  u32 pid (0: free; while the version is odd, the writing process)
//                                      4  u32 version (odd while register or unregister writes)
//           8  u64 last_seen_epoch    16  u64 in_flight   24  u32 role   28..63 zero
//
// Liveness is counted in epochs: only tick_global_epoch moves the global epoch
// (a watchdog ticks it), a beat copies it into the slot, and a reader judges a
// held slot dead once its last beat lies more than its grace period behind.
//
// The pid and the version form one aligned 64-bit word, and a registration
// claims the slot and makes the version odd in one compare-and-swap of that word.
// So no reader ever sees the new holder's pid beside the previous holder's
// epoch, count and role: while they are being reset, the version is odd. While
// it is odd the pid half names the writing process, by its pid and a code of its
// start time as a seqlock holder is named (the registered pid goes in with the return
// to even), so a section left open is finished by someone else only once that process
// has ended, never under a live writer however slow, and never kept open by a process
// later handed the writer's pid.
//
// Readers change nothing, so they need no proof that a writer is gone: a slot whose
// write has stood open for the stall limit reads as free, whether its writer died
// there or lives without running (stopped, say). That is an answer the slot could
// have given: a register under way has not yet taken it, an unregister under way has
// already let it go. Every wait for a writer inside a slot is bounded so, or stops
// on the caller's Interrupt (unregister waits for a live writer as long as it takes).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sidecar/observation_ring.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/seqlock.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor {

struct HeartbeatError {
  enum class Code : std::uint8_t { TableFull, LayoutMismatch, IoError };
  Code code = Code::LayoutMismatch;
  IoErrorKind kind = IoErrorKind::Other;  // meaningful for IoError only

  static HeartbeatError table_full() { return {Code::TableFull, IoErrorKind::Other}; }
  static HeartbeatError layout_mismatch() { return {Code::LayoutMismatch, IoErrorKind::Other}; }
  static HeartbeatError io(IoErrorKind k) { return {Code::IoError, k}; }
  bool operator==(const HeartbeatError&) const = default;

  std::string debug() const;
};

// What snapshot answers of a held slot.
struct HeartbeatEntry {
  std::uint32_t pid = 0;
  std::uint64_t last_seen_epoch = 0;
  std::uint64_t in_flight = 0;
  std::uint32_t role = 0;
};

struct alignas(64) HeartbeatSlot {
  // pid in the low half, version in the high half (little-endian: pid at offset 0).
  std::atomic<std::uint64_t> claim;
  std::atomic<std::uint64_t> last_seen_epoch;
  std::atomic<std::uint64_t> in_flight;
  std::atomic<std::uint32_t> role;
  std::byte reserved[36];
};
static_assert(sizeof(HeartbeatSlot) == 64);
static_assert(offsetof(HeartbeatSlot, last_seen_epoch) == 8 && offsetof(HeartbeatSlot, in_flight) == 16 &&
              offsetof(HeartbeatSlot, role) == 24);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// One table handle, shared by the Heartbeat object and the barriers built on it.
class HeartbeatTable {
 public:
  // Operation kinds recorded into the observation ring.
  enum OpKind : std::uint16_t { kBeat = 1, kRegister = 2, kTick = 4 };

  // The largest capacity whose file length, 64 + 64 x capacity, a file can have
  // (a signed 64-bit offset).
  static constexpr std::uint64_t kMaxCapacity = (kMaxFileLength - 64) / 64;
  static_assert(kMaxCapacity == (std::uint64_t{1} << 57) - 2);

  // capacity must be 1 to kMaxCapacity (the binding refuses other values).
  static std::expected<std::shared_ptr<HeartbeatTable>, HeartbeatError> create_or_attach(std::string_view path,
                                                                                        std::uint64_t capacity);
  static std::expected<std::shared_ptr<HeartbeatTable>, HeartbeatError> open(std::string_view path,
                                                                            std::uint64_t capacity);

  std::uint64_t capacity() const noexcept { return capacity_; }
  std::uint64_t global_epoch() const noexcept { return epoch().load(std::memory_order_acquire); }
  // The epoch after the step.
  std::uint64_t tick_global_epoch() noexcept;

  // The first free slot, now held by `pid` (not 0), or TableFull. Never waits: a
  // slot another register or unregister is writing is passed by.
  std::expected<std::uint64_t, HeartbeatError> register_pid(std::uint32_t pid) noexcept;
  // `slot` must be below the capacity.
  void beat(std::uint64_t slot) noexcept;

  // The calls below meet a register or unregister under way in a slot as `wait`
  // allows: without an Interrupt, a few quick looks and then Busy (nothing done);
  // with one, the wait, which answers Interrupted when it asks to stop.

  // Waits for a writer inside the slot while its process lives, and finishes the
  // section of one whose process ended in its place.
  std::expected<void, SeqlockWaitEnd> unregister(std::uint64_t slot, SeqlockWait wait) noexcept;
  // nullopt for a free slot, and for one whose write has stood open for the stall limit.
  std::expected<std::optional<HeartbeatEntry>, SeqlockWaitEnd> snapshot(std::uint64_t slot, SeqlockWait wait) const;
  // Held slots whose last beat is at most `grace_epochs` behind the global epoch; a
  // slot whose write has stood open for the stall limit is not counted.
  std::expected<std::uint64_t, SeqlockWaitEnd> live_count(std::uint64_t grace_epochs, SeqlockWait wait) const;

  Observed& observed() const noexcept { return *observed_; }

 private:
  HeartbeatTable(MappedFile file, std::uint64_t capacity)
      : observed_(make_observed()), file_(std::move(file)), capacity_(capacity) {}
  static std::shared_ptr<HeartbeatTable> adopt(MappedFile file, std::uint64_t capacity);

  std::atomic_ref<std::uint64_t> epoch() const noexcept {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(file_.base() + 16));
  }
  HeartbeatSlot& slot(std::uint64_t i) const noexcept {
    return reinterpret_cast<HeartbeatSlot*>(file_.base() + 64)[i];
  }

  // Declared first so that it is freed last: the mapping goes before its ring.
  ObservedPtr observed_;
  MappedFile file_;
  std::uint64_t capacity_;
};

}  // namespace quenlor
