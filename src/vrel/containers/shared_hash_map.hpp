// A fixed-capacity open-addressing hash map in one mapped file, used at once by
// every process and thread that maps it. Keys and values are byte strings of two
// widths fixed at creation; nothing ever rehashes or grows.
//
//   header  0 u32 magic "ZRHM" (written last)   4 u32 capacity   8 u64 len
//          16 u32 key_size   20 u32 value_size   24 u64 tombstones   32 u64 remove_count
//   entry i at 64 + 64 i: u8 state (0 empty, 1 full or claimed, 2 tombstone) and, in the
//          three spare bytes above it, the process holding the entry (its pid and a
//          2-bit code of its start time, HolderAboveByte; 0: none); u32
//          version at 4 (the entry's seqlock); u64 hash at 8 (FNV-1a 64, never 0 once
//          published); key at 16, value at 16 + key_size
//
// Lookups take no lock: a reader copies an entry under its seqlock (atomic word
// loads, an acquire fence, then the re-check). A writer names its process beside the
// state and makes the version odd (SeqlockHolderGuard) for the whole of its change:
// an insert from before its claim until the claimed entry is published (its hash
// stored), a remove until the hash is cleared. A reader that meets a claimed entry
// therefore waits for the claimer instead of copying what an earlier occupant left.
//
// A writer whose process dies inside is taken over by whoever meets the entry next
// (a reader or a writer, within milliseconds, only once that process has provably
// ended), who puts the entry right before going on: a claim never published becomes a
// tombstone, a remove that got as far as the tombstone is finished, and a value that
// spans more than one word is put back from the undo journal beside the map
// ("<path>.undo", one area per entry, undo_journal.hpp; only for such maps), into which
// a replacement saves it before changing it (and which it closes once the value is
// whole); a value of one word is replaced by one store and is whole either way. A live
// writer, however slow or stopped, is waited for, interruptibly. `len` and `tombstones`
// are counted apart from the entries, so a writer killed between an entry's change and
// its count leaves them one off.
//
// The u64 forms (KvMap's map, the set behind Universal) are this file at key width
// 8 and value width 8 or 0, keys stored little-endian: SharedHashMap below.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sidecar/observation_ring.hpp"
#include "vrel/base/fnv_hash.hpp"
#include "vrel/base/function_ref.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/files/mmf_attach.hpp"
#include "vrel/files/seqlock.hpp"
#include "vrel/files/size_range.hpp"
#include "vrel/files/undo_journal.hpp"

namespace quenlor {

struct HashMapError {
  enum class Code : std::uint8_t { Full, PayloadTooLarge, LayoutMismatch, KeyAbsent, IoError };
  Code code = Code::LayoutMismatch;
  IoErrorKind kind = IoErrorKind::Other;  // IoError only
  bool journal = false;                   // the failure is the undo journal's, not the map file's

  static HashMapError of(Code c) { return {c, IoErrorKind::Other}; }
  HashMapError of_journal() const { return {code, kind, true}; }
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
  // Buffers of a key and a value keep a word to spare, so a value within one word is
  // read from them by one load.
  static constexpr std::size_t kBufferBytes = kMaxKeyAndValue + 8;
  static constexpr std::uint64_t kMinCapacity = 2;
  // The header keeps the capacity in 32 bits: a larger one would be read back as
  // another capacity by other processes, which would probe it differently.
  static constexpr std::uint64_t kMaxCapacity = 0xFFFF'FFFF;
  enum Op : std::uint16_t { kUpsert = 1, kGet = 2, kRemove = 3, kContains = 4, kClear = 5 };
  static constexpr SizeRange kCapacity{"capacity", RawHashMap::kMinCapacity, RawHashMap::kMaxCapacity, "entries"};
  static constexpr SizeRange kHeldCapacity{"capacity", 0, RawHashMap::kMaxCapacity, "entries"};

  // Widths: key 1..48 bytes and key + value at most 48 (PayloadTooLarge); capacity
  // 2..2^32 - 1 (LayoutMismatch). Checked before any file is touched.
  static std::expected<void, HashMapError> check_geometry(std::uint64_t capacity, std::uint64_t key_size,
                                                          std::uint64_t value_size);
  static bool widths_valid(std::uint64_t key_size, std::uint64_t value_size) noexcept {
    return key_size >= 1 && key_size <= kMaxKeyAndValue && value_size <= kMaxKeyAndValue - key_size;
  }
  // The widths each takes given the other: the widest, where the other is no width a
  // slot takes at all.
  static constexpr SizeRange kKeySize{"key_size", 1, kMaxKeyAndValue, "bytes"};
  static constexpr SizeRange kValueSize{"value_size", 0, kMaxKeyAndValue - 1, "bytes"};
  static constexpr SizeRange key_size_range(std::uint64_t value_size) noexcept {
    return kValueSize.admits(value_size) ? kKeySize.at_most(kMaxKeyAndValue - value_size) : kKeySize;
  }
  static constexpr SizeRange value_size_range(std::uint64_t key_size) noexcept {
    return kKeySize.admits(key_size) ? kValueSize.at_most(kMaxKeyAndValue - key_size) : kValueSize;
  }
  // widths_valid, and when not, tells the caller's RefusalNotes the range of each width
  // the other leaves it.
  static bool widths_fit(std::uint64_t key_size, std::uint64_t value_size) noexcept;

  static std::expected<RawHashMap, HashMapError> create_or_attach(std::string_view path, std::uint64_t capacity,
                                                                  std::uint64_t key_size, std::uint64_t value_size);
  static std::expected<RawHashMap, HashMapError> open(std::string_view path, std::uint64_t capacity,
                                                      std::uint64_t key_size, std::uint64_t value_size);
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
  // get() where no wait is needed, inline for a caller that looks one key up per call:
  // true with the value in out (the key found whole), false (the probe met an empty
  // entry first, or went round), each recorded as get() records it. nullopt, having
  // recorded nothing, for anything else get() answers or waits for: a key or buffer of
  // the wrong length, an entry on the way claimed and not yet published, or a copy that
  // met a writer. The caller then asks get().
  [[gnu::always_inline]] std::optional<bool> get_now(std::span<const std::byte> key,
                                                    std::span<std::byte> out) const noexcept;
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
  // Empties every entry and both counters, entry by entry: a writer holding an entry is
  // waited for, and one that reaches an entry once clear has passed it keeps its write.
  // Told to stop (it looks between entries, every few milliseconds), it answers
  // interrupted() with the entries before that point empty and the counters true of
  // what it left.
  std::expected<void, HashMapError> clear(const Interrupt& stop = {});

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
  static std::uint64_t fnv_hash(std::span<const std::byte> key) noexcept {
    return fnv1a_64({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
  }
  std::uint64_t key_hash(std::span<const std::byte> key) const noexcept {
    // FNV-1a called by name where it is, so that it can be inlined there.
    const std::uint64_t h = raw_hash_ == &fnv_hash ? fnv_hash(key) : raw_hash_(key);
    return h == 0 ? 1 : h;
  }
  // Tests only: probe by another raw hash (to force collisions or a hash of 0).
  void set_raw_hash_for_testing(RawHash f) noexcept { raw_hash_ = f; }
  std::uint64_t home_of(std::uint64_t hash) const noexcept { return reduce(hash); }

  // Test-only: runs inside a writer's hold of entry `entry` (its first byte), where an
  // insert has written its claimed entry and not yet published it (Claimed), a remove
  // holds the entry and has changed nothing yet (Removing), or has made it a tombstone
  // and not yet cleared its hash (Tombstoned), or a replacement is about to write its
  // value (Replacing; saved first when it spans two words).
  enum class Step : std::uint8_t { Claimed, Removing, Tombstoned, Replacing };
  static inline void (*pause_for_tests)(Step step, std::byte* entry) = nullptr;

 private:
  RawHashMap(MappedFile file, std::uint64_t capacity, std::uint32_t key_size, std::uint32_t value_size,
             UndoJournal undo = {})
      : observed_(make_observed()),
        file_(std::move(file)),
        undo_(std::move(undo)),
        capacity_(capacity),
        mask_(capacity - 1),
        pow2_((capacity & (capacity - 1)) == 0),
        key_size_(key_size),
        value_size_(value_size),
        wide_(wide(key_size, value_size)),
        value_shift_(static_cast<std::uint32_t>((16 + key_size) % 8 * 8)),
        value_mask_(value_size == 0 || wide_ ? 0
                    : (value_size >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * value_size)) - 1)
                          << value_shift_) {}
  // The undo journal beside the map at `path` when its values need one, and the map
  // with it.
  static std::expected<std::optional<StructureJournal>, HashMapError> journal_of(std::string_view path,
                                                                                std::uint64_t capacity,
                                                                                std::uint64_t key_size,
                                                                                std::uint64_t value_size);
  static std::expected<RawHashMap, HashMapError> with_undo(MappedFile file, std::uint64_t capacity,
                                                           std::uint64_t key_size, std::uint64_t value_size,
                                                           std::optional<StructureJournal>& journal);

  static constexpr std::uint8_t kEmpty = 0, kFull = 1, kTombstone = 2;  // an entry's state
  struct Probe;  // one pass over the entries from a hash's home
  class Entry;   // typed views of one entry's fields
  using EntryGuard = SeqlockHolderGuard<std::uint32_t, HolderAboveByte>;

  // Whether a value spans more than one aligned word of its entry (and so is saved in
  // the undo journal before it is replaced).
  static bool wide(std::uint64_t key_size, std::uint64_t value_size) noexcept {
    return value_size != 0 && (16 + key_size) / 8 != (16 + key_size + value_size - 1) / 8;
  }
  // The entry held as its one writer: an entry whose writer's process ended is put right
  // and closed first. Interrupted when `stop` asked while a live writer held it.
  std::expected<EntryGuard, HashMapError> enter(const Entry& e, const Interrupt& stop) const;
  [[gnu::noinline]] std::expected<EntryGuard, HashMapError> enter_waiting(const Entry& e, const Interrupt& stop) const;
  // Puts right an entry taken over (or found claimed and unheld, left by an older
  // writer): see the file comment.
  void repair(const Entry& e, const EntryGuard& inside) const;
  // Looks at an entry a wait has stood on: takes it over when its writer ended, and
  // puts it right.
  void settle(const Entry& e) const;
  std::expected<std::uint64_t, HashMapError> published_hash(const Entry& e, const Interrupt& stop) const;
  [[gnu::noinline]] std::expected<std::uint64_t, HashMapError> unpublished_hash(const Entry& e,
                                                                                const Interrupt& stop) const;
  std::expected<void, HashMapError> read(const Entry& e, std::byte* out, std::size_t n, const Interrupt& stop) const;
  [[gnu::noinline]] std::expected<void, HashMapError> read_waiting(const Entry& e, std::byte* out, std::size_t n,
                                                                   const Interrupt& stop) const;
  // Replaces the value of a published entry the caller holds with fresh (key and value,
  // in a buffer with a word to spare after them).
  void replace(const Entry& e, const EntryGuard& inside, const std::byte* fresh) const;
  UndoArea undo_area(const Entry& e) const noexcept;
  // The removal of an entry the caller holds, found full with its hash: tombstone.
  bool tombstone_held(const Entry& e) const;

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
  UndoJournal undo_;  // for wide values: one area per entry
  std::uint64_t capacity_;
  std::uint64_t mask_;
  bool pow2_;
  std::uint32_t key_size_;
  std::uint32_t value_size_;
  bool wide_;  // values span more than one word: saved in the undo journal before they change
  // A value within one word: where it lies in that word.
  std::uint32_t value_shift_;
  std::uint64_t value_mask_;
  RawHash raw_hash_ = &fnv_hash;
};

// ---- inline: entries, probes and the lookup that needs no wait -------------------------

namespace hash_map_words {

template <class W>
W load_word(const std::byte* p) noexcept {
  W w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether n bytes at a and b agree, and a copy of n bytes (n at most a key and value,
// 48): a word at a time, the last word laid over the one before it, as a call to
// memcmp or memcpy costs more than the few words of a key or value.
[[gnu::always_inline]] inline bool same_bytes(const std::byte* a, const std::byte* b, std::size_t n) noexcept {
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (load_word<std::uint64_t>(a + i) != load_word<std::uint64_t>(b + i)) return false;
    }
    return load_word<std::uint64_t>(a + n - 8) == load_word<std::uint64_t>(b + n - 8);
  }
  if (n >= 4) {
    return load_word<std::uint32_t>(a) == load_word<std::uint32_t>(b) &&
           load_word<std::uint32_t>(a + n - 4) == load_word<std::uint32_t>(b + n - 4);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

[[gnu::always_inline]] inline void copy_bytes(std::byte* to, const std::byte* from, std::size_t n) noexcept {
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) std::memcpy(to + i, from + i, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
}

}  // namespace hash_map_words

// An entry's fields. The state byte shares its u32 with the name of the entry's writer
// (HolderAboveByte). Only the entry's holder changes the state (so with plain stores
// that keep its name); nobody else names himself while it holds the entry.
class RawHashMap::Entry {
 public:
  Entry(std::byte* p, std::uint64_t index) noexcept : p_(p), index_(index) {}

  std::uint64_t index() const noexcept { return index_; }
  std::uint32_t* word() const noexcept { return reinterpret_cast<std::uint32_t*>(p_); }
  std::uint32_t* version() const noexcept { return reinterpret_cast<std::uint32_t*>(p_ + 4); }
  std::uint8_t state() const noexcept {
    return static_cast<std::uint8_t>(std::atomic_ref<std::uint32_t>(*word()).load(std::memory_order_acquire));
  }
  std::uint32_t holder() const noexcept { return HolderAboveByte::load(word(), std::memory_order_acquire); }
  // By the holder: from `from` to `to`; false when the state was not `from`. A claim's
  // change is an exchange, sequentially consistent: a remove counted before it is seen
  // by the claimer's next look at the count.
  bool change_state(std::uint8_t from, std::uint8_t to, bool claim = false) const noexcept {
    std::atomic_ref<std::uint32_t> w(*word());
    const std::uint32_t seen = w.load(std::memory_order_relaxed);
    if (static_cast<std::uint8_t>(seen) != from) return false;
    if (claim) {
      w.exchange((seen & ~0xFFu) | to, std::memory_order_seq_cst);
    } else {
      w.store((seen & ~0xFFu) | to, std::memory_order_release);
    }
    return true;
  }
  std::atomic_ref<std::uint64_t> hash() const noexcept {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(p_ + 8));
  }
  Seqlock<std::uint32_t> seqlock() const noexcept { return Seqlock<std::uint32_t>(version()); }
  std::byte* bytes() const noexcept { return p_ + 16; }  // key, then value
  // What a waiter on the entry watches: its version and its writer.
  std::uint64_t watch_key() const noexcept { return EntryGuard::stall_key(version(), word()); }

  // Under the seqlock: the same word sizes as read(), so a copy sees a write whole or retries.
  void write(const std::byte* in, std::size_t n) const noexcept { seqlock_copy_in(bytes(), in, n); }

 private:
  std::byte* p_;
  std::uint64_t index_;
};

// One pass over every entry from a hash's home, each visited once.
struct RawHashMap::Probe {
  const RawHashMap& map;
  std::uint64_t index;
  std::uint64_t left;

  Probe(const RawHashMap& m, std::uint64_t hash) : map(m), index(m.reduce(hash)), left(m.capacity_) {}
  bool more() const noexcept { return left != 0; }
  Entry entry() const noexcept { return Entry(map.entry_at(index), index); }
  void next() noexcept {
    --left;
    if (++index == map.capacity_) index = 0;
  }
};

[[gnu::always_inline]] inline std::optional<bool> RawHashMap::get_now(std::span<const std::byte> key,
                                                                      std::span<std::byte> out) const noexcept {
  if (key.size() != key_size_ || out.size() < value_size_) [[unlikely]] return std::nullopt;
  const std::uint64_t h = key_hash(key);
  const std::size_t n = key_size_ + value_size_;
  std::byte copy[kBufferBytes];
  for (Probe p(*this, h); p.more(); p.next()) {
    const Entry e = p.entry();
    const std::uint8_t state = e.state();
    if (state == kEmpty) break;
    if (state != kFull) continue;
    const std::uint64_t seen = e.hash().load(std::memory_order_acquire);
    if (seen != h) {
      if (seen == 0) [[unlikely]] return std::nullopt;  // claimed, not yet published
      continue;
    }
    // Whole words: an entry's bytes start on a word, and the last word read, past n, is
    // still the entry's; the version tells whether any of it was written meanwhile.
    auto copy_words = [&] { seqlock_words_out<std::uint64_t>(e.bytes(), copy, (n + 7) / 8 * 8); };
    if (!e.seqlock().try_read(copy_words, 1)) [[unlikely]] return std::nullopt;
    // As in get(): a copy made once the entry was removed is not this key's.
    if (e.state() != kFull) continue;
    if (!hash_map_words::same_bytes(copy, key.data(), key_size_)) continue;
    hash_map_words::copy_bytes(out.data(), copy + key_size_, value_size_);
    observed_->record(kGet);
    return true;
  }
  observed_->record(kGet, 0, kObservedEmpty);
  return false;
}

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
