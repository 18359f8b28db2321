// A fixed-capacity open-addressing hash map in one mapped file, used at once by
// every process and thread that maps it. Keys and values are byte strings of two
// widths fixed at creation; nothing ever rehashes or grows.
//
//   header  0 u32 magic "ZRHM" (written last)   4 u32 capacity   8 u64 len
//          16 u32 key_size   20 u32 value_size   24 u64 tombstones   32 u64 remove_count
//   entry i at 64 + 64 i: u8 state (0 empty, 1 full or claimed, 2 tombstone),
//          u32 version at 4 (the entry's seqlock), u64 hash at 8 (FNV-1a 64, never 0
//          once published), key at 16, value at 16 + key_size
//
// Lookups take no lock: a reader copies an entry under its seqlock (atomic word
// loads, an acquire fence, then the re-check). A writer holds the entry's seqlock
// while it writes, and an insert publishes a new entry by storing its hash last.
//
// An insert holds the seqlock of the entry it claims from the moment before the
// claim until the entry's bytes are its own. A reader that meets the claimed entry
// (state 1) therefore waits for the claimer instead of copying what an earlier
// occupant left there, and clear may leave an emptied entry's bytes behind without
// a later claim ever exposing them as published.
//
// A writer killed between claiming an entry and publishing it, or while it holds an
// entry's seqlock, leaves that entry unfinished for good: every later probe that
// reaches it waits (interruptibly) until the file is rebuilt.
//
// The u64 forms (KvMap's map, the set behind Universal) are this file at key width
// 8 and value width 8 or 0, keys stored little-endian: SharedHashMap below.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sidecar/observation_ring.hpp"
#include "vrel/base/function_ref.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/files/mmf_attach.hpp"

namespace quenlor {

struct HashMapError {
  enum class Code : std::uint8_t { Full, PayloadTooLarge, LayoutMismatch, KeyAbsent, IoError };
  Code code = Code::LayoutMismatch;
  IoErrorKind kind = IoErrorKind::Other;  // IoError only

  static HashMapError of(Code c) { return {c, IoErrorKind::Other}; }
  static HashMapError layout_mismatch() { return of(Code::LayoutMismatch); }
  static HashMapError io(IoErrorKind k) { return {Code::IoError, k}; }
  // What an operation told to stop by its Interrupt answers, having changed nothing.
  static HashMapError interrupted() { return io(IoErrorKind::Interrupted); }
  bool is(Code c) const noexcept { return code == c; }
  bool operator==(const HashMapError&) const = default;
  std::string debug() const;  // Full, KeyAbsent, IoError(NotFound), ...
};

enum class Upserted : std::uint8_t { Inserted, Updated };

class RawHashMap {
 public:
  static constexpr std::size_t kEntryBytes = 64;
  static constexpr std::size_t kMaxKeyAndValue = 48;
  static constexpr std::uint64_t kMinCapacity = 2;
  // The header keeps the capacity in 32 bits: a larger one would be read back as
  // another capacity by other processes, which would probe it differently.
  static constexpr std::uint64_t kMaxCapacity = 0xFFFF'FFFF;
  enum Op : std::uint16_t { kUpsert = 1, kGet = 2, kRemove = 3, kContains = 4, kClear = 5 };

  // Widths: key 1..48 bytes and key + value at most 48 (PayloadTooLarge); capacity
  // 2..2^32 - 1 (LayoutMismatch). Checked before any file is touched.
  static std::expected<void, HashMapError> check_geometry(std::uint64_t capacity, std::uint64_t key_size,
                                                          std::uint64_t value_size);
  static bool widths_valid(std::uint64_t key_size, std::uint64_t value_size) noexcept {
    return key_size >= 1 && key_size <= kMaxKeyAndValue && value_size <= kMaxKeyAndValue - key_size;
  }

  static std::expected<RawHashMap, HashMapError> create_or_attach(std::string_view path, std::uint64_t capacity,
                                                                  std::uint64_t key_size, std::uint64_t value_size);
  static std::expected<RawHashMap, HashMapError> open(std::string_view path, std::uint64_t capacity,
                                                      std::uint64_t key_size, std::uint64_t value_size);
  // As create_or_attach, and a failure other than a short or mismatched file is first
  // reported by one line on standard error ("quenlor-vrel: the region at ...").
  static std::expected<RawHashMap, HashMapError> create_or_attach_reporting(std::string_view path,
                                                                            std::uint64_t capacity,
                                                                            std::uint64_t key_size,
                                                                            std::uint64_t value_size);
  // A mapping of a hash-map file checked against the geometry (LayoutMismatch, the
  // mapping released, when the header disagrees).
  static std::expected<RawHashMap, HashMapError> checked(MappedFile file, std::uint64_t capacity,
                                                         std::uint64_t key_size, std::uint64_t value_size);

  // Every keyed operation refuses a key (or value, or buffer) of the wrong length with
  // PayloadTooLarge. Waits (for an entry being written) consult `stop`; told to stop,
  // an operation answers HashMapError::interrupted() having changed nothing.
  std::expected<bool, HashMapError> contains(std::span<const std::byte> key, const Interrupt& stop = {}) const;
  // Found: the value copied into out[0, value_size).
  std::expected<bool, HashMapError> get(std::span<const std::byte> key, std::span<std::byte> out,
                                        const Interrupt& stop = {}) const;
  // Full when a new key finds no free entry.
  std::expected<Upserted, HashMapError> upsert(std::span<const std::byte> key, std::span<const std::byte> value,
                                               const Interrupt& stop = {});
  // Found: the removed value copied into out.
  std::expected<bool, HashMapError> remove(std::span<const std::byte> key, std::span<std::byte> out,
                                           const Interrupt& stop = {});
  // Swapped or not, with the value before the call in `found`; KeyAbsent when no entry.
  std::expected<bool, HashMapError> compare_exchange(std::span<const std::byte> key,
                                                     std::span<const std::byte> expected,
                                                     std::span<const std::byte> desired, std::span<std::byte> found,
                                                     const Interrupt& stop = {});
  // Empties every entry and both counters; not coordinated with writers in flight.
  void clear() noexcept;

  // Hands the key of every published entry to `visit` (key_size bytes), in entry
  // order. Claimed entries not yet published are skipped without waiting; the walk is
  // not a snapshot. False when `stop` ended it early.
  bool for_each_key(FunctionRef<void(std::span<const std::byte>)> visit, const Interrupt& stop = {}) const;

  std::uint64_t capacity() const noexcept { return capacity_; }
  std::uint32_t key_size() const noexcept { return key_size_; }
  std::uint32_t value_size() const noexcept { return value_size_; }
  std::uint64_t len() const noexcept { return counter(8).load(std::memory_order_relaxed); }
  std::uint64_t tombstones() const noexcept { return counter(24).load(std::memory_order_relaxed); }
  std::uint64_t remove_count() const noexcept { return counter(32).load(std::memory_order_relaxed); }
  Observed& observed() const noexcept { return *observed_; }
  const MappedFile& mapping() const noexcept { return file_; }

  // The probe hash of a key: FNV-1a 64, with 0 (which marks an unpublished entry)
  // taken as 1.
  using RawHash = std::uint64_t (*)(std::span<const std::byte>) noexcept;
  static std::uint64_t fnv_hash(std::span<const std::byte> key) noexcept;
  std::uint64_t key_hash(std::span<const std::byte> key) const noexcept {
    const std::uint64_t h = raw_hash_(key);
    return h == 0 ? 1 : h;
  }
  // Tests only: probe by another raw hash (to force collisions or a hash of 0).
  void set_raw_hash_for_testing(RawHash f) noexcept { raw_hash_ = f; }
  std::uint64_t home_of(std::uint64_t hash) const noexcept { return reduce(hash); }

 private:
  RawHashMap(MappedFile file, std::uint64_t capacity, std::uint32_t key_size, std::uint32_t value_size)
      : observed_(make_observed()),
        file_(std::move(file)),
        capacity_(capacity),
        mask_(capacity - 1),
        pow2_((capacity & (capacity - 1)) == 0),
        key_size_(key_size),
        value_size_(value_size) {}

  struct Probe;  // one pass over the entries from a hash's home
  class Entry;   // typed views of one entry's fields

  std::uint64_t reduce(std::uint64_t x) const noexcept { return pow2_ ? x & mask_ : x % capacity_; }
  std::byte* entry_at(std::uint64_t i) const noexcept { return file_.base() + 64 + kEntryBytes * i; }
  std::atomic_ref<std::uint64_t> counter(std::size_t offset) const noexcept {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(file_.base() + offset));
  }
  std::expected<bool, HashMapError> lookup(std::span<const std::byte> key, std::span<std::byte> value_out,
                                           const Interrupt& stop) const;
  std::expected<Upserted, HashMapError> insert(std::span<const std::byte> key, std::span<const std::byte> value,
                                               const Interrupt& stop);

  ObservedPtr observed_;  // freed last: the mapping goes before its ring
  MappedFile file_;
  std::uint64_t capacity_;
  std::uint64_t mask_;
  bool pow2_;
  std::uint32_t key_size_;
  std::uint32_t value_size_;
  RawHash raw_hash_ = &fnv_hash;
};

// The u64 forms: the map form (key and value width 8, KvMap) and the set form (key
// width 8, value width 0, the hash backing of Universal).
class SharedHashMap {
 public:
  enum class Form : std::uint8_t { Map, Set };
  enum class Added : std::uint8_t { New, Present };

  // Creates or attaches the file of `form` at exactly `capacity` entries (2 to
  // 2^32 - 1; LayoutMismatch otherwise, before any file is touched). A failure other
  // than a short or mismatched file prints the "quenlor-vrel: " line first.
  static std::expected<SharedHashMap, HashMapError> create_or_attach(std::string_view path, std::uint64_t capacity,
                                                                     Form form);
  // Attaches an existing file of `form` only (IoError(NotFound) when missing).
  static std::expected<SharedHashMap, HashMapError> open(std::string_view path, std::uint64_t capacity, Form form);

  // Map form.
  std::expected<Upserted, HashMapError> insert(std::uint64_t key, std::uint64_t value, const Interrupt& stop = {});
  std::expected<std::optional<std::uint64_t>, HashMapError> get(std::uint64_t key, const Interrupt& stop = {}) const;
  // Set form.
  std::expected<Added, HashMapError> add(std::uint64_t key, const Interrupt& stop = {});
  std::expected<bool, HashMapError> contains(std::uint64_t key, const Interrupt& stop = {}) const;
  // Every key, in entry order (not a snapshot); interrupted() when `stop` ended it.
  std::expected<std::vector<std::uint64_t>, HashMapError> entries(const Interrupt& stop = {}) const;

  std::uint64_t len() const noexcept { return raw_.len(); }
  std::uint64_t capacity() const noexcept { return raw_.capacity(); }
  RawHashMap& raw() noexcept { return raw_; }
  const RawHashMap& raw() const noexcept { return raw_; }

 private:
  explicit SharedHashMap(RawHashMap raw) : raw_(std::move(raw)) {}
  RawHashMap raw_;
};

}  // namespace quenlor
