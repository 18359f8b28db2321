// The attach parameters of every structure file: magic, requested length (from the
// caller's arguments), the header fields an attacher compares, and whether the mapping
// is pre-faulted. One row per file kind; FileKind::header_matches is the one check.
//
// Rows take the Python arguments of the owning class. Lengths saturate instead of
// wrapping, so an absurd geometry fails in the system calls (IoError) and can never
// alias a small file. A u32 field compared against an argument above 2^32 - 1 never
// matches, which refuses the file (LayoutMismatch) rather than truncating.
#pragma once

#include <cstdint>
#include <limits>
#include <span>

#include "vrel/files/mmf_attach.hpp"

namespace quenlor::file_kinds {

// Saturating arithmetic for lengths computed from caller arguments.
constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > kSaturated - b ? kSaturated : a + b; }
constexpr std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > kSaturated / b ? kSaturated : a * b;
}
// roundup(x, a) for a power of two a (a = 0 or 1 leaves x alone).
constexpr std::uint64_t roundup(std::uint64_t x, std::uint64_t a) {
  if (a <= 1) return x;
  return x > kSaturated - (a - 1) ? kSaturated : (x + a - 1) & ~(a - 1);
}
constexpr std::uint64_t ceil_div(std::uint64_t x, std::uint64_t d) { return x / d + (x % d != 0); }
constexpr std::uint64_t pow2(std::uint64_t p) { return p >= 64 ? kSaturated : std::uint64_t{1} << p; }

// A tag of eight characters, read as a big-endian number like a magic.
constexpr std::uint64_t tag8(const char (&s)[9]) { return Magic::text8(s).value; }

// ---- the peer table and the rings ------------------------------------------------------

constexpr FileKind peer_table() { return {Magic::text4("PEER"), 68'160}; }
// A locale ring's ".locale.gates.bin": a line per thread that sends or receives.
constexpr FileKind locale_gates(std::uint64_t slots) {
  FileKind k{Magic::text8("LOCGATE1"), add(128, mul(128, slots))};
  return k.u64_at(8, slots, "slots");
}

// A stamped adaptive ring's ".ordering.bin" (its kind word is checked by the ring).
constexpr FileKind ordering_header() { return {Magic::versioned("ORDR", 1), 262'272}; }

// Channel, a managed Ring, the adaptive ring's ".vyukov.bin". Constructors build this
// file afresh; only open mode attaches it (and warms it).
constexpr FileKind shared_ring(std::uint64_t capacity) {
  FileKind k{Magic::versioned("ZRMF", 1), add(192, mul(64, capacity))};
  return k.u64_at(8, capacity, "capacity").u64_at(16, 64, "slot size").warmed();
}

// SpscRing, lamport_pair, mpsc_pool, mpmc_grid; ".spsc.bin", ".mpsc.{}.bin", ".mpmc.{}.bin".
constexpr FileKind spsc_ring(std::uint64_t capacity) {
  FileKind k{Magic::versioned("SPSC", 1), add(192, mul(64, capacity))};
  return k.u64_at(8, capacity, "capacity").u64_at(16, 64, "slot size");
}

constexpr FileKind pubsub(std::uint64_t capacity) {
  FileKind k{Magic::number64(0xE7E7E7E750554253), add(128, mul(64, capacity))};
  return k.u64_at(8, capacity, "capacity").u64_at(16, 64, "slot size");
}

constexpr FileKind broadcast_ring(std::uint64_t capacity) {
  FileKind k{Magic::text4("ZRBC"), add(256, mul(64, capacity))};
  return k.u32_at(4, capacity, "capacity");
}

constexpr FileKind stack(std::uint64_t capacity, std::uint64_t element_size, std::uint64_t alignment,
                         std::uint64_t tag) {
  FileKind k{Magic::text4("ZRST"), add(64, mul(capacity, add(element_size, 4)))};
  return k.u32_at(4, capacity, "capacity")
      .u32_at(8, element_size, "element_size")
      .u64_at(40, tag, "tag")
      .u32_at(48, alignment, "alignment");
}

// Deque, WorkQueue and the adaptive queue's work-stealing shape. Constructors build it
// afresh (create_replacing); a thief takes the capacity from the file and checks it itself.
constexpr FileKind deque(std::uint64_t capacity, std::uint64_t slot_size, std::uint64_t alignment,
                         std::uint64_t tag) {
  FileKind k{Magic::versioned("WDEQ", 1), add(64, mul(slot_size, capacity))};
  return k.u64_at(8, capacity, "capacity")
      .u32_at(16, slot_size, "slot size")
      .u32_at(20, alignment, "alignment")
      .u64_at(56, tag, "tag");
}

// ---- region files ----------------------------------------------------------------------

constexpr std::uint64_t region_data_offset(std::uint64_t capacity, std::uint64_t alignment) {
  return roundup(add(64, mul(4, capacity)), alignment);
}

// Region, LinkedList, and (below) the tower and cache lists. The alignment is compared
// only through the data offset it yields.
constexpr FileKind region(std::uint64_t capacity, std::uint64_t slot_size, std::uint64_t alignment,
                          std::uint64_t tag) {
  const std::uint64_t data = region_data_offset(capacity, alignment);
  FileKind k{Magic::text4("ZRRG"), add(data, mul(capacity, slot_size))};
  return k.u32_at(4, capacity, "capacity")
      .u32_at(8, slot_size, "slot size")
      .u32_at(32, data, "data offset")
      .u64_at(40, tag, "tag")
      .warmed();
}
constexpr FileKind tower_elements(std::uint64_t capacity, std::uint64_t node_size) {
  return region(capacity, node_size, 8, tag8("KTWORLEA"));
}
constexpr FileKind tower_links(std::uint64_t level_capacity) {
  return region(level_capacity, 4, 8, tag8("KTWORLNK"));
}
constexpr FileKind lru_list(std::uint64_t capacity, std::uint64_t node_size) {
  return region(add(capacity, 2), node_size, 8, tag8("LRUCACHE"));
}
// Graph ".nodes.bin" / ".edges.bin": 16-byte slots; the data offset may read 0.
constexpr FileKind graph_file(std::uint64_t n) {
  FileKind k{Magic::text4("ZRRG"), add(64, mul(20, n))};
  return k.u32_at(4, n, "capacity")
      .u32_at(8, 16, "slot size")
      .u32_either(32, 0, add(64, mul(4, n)), "data offset")
      .u64_at(40, 0, "tag")
      .warmed();
}

// ---- maps and vectors ------------------------------------------------------------------

constexpr FileKind hash_map(std::uint64_t capacity, std::uint64_t key_size, std::uint64_t value_size) {
  FileKind k{Magic::text4("ZRHM"), add(64, mul(64, capacity))};
  return k.u32_at(4, capacity, "capacity").u32_at(16, key_size, "key_size").u32_at(20, value_size, "value_size");
}
constexpr std::uint64_t lru_map_slots(std::uint64_t capacity) {
  const std::uint64_t s = mul(8, capacity);
  return s < 33 ? 32 : s;
}
constexpr FileKind lru_map(std::uint64_t capacity, std::uint64_t key_size) {
  return hash_map(lru_map_slots(capacity), key_size, 4);
}
constexpr std::uint64_t kv_map_slots(std::uint64_t capacity) {
  std::uint64_t s = 2;
  while (s < capacity && s != 0) s <<= 1;
  return s == 0 ? kSaturated : s;
}
constexpr FileKind kv_map(std::uint64_t capacity) { return hash_map(kv_map_slots(capacity), 8, 8); }
constexpr FileKind universal_map(std::uint64_t capacity) { return hash_map(capacity, 8, 0); }

constexpr FileKind universal_state(std::uint64_t capacity) {
  FileKind k{Magic::text4("ZRUV"), 64};
  return k.u32_at(4, capacity, "capacity");
}
constexpr FileKind universal_array(std::uint64_t capacity) {
  FileKind k{Magic::text4("ZRVV"), add(64, mul(64, capacity))};
  return k.u64_at(8, capacity, "capacity").u32_either(32, 0, 64).u32_either(36, 0, 8).u32_either(40, 0, 8).u64_at(48, 0);
}

// Slot geometry shared by Vec and Slab.
constexpr std::uint64_t element_payload_offset(std::uint64_t alignment) { return roundup(8, alignment); }
constexpr std::uint64_t element_stride(std::uint64_t element_size, std::uint64_t alignment) {
  return roundup(add(element_payload_offset(alignment), element_size), alignment > 64 ? alignment : 64);
}
constexpr std::uint64_t element_file_length(std::uint64_t capacity, std::uint64_t element_size,
                                            std::uint64_t alignment) {
  return add(roundup(64, alignment), mul(capacity, element_stride(element_size, alignment)));
}

constexpr FileKind vec(std::uint64_t capacity, std::uint64_t element_size, std::uint64_t alignment,
                       std::uint64_t tag) {
  FileKind k{Magic::text4("ZRVV"), element_file_length(capacity, element_size, alignment)};
  return k.u64_at(8, capacity, "capacity")
      .u32_at(32, element_stride(element_size, alignment), "stride")
      .u32_at(36, element_payload_offset(alignment), "payload offset")
      .u32_at(40, element_size, "element_size")
      .u64_at(48, tag, "tag");
}
// Also behind Slab.open_read_only (open_existing with Access::ReadOnly).
constexpr FileKind slab(std::uint64_t capacity, std::uint64_t element_size, std::uint64_t alignment,
                        std::uint64_t tag) {
  FileKind k{Magic::text4("ZRSL"), element_file_length(capacity, element_size, alignment)};
  return k.u64_at(8, capacity, "capacity")
      .u32_at(4, element_stride(element_size, alignment), "stride")
      .u32_at(16, element_payload_offset(alignment), "payload offset")
      .u32_at(20, element_size, "element_size")
      .u64_at(32, tag, "tag");
}
constexpr FileKind versioned_slab(std::uint64_t capacity) {
  FileKind k{Magic::text4("ZRSL"), add(64, mul(320, capacity))};
  return k.u64_at(8, capacity, "capacity").u32_at(4, 320, "stride").u32_either(16, 0, 8).u32_either(20, 0, 264).u64_at(32, 0);
}

constexpr FileKind btree(std::uint64_t capacity, std::uint64_t node_size, std::uint64_t key_size,
                         std::uint64_t value_size, std::uint64_t tag) {
  FileKind k{Magic::text8("RAWBTREE"), add(64, mul(capacity, node_size))};
  return k.u64_at(16, capacity, "capacity")
      .u32_at(48, key_size, "key_size")
      .u32_at(52, value_size, "value_size")
      .u64_at(56, tag, "tag");
}
// VersionedMap; each lane "lane{}.bin" of a LanedMap (capacity = nodes_per_lane).
constexpr FileKind versioned_btree(std::uint64_t capacity) {
  FileKind k{Magic::text8("BTREEMAP"), add(64, mul(552, capacity))};
  return k.u64_at(16, capacity, "capacity").u32_either(48, 0, 8).u32_either(52, 0, 24).u64_at(56, 0);
}

// Epochs; the epochs file of the versioned structures (capacity = max_pins).
constexpr FileKind epochs(std::uint64_t capacity) {
  FileKind k{Magic::text8("EPOCHS_2"), add(64, mul(128, capacity))};
  return k.u64_at(8, capacity, "capacity");
}
// The undo journal beside a structure that rolls back the writes of dead writers
// ("<file>.undo", undo_journal.hpp).
constexpr FileKind undo_journal(std::uint64_t areas, std::uint64_t area_bytes) {
  FileKind k{Magic::text8("UNDOJRNL"), add(64, mul(areas, area_bytes))};
  return k.u64_at(8, areas, "areas").u64_at(16, area_bytes, "area size");
}
constexpr FileKind lane_claims(std::uint64_t lanes) {
  FileKind k{Magic::text8("LANECLM1"), add(64, mul(64, lanes))};
  return k.u64_at(8, lanes, "lanes");
}

constexpr FileKind arena(std::uint64_t capacity_bytes) {
  FileKind k{Magic::text8("ZRSARNA2"), add(64, capacity_bytes)};
  return k.u64_at(8, capacity_bytes, "capacity_bytes");
}

// ---- small cells and coordination files -------------------------------------------------

// Atomic (width 8) and the 4- or 8-byte cells of Semaphore, EpochBarrier, LocaleRing and
// AdaptiveQueue.
constexpr FileKind atomic_cell(std::uint32_t width) {
  FileKind k{Magic::text4("ZRTC"), 64};
  return k.u32_at(4, width, "width");
}
constexpr FileKind cell(std::uint64_t value_size) {
  FileKind k{Magic::text4("CPMF"), 128};
  return k.u32_at(4, value_size, "value_size");
}
constexpr FileKind lazy_value(std::uint64_t value_bytes) {
  FileKind k{Magic::text4("ONCF"), 128};
  return k.u32_at(4, value_bytes, "value_bytes");
}
constexpr FileKind owner_lease() {
  FileKind k{Magic::text8("ZRMFOWLS"), 128};
  return k.u32_at(8, 48, "layout word");
}
constexpr FileKind leader_election() { return {Magic::text8("ZRMFLDRS"), 64}; }
constexpr FileKind condvar() { return {Magic::text8("CONDVAR0"), 64}; }
constexpr FileKind rw_lock() { return {Magic::text8("ZRRWLOCK"), 64}; }          // ".rwlock.bin", made in place
constexpr FileKind rwlock_blocking() { return {Magic::text8("BWRLWBK0"), 64}; }  // ".wakeup.bin" of RWLock
// The per-process slots beside a lock or a semaphore (".holders.bin"): 128 slots.
constexpr FileKind process_slots() {
  FileKind k{Magic::text8("ZRPSLOTS"), 64 + 64 * 128};
  return k.u32_at(8, 128, "slots");
}
constexpr FileKind notifier_set() { return {Magic::text4("NTFY"), 64}; }
constexpr FileKind waker_table() {
  FileKind k{Magic::number64(0xE7E757424B455201), 2'112};
  return k.u32_at(8, 32, "slots");
}
// An AdaptiveQueue's ".wakers.bin": two waker tables of 32 slots (at 192 and 2,304)
// and their wake sequences (adaptive_queue_wakers.hpp).
constexpr FileKind adaptive_queue_wakers() {
  FileKind k{Magic::text8("AQWAKER1"), 4'416};
  return k.u32_at(8, 32)
      .u64_at(192, 0xE7E757424B455201)
      .u32_at(200, 32)
      .u64_at(2'304, 0xE7E757424B455201)
      .u32_at(2'312, 32);
}
constexpr FileKind time_point_tile() {
  FileKind k{Magic::text8("ZRMFTPPT"), 1'088};
  return k.u32_at(8, 16, "lanes").u32_at(12, 56, "value size");
}
constexpr FileKind rate_limiter(std::uint64_t capacity, std::uint64_t refill_per_second) {
  FileKind k{Magic::text8("ZRRFLMTR"), 64};
  return k.u32_at(8, capacity, "capacity").u32_at(12, refill_per_second, "refill_per_second");
}
constexpr FileKind heartbeat(std::uint64_t capacity) {
  FileKind k{Magic::text8("ZRMFHBAT"), add(64, mul(64, capacity))};
  return k.u64_at(8, capacity, "capacity");
}
constexpr FileKind handle_table(std::uint64_t capacity) {
  FileKind k{Magic::text8("ZRMFSTBL"), add(64, mul(64, capacity))};
  return k.u32_at(8, capacity, "capacity").u32_at(12, 48, "value size");
}
constexpr FileKind version_chain(std::uint64_t capacity) {
  FileKind k{Magic::text8("ZRMFVCNH"), add(128, mul(64, capacity))};
  return k.u32_at(8, capacity, "capacity").u32_at(12, 48, "value size");
}
constexpr FileKind reservoir(std::uint64_t capacity) {
  FileKind k{Magic::text8("ZRRSMPL1"), add(64, mul(64, capacity))};
  return k.u32_at(8, capacity, "capacity").u32_at(12, 56, "value size");
}
constexpr FileKind fence_clock(std::uint64_t capacity) {
  FileKind k{Magic::text8("ZRUFCLK0"), add(64, mul(64, capacity))};
  return k.u64_at(8, capacity, "capacity");
}
constexpr FileKind topology_map(std::uint64_t participants) {
  FileKind k{Magic::text8("ZRTOPO01"), add(64, mul(8, mul(participants, participants)))};
  return k.u32_at(8, participants, "participants");
}
// The constructor passes the length of its value as value_bytes.
constexpr FileKind shared_arc(std::uint64_t max_holders, std::uint64_t value_bytes) {
  FileKind k{Magic::text8("SHAREDAR"), add(add(64, mul(64, max_holders)), value_bytes)};
  return k.u64_at(8, max_holders, "max_holders").u64_at(16, value_bytes, "value size");
}

// Built in place (map_in_place and init_or_wait) rather than through the protocol;
// these rows serve their open mode and the check after the handshake.
constexpr FileKind holder_table(std::uint64_t capacity) {
  FileKind k{Magic::text8("HOLDERS1"), add(64, mul(64, capacity))};
  return k.u64_at(8, capacity, "capacity");
}
constexpr FileKind frame_region(std::uint64_t block_size, std::uint64_t block_count) {
  FileKind k{Magic::versioned("FRGN", 1), add(192, mul(block_size, block_count))};
  return k.u64_at(8, block_size, "block_size").u64_at(16, block_count, "block_count");
}

// ---- sketches and bit sets --------------------------------------------------------------

// BitVec, and the ".bits.bin" of a BloomFilter. The word count is compared too: the
// walks over every word (count_ones, a filter's clear) go by the count the handle
// computes, and a file stating another is not one this system made.
constexpr FileKind bit_vec(std::uint64_t bits) {
  FileKind k{Magic::text8("ZRBVEC 1"), add(64, mul(8, ceil_div(bits, 64)))};
  return k.u64_at(8, bits, "capacity_bits").u64_at(16, ceil_div(bits, 64), "words");
}
constexpr FileKind bloom_header(std::uint64_t n_bits, std::uint64_t n_hashes) {  // ".bloom.bin"
  FileKind k{Magic::text8("ZRBLOOM1"), 64};
  return k.u64_at(8, n_bits, "n_bits").u32_at(16, n_hashes, "n_hashes");
}
constexpr FileKind blocked_bloom(std::uint64_t bits, std::uint64_t hashes) {
  const std::uint64_t blocks = ceil_div(bits, 512);
  FileKind k{Magic::text8("BPLOOMB1"), add(64, mul(64, blocks))};
  return k.u64_at(8, blocks, "blocks").u32_at(16, hashes, "hashes");
}
// The register count is compared too: estimate and reset walk it.
constexpr FileKind hyper_log_log(std::uint64_t precision) {
  FileKind k{Magic::text8("ZRHLLV01"), add(64, pow2(precision))};
  return k.u32_at(8, precision, "precision").u32_at(12, pow2(precision), "registers");
}
constexpr FileKind count_min(std::uint64_t depth, std::uint64_t width) {
  FileKind k{Magic::text8("ZRCMS001"), add(64, mul(8, mul(depth, width)))};
  return k.u32_at(8, depth, "depth").u32_at(12, width, "width");
}
// `boundaries` holds the k boundaries as the constructor stores them (8 bytes each); it
// must outlive the attach.
inline FileKind histogram(std::span<const std::byte> boundaries) {
  const std::uint64_t k = boundaries.size() / 8;
  FileKind kind{Magic::text8("ZRHIST01"), add(72, mul(16, k))};
  kind.u32_at(8, k, "boundaries");
  kind.exact = boundaries;
  kind.exact_offset = 64;
  kind.exact_name = "boundaries";
  return kind;
}

}  // namespace quenlor::file_kinds
