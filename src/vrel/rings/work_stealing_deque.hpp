// The work-stealing deque: a fixed ring of slots with two ends, in memory that
// several processes map. Its owner pushes and pops at the bottom without any
// compare-and-swap while more than one item is held; any number of thieves take
// from the top, one compare-and-swap each. A Chase-Lev deque of fixed capacity:
// nothing locks and nothing waits; full answers false, and so do empty and a
// thief's lost race.
//
// Layout "WDEQ" version 1 (little-endian), 64 + slot_size x capacity bytes:
//    0 u64 magic          8 u64 capacity (a power of two, 1 included)
//   16 u32 slot size (a multiple of 8)    20 u32 alignment (a label compared on attach)
//   24 u64 owner pid (read by nothing)
//   32 i64 top: the next position a thief takes; only grows, by compare-and-swap
//   40 i64 bottom: one past the owner's newest item; written by the owner alone
//   48 u64 reserved      56 u64 tag (a label compared on attach)
//   64 + slot_size x i: slot i
// Position p lives in slot p & (capacity - 1); positions compare as signed numbers.
//
// Roles are the callers' to keep: one thread of one process owns the deque and is
// the only one to push and pop; anyone steals. Element slots (Deque) hold an item's
// bytes then zeros; record slots (WorkQueue, the adaptive queue) hold an ItemRecord.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/seqlock.hpp"
#include "vrel/files/size_range.hpp"
#include "vrel/rings/cpu_hints.hpp"
#include "vrel/rings/shared_ring.hpp"

namespace quenlor {

struct DequeLayout {
  static constexpr Magic kMagic = Magic::versioned("WDEQ", 1);
  static constexpr std::uint64_t kHeaderBytes = 64;
  static constexpr std::size_t kCapacityAt = 8;
  static constexpr SizeRange kElementSize{"element_size", 1, 0xFFFF'FFF8, "bytes"};
  static constexpr SizeRange kAlignment = powers_of_two("alignment", 1, 0x8000'0000);
  static constexpr std::size_t kSlotSizeAt = 16;
  static constexpr std::size_t kAlignmentAt = 20;
  static constexpr std::size_t kOwnerPidAt = 24;
  static constexpr std::size_t kTopAt = 32;
  static constexpr std::size_t kBottomAt = 40;
  static constexpr std::size_t kTagAt = 56;
  // Record slots: a u32 length and 52 bytes.
  static constexpr std::uint32_t kRecordSlotBytes = sizeof(ItemRecord);

  static constexpr bool capacity_valid(std::uint64_t capacity) noexcept {
    return capacity != 0 && (capacity & (capacity - 1)) == 0;
  }
  // The element size rounded up to a multiple of 8 (computed in 64 bits).
  static constexpr std::uint64_t slot_size_for(std::uint64_t element_size) noexcept {
    return (element_size + 7) & ~std::uint64_t{7};
  }
  // 64 + slot_size x capacity, or nothing when that overflows or does not fit a
  // signed 64-bit file length.
  static std::optional<std::uint64_t> bytes_for(std::uint64_t capacity, std::uint64_t slot_size) noexcept;
  // The capacities whose deque of these slots one file holds (slot_size at least 1).
  static constexpr SizeRange capacity_range(std::uint64_t slot_size) noexcept {
    return powers_of_two("capacity", 1, std::bit_floor((kMaxFileLength - kHeaderBytes) / slot_size), "slots");
  }
};

// Whether a copied slot holds an item: any element does; a record only when its
// length is one a record can have (a longer one is a damaged slot).
struct AnySlot {
  bool operator()(std::span<const std::byte>) const noexcept { return true; }
};
struct ValidRecord {
  bool operator()(std::span<const std::byte> copy) const noexcept {
    return reinterpret_cast<const ItemRecord*>(copy.data())->valid();
  }
};

// The deque over memory someone maps. Cheap to copy. The capacity and slot size are
// the handle's, never re-read from the shared header, so no header value can send an
// access outside the mapping. Slots are copied in and out as relaxed atomic words:
// a thief may copy a slot the owner is rewriting, and then loses its swap.
class DequeView {
 public:
  DequeView() = default;
  DequeView(std::byte* base, std::uint64_t capacity, std::uint32_t slot_size) noexcept
      : base_(base), mask_(capacity - 1), slot_size_(slot_size) {}

  // Every header field but the magic, into zero-filled memory nobody else uses yet.
  static void write_header(std::span<std::byte> m, std::uint64_t capacity, std::uint32_t slot_size,
                           std::uint32_t alignment, std::uint64_t tag) noexcept;

  // Owner: copies the item (at most slot size bytes) into the bottom slot, zeros after
  // it. False when the deque holds capacity items.
  bool push(std::span<const std::byte> item) const noexcept {
    const std::int64_t b = bottom().load(std::memory_order_relaxed);
    std::byte* slot = slot_of(b);
    prefetch_for_write(slot);
    const std::int64_t t = top().load(std::memory_order_acquire);
    const auto held = static_cast<std::int64_t>(static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(t));
    // Between the owner's own calls top never passes bottom; a file that says it
    // does is damaged, and nothing is written into it.
    if (held < 0 || static_cast<std::uint64_t>(held) > mask_) return false;
    seqlock_copy_in(slot, item.data(), item.size());
    zero_tail(slot, item.size());
    // Release: a thief that sees the new bottom sees the slot.
    bottom().store(advanced(b, 1), std::memory_order_release);
    return true;
  }

  // Owner: pushes `count` items of `item_size` bytes each (at most the slot size),
  // laid end to end, until the deque is full; answers how many went. They are
  // published with one store of bottom, so thieves read its line once a run.
  std::uint64_t push_run(const std::byte* items, std::size_t item_size, std::uint64_t count) const noexcept {
    const std::int64_t b = bottom().load(std::memory_order_relaxed);
    const std::int64_t t = top().load(std::memory_order_acquire);
    const auto held = static_cast<std::int64_t>(static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(t));
    if (held < 0 || static_cast<std::uint64_t>(held) > mask_) return 0;  // full, or damaged as in push
    const std::uint64_t n = std::min<std::uint64_t>(count, mask_ + 1 - static_cast<std::uint64_t>(held));
    for (std::uint64_t i = 0; i < n; ++i) {
      std::byte* slot = slot_of(advanced(b, static_cast<std::int64_t>(i)));
      seqlock_copy_in(slot, items + i * item_size, item_size);
      zero_tail(slot, item_size);
    }
    // Release: a thief that sees the new bottom sees every slot of the run.
    if (n != 0) bottom().store(advanced(b, static_cast<std::int64_t>(n)), std::memory_order_release);
    return n;
  }

  // Owner: takes the newest item into `out` (its first out.size() bytes, at most the
  // slot size). False when empty, when a thief won the last item, or when `accept`
  // refuses the copy: a damaged slot is then dropped (bottom stays below it).
  template <class Accept = AnySlot>
  bool pop(std::span<std::byte> out, Accept accept = {}) const noexcept {
    const std::int64_t b = advanced(bottom().load(std::memory_order_relaxed), -1);
    // The lowered bottom must be visible before top is read, and a thief's read of
    // top before its read of bottom: with the four in one sequentially consistent
    // order (the full fence of each side, as operations the race checker follows),
    // the owner and a thief agree on who takes the last item.
    bottom().store(b, std::memory_order_seq_cst);
    std::int64_t t = top().load(std::memory_order_seq_cst);
    if (b < t) {
      bottom().store(advanced(b, 1), std::memory_order_relaxed);
      return false;
    }
    seqlock_copy_out(slot_of(b), out.data(), out.size());
    if (!accept(std::span<const std::byte>(out))) return false;
    if (b > t) return true;  // items remain below: no thief can reach this one
    const bool won = top().compare_exchange_strong(t, advanced(t, 1), std::memory_order_seq_cst,
                                                   std::memory_order_relaxed);
    bottom().store(advanced(b, 1), std::memory_order_relaxed);
    return won;
  }

  // Anyone: takes the oldest item into `out`. The copy is made before the swap that
  // claims it, since once top moves the owner may reuse the slot. False when empty,
  // when another thief or the owner won it, or when `accept` refuses the copy (then
  // without the swap, so no thief moves past a damaged slot).
  template <class Accept = AnySlot>
  bool steal(std::span<std::byte> out, Accept accept = {}) const noexcept {
    std::int64_t t = top().load(std::memory_order_seq_cst);
    const std::int64_t b = bottom().load(std::memory_order_seq_cst);  // acquires the slot the owner wrote
    if (t >= b) return false;
    seqlock_copy_out(slot_of(t), out.data(), out.size());
    if (!accept(std::span<const std::byte>(out))) return false;
    return top().compare_exchange_strong(t, t + 1, std::memory_order_seq_cst, std::memory_order_relaxed);
  }

  // bottom - top, or 0 when that is negative: a sighting.
  std::uint64_t approx_len() const noexcept {
    const std::int64_t t = top().load(std::memory_order_acquire);
    const std::int64_t b = bottom().load(std::memory_order_acquire);
    const auto n = static_cast<std::int64_t>(static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(t));
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
  }

  std::uint64_t capacity() const noexcept { return mask_ + 1; }
  std::uint32_t slot_size() const noexcept { return slot_size_; }
  std::byte* base() const noexcept { return base_; }

 private:
  // Position arithmetic wraps like the machine's instead of overflowing: a damaged
  // file may hold any value.
  static std::int64_t advanced(std::int64_t p, std::int64_t by) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(p) + static_cast<std::uint64_t>(by));
  }
  std::atomic_ref<std::int64_t> top() const noexcept {
    return std::atomic_ref<std::int64_t>(*reinterpret_cast<std::int64_t*>(base_ + DequeLayout::kTopAt));
  }
  std::atomic_ref<std::int64_t> bottom() const noexcept {
    return std::atomic_ref<std::int64_t>(*reinterpret_cast<std::int64_t*>(base_ + DequeLayout::kBottomAt));
  }
  std::byte* slot_of(std::int64_t position) const noexcept {
    return base_ + DequeLayout::kHeaderBytes + slot_size_ * (static_cast<std::uint64_t>(position) & mask_);
  }
  void zero_tail(std::byte* slot, std::size_t from) const noexcept;

  std::byte* base_ = nullptr;
  std::uint64_t mask_ = 0;
  std::uint32_t slot_size_ = 0;
};

// What a thief requires of the file beside the magic and a sound geometry: its slot
// size, and (for Deque) the creator's alignment and tag.
struct ThiefExpectation {
  std::uint64_t slot_size = 0;
  std::optional<std::uint64_t> alignment;
  std::optional<std::uint64_t> tag;
};

// One handle on a deque file: the mapping and the view over it. Dropping it unmaps and
// closes; the file stays with its items.
class WorkStealingDeque {
 public:
  // Makes a new, empty deque at `path`, whatever the path held: built under a private
  // staging name (its bytes reserved before it is mapped) and renamed into place, then
  // written back (msync). Thieves of the deque that was there keep that file, whole:
  // replacing it never pulls a mapping from under another process. A capacity that is
  // not a power of two is InvalidCapacity; a geometry no file can hold, and every
  // system failure, Io with its text (and the argument out of range told to the
  // caller's RefusalNotes). Slots hold `element_size` rounded up to whole words.
  static std::expected<WorkStealingDeque, TypedRingError> create(std::string_view path, std::uint64_t capacity,
                                                                 std::uint64_t element_size, std::uint64_t alignment,
                                                                 std::uint64_t tag);
  // Attaches to the deque at `path` as a thief, with the capacity the file states.
  // Io: the file cannot be opened or mapped. InvalidMagic: shorter than a header,
  // another magic, a capacity that is not a non-zero power of two, a length it states
  // that overflows or passes the file's end, another alignment or tag.
  // SlotBytesMismatch: another slot size.
  static std::expected<WorkStealingDeque, TypedRingError> open_as_thief(std::string_view path,
                                                                        const ThiefExpectation& expect);

  const DequeView& view() const noexcept { return view_; }
  std::uint64_t capacity() const noexcept { return view_.capacity(); }
  const MappedFile& mapping() const noexcept { return file_; }

 private:
  WorkStealingDeque(MappedFile file, std::uint64_t capacity, std::uint32_t slot_size) noexcept
      : file_(std::move(file)), view_(file_.base(), capacity, slot_size) {}

  MappedFile file_;
  DequeView view_;
};

}  // namespace quenlor
