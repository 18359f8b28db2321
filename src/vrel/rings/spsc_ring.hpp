// The single-producer single-consumer ring: a fixed array of 64-byte slots and
// two counters, in memory one producer and one consumer share (a file between
// processes, a POSIX shared-memory object, or private anonymous memory between
// threads). It never locks and never waits: a full ring answers "full", an
// empty one "empty". SpscRing, the Lamport pair, the MPSC pool, the MPMC grid
// and the adaptive ring's spsc shapes all stand on this one core.
//
// Layout "SPSC" version 1 (little-endian), 192 + 64 x capacity bytes:
//   0 u64 magic, 8 u64 capacity (a power of two, at least 2), 16 u64 slot size 64,
//   64 u64 tail (items ever pushed; the producer's line),
//   128 u64 head (items ever popped; the consumer's line),
//   192 + 64 x i: slot i, the item's bytes followed by zeros. No length is kept.
// Position p lives in slot p & (capacity - 1); the ring holds tail - head items.
//
//   auto ring = SpscRingHandle::create_or_attach_file("/dev/shm/jobs", 1024);
//   ring->try_push(item);              // true, false when full, PayloadTooLarge over 64 bytes
//   std::byte out[64];
//   ring->try_pop(out);                // false when empty
//
// Exactly one producer and one consumer may act at any moment, across every
// process and thread; the ring relies on that rule and does not check it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "vrel/base/io_failure.hpp"
#include "vrel/base/little_endian.hpp"
#include "vrel/base/short_copy.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/shm_file.hpp"
#include "vrel/rings/cpu_hints.hpp"
#include "vrel/rings/ring_geometry.hpp"

namespace quenlor {

// The creators' precondition on the capacity: the one message of every ring.
inline constexpr const char (&kSpscCapacityMessage)[sizeof kRingCapacityMessage] = kRingCapacityMessage;

struct SpscRingLayout {
  static constexpr Magic kMagic = Magic::versioned("SPSC", 1);
  static constexpr std::uint64_t kHeaderBytes = 192;
  static constexpr std::uint64_t kSlotBytes = 64;
  static constexpr std::size_t kCapacityAt = 8;
  static constexpr std::size_t kSlotSizeAt = 16;
  static constexpr std::size_t kTailAt = 64;
  static constexpr std::size_t kHeadAt = 128;

  static constexpr bool capacity_valid(std::uint64_t capacity) noexcept { return ring_capacity_valid(capacity); }
  // The capacities a creator accepts and a file can hold, for a refusal's words.
  static constexpr SizeRange kCapacity = ring_capacity_range(kHeaderBytes, kSlotBytes);
  // 192 + 64 x capacity, or nothing when that is no file size (past 2^63 - 1).
  static constexpr std::optional<std::uint64_t> bytes_for(std::uint64_t capacity) noexcept {
    return ring_file_bytes(kHeaderBytes, kSlotBytes, capacity);
  }
};

// The error of the SPSC ring, shared with the adaptive ring built on it. The
// operations here answer IoError, LayoutMismatch and PayloadTooLarge (full and
// empty are answers); the adaptive ring adds Full, Empty, NotStamped and
// NotDrainer.
struct RingError {
  enum class Code : std::uint8_t {
    IoError, Full, Empty, LayoutMismatch, PayloadTooLarge, NotStamped, NotDrainer,
  };
  Code code = Code::LayoutMismatch;
  IoErrorKind kind = IoErrorKind::Other;  // IoError only

  static RingError io(IoErrorKind k) { return {Code::IoError, k}; }
  static RingError layout_mismatch() { return {Code::LayoutMismatch}; }
  static RingError of(Code c) { return {c}; }
  bool operator==(const RingError&) const = default;

  // The variant's name, with the kind in parentheses for IoError.
  std::string debug() const;
};

// One user's handle on a ring. The producer's and the consumer's sightings of
// each other's counter are cached on lines of their own (the counters
// themselves live in the shared memory), so a push reads the consumer's line
// only when the ring looks full and a pop reads the producer's only when it
// looks empty. The handle may be shared between the one producer thread and
// the one consumer thread of a process: each side touches only its own cache.
//
// Only the base and the capacity fixed when the handle was made are used to
// address slots, so a damaged header can never send an access outside the
// mapping. Dropping the handle releases the backing; a ring file stays.
class SpscRingHandle {
 public:
  using L = SpscRingLayout;
  using Backing = std::variant<AnonymousMapping, MappedFile, ShmFile>;

  // The three creators require capacity_valid(capacity); any other capacity is
  // the caller's bug and throws std::invalid_argument with kRingCapacityMessage
  // before anything is touched.

  // A ring in private anonymous memory, for the threads of this process.
  static std::expected<SpscRingHandle, RingError> new_anonymous(std::uint64_t capacity);
  // Builds the ring inside a shared mapping that another process may be
  // building at the same moment: the one that swaps the magic word from 0 to 1
  // builds, the others wait up to 5 s for the magic and check the header.
  // LayoutMismatch when the mapping is too short, holds another ring, or its
  // builder did not finish in time. Takes the mapping; releases it on failure.
  static std::expected<SpscRingHandle, RingError> init_or_wait(Backing mapping, std::uint64_t capacity);
  // Adopts a mapping the caller has just reset in place (the adaptive ring's
  // creators): only the length is checked, as another creator may be resetting
  // the same memory again right now, its first word reading 1 meanwhile.
  // LayoutMismatch (and the mapping released) when the mapping is too short.
  static std::expected<SpscRingHandle, RingError> adopt_reset(Backing mapping, std::uint64_t capacity);
  // The ring file at `path`, created through the create-or-attach protocol or
  // attached with the items it holds.
  static std::expected<SpscRingHandle, RingError> create_or_attach_file(std::string_view path,
                                                                        std::uint64_t capacity);
  // A ring file that must already exist; never creates, never waits.
  static std::expected<SpscRingHandle, RingError> attach_existing_file(std::string_view path,
                                                                       std::uint64_t capacity);

  SpscRingHandle(SpscRingHandle&& other) noexcept;
  SpscRingHandle& operator=(SpscRingHandle&&) = delete;

  std::uint64_t capacity() const noexcept { return mask_ + 1; }

  // Producer only. An item of at most 64 bytes fills the front of its slot and
  // the rest is zeroed; a longer one is PayloadTooLarge and nothing is written.
  // false: the ring is full.
  std::expected<bool, RingError> try_push(std::span<const std::byte> item) noexcept {
    if (item.size() > L::kSlotBytes) return std::unexpected(RingError::of(RingError::Code::PayloadTooLarge));
    return push_fitting(item.data(), item.size());
  }
  // try_push for an item the caller has checked (n <= 64). The tail's and the
  // slot's addresses are taken once, before the item's bytes are written: for
  // all the compiler knows those may alias the handle's own fields, which it
  // would then read again.
  [[gnu::always_inline]] bool push_fitting(const void* item, std::size_t n) noexcept {
    const auto tail_word = counter(L::kTailAt);
    const std::uint64_t tail = tail_word.load(std::memory_order_relaxed);  // ours alone
    if (free_slots(tail, 1) == 0) return false;
    std::byte* const slot = slot_of(tail);
    write_slot(slot, item, n);
    publish_one(tail_word, tail, slot);
    return true;
  }

  // push_fitting of an 8-byte word (little-endian) followed by an item of at
  // most 56 bytes, written into the slot where it lies: a stamped item needs
  // no copy of its own put together first.
  bool push_after_word(std::uint64_t word, const void* item, std::size_t n) noexcept {
    const auto tail_word = counter(L::kTailAt);
    const std::uint64_t tail = tail_word.load(std::memory_order_relaxed);  // ours alone
    if (free_slots(tail, 1) == 0) return false;
    std::byte* const slot = slot_of(tail);
    store_le(reinterpret_cast<std::uint8_t*>(slot), word);
    constexpr std::size_t kRest = L::kSlotBytes - 8;
    if (n == kRest) {
      std::memcpy(slot + 8, item, kRest);  // one fixed-size copy: the usual case
    } else {
      std::memset(slot + 8, 0, kRest);  // of fixed size, as write_slot's
      copy_at_most_64(slot + 8, item, n);
    }
    publish_one(tail_word, tail, slot);
    return true;
  }

  // Producer only: pushes items in order (each with data() and size() of at
  // most 64, checked by the caller) until the ring is full; answers how many.
  // The run is published with one store of the tail: the consumer's line is
  // read at most twice and ours written once, however long the run.
  template <class Item>
  std::uint64_t push_fitting_run(std::span<const Item> items) noexcept {
    const std::uint64_t tail = counter(L::kTailAt).load(std::memory_order_relaxed);
    const std::uint64_t n = free_slots(tail, items.size());
    for (std::uint64_t i = 0; i < n; ++i) write_slot(slot_of(tail + i), items[i].data(), items[i].size());
    publish_tail(tail, n);
    return n;
  }

  // Consumer only: whether an item is waiting, so a caller can skip making
  // room for one that is not there. The next try_pop then succeeds.
  bool has_waiting() noexcept { return sight_items(counter(L::kHeadAt).load(std::memory_order_relaxed), 1) != 0; }

  // Consumer only: the first 8 bytes of the oldest item (a stamped ring's
  // stamp, little-endian), or none when the ring is empty; nothing is taken.
  // The head is read with acquire: the consumer may have changed hands.
  std::optional<std::uint64_t> peek_u64() noexcept {
    const std::uint64_t head = counter(L::kHeadAt).load(std::memory_order_acquire);
    if (sight_items(head, 1) == 0) return std::nullopt;
    return load_le<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(slot_of(head)));
  }

  // Consumer only. Copies the oldest item's 64 bytes into out; false when the
  // ring is empty. pop_with for a copy of fixed size.
  [[gnu::always_inline]] bool try_pop(void* out) noexcept {
    return pop_with([out](const std::byte* slot) { std::memcpy(out, slot, L::kSlotBytes); });
  }
  // Consumer only: hands the oldest item's 64 bytes, where they lie, to
  // `read(const std::byte*)`, then gives the slot back; false (nothing read)
  // when the ring is empty. `read` copies what it keeps: the producer may
  // reuse the slot at once afterwards.
  template <class Read>
  [[gnu::always_inline]] bool pop_with(Read&& read) noexcept {
    const std::uint64_t head = counter(L::kHeadAt).load(std::memory_order_relaxed);  // ours alone
    if (sight_items(head, 1) == 0) return false;
    const std::byte* slot = slot_of(head);
    read(slot);
    // Release: the producer may reuse the slot once `read` is done with it.
    counter(L::kHeadAt).store(head + 1, std::memory_order_release);
    cache_line_demote(slot);
    return true;
  }

  // Consumer only: pop_with for a reader that may refuse the item, `read(const
  // std::byte*)` answering whether to take it. The slot is given back only
  // after a `read` that answered true, so a reader that copies the item
  // elsewhere first leaves it here should it die before the copy is whole.
  // The head is read with acquire: the consumer may have changed hands.
  template <class Read>
  bool pop_if(Read&& read) noexcept {
    const std::uint64_t head = counter(L::kHeadAt).load(std::memory_order_acquire);
    if (sight_items(head, 1) == 0) return false;
    const std::byte* slot = slot_of(head);
    if (!read(slot)) return false;
    counter(L::kHeadAt).store(head + 1, std::memory_order_release);
    cache_line_demote(slot);
    return true;
  }

  // Pushes `data` cut from its start into pieces of `item_len` bytes (the last
  // piece may be shorter), stopping at the first the ring refuses; answers how
  // many went. A piece over 64 bytes is PayloadTooLarge, the pieces before it
  // staying pushed. item_len must not be 0.
  std::expected<std::uint64_t, RingError> push_pieces(std::span<const std::byte> data, std::uint64_t item_len) noexcept;
  // Consumer only: pops up to max_items into out, 64 bytes each, and answers
  // how many, handing the slots back with one store of the head.
  std::uint64_t pop_into(std::byte* out, std::uint64_t max_items) noexcept {
    const std::uint64_t head = counter(L::kHeadAt).load(std::memory_order_relaxed);  // ours alone
    const std::uint64_t n = sight_items(head, max_items);
    if (n == 0) return 0;
    for (std::uint64_t i = 0; i < n; ++i) std::memcpy(out + i * L::kSlotBytes, slot_of(head + i), L::kSlotBytes);
    // Release: the producer may reuse the slots once our copies are done.
    counter(L::kHeadAt).store(head + n, std::memory_order_release);
    for (std::uint64_t i = 0; i < n; ++i) cache_line_demote(slot_of(head + i));
    return n;
  }

  // tail - head as read now (tail first), 0 when that is negative or beyond the
  // capacity: a sighting, not a promise.
  std::uint64_t approx_len() const noexcept;
  std::uint64_t tail() const noexcept { return counter(L::kTailAt).load(std::memory_order_acquire); }
  std::uint64_t head() const noexcept { return counter(L::kHeadAt).load(std::memory_order_acquire); }
  std::byte* base() const noexcept { return base_; }
  // What the ring is mapped from (a file's descriptor says which file it is).
  const Backing& backing() const noexcept { return backing_; }

 private:
  SpscRingHandle(Backing backing, std::byte* base, std::uint64_t capacity) noexcept
      : backing_(std::move(backing)), base_(base), mask_(capacity - 1) {}

  // Producer: how many slots are free from `tail`, up to `want`. The sighting
  // of the head is refreshed only when it shows fewer than `want`; acquire,
  // so the consumer's copies out of the slots we are about to reuse are done.
  // A head no ring can have (ahead of the tail) leaves no room.
  [[gnu::always_inline]] std::uint64_t free_slots(std::uint64_t tail, std::uint64_t want) noexcept {
    auto room = [&](std::uint64_t head) { return tail - head >= capacity() ? 0 : capacity() - (tail - head); };
    if (room(seen_head_.load(std::memory_order_relaxed)) >= want) return want;
    const std::uint64_t head = counter(L::kHeadAt).load(std::memory_order_acquire);
    seen_head_.store(head, std::memory_order_relaxed);
    return std::min(want, room(head));
  }
  // Consumer: how many items are published from `head`, up to `want`.
  // Waiting items are tail - head, between 0 and capacity; a sighting older
  // than our own head (another handle consumed meanwhile) or counters no ring
  // can have count as none. Acquire on a refresh: the slots' bytes are visible.
  [[gnu::always_inline]] std::uint64_t sight_items(std::uint64_t head, std::uint64_t want) noexcept {
    auto waiting = [&](std::uint64_t tail) { return tail - head > capacity() ? 0 : tail - head; };
    if (waiting(seen_tail_.load(std::memory_order_relaxed)) >= want) return want;
    const std::uint64_t tail = counter(L::kTailAt).load(std::memory_order_acquire);
    seen_tail_.store(tail, std::memory_order_relaxed);
    return std::min(want, waiting(tail));
  }
  // A short item is laid over a slot zeroed whole: a zeroing of fixed size is a
  // few stores, where zeroing the rest of a slot is a loop of varying length.
  [[gnu::always_inline]] static void write_slot(std::byte* slot, const void* item, std::size_t n) noexcept {
    if (n == L::kSlotBytes) {
      std::memcpy(slot, item, L::kSlotBytes);
      return;
    }
    std::memset(slot, 0, L::kSlotBytes);
    copy_at_most_64(slot, item, n);
  }
  // Release: whoever sees the new tail sees the slots' bytes. Then each
  // slot's line is demoted toward the cache level the consumer's core shares.
  [[gnu::always_inline]] void publish_tail(std::uint64_t tail, std::uint64_t n) noexcept {
    if (n == 0) return;
    counter(L::kTailAt).store(tail + n, std::memory_order_release);
    for (std::uint64_t i = 0; i < n; ++i) cache_line_demote(slot_of(tail + i));
  }
  // The same for the one item at `slot`, through addresses taken before it was written.
  [[gnu::always_inline]] static void publish_one(std::atomic_ref<std::uint64_t> tail_word, std::uint64_t tail,
                                                 std::byte* slot) noexcept {
    tail_word.store(tail + 1, std::memory_order_release);
    cache_line_demote(slot);
  }

  std::atomic_ref<std::uint64_t> counter(std::size_t offset) const noexcept {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(base_ + offset));
  }
  std::byte* slot_of(std::uint64_t position) const noexcept {
    return base_ + L::kHeaderBytes + L::kSlotBytes * (position & mask_);
  }

  Backing backing_;
  std::byte* base_ = nullptr;
  std::uint64_t mask_ = 0;
  // Each side's sighting of the other's counter, never ahead of it, on a line
  // of its own. Atomics (relaxed, plain moves) only so that a caller breaking
  // the one-producer rule races on the shared memory, never on ours.
  alignas(64) std::atomic<std::uint64_t> seen_head_{0};  // the producer's
  alignas(64) std::atomic<std::uint64_t> seen_tail_{0};  // the consumer's
};
static_assert(alignof(SpscRingHandle) == 64, "the two sightings keep lines of their own");

// One ring handle shared by the producer that pushes into it and the consumer
// that drains it (a Lamport pair's halves, a pool's producer and consumer);
// released when the last of them is dropped.
using SharedSpscRing = std::shared_ptr<SpscRingHandle>;

}  // namespace quenlor
