#include "vrel/containers/shared_hash_map.hpp"

#include <cstring>

#include "vrel/coordination/backoff.hpp"
#include "vrel/files/file_kinds.hpp"
#include "vrel/files/seqlock.hpp"
#include "vrel/files/size_range.hpp"

namespace quenlor {

std::string HashMapError::debug() const {
  auto own = [&]() -> std::string {
    switch (code) {
      case Code::Full: return "Full";
      case Code::PayloadTooLarge: return "PayloadTooLarge";
      case Code::LayoutMismatch: return "LayoutMismatch";
      case Code::KeyAbsent: return "KeyAbsent";
      case Code::IoError: return io_error_debug(kind);
    }
    return "LayoutMismatch";
  };
  return journal ? undo_journal_debug(own()) : own();
}

namespace {

HashMapError payload_too_large() { return HashMapError::of(HashMapError::Code::PayloadTooLarge); }

// A counter that a racing clear may already have zeroed: it stops at 0 rather than
// wrapping to a huge count.
void decrement_to_zero(std::atomic_ref<std::uint64_t> counter) noexcept {
  std::uint64_t now = counter.load(std::memory_order_relaxed);
  while (now != 0 && !counter.compare_exchange_weak(now, now - 1, std::memory_order_relaxed)) {
  }
}

using hash_map_words::copy_bytes;
using hash_map_words::same_bytes;

}  // namespace

// ---- creation -------------------------------------------------------------------------

bool RawHashMap::widths_fit(std::uint64_t key_size, std::uint64_t value_size) noexcept {
  return widths_valid(key_size, value_size) ||
         refuse_each(key_size_range(value_size), key_size, value_size_range(key_size), value_size);
}

namespace {
constexpr const SizeRange& kCapacity = RawHashMap::kCapacity;
// What open asks of a capacity: only that the header can hold it.
constexpr const SizeRange& kHeldCapacity = RawHashMap::kHeldCapacity;
}  // namespace

std::expected<void, HashMapError> RawHashMap::check_geometry(std::uint64_t capacity, std::uint64_t key_size,
                                                             std::uint64_t value_size) {
  if (!widths_fit(key_size, value_size)) return std::unexpected(payload_too_large());
  if (!kCapacity.check(capacity)) return std::unexpected(HashMapError::layout_mismatch());
  return {};
}

namespace {

FileKind hash_map_kind(std::uint64_t capacity, std::uint64_t key_size, std::uint64_t value_size) {
  return file_kinds::hash_map(capacity, key_size, value_size);
}

void write_header(std::span<std::byte> m, std::uint64_t capacity, std::uint64_t key_size, std::uint64_t value_size) {
  store_u32(m, 4, static_cast<std::uint32_t>(capacity));
  store_u32(m, 16, static_cast<std::uint32_t>(key_size));
  store_u32(m, 20, static_cast<std::uint32_t>(value_size));
}

}  // namespace

std::expected<RawHashMap, HashMapError> RawHashMap::checked(MappedFile file, std::uint64_t capacity,
                                                            std::uint64_t key_size, std::uint64_t value_size) {
  auto header = check_header(std::move(file), hash_map_kind(capacity, key_size, value_size));
  if (!header) return std::unexpected(attach_error_as<HashMapError>(header.error()));
  return RawHashMap(std::move(*header), capacity, static_cast<std::uint32_t>(key_size),
                    static_cast<std::uint32_t>(value_size));
}

std::expected<RawHashMap, HashMapError> RawHashMap::create_or_attach(std::string_view path, std::uint64_t capacity,
                                                                     std::uint64_t key_size, std::uint64_t value_size) {
  if (auto ok = check_geometry(capacity, key_size, value_size); !ok) return std::unexpected(ok.error());
  auto journal = journal_of(path, capacity, key_size, value_size);
  if (!journal) return std::unexpected(journal.error());
  auto made = create_or_attach_checked(path, hash_map_kind(capacity, key_size, value_size), [&](std::span<std::byte> m) {
    write_header(m, capacity, key_size, value_size);
    if (*journal) (*journal)->structure_built();
  });
  if (!made) return std::unexpected(attach_error_as<HashMapError>(made.error()));
  return with_undo(std::move(*made), capacity, key_size, value_size, *journal);
}

// Wide values take the undo journal beside the map (none for the others).
std::expected<std::optional<StructureJournal>, HashMapError> RawHashMap::journal_of(std::string_view path,
                                                                                   std::uint64_t capacity,
                                                                                   std::uint64_t key_size,
                                                                                   std::uint64_t value_size) {
  if (!wide(key_size, value_size)) return std::optional<StructureJournal>();
  auto undo_path = sibling_path(path, ".undo");
  if (!undo_path) return std::unexpected(HashMapError::io(undo_path.error().kind()));
  // A line of its own per entry, as the entries have.
  const std::uint64_t area = (UndoJournal::area_bytes(1, value_size) + 63) / 64 * 64;
  return std::optional<StructureJournal>(std::in_place, std::move(*undo_path), capacity, area);
}

// Attaching (open) makes the journal too, for a map made before there were journals:
// every writer of a wide map then keeps one, so a dead writer's write with no stamp of
// its own in the journal never touched its value. A map handle without one (a u64
// form, which is never wide) replaces values in place.
std::expected<RawHashMap, HashMapError> RawHashMap::with_undo(MappedFile file, std::uint64_t capacity,
                                                              std::uint64_t key_size, std::uint64_t value_size,
                                                              std::optional<StructureJournal>& journal) {
  UndoJournal undo;
  if (journal) {
    auto made = journal->finish();
    if (!made) return std::unexpected(attach_error_as<HashMapError>(made.error()).of_journal());
    undo = std::move(*made);
  }
  return RawHashMap(std::move(file), capacity, static_cast<std::uint32_t>(key_size),
                    static_cast<std::uint32_t>(value_size), std::move(undo));
}


std::expected<RawHashMap, HashMapError> RawHashMap::open(std::string_view path, std::uint64_t capacity,
                                                         std::uint64_t key_size, std::uint64_t value_size) {
  if (!widths_fit(key_size, value_size)) return std::unexpected(payload_too_large());
  if (!kHeldCapacity.check(capacity)) return std::unexpected(HashMapError::layout_mismatch());
  auto opened = open_existing(path, hash_map_kind(capacity, key_size, value_size));
  if (!opened) return std::unexpected(attach_error_as<HashMapError>(opened.error()));
  auto journal = journal_of(path, capacity, key_size, value_size);
  if (!journal) return std::unexpected(journal.error());
  return with_undo(std::move(*opened), capacity, key_size, value_size, *journal);
}

// ---- entries whose writer ended -------------------------------------------------------

inline std::expected<RawHashMap::EntryGuard, HashMapError> RawHashMap::enter(const Entry& e,
                                                                             const Interrupt& stop) const {
  if (auto inside = EntryGuard::try_enter(e.version(), e.word())) [[likely]] return std::move(*inside);
  return enter_waiting(e, stop);
}

std::expected<RawHashMap::EntryGuard, HashMapError> RawHashMap::enter_waiting(const Entry& e,
                                                                              const Interrupt& stop) const {
  for (;;) {
    auto inside = EntryGuard::enter(e.version(), e.word(), SeqlockWait{&stop}, SeqlockNoOpen{},
                                    kSeqlockLivenessProbe);
    if (!inside) return std::unexpected(HashMapError::interrupted());
    if (!inside->inherited()) return std::move(*inside);
    repair(e, *inside);
    inside->leave();  // a write of its own; ours starts afresh
  }
}

void RawHashMap::settle(const Entry& e) const {
  if (auto inside = EntryGuard::take_over_ended(e.version(), e.word())) {
    repair(e, *inside);
    inside->leave();
    return;
  }
  // Claimed and held by nobody: every claim here holds its entry until it is published,
  // so this is a claim an older writer let go of unpublished before it died.
  if (e.holder() == 0 && e.state() == kFull && e.hash().load(std::memory_order_acquire) == 0) {
    if (auto inside = EntryGuard::try_enter(e.version(), e.word())) repair(e, *inside);
  }
}

void RawHashMap::repair(const Entry& e, const EntryGuard& inside) const {
  const std::uint8_t state = e.state();
  const std::uint64_t h = e.hash().load(std::memory_order_acquire);
  if (state == kFull && h == 0) {
    // A claim never published: its insert never answered. Counted as a tombstone given
    // up from the empty state, as most claims are.
    e.change_state(kFull, kTombstone);
    counter(24).fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (state == kTombstone && h != 0) {
    // A remove that turned the entry into a tombstone and went no further.
    e.hash().store(0, std::memory_order_relaxed);
    decrement_to_zero(counter(8));
    counter(24).fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (state != kFull || !inside.inherited() || !wide_) return;
  // A published entry whose value may have been mid-replacement.
  if (inside.taken_from() == 0) {
    // Left by a writer that named nobody (a file written before writers were named):
    // nothing tells how far it got, and the entry is removed rather than answered torn.
    if (tombstone_held(e)) {
      decrement_to_zero(counter(8));
      counter(24).fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  // Put back as it stood before the write, when it got as far as saving it; else its
  // writer never changed it. Either way the area serves no write any more.
  UndoArea undo = undo_area(e);
  undo.roll_back(inside.odd());
  undo.close();
}

UndoArea RawHashMap::undo_area(const Entry& e) const noexcept {
  return undo_.area(e.index(), file_.bytes());
}

bool RawHashMap::tombstone_held(const Entry& e) const {
  // Counted before the state changes, so an insert that began before this remove and
  // claims a free entry after it sees the count moved and looks again.
  counter(32).fetch_add(1, std::memory_order_seq_cst);
  if (!e.change_state(kFull, kTombstone)) return false;
  if (pause_for_tests) [[unlikely]] pause_for_tests(Step::Tombstoned, e.bytes() - 16);
  e.hash().store(0, std::memory_order_relaxed);
  return true;
}

// Waits while an insert has claimed the entry and not yet published it. The published
// hash, or 0 when the entry stopped being full meanwhile. The wait is timed even while
// nobody holds the entry, so a claim an older writer left behind is found.
std::expected<std::uint64_t, HashMapError> RawHashMap::published_hash(const Entry& e, const Interrupt& stop) const {
  const std::uint64_t h = e.hash().load(std::memory_order_acquire);
  if (h != 0) [[likely]] return h;
  return unpublished_hash(e, stop);
}

std::expected<std::uint64_t, HashMapError> RawHashMap::unpublished_hash(const Entry& e, const Interrupt& stop) const {
  auto seen = seqlock_attempt_or_wait(
      [&] { return e.watch_key() | 1; }, SeqlockWait{&stop},
      [&]() -> std::optional<std::uint64_t> {
        const std::uint64_t h = e.hash().load(std::memory_order_acquire);
        if (h != 0) return h;
        if (e.state() != kFull) return 0;
        return std::nullopt;
      },
      [&] {
        settle(e);
        return true;  // a live writer is waited for
      }, kSeqlockLivenessProbe);
  if (!seen) return std::unexpected(HashMapError::interrupted());
  return *seen;
}

// A consistent copy of the first n bytes of key and value, under the seqlock.
[[gnu::always_inline]] inline std::expected<void, HashMapError> RawHashMap::read(const Entry& e, std::byte* out,
                                                                                 std::size_t n,
                                                                                 const Interrupt& stop) const {
  if (e.seqlock().try_read([&] { seqlock_copy_out(e.bytes(), out, n); }, 1)) [[likely]] return {};
  return read_waiting(e, out, n, stop);
}

std::expected<void, HashMapError> RawHashMap::read_waiting(const Entry& e, std::byte* out, std::size_t n,
                                                           const Interrupt& stop) const {
  const auto lock = e.seqlock();
  auto copy = [&] { seqlock_copy_out(e.bytes(), out, n); };
  auto done = seqlock_attempt_or_wait(
      [&] { return e.watch_key(); }, SeqlockWait{&stop},
      [&]() -> std::optional<bool> {
        if (lock.try_read(copy, 1)) return true;
        return std::nullopt;
      },
      [&] {
        settle(e);
        return true;
      }, kSeqlockLivenessProbe);
  if (!done) return std::unexpected(HashMapError::interrupted());
  return {};
}

// A value within one aligned word is replaced by one store of that word (the key bytes
// it shares kept), so a writer that dies here leaves the old value or the new one. A
// wider one is saved in the undo journal first, so that whoever takes over from a
// writer that dies while writing it can put it back.
inline void RawHashMap::replace(const Entry& e, const EntryGuard& inside, const std::byte* fresh) const {
  if (value_size_ == 0) return;
  std::byte* value = e.bytes() + key_size_;
  if (!wide_) [[likely]] {
    if (pause_for_tests) [[unlikely]] pause_for_tests(Step::Replacing, e.bytes() - 16);
    std::atomic_ref<std::uint64_t> word(*reinterpret_cast<std::uint64_t*>(e.bytes() + (key_size_ / 8 * 8)));
    std::uint64_t fresh_word;
    std::memcpy(&fresh_word, fresh + key_size_, 8);
    const std::uint64_t w = word.load(std::memory_order_relaxed);
    word.store((w & ~value_mask_) | ((fresh_word << value_shift_) & value_mask_), std::memory_order_relaxed);
    return;
  }
  UndoArea undo = undo_area(e);
  undo.open(inside.odd());
  (void)undo.save(value, value_size_);  // an area holds one value: there is always room
  // The saved value is seen before any byte of it changes, whoever looks after a death.
  std::atomic_thread_fence(std::memory_order_release);
  if (pause_for_tests) [[unlikely]] pause_for_tests(Step::Replacing, e.bytes() - 16);
  seqlock_copy_in(value, fresh + key_size_, value_size_);
  // The stamp is this hold's, set once its version was odd: left standing, it would
  // match a later hold of the entry that stamps nothing (a remove, a claim) at the same
  // version, after a wrap or from a map made again at the path.
  undo.close();
}

// ---- lookups ----------------------------------------------------------------------------

[[gnu::always_inline]] inline std::expected<bool, HashMapError> RawHashMap::lookup(std::span<const std::byte> key,
                                                                                   std::span<std::byte> value_out,
                                                                                   const Interrupt& stop) const {
  const std::uint64_t h = key_hash(key);
  const std::size_t n = key_size_ + value_out.size();
  std::byte copy[kBufferBytes];
  for (Probe p(*this, h); p.more(); p.next()) {
    const Entry e = p.entry();
    const std::uint8_t state = e.state();
    if (state == kEmpty) return false;
    if (state != kFull) continue;
    auto seen = published_hash(e, stop);
    if (!seen) return std::unexpected(seen.error());
    if (*seen != h) continue;
    if (auto r = read(e, copy, n, stop); !r) return std::unexpected(r.error());
    // A copy made once the entry was removed (by a remove that ended meanwhile, or by a
    // survivor that could not trust what a dead writer left) is not this key's.
    if (e.state() != kFull) continue;
    if (!same_bytes(copy, key.data(), key_size_)) continue;
    copy_bytes(value_out.data(), copy + key_size_, value_out.size());
    return true;
  }
  return false;
}

std::expected<bool, HashMapError> RawHashMap::contains(std::span<const std::byte> key, const Interrupt& stop) const {
  if (key.size() != key_size_) return std::unexpected(payload_too_large());
  auto found = lookup(key, {}, stop);
  if (found) observed_->record(kContains, 0, *found ? 0 : kObservedEmpty);
  return found;
}

std::expected<bool, HashMapError> RawHashMap::get(std::span<const std::byte> key, std::span<std::byte> out,
                                                  const Interrupt& stop) const {
  if (key.size() != key_size_ || out.size() < value_size_) return std::unexpected(payload_too_large());
  auto found = lookup(key, out.first(value_size_), stop);
  if (found) observed_->record(kGet, 0, *found ? 0 : kObservedEmpty);
  return found;
}

// ---- insert or replace ----------------------------------------------------------------

std::expected<Upserted, HashMapError> RawHashMap::upsert(std::span<const std::byte> key,
                                                         std::span<const std::byte> value, const Interrupt& stop) {
  if (key.size() != key_size_ || value.size() != value_size_) return std::unexpected(payload_too_large());
  auto done = insert(key, value, stop);
  if (done || done.error().is(HashMapError::Code::Full)) {
    observed_->record(kUpsert, 0, done ? 0 : kObservedContended);
  }
  return done;
}

// The probing insert. An entry is claimed (empty or tombstone to full) only while its
// claimer holds the entry, which it keeps until the entry is published: a probe that
// meets the claimed entry waits for the claimer rather than reading bytes a previous
// occupant (or a clear) left behind as published. The claim is given up, and the
// insert starts again, when a remove ran since the insert began: the key may then have
// been removed behind the probe and put back before it.
std::expected<Upserted, HashMapError> RawHashMap::insert(std::span<const std::byte> key,
                                                         std::span<const std::byte> value, const Interrupt& stop) {
  const std::uint64_t h = key_hash(key);
  const std::size_t n = key_size_ + value_size_;
  std::byte fresh[kBufferBytes] = {};
  std::memcpy(fresh, key.data(), key_size_);
  if (value_size_ != 0) std::memcpy(fresh + key_size_, value.data(), value_size_);
  std::byte copy[kBufferBytes];

  enum class Claim { Taken, Lost, Restart };
  // Claims `e` from `from` (kEmpty or kTombstone) while holding it, and fills it.
  auto claim = [&](const Entry& e, std::uint8_t from, std::uint64_t removes) -> std::expected<Claim, HashMapError> {
    auto inside = enter(e, stop);
    if (!inside) return std::unexpected(inside.error());
    if (!e.change_state(from, kFull, true)) return Claim::Lost;
    e.hash().store(0, std::memory_order_relaxed);
    if (counter(32).load(std::memory_order_seq_cst) != removes) {
      e.change_state(kFull, kTombstone);
      inside->leave();
      if (from == kEmpty) counter(24).fetch_add(1, std::memory_order_relaxed);
      return Claim::Restart;
    }
    e.write(fresh, n);
    if (pause_for_tests) [[unlikely]] pause_for_tests(Step::Claimed, e.bytes() - 16);
    e.hash().store(h, std::memory_order_release);
    inside->leave();
    counter(8).fetch_add(1, std::memory_order_relaxed);
    if (from == kTombstone) decrement_to_zero(counter(24));
    return Claim::Taken;
  };

  RefusalBackoff restarts(stop);
  for (;;) {
    const std::uint64_t removes = counter(32).load(std::memory_order_seq_cst);
    std::optional<std::uint64_t> tombstone;  // the first one met on this pass
    bool restart = false;
    auto take_tombstone = [&]() -> std::expected<bool, HashMapError> {
      auto got = claim(Entry(entry_at(*tombstone), *tombstone), kTombstone, removes);
      if (!got) return std::unexpected(got.error());
      return *got == Claim::Taken;
    };
    for (Probe p(*this, h); p.more() && !restart; p.next()) {
      const Entry e = p.entry();
      std::uint8_t state = e.state();
      if (state == kEmpty) {
        if (tombstone) {
          auto took = take_tombstone();
          if (!took) return std::unexpected(took.error());
          if (*took) return Upserted::Inserted;
          restart = true;
          break;
        }
        auto got = claim(e, kEmpty, removes);
        if (!got) return std::unexpected(got.error());
        if (*got == Claim::Taken) return Upserted::Inserted;
        if (*got == Claim::Restart) {
          restart = true;
          break;
        }
        state = e.state();  // another claimed it first
      }
      if (state == kTombstone) {
        if (!tombstone) tombstone = p.index;
        continue;
      }
      if (state == kEmpty) continue;  // cleared under us: nothing here to match
      auto seen = published_hash(e, stop);
      if (!seen) return std::unexpected(seen.error());
      if (*seen == 0) {  // stopped being full while we waited: as a tombstone passed
        if (!tombstone) tombstone = p.index;
        continue;
      }
      if (*seen != h) continue;
      auto inside = enter(e, stop);
      if (!inside) return std::unexpected(inside.error());
      seqlock_copy_out(e.bytes(), copy, key_size_);
      if (std::memcmp(copy, key.data(), key_size_) != 0) continue;
      if (e.state() == kFull && e.hash().load(std::memory_order_acquire) == h) {
        replace(e, *inside, fresh);
        return Upserted::Updated;
      }
      restart = true;  // removed while we entered it: look again from the start
    }
    if (!restart) {
      if (!tombstone) return std::unexpected(HashMapError::of(HashMapError::Code::Full));
      auto took = take_tombstone();
      if (!took) return std::unexpected(took.error());
      if (*took) return Upserted::Inserted;
    }
    if (restarts.stop_requested()) return std::unexpected(HashMapError::interrupted());
    restarts.refused();
  }
}

// ---- remove and compare-exchange ----------------------------------------------------------

std::expected<bool, HashMapError> RawHashMap::remove(std::span<const std::byte> key, std::span<std::byte> out,
                                                     const Interrupt& stop) {
  if (key.size() != key_size_ || out.size() < value_size_) return std::unexpected(payload_too_large());
  const std::uint64_t h = key_hash(key);
  std::byte copy[kBufferBytes];
  auto answer = [&](bool removed) {
    observed_->record(kRemove, 0, removed ? 0 : kObservedEmpty);
    return removed;
  };
  for (Probe p(*this, h); p.more(); p.next()) {
    const Entry e = p.entry();
    const std::uint8_t state = e.state();
    if (state == kEmpty) return answer(false);
    if (state != kFull) continue;
    auto seen = published_hash(e, stop);
    if (!seen) return std::unexpected(seen.error());
    if (*seen != h) continue;
    auto inside = enter(e, stop);
    if (!inside) return std::unexpected(inside.error());
    if (pause_for_tests) [[unlikely]] pause_for_tests(Step::Removing, e.bytes() - 16);
    seqlock_copy_out(e.bytes(), copy, key_size_ + value_size_);
    if (std::memcmp(copy, key.data(), key_size_) != 0) continue;
    bool removed = false;
    if (e.state() == kFull && e.hash().load(std::memory_order_acquire) == h) removed = tombstone_held(e);
    inside->leave();
    if (removed) {
      decrement_to_zero(counter(8));
      counter(24).fetch_add(1, std::memory_order_relaxed);
      std::memcpy(out.data(), copy + key_size_, value_size_);
    }
    return answer(removed);
  }
  return answer(false);
}

std::expected<bool, HashMapError> RawHashMap::compare_exchange(std::span<const std::byte> key,
                                                               std::span<const std::byte> expected,
                                                               std::span<const std::byte> desired,
                                                               std::span<std::byte> found, const Interrupt& stop) {
  if (key.size() != key_size_ || desired.size() != value_size_ || expected.size() != desired.size() ||
      found.size() < desired.size()) {
    return std::unexpected(payload_too_large());
  }
  const std::uint64_t h = key_hash(key);
  std::byte copy[kBufferBytes] = {};
  const auto absent = std::unexpected(HashMapError::of(HashMapError::Code::KeyAbsent));
  for (Probe p(*this, h); p.more(); p.next()) {
    const Entry e = p.entry();
    const std::uint8_t state = e.state();
    if (state == kEmpty) return absent;
    if (state != kFull) continue;
    auto seen = published_hash(e, stop);
    if (!seen) return std::unexpected(seen.error());
    if (*seen != h) continue;
    auto inside = enter(e, stop);
    if (!inside) return std::unexpected(inside.error());
    seqlock_copy_out(e.bytes(), copy, key_size_ + value_size_);
    if (std::memcmp(copy, key.data(), key_size_) != 0) continue;
    if (e.state() != kFull || e.hash().load(std::memory_order_acquire) != h) return absent;
    if (value_size_ != 0) std::memcpy(found.data(), copy + key_size_, value_size_);
    const bool swap = value_size_ == 0 || std::memcmp(copy + key_size_, expected.data(), value_size_) == 0;
    if (swap && value_size_ != 0) {
      std::memcpy(copy + key_size_, desired.data(), value_size_);
      replace(e, *inside, copy);
    }
    return swap;
  }
  return absent;
}

// ---- clear and the walk -------------------------------------------------------------------

// Each entry is emptied by a writer's hold of it, in turn: its state goes to empty and
// its hash to zero, so an emptied entry never reads as published, whatever later claims
// it. A writer holding an entry is waited for (one whose process ended is taken over);
// writes that reach an entry after clear has passed it stay.
std::expected<void, HashMapError> RawHashMap::clear(const Interrupt& stop) {
  // The walk is as long as the capacity, however few entries are full: it looks for a
  // stop between entries, and each entry it empties leaves the counters, so a clear
  // stopped part way leaves them true of the entries it left.
  InterruptPacer pacer(stop, 1024);
  for (std::uint64_t i = 0; i < capacity_; ++i) {
    if (pacer.stop_now()) [[unlikely]] return std::unexpected(HashMapError::interrupted());
    const Entry e(entry_at(i), i);
    if (e.state() == kEmpty && e.hash().load(std::memory_order_relaxed) == 0 && e.holder() == 0) continue;
    auto inside = enter(e, stop);
    if (!inside) return std::unexpected(inside.error());
    const std::uint8_t state = e.state();
    if (state == kFull && e.hash().load(std::memory_order_relaxed) != 0) decrement_to_zero(counter(8));
    if (state == kTombstone) decrement_to_zero(counter(24));
    e.change_state(state, kEmpty);
    e.hash().store(0, std::memory_order_relaxed);
  }
  counter(8).store(0, std::memory_order_release);
  counter(24).store(0, std::memory_order_release);
  observed_->record(kClear);
  return {};
}

bool RawHashMap::for_each_key(FunctionRef<void(std::span<const std::byte>)> visit, const Interrupt& stop) const {
  std::byte key[kMaxKeyAndValue];
  for (std::uint64_t i = 0; i < capacity_; ++i) {
    const Entry e(entry_at(i), i);
    if (e.state() != kFull || e.hash().load(std::memory_order_acquire) == 0) continue;
    if (!read(e, key, key_size_, stop)) return false;
    if (e.state() != kFull) continue;
    visit(std::span<const std::byte>(key, key_size_));
  }
  return true;
}

// ---- the u64 forms ----------------------------------------------------------------------

namespace {
std::span<const std::byte> le_bytes(const std::uint64_t& v) { return std::as_bytes(std::span(&v, 1)); }
}  // namespace

std::expected<SharedHashMap, HashMapError> SharedHashMap::create_or_attach(std::string_view path,
                                                                           std::uint64_t capacity, Form form) {
  auto raw = RawHashMap::create_or_attach(path, capacity, 8, form == Form::Map ? 8 : 0);
  if (!raw) return std::unexpected(raw.error());
  return SharedHashMap(std::move(*raw));
}

std::expected<SharedHashMap, HashMapError> SharedHashMap::open(std::string_view path, std::uint64_t capacity,
                                                               Form form) {
  if (capacity < RawHashMap::kMinCapacity) return std::unexpected(HashMapError::layout_mismatch());
  auto raw = RawHashMap::open(path, capacity, 8, form == Form::Map ? 8 : 0);
  if (!raw) return std::unexpected(raw.error());
  return SharedHashMap(std::move(*raw));
}

std::expected<Upserted, HashMapError> SharedHashMap::insert(std::uint64_t key, std::uint64_t value,
                                                            const Interrupt& stop) {
  return raw_.upsert(le_bytes(key), le_bytes(value), stop);
}

std::expected<std::optional<std::uint64_t>, HashMapError> SharedHashMap::get(std::uint64_t key,
                                                                             const Interrupt& stop) const {
  std::uint64_t value = 0;
  auto found = raw_.get(le_bytes(key), std::as_writable_bytes(std::span(&value, 1)), stop);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::nullopt;
  return value;
}

std::expected<SharedHashMap::Added, HashMapError> SharedHashMap::add(std::uint64_t key, const Interrupt& stop) {
  auto done = raw_.upsert(le_bytes(key), {}, stop);
  if (!done) return std::unexpected(done.error());
  return *done == Upserted::Inserted ? Added::New : Added::Present;
}

std::expected<bool, HashMapError> SharedHashMap::contains(std::uint64_t key, const Interrupt& stop) const {
  return raw_.contains(le_bytes(key), stop);
}

std::expected<std::vector<std::uint64_t>, HashMapError> SharedHashMap::entries(const Interrupt& stop) const {
  std::vector<std::uint64_t> keys;
  keys.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(raw_.len(), raw_.capacity())));
  const bool whole = raw_.for_each_key(
      [&](std::span<const std::byte> k) {
        std::uint64_t v;
        std::memcpy(&v, k.data(), 8);
        keys.push_back(v);
      },
      stop);
  if (!whole) return std::unexpected(HashMapError::interrupted());
  return keys;
}

}  // namespace quenlor
