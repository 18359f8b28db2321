// The broadcast ring: one producer, up to sixteen consumers, each reading every
// item published after it registered, at its own pace. The producer never
// overwrites an item an active consumer has not read: when the slowest is a
// whole ring behind, a push answers full. With no active consumer the ring
// never fills.
//
// Layout "ZRBC" (little-endian), 256 + 64 x capacity bytes:
//   0 u32 magic, 4 u32 capacity (2 .. 2^32 - 1, any number), 8 u64 producer position,
//   16 u16 start[16] (the low 16 bits of the start time of the process that registered
//   consumer i, 0: unknown), 48..63 zero,
//   64 u64 cursor[16] (the next position consumer i reads),
//   192 u32 active[16] (while consumer slot i is taken: the id of the process that
//   registered it, or 1 as an older build marked it; 0 when free),
//   256 + 64 x k: slot k: u32 seq (a seqlock word: odd while written), 4: u32 writer (the
//   process inside the slot's write, 0: none), 8: 52 payload bytes.
// Position p lives in slot p mod capacity. A slot keeps no length.
//
//   auto ring = BroadcastRingHandle::create_or_attach("/dev/shm/ticks", 1024);
//   auto id = ring->register_consumer();           // 0 .. 15, or NoConsumerSlot
//   ring->push(item);                              // true, false when full
//   std::byte out[52];
//   ring->recv(*id, out);                          // 52, or Empty
//
// One producer at a time and one reader per consumer id at a time, across all
// processes: the ring relies on it and does not check it. A consumer belongs to the
// process that registered it, named by pid and start time: once that process has
// ended, a producer held back by the consumer frees its slot (it looks at most once
// per check period, only when a push found no room), and so does a registration that
// finds every slot taken. A live process, however slow or stopped, keeps its consumers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sidecar/observation_ring.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/coordination/holder_check.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/seqlock.hpp"
#include "vrel/files/size_range.hpp"
#include "vrel/waits/deadline.hpp"

namespace quenlor {

struct BroadcastLayout {
  static constexpr Magic kMagic = Magic::text4("ZRBC");
  static constexpr std::uint64_t kHeaderBytes = 256;
  static constexpr std::uint64_t kSlotBytes = 64;
  static constexpr std::uint64_t kPayloadBytes = 52;
  static constexpr std::uint32_t kConsumers = 16;
  static constexpr std::size_t kCapacityAt = 4;
  static constexpr std::size_t kPositionAt = 8;
  static constexpr std::size_t kStartsAt = 16;
  static constexpr unsigned kStartBits = 16;
  static constexpr std::size_t kCursorsAt = 64;
  static constexpr std::size_t kActiveAt = 192;
  static constexpr std::size_t kPayloadAt = 8;  // within a slot

  // 256 + 64 x capacity; every capacity of a u32 fits.
  static constexpr std::uint64_t bytes_for(std::uint64_t capacity) noexcept {
    return kHeaderBytes + kSlotBytes * capacity;
  }
};

// The creator's preconditions on the capacity.
inline constexpr const char kBroadcastCapacityTooSmall[] = "assertion failed: capacity >= 2";
inline constexpr const char kBroadcastCapacityTooLarge[] = "a broadcast ring's header counts at most 4294967295 slots";

struct BroadcastError {
  enum class Code : std::uint8_t {
    Full, Empty, NoConsumerSlot, InvalidConsumer, PayloadTooLarge, LayoutMismatch, IoError,
    // The slot a reader wanted stayed half-written for the stall limit: its
    // producer died between the two steps of a write.
    WriterStalled,
  };
  Code code = Code::LayoutMismatch;
  IoErrorKind kind = IoErrorKind::Other;  // IoError only

  static BroadcastError io(IoErrorKind k) { return {Code::IoError, k}; }
  static BroadcastError layout_mismatch() { return {Code::LayoutMismatch}; }
  static BroadcastError of(Code c) { return {c}; }
  bool operator==(const BroadcastError&) const = default;

  std::string debug() const;
};

// Telemetry of a broadcast ring handle.
inline constexpr std::uint16_t kBroadcastOpPush = 1;
inline constexpr std::uint16_t kBroadcastOpRecv = 2;
inline constexpr std::uint16_t kBroadcastOpRegister = 3;
inline constexpr std::uint16_t kBroadcastOpUnregister = 4;

class BroadcastRingHandle {
 public:
  using L = BroadcastLayout;
  // The header counts the slots in a u32; positions are taken modulo the count.
  static constexpr SizeRange kCapacity{"capacity", 2, 0xFFFF'FFFF, "slots"};

  // Requires kCapacity, else throws std::invalid_argument with the matching message
  // before any file is touched.
  static std::expected<BroadcastRingHandle, BroadcastError> create_or_attach(std::string_view path,
                                                                             std::uint64_t capacity);
  // A ring file that must already exist; never creates, never waits.
  static std::expected<BroadcastRingHandle, BroadcastError> open(std::string_view path, std::uint64_t capacity);

  // The lowest free consumer slot, starting at the current producer position. With
  // every slot taken, those of processes that ended are freed first.
  std::expected<std::uint32_t, BroadcastError> register_consumer() noexcept;
  // Frees slot `id` (an id above 15 does nothing); its cursor stays.
  void unregister_consumer(std::uint64_t id) noexcept;
  // Frees the consumers whose process ended, of those that hold the producer back at
  // `pos` (a whole ring behind it), or of all with none; answers whether it freed one.
  bool free_ended_consumers(std::optional<std::uint64_t> pos) noexcept;

  // Producer only. true: written; false: the slowest active consumer is a
  // whole ring behind (nothing written); PayloadTooLarge over 52 bytes.
  std::expected<bool, BroadcastError> push(std::span<const std::byte> item) noexcept;

  // Producer only: push() for a run of items, in order, stopping at the first
  // the slowest consumer refuses; answers how many were written. The
  // consumers are looked at once and the position moves once for the run.
  // An item over 52 bytes is PayloadTooLarge, the items before it published.
  std::expected<std::uint64_t, BroadcastError> push_run(std::span<const std::span<const std::byte>> items) noexcept;

  // One reader per id. Copies the next item's first min(out.size(), 52) bytes
  // and answers their count. Empty: caught up. InvalidConsumer: an id above
  // 15 or a free slot. WriterStalled: the slot stayed half-written for the
  // stall limit (a dead producer); the cursor is not moved.
  std::expected<std::size_t, BroadcastError> recv(std::uint64_t id, std::span<std::byte> out) noexcept;

  // recv() for up to max_items items, 52 bytes each into out, with one look at
  // the producer's position and one move of the cursor. Answers how many were
  // read: 0 when caught up. An error only when nothing was read; a slot found
  // stalled after some items ends the run there, and the next call reports it.
  std::expected<std::size_t, BroadcastError> recv_run(std::uint64_t id, std::byte* out, std::size_t max_items) noexcept;

  // Items waiting for consumer `id`, or nothing for an id above 15 or a free slot.
  std::optional<std::uint64_t> lag(std::uint64_t id) const noexcept;
  std::uint32_t active_consumers() const noexcept;
  std::uint64_t producer_position() const noexcept;
  // Waits until at least `want` consumers are active, the deadline passes
  // (none: no limit) or `stop` asks; answers the count seen last. Yields 64
  // times, then sleeps 500 us at a time, reading the deadline at every look;
  // parks in slices instead once the deadline is near.
  std::uint32_t wait_for_consumers(std::uint64_t want, std::optional<MonotonicTime> deadline,
                                   const Interrupt& stop = {}) const noexcept;

  std::uint64_t capacity() const noexcept { return capacity_; }
  Observed& observed() noexcept { return *observed_; }
  std::byte* base() const noexcept { return mapped_.base(); }

  // A push in its two steps, for tests that stop a producer between them: the
  // slot of the next position is left half-written (its seq odd).
  void begin_write_for_test(std::span<const std::byte> item) noexcept;

 private:
  BroadcastRingHandle(MappedFile mapped, std::uint64_t capacity)
      : mapped_(std::move(mapped)), capacity_(capacity), observed_(make_observed()),
        gate_(std::make_unique<HolderCheckGate>()) {}

  std::byte* slot_of(std::uint64_t position) const noexcept {
    return base() + L::kHeaderBytes + L::kSlotBytes * (position % capacity_);
  }
  std::atomic_ref<std::uint64_t> position_word() const noexcept;
  std::atomic_ref<std::uint64_t> cursor(std::uint32_t id) const noexcept;
  std::atomic_ref<std::uint32_t> active(std::uint32_t id) const noexcept;
  // Where consumer slot `id`'s holder word lies: naming this process, a registration of
  // ours only while we recorded it there (own_claims.hpp).
  const void* active_place(std::uint32_t id) const noexcept;
  std::atomic_ref<std::uint16_t> start_of(std::uint32_t id) const noexcept;
  // The room, with the consumers of ended processes freed first when it falls short of
  // `wanted` and a check is due.
  std::uint64_t room_for(std::uint64_t pos, std::uint64_t wanted) noexcept;
  std::optional<SeqlockHolderGuard<std::uint32_t>> write_slot(std::byte* slot, std::span<const std::byte> item) noexcept;
  // How many positions the producer may write from `pos` before it would reach
  // an item the slowest active consumer has not read.
  std::uint64_t room_from(std::uint64_t pos) const noexcept;
  // The item at position c into out (52 bytes); false when its slot stalled.
  bool read_slot(std::uint64_t c, std::byte* out) const noexcept;
  std::optional<std::uint32_t> reader(std::uint64_t id) const noexcept;
  // The lowest free consumer slot, now registered to process `me`.
  std::optional<std::uint32_t> take_consumer_slot(std::uint32_t me) noexcept;

  MappedFile mapped_;
  std::uint64_t capacity_;
  ObservedPtr observed_;
  std::unique_ptr<HolderCheckGate> gate_;  // paces the looks at consumers' processes
};

}  // namespace quenlor
