// The bounded multi-producer multi-consumer ring with a sequence number per
// slot, shared by threads and processes through the memory it lives in. It
// never locks and never waits: a full ring answers "full", an empty one
// "empty". Waiting, waking and files belong to its users.
//
// Layout "ZRMF" version 1 (little-endian), 192 + 64 x capacity bytes:
//   0 u64 magic, 8 u64 capacity (a power of two, at least 2), 16 u64 slot size 64,
//   24 u64 annex bytes (0: none; see below),
//   32 u64 replaced: 0, or 1 once a new ring file took this one's path (see
//      mark_file_replaced; a file written before the mark was kept holds 0),
//   64 u64 enqueue position, 128 u64 dequeue position (each on its own line),
//   192 + 64 x i: slot i, a u64 sequence number and 56 payload bytes.
// Position p lives in slot p & (capacity - 1). Its sequence reads p while the
// slot is free for the producer of p, p + 1 once the item of p is published,
// and p + capacity once a consumer took it (free for the next lap).
//
// The annex: bytes after the slots that the ring's user keeps for itself (the
// Channel's claims table), their number in the reserved header word at 24. The
// ring never looks at them; a file written without one holds 0 there.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "sidecar/observation_ring.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/base/short_copy.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/shm_file.hpp"
#include "vrel/rings/cpu_hints.hpp"
#include "vrel/rings/ring_geometry.hpp"

namespace quenlor {

struct SharedRingLayout {
  static constexpr Magic kMagic = Magic::versioned("ZRMF", 1);
  static constexpr std::uint64_t kHeaderBytes = 192;
  static constexpr std::uint64_t kSlotBytes = 64;
  static constexpr std::uint64_t kPayloadBytes = 56;
  static constexpr std::size_t kCapacityAt = 8;
  static constexpr std::size_t kSlotSizeAt = 16;
  static constexpr std::size_t kAnnexBytesAt = 24;
  static constexpr std::size_t kReplacedAt = 32;
  static constexpr std::uint64_t kMaxAnnexBytes = std::uint64_t{1} << 20;
  static constexpr std::size_t kEnqueueAt = 64;
  static constexpr std::size_t kDequeueAt = 128;

  static constexpr bool capacity_valid(std::uint64_t capacity) noexcept { return ring_capacity_valid(capacity); }
  // The capacities a creator accepts and a file can hold, for a refusal's words.
  static constexpr SizeRange kCapacity = ring_capacity_range(kHeaderBytes, kSlotBytes);
  // 192 + 64 x capacity, or nothing when that does not fit a file size.
  static constexpr std::optional<std::uint64_t> bytes_for(std::uint64_t capacity) noexcept {
    return ring_file_bytes(kHeaderBytes, kSlotBytes, capacity);
  }
};

// The payload area of one slot: raw items fill it, zero-padded.
using SlotPayload = std::array<std::uint8_t, SharedRingLayout::kPayloadBytes>;

// The length-prefixed item of the front-door queues: a u32 length of 0 to 52,
// then the item's bytes and zeros up to 52. Exactly a slot's payload area.
struct ItemRecord {
  static constexpr std::uint32_t kMaxItem = 52;
  std::uint32_t length = 0;
  std::uint8_t bytes[kMaxItem] = {};

  // The record of an item of at most kMaxItem bytes (the caller checks). Inline, and
  // copied inline: a send's own work is a few dozen instructions, and the call of the
  // library's copy alone was a fifth of it. The bytes past the item stay zero, so no
  // stale memory of ours reaches a shared file.
  static ItemRecord of(std::span<const std::uint8_t> item) noexcept {
    ItemRecord r;
    r.length = static_cast<std::uint32_t>(item.size());
    copy_at_most_64(r.bytes, item.data(), item.size());
    return r;
  }
  // A record read from shared memory is trusted only after this check.
  bool valid() const noexcept { return length <= kMaxItem; }
  std::span<const std::uint8_t> item() const noexcept { return {bytes, valid() ? length : 0}; }
};
static_assert(sizeof(ItemRecord) == SharedRingLayout::kPayloadBytes);

// A record's bytes that do not decode.
struct MarshalError {
  enum class Code : std::uint8_t { ShortBuffer, InvalidEncoding };
  Code code = Code::InvalidEncoding;
  std::uint64_t expected = 0;  // ShortBuffer only
  std::uint64_t got = 0;       // ShortBuffer only

  static MarshalError invalid_encoding() { return {}; }
  static MarshalError short_buffer(std::uint64_t expected, std::uint64_t got) {
    return {Code::ShortBuffer, expected, got};
  }
  bool operator==(const MarshalError&) const = default;
  std::string debug() const;
};

// The error of the typed rings built on this layout (the work-stealing deque).
struct TypedRingError {
  enum class Code : std::uint8_t {
    Io, InvalidCapacity, InvalidMagic, CapacityMismatch, SlotBytesMismatch, Full, Marshal,
  };
  Code code = Code::InvalidMagic;
  std::optional<IoFailure> failure;  // Io
  std::uint64_t file_value = 0;    // CapacityMismatch: file_capacity; SlotBytesMismatch: file_slot_bytes
  std::uint64_t wanted_value = 0;  // CapacityMismatch: requested; SlotBytesMismatch: type_slot_bytes
  MarshalError marshal;            // Marshal

  static TypedRingError io(IoFailure f) { return {Code::Io, std::move(f)}; }
  static TypedRingError of(Code code) { return {code}; }
  static TypedRingError capacity_mismatch(std::uint64_t file_capacity, std::uint64_t requested) {
    return {Code::CapacityMismatch, {}, file_capacity, requested};
  }
  static TypedRingError slot_bytes_mismatch(std::uint64_t file_slot_bytes, std::uint64_t type_slot_bytes) {
    return {Code::SlotBytesMismatch, {}, file_slot_bytes, type_slot_bytes};
  }
  static TypedRingError from_marshal(MarshalError m) { return {Code::Marshal, {}, 0, 0, m}; }
  const IoFailure* io_failure() const noexcept { return failure ? &*failure : nullptr; }
  // Io prints the failure's text: Io("Permission denied (os error 13)").
  std::string debug() const;
};

// The ring over memory someone else owns. Cheap to copy; every operation may
// run from any number of threads and processes at once. Only the base and the
// capacity are taken from the handle, never from the shared header, so a
// damaged header can never send an access outside the mapping.
class SharedRingView {
 public:
  SharedRingView() = default;
  SharedRingView(void* base, std::uint64_t capacity) noexcept
      : base_(static_cast<std::uint8_t*>(base)), mask_(capacity - 1) {}

  // Writes a fresh ring into memory that nobody else uses yet. The magic goes
  // last, with release order: whoever sees it sees the whole ring. Every slot gets
  // its own sequence, so a large ring's build is a long loop: it stops between two
  // slots when the ambient interrupt asks (base/interrupt.hpp), answering false
  // with no magic written.
  static bool initialize(void* base, std::uint64_t capacity);
  // Everything initialize() writes but the magic; the first word is left alone.
  // False when stopped part way, as initialize().
  static bool write_body(void* base, std::uint64_t capacity);
  // Whether `length` mapped bytes at base hold a ring of this capacity: a
  // capacity a ring can have, long enough, the magic, the capacity and slot
  // size 64.
  static bool holds_ring(const void* base, std::uint64_t length, std::uint64_t capacity) noexcept;

  // Copy 56 payload bytes into the next position: false when the ring is full.
  bool try_send(const void* payload) const noexcept;
  // Take the next published payload into out (56 bytes): false when empty.
  bool try_recv(void* out) const noexcept;

  bool try_send(const SlotPayload& p) const noexcept { return try_send(p.data()); }
  bool try_send(const ItemRecord& r) const noexcept { return try_send(static_cast<const void*>(&r)); }
  bool try_recv(SlotPayload& p) const noexcept { return try_recv(p.data()); }
  // The caller checks out.valid(): a record longer than 52 has been consumed
  // all the same, so the ring goes on with the next position.
  bool try_recv(ItemRecord& out) const noexcept { return try_recv(static_cast<void*>(&out)); }

  // A send or receive in its two steps: the claim of a position, then the
  // publication (or release) of its slot. Between the two the position is
  // this caller's alone. The claim's compare-and-swap of the position is
  // sequentially consistent.
  struct Claim {
    std::uint64_t position;
    std::uint8_t* slot;
  };
  std::optional<Claim> claim_send() const noexcept { return claim_send([](std::uint64_t) {}); }
  std::optional<Claim> claim_recv() const noexcept { return claim_recv([](std::uint64_t) {}); }
  // The same, for a user that records who claims what (the Channel, which settles
  // the claims of processes that died): `announce(p)` runs before every
  // compare-and-swap that may take position p, so whoever sees the position taken
  // also sees the announcement.
  template <class Announce>
  std::optional<Claim> claim_send(Announce&& announce) const noexcept;
  template <class Announce>
  std::optional<Claim> claim_recv(Announce&& announce) const noexcept;
  void publish(const Claim& claim, const void* payload) const noexcept {
    std::memcpy(claim.slot + 8, payload, SharedRingLayout::kPayloadBytes);
    sequence(claim.slot).store(claim.position + 1, std::memory_order_release);
  }
  // One copy out of shared memory: whatever the slot holds afterwards, the caller
  // validates only its own copy.
  void release(const Claim& claim, void* out) const noexcept {
    std::memcpy(out, claim.slot + 8, SharedRingLayout::kPayloadBytes);
    sequence(claim.slot).store(claim.position + capacity(), std::memory_order_release);
  }

  std::uint64_t capacity() const noexcept { return mask_ + 1; }
  std::uint64_t enqueue_position() const noexcept { return enqueue_word().load(std::memory_order_acquire); }
  std::uint64_t dequeue_position() const noexcept { return dequeue_word().load(std::memory_order_acquire); }
  // The dequeue position when a receive would find nothing published there right
  // now (the first look claim_recv takes), else nothing. Writes nothing shared: the
  // whole of an idle poll's work on the ring.
  std::optional<std::uint64_t> empty_at() const noexcept {
    const std::uint64_t d = dequeue_position();
    if (signed_gap(sequence_at(d).load(std::memory_order_acquire), d + 1) < 0) return d;
    return std::nullopt;
  }
  std::uint64_t slot_sequence(std::uint64_t index) const noexcept;
  std::uint8_t* base() const noexcept { return base_; }
  // Whether a new ring file has taken this one's path (mark_file_replaced). The
  // word shares the header's first line with the magic and the geometry, which
  // nothing writes while the ring is in use, so its line stays in every reader's
  // cache. Relaxed: it orders nothing; a call that reads 0 just as the mark goes
  // in is one made before the replacement, whose items that replacement drops.
  bool replaced() const noexcept { return word(SharedRingLayout::kReplacedAt).load(std::memory_order_relaxed) != 0; }

  // For the repair of a position whose claimer died: the slot that position lives
  // in, its sequence word, and the two position words.
  std::uint8_t* slot_at(std::uint64_t position) const noexcept {
    return base_ + SharedRingLayout::kHeaderBytes + SharedRingLayout::kSlotBytes * (position & mask_);
  }
  std::atomic_ref<std::uint64_t> sequence_at(std::uint64_t position) const noexcept {
    return sequence(slot_at(position));
  }
  std::atomic_ref<std::uint64_t> enqueue_word() const noexcept { return word(SharedRingLayout::kEnqueueAt); }
  std::atomic_ref<std::uint64_t> dequeue_word() const noexcept { return word(SharedRingLayout::kDequeueAt); }

 private:
  std::atomic_ref<std::uint64_t> word(std::size_t offset) const noexcept {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(base_ + offset));
  }
  static std::atomic_ref<std::uint64_t> sequence(std::uint8_t* slot) noexcept {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(slot));
  }
  // The claim both sides make: position p of the word at `position_at` is ready for
  // its claimer when its slot's sequence reads p + `ready` (0 for a producer: the
  // slot is free; 1 for a consumer: the item is published).
  template <class Announce>
  std::optional<Claim> claim(std::size_t position_at, std::uint64_t ready, Announce&& announce) const noexcept;
  static std::int64_t signed_gap(std::uint64_t a, std::uint64_t b) noexcept { return static_cast<std::int64_t>(a - b); }
  // Reloads a position after its slot was found ahead of it. Whoever moved that
  // slot ahead had moved the position past p first, so in a sound ring the
  // reload always finds it moved. One still at p means the sequence words were
  // damaged (a corrupt or foreign file): the caller answers full or empty, as
  // for a slot a dead process left claimed, instead of spinning for ever.
  static bool moved_on(std::atomic_ref<std::uint64_t> position, std::uint64_t& p) noexcept {
    std::uint64_t now = position.load(std::memory_order_acquire);
    if (now == p) return false;
    p = now;
    return true;
  }

  std::uint8_t* base_ = nullptr;
  std::uint64_t mask_ = 0;
};

template <class Announce>
[[gnu::always_inline]] inline std::optional<SharedRingView::Claim> SharedRingView::claim(
    std::size_t position_at, std::uint64_t ready, Announce&& announce) const noexcept {
  auto position = word(position_at);
  std::uint64_t p = position.load(std::memory_order_acquire);
  for (;;) {
    std::uint8_t* slot = slot_at(p);
    std::int64_t gap = signed_gap(sequence(slot).load(std::memory_order_acquire), p + ready);
    if (gap == 0) {
      announce(p);
      prefetch_for_write(base_ + position_at);
      // Sequentially consistent, which costs nothing more where the swap is a
      // locked instruction: a user may order its own reads after the claim by it
      // (the Channel reads its waker table's occupancy there).
      if (position.compare_exchange_strong(p, p + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
        return Claim{p, slot};
      }
      // A lost race re-reads at once: the winner has moved the position on.
      p = position.load(std::memory_order_acquire);
    } else if (gap < 0) {
      // A producer's slot still holds the item of the previous lap (full); nothing is
      // published at a consumer's (empty, so far).
      return std::nullopt;
    } else {
      // A stale position: another claimer took p already.
      cpu_pause();
      if (!moved_on(position, p)) return std::nullopt;
    }
  }
}

// Inlined whole into their callers, so that a claim stays in registers on the hot paths.
template <class Announce>
[[gnu::always_inline]] inline std::optional<SharedRingView::Claim> SharedRingView::claim_send(
    Announce&& announce) const noexcept {
  return claim(SharedRingLayout::kEnqueueAt, 0, std::forward<Announce>(announce));
}

template <class Announce>
[[gnu::always_inline]] inline std::optional<SharedRingView::Claim> SharedRingView::claim_recv(
    Announce&& announce) const noexcept {
  return claim(SharedRingLayout::kDequeueAt, 1, std::forward<Announce>(announce));
}

// Telemetry of a ring handle: operation kinds and flags of its records.
inline constexpr std::uint16_t kRingOpSend = 1;
inline constexpr std::uint16_t kRingOpRecv = 2;
inline constexpr std::uint16_t kRingFlagFull = 1 << 0;   // a send found no room
inline constexpr std::uint16_t kRingFlagEmpty = 1 << 1;  // a receive found nothing

// One user's handle on a ring: the memory it lives in (a private anonymous
// mapping, a mapped file or a shared-memory object) and the handle's own observation ring, which
// records every send and receive while the handle's owner is observed.
// Dropping the handle unmaps (and closes); a ring file is never removed.
class SharedRing {
 public:
  using Backing = std::variant<AnonymousMapping, MappedFile, ShmFile>;

  // The creators require a capacity that is a power of two of at least 2: any
  // other is the caller's bug and throws std::invalid_argument with
  // kRingCapacityMessage.
  static std::expected<SharedRing, IoFailure> new_anonymous(std::uint64_t capacity);
  // A ring file built afresh under a private name and put in place at `path`
  // by rename. Whoever has the file that was there mapped keeps that file,
  // whole: replacing a ring never pulls memory from under another process.
  // Only a missing file, an empty one or a ring file is ever replaced.
  static std::expected<SharedRing, IoFailure> create_file(std::string_view path, std::uint64_t capacity);
  // The same ring file, built but not yet in place: the caller publishes it
  // once everything else it needs is ready, or drops it and leaves the path
  // as it was (stage_replacement). With `annex_bytes` (at most kMaxAnnexBytes),
  // that many zero bytes follow the slots for the caller's own use.
  static std::expected<std::pair<SharedRing, StagedReplacement>, IoFailure> stage_file(
      std::string_view path, std::uint64_t capacity, std::uint64_t annex_bytes = 0);
  // A fresh ring in a shared mapping that nobody else uses yet; LayoutMismatch
  // (and the mapping released) when the mapping is too short. The builders answer
  // IoError(Interrupted) when the ambient interrupt stopped the slots' loop.
  static std::expected<SharedRing, AttachError> init_mapping(Backing mapping, std::uint64_t capacity);
  // Adopts a mapping that holds a ring of this capacity, else LayoutMismatch
  // (and the mapping released).
  static std::expected<SharedRing, AttachError> attach(Backing mapping, std::uint64_t capacity);
  // Adopts a mapping the caller has just reset in place (the adaptive ring's
  // creators): only the length is checked, as another creator may be resetting
  // the same memory again right now, its first word reading 1 meanwhile.
  // LayoutMismatch (and the mapping released) when the mapping is too short.
  static std::expected<SharedRing, AttachError> adopt_reset(Backing mapping, std::uint64_t capacity);
  // For a user about to put a new ring file in place at `path` (publish): marks
  // the ring file there as replaced, so that whoever still has it mapped learns it
  // (SharedRingView::replaced). Answers the marked file's mapping, for
  // unmark_replaced should the new file not go in place, or nothing when there is
  // no ring file there (missing, empty, a link, something else), it cannot be
  // opened for writing, or it was marked already.
  static std::optional<MappedFile> mark_file_replaced(std::string_view path);
  static void unmark_replaced(const MappedFile& marked) noexcept;
  // Attaches the ring file at `path` (never creating it) and warms it, with the
  // annex its header states. A header stating more than kMaxAnnexBytes, or more
  // than the file holds, is LayoutMismatch.
  static std::expected<SharedRing, AttachError> open_file(std::string_view path, std::uint64_t capacity);

  const SharedRingView& view() const noexcept { return view_; }
  // The bytes after the slots that this ring's file keeps for its user; empty when
  // it has none (an anonymous ring, or a file written without an annex).
  std::span<std::byte> annex() const noexcept;
  std::uint64_t capacity() const noexcept { return view_.capacity(); }
  Observed& observed() noexcept { return *observed_; }

  // The view's operations, each followed by its telemetry record.
  bool try_send(const SlotPayload& payload) const noexcept {
    bool sent = view_.try_send(payload);
    observed_->record(kRingOpSend, 0, sent ? 0 : kRingFlagFull);
    return sent;
  }
  bool try_recv(SlotPayload& out) const noexcept {
    bool taken = view_.try_recv(out);
    observed_->record(kRingOpRecv, 0, taken ? 0 : kRingFlagEmpty);
    return taken;
  }

  // What the ring is mapped from (a file's descriptor says which file it is).
  const Backing& backing() const noexcept { return backing_; }

 private:
  SharedRing(Backing backing, std::byte* base, std::uint64_t capacity)
      : backing_(std::move(backing)), view_(base, capacity), observed_(make_observed()) {}

  Backing backing_;
  SharedRingView view_;
  ObservedPtr observed_;
  std::span<std::byte> annex_{};
};

}  // namespace quenlor
