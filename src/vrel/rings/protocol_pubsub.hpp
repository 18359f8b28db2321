// The publish/subscribe ring: the last `capacity` items published, in one
// mapped file, read by any number of subscribers in any process at their own
// pace. It holds nobody back: any number of publishers claim positions with
// one fetch-and-add and never wait for a reader. A reader that falls more than
// a ring behind finds its position overwritten, which it must report, never
// answer as "nothing yet" and never as a mix of two items.
//
// Layout (little-endian), 128 + 64 x capacity bytes:
//   0 u64 magic 0xE7E7E7E750554253, 8 u64 capacity (a power of two, at least 2),
//   16 u64 slot size 64, 64 u64 head (positions claimed so far),
//   128 + 64 x k: slot k: u64 seq, then 56 payload bytes (no length kept).
// Position p lives in slot p & (capacity - 1). A slot's seq reads
//   0            never written,
//   p + 1        the item of position p is complete,
//   (p + 1) | W  the item of position p is being written (W = 2^63).
// A reader at p therefore knows from seq alone whether its item is there (p + 1),
// not there yet (anything for a position up to p) or gone (anything for a later
// position), and a copy is kept only when seq did not move across it.
//
// A publisher waits only for the previous lap of its own slot, and for at most
// the stall limit: a publisher that died between its claim and its store would
// otherwise hold that slot for ever. After the limit the later publisher takes
// the slot; readers of the lost position are told it was overwritten. It never
// takes a slot whose writer may still be copying into it (a live publisher can
// go unscheduled for longer than the limit, and its late stores would tear the
// later item): a slot marked as being written is taken only when no other
// process publishing here is left (FilePresence) and no thread of this process
// is inside it. A thread of ours is waited for; a writer in another live process
// cannot be told from a dead one, and the later publisher then gives its own item
// up (its position reads as not yet written until a later lap, then overwritten).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "vrel/base/io_failure.hpp"
#include "vrel/files/file_presence.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/rings/ring_geometry.hpp"

namespace quenlor {

struct PubSubLayout {
  static constexpr Magic kMagic = Magic::number64(0xE7E7E7E750554253);
  static constexpr std::uint64_t kHeaderBytes = 128;
  static constexpr std::uint64_t kSlotBytes = 64;
  static constexpr std::uint64_t kPayloadBytes = 56;
  static constexpr std::size_t kCapacityAt = 8;
  static constexpr std::size_t kSlotSizeAt = 16;
  static constexpr std::size_t kHeadAt = 64;
  static constexpr std::uint64_t kWriting = std::uint64_t{1} << 63;

  static constexpr bool capacity_valid(std::uint64_t capacity) noexcept { return ring_capacity_valid(capacity); }
  // The capacities a creator accepts and a file can hold, for a refusal's words.
  static constexpr SizeRange kCapacity = ring_capacity_range(kHeaderBytes, kSlotBytes);
  // 128 + 64 x capacity, or nothing when that is no file size (2^57 slots and
  // up): such a capacity is refused before any file is touched.
  static constexpr std::optional<std::uint64_t> bytes_for(std::uint64_t capacity) noexcept {
    return ring_file_bytes(kHeaderBytes, kSlotBytes, capacity);
  }
};

inline constexpr const char kPubSubLayoutMismatch[] = "pubsub file layout mismatch";
inline constexpr const char kPubSubTooSmall[] = "pubsub file too small for expected capacity";

class PubSubRing {
 public:
  using L = PubSubLayout;

  // The caller has checked capacity_valid() and bytes_for(). Failures are the
  // protocol's own; a file of another layout is InvalidData kPubSubLayoutMismatch.
  static std::expected<PubSubRing, IoFailure> create_or_attach(std::string_view path, std::uint64_t capacity);
  // Attach only: missing is NotFound; shorter than the ring is InvalidData
  // kPubSubTooSmall; another header kPubSubLayoutMismatch.
  static std::expected<PubSubRing, IoFailure> open(std::string_view path, std::uint64_t capacity);

  // Publishes an item of at most 56 bytes (the caller checks) and answers its
  // position. Waits only for a previous lap of its slot still being written.
  std::uint64_t publish(std::span<const std::byte> item) noexcept;

  enum class Read : std::uint8_t { Item, NotYet, Overwritten };
  // Copies position p's 56 bytes into out when its item is complete and stayed
  // so across the copy.
  Read read(std::uint64_t position, std::byte* out) const noexcept;

  std::uint64_t head() const noexcept;
  std::uint64_t capacity() const noexcept { return mask_ + 1; }

  // The first step of a publish alone (the position claimed and, with
  // `mark`, its slot marked as being written), for tests that kill a
  // publisher between its claim and its store. Answers the position.
  std::uint64_t claim_for_test(bool mark) noexcept;
  // Test-only: runs inside a publish, after its slot is marked and before its copy.
  static inline void (*publish_pause_for_tests)() = nullptr;

 private:
  PubSubRing(MappedFile mapped, std::uint64_t capacity) : mapped_(std::move(mapped)), mask_(capacity - 1) {}

  std::atomic_ref<std::uint64_t> head_word() const noexcept;
  std::atomic_ref<std::uint64_t> seq_of(std::uint64_t position) const noexcept;
  std::byte* payload_of(std::uint64_t position) const noexcept {
    return mapped_.base() + L::kHeaderBytes + L::kSlotBytes * (position & mask_) + 8;
  }
  // Marks p's slot as being written once the previous lap is done with it (or
  // has stood still for the stall limit); false when a later lap holds it.
  bool take_slot(std::uint64_t position) noexcept;

  MappedFile mapped_;
  std::uint64_t mask_;
  FilePresence presence_;  // this process, announced at its first publish
};

}  // namespace quenlor
