#include "vrel/containers/shared_hash_map.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "vrel/base/fnv_hash.hpp"
#include "vrel/coordination/backoff.hpp"
#include "vrel/files/file_kinds.hpp"
#include "vrel/files/seqlock.hpp"

namespace quenlor {

std::string HashMapError::debug() const {
  switch (code) {
    case Code::Full: return "Full";
    case Code::PayloadTooLarge: return "PayloadTooLarge";
    case Code::LayoutMismatch: return "LayoutMismatch";
    case Code::KeyAbsent: return "KeyAbsent";
    case Code::IoError: return io_error_debug(kind);
  }
  return "LayoutMismatch";
}

namespace {

constexpr std::uint8_t kEmpty = 0, kFull = 1, kTombstone = 2;

HashMapError payload_too_large() { return HashMapError::of(HashMapError::Code::PayloadTooLarge); }

// A counter that a racing clear may already have zeroed: it stops at 0 rather than
// wrapping to a huge count.
void decrement_to_zero(std::atomic_ref<std::uint64_t> counter) noexcept {
  std::uint64_t now = counter.load(std::memory_order_relaxed);
  while (now != 0 && !counter.compare_exchange_weak(now, now - 1, std::memory_order_relaxed)) {
  }
}

// One wait on another writer's entry: back off, unless the caller asks to stop.
bool keep_waiting(RefusalBackoff& backoff) {
  if (backoff.stop_requested()) return false;
  backoff.refused();
  return true;
}

}  // namespace

// ---- one entry ----------------------------------------------------------------------

class RawHashMap::Entry {
 public:
  explicit Entry(std::byte* p) noexcept : p_(p) {}

  std::atomic_ref<std::uint8_t> state() const noexcept { return std::atomic_ref<std::uint8_t>(*u8(0)); }
  std::atomic_ref<std::uint64_t> hash() const noexcept {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(p_ + 8));
  }
  Seqlock<std::uint32_t> seqlock() const noexcept { return Seqlock<std::uint32_t>(reinterpret_cast<std::uint32_t*>(p_ + 4)); }
  std::byte* bytes() const noexcept { return p_ + 16; }  // key, then value

  // Waits while an insert has claimed the entry and not yet published it. The
  // published hash, or 0 when the entry stopped being full meanwhile.
  std::expected<std::uint64_t, HashMapError> published_hash(const Interrupt& stop) const {
    RefusalBackoff backoff(stop);
    for (;;) {
      const std::uint64_t h = hash().load(std::memory_order_acquire);
      if (h != 0) return h;
      if (state().load(std::memory_order_acquire) != kFull) return 0;
      if (!keep_waiting(backoff)) return std::unexpected(HashMapError::interrupted());
    }
  }

  // A consistent copy of the first n bytes of key and value, under the seqlock.
  std::expected<void, HashMapError> read(std::byte* out, std::size_t n, const Interrupt& stop) const {
    const auto lock = seqlock();
    RefusalBackoff backoff(stop);
    while (!lock.try_read([&] { seqlock_copy_out(bytes(), out, n); }, 1)) {
      if (!keep_waiting(backoff)) return std::unexpected(HashMapError::interrupted());
    }
    return {};
  }

  // Enters the seqlock as its one writer: the odd version to hand to unlock().
  std::expected<std::uint32_t, HashMapError> lock(const Interrupt& stop) const {
    auto lock = seqlock();
    RefusalBackoff backoff(stop);
    for (;;) {
      if (auto odd = lock.try_write_begin(1)) return *odd;
      if (!keep_waiting(backoff)) return std::unexpected(HashMapError::interrupted());
    }
  }
  void unlock(std::uint32_t odd) const noexcept { seqlock().write_end(odd); }

  // Under the lock: the same word sizes as read(), so a copy sees a write whole or retries.
  void write(const std::byte* in, std::size_t n) const noexcept { seqlock_copy_in(bytes(), in, n); }

 private:
  std::uint8_t* u8(std::size_t at) const noexcept { return reinterpret_cast<std::uint8_t*>(p_ + at); }
  std::byte* p_;
};

// One pass over every entry from a hash's home, each visited once.
struct RawHashMap::Probe {
  const RawHashMap& map;
  std::uint64_t index;
  std::uint64_t left;

  Probe(const RawHashMap& m, std::uint64_t hash) : map(m), index(m.reduce(hash)), left(m.capacity_) {}
  bool more() const noexcept { return left != 0; }
  Entry entry() const noexcept { return Entry(map.entry_at(index)); }
  void next() noexcept {
    --left;
    if (++index == map.capacity_) index = 0;
  }
};

// ---- creation -------------------------------------------------------------------------

std::uint64_t RawHashMap::fnv_hash(std::span<const std::byte> key) noexcept {
  return fnv1a_64({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
}

std::expected<void, HashMapError> RawHashMap::check_geometry(std::uint64_t capacity, std::uint64_t key_size,
                                                             std::uint64_t value_size) {
  if (!widths_valid(key_size, value_size)) return std::unexpected(payload_too_large());
  if (capacity < kMinCapacity || capacity > kMaxCapacity) return std::unexpected(HashMapError::layout_mismatch());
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

// The line the u64 forms print before answering an I/O failure of the protocol.
void report_unobtainable(std::string_view path, std::uint64_t length, const IoFailure& f) {
  const int code = f.os_code();
  const std::string os = code != 0 ? "Some(" + std::to_string(code) + ")" : "None";
  std::fprintf(stderr, "quenlor-vrel: the region at %.*s (%" PRIu64 " bytes) could not be obtained: %s (kind %.*s, os error %s)\n",
               static_cast<int>(path.size()), path.data(), length, f.text().c_str(),
               static_cast<int>(io_error_kind_name(f.kind()).size()), io_error_kind_name(f.kind()).data(), os.c_str());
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
  auto made = create_or_attach_checked(path, hash_map_kind(capacity, key_size, value_size),
                                       [&](std::span<std::byte> m) { write_header(m, capacity, key_size, value_size); });
  if (!made) return std::unexpected(attach_error_as<HashMapError>(made.error()));
  return RawHashMap(std::move(*made), capacity, static_cast<std::uint32_t>(key_size),
                    static_cast<std::uint32_t>(value_size));
}

std::expected<RawHashMap, HashMapError> RawHashMap::create_or_attach_reporting(std::string_view path,
                                                                               std::uint64_t capacity,
                                                                               std::uint64_t key_size,
                                                                               std::uint64_t value_size) {
  if (auto ok = check_geometry(capacity, key_size, value_size); !ok) return std::unexpected(ok.error());
  const FileKind kind = hash_map_kind(capacity, key_size, value_size);
  auto made = quenlor::create_or_attach(path, kind, [&](std::span<std::byte> m) { write_header(m, capacity, key_size, value_size); });
  if (!made) {
    if (is_size_mismatch(made.error())) return std::unexpected(HashMapError::layout_mismatch());
    report_unobtainable(path, kind.length, made.error());
    return std::unexpected(HashMapError::io(made.error().kind()));
  }
  return checked(std::move(*made), capacity, key_size, value_size);
}

std::expected<RawHashMap, HashMapError> RawHashMap::open(std::string_view path, std::uint64_t capacity,
                                                         std::uint64_t key_size, std::uint64_t value_size) {
  if (!widths_valid(key_size, value_size)) return std::unexpected(payload_too_large());
  if (capacity > kMaxCapacity) return std::unexpected(HashMapError::layout_mismatch());
  auto opened = open_existing(path, hash_map_kind(capacity, key_size, value_size));
  if (!opened) return std::unexpected(attach_error_as<HashMapError>(opened.error()));
  return RawHashMap(std::move(*opened), capacity, static_cast<std::uint32_t>(key_size),
                    static_cast<std::uint32_t>(value_size));
}

// ---- lookups ----------------------------------------------------------------------------

std::expected<bool, HashMapError> RawHashMap::lookup(std::span<const std::byte> key, std::span<std::byte> value_out,
                                                     const Interrupt& stop) const {
  const std::uint64_t h = key_hash(key);
  const std::size_t n = key_size_ + value_out.size();
  std::byte copy[kMaxKeyAndValue];
  for (Probe p(*this, h); p.more(); p.next()) {
    const Entry e = p.entry();
    const std::uint8_t state = e.state().load(std::memory_order_acquire);
    if (state == kEmpty) return false;
    if (state != kFull) continue;
    auto seen = e.published_hash(stop);
    if (!seen) return std::unexpected(seen.error());
    if (*seen != h) continue;
    if (auto read = e.read(copy, n, stop); !read) return std::unexpected(read.error());
    if (std::memcmp(copy, key.data(), key_size_) != 0) continue;
    if (!value_out.empty()) std::memcpy(value_out.data(), copy + key_size_, value_out.size());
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
// claimer holds the entry's seqlock, and its hash is zeroed under that lock before the
// lock is let go: a probe that meets the claimed entry waits for the claimer rather
// than reading bytes a previous occupant (or a clear) left behind as published. The
// claim is given up, and the insert starts again, when a remove ran since the insert
// began: the key may then have been removed behind the probe and put back before it.
std::expected<Upserted, HashMapError> RawHashMap::insert(std::span<const std::byte> key,
                                                         std::span<const std::byte> value, const Interrupt& stop) {
  const std::uint64_t h = key_hash(key);
  const std::size_t n = key_size_ + value_size_;
  std::byte fresh[kMaxKeyAndValue];
  std::memcpy(fresh, key.data(), key_size_);
  if (value_size_ != 0) std::memcpy(fresh + key_size_, value.data(), value_size_);
  std::byte copy[kMaxKeyAndValue];

  enum class Claim { Taken, Lost, Restart };
  // Claims `e` from `from` (kEmpty or kTombstone) under its lock and fills it.
  auto claim = [&](const Entry& e, std::uint8_t from, std::uint64_t removes) -> std::expected<Claim, HashMapError> {
    auto odd = e.lock(stop);
    if (!odd) return std::unexpected(odd.error());
    std::uint8_t expected = from;
    if (!e.state().compare_exchange_strong(expected, kFull, std::memory_order_seq_cst)) {
      e.unlock(*odd);
      return Claim::Lost;
    }
    e.hash().store(0, std::memory_order_relaxed);
    if (counter(32).load(std::memory_order_seq_cst) != removes) {
      e.state().exchange(kTombstone, std::memory_order_acq_rel);
      e.unlock(*odd);
      if (from == kEmpty) counter(24).fetch_add(1, std::memory_order_relaxed);
      return Claim::Restart;
    }
    e.write(fresh, n);
    e.unlock(*odd);
    e.hash().store(h, std::memory_order_release);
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
      auto got = claim(Entry(entry_at(*tombstone)), kTombstone, removes);
      if (!got) return std::unexpected(got.error());
      return *got == Claim::Taken;
    };
    for (Probe p(*this, h); p.more() && !restart; p.next()) {
      const Entry e = p.entry();
      std::uint8_t state = e.state().load(std::memory_order_acquire);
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
        state = e.state().load(std::memory_order_acquire);  // another claimed it first
      }
      if (state == kTombstone) {
        if (!tombstone) tombstone = p.index;
        continue;
      }
      if (state == kEmpty) continue;  // cleared under us: nothing here to match
      auto seen = e.published_hash(stop);
      if (!seen) return std::unexpected(seen.error());
      if (*seen == 0) {  // stopped being full while we waited: as a tombstone passed
        if (!tombstone) tombstone = p.index;
        continue;
      }
      if (*seen != h) continue;
      auto odd = e.lock(stop);
      if (!odd) return std::unexpected(odd.error());
      seqlock_copy_out(e.bytes(), copy, key_size_);
      if (std::memcmp(copy, key.data(), key_size_) != 0) {
        e.unlock(*odd);
        continue;
      }
      if (e.state().load(std::memory_order_acquire) == kFull && e.hash().load(std::memory_order_acquire) == h) {
        e.write(fresh, n);
        e.unlock(*odd);
        return Upserted::Updated;
      }
      e.unlock(*odd);  // removed while we locked it: look again from the start
      restart = true;
    }
    if (!restart) {
      if (!tombstone) return std::unexpected(HashMapError::of(HashMapError::Code::Full));
      auto took = take_tombstone();
      if (!took) return std::unexpected(took.error());
      if (*took) return Upserted::Inserted;
    }
    if (!keep_waiting(restarts)) return std::unexpected(HashMapError::interrupted());
  }
}

// ---- remove and compare-exchange ----------------------------------------------------------

std::expected<bool, HashMapError> RawHashMap::remove(std::span<const std::byte> key, std::span<std::byte> out,
                                                     const Interrupt& stop) {
  if (key.size() != key_size_ || out.size() < value_size_) return std::unexpected(payload_too_large());
  const std::uint64_t h = key_hash(key);
  std::byte copy[kMaxKeyAndValue];
  auto answer = [&](bool removed) {
    observed_->record(kRemove, 0, removed ? 0 : kObservedEmpty);
    return removed;
  };
  for (Probe p(*this, h); p.more(); p.next()) {
    const Entry e = p.entry();
    const std::uint8_t state = e.state().load(std::memory_order_acquire);
    if (state == kEmpty) return answer(false);
    if (state != kFull) continue;
    auto seen = e.published_hash(stop);
    if (!seen) return std::unexpected(seen.error());
    if (*seen != h) continue;
    auto odd = e.lock(stop);
    if (!odd) return std::unexpected(odd.error());
    seqlock_copy_out(e.bytes(), copy, key_size_ + value_size_);
    if (std::memcmp(copy, key.data(), key_size_) != 0) {
      e.unlock(*odd);
      continue;
    }
    bool removed = false;
    if (e.state().load(std::memory_order_acquire) == kFull && e.hash().load(std::memory_order_acquire) == h) {
      // Counted before the state changes, so an insert that began before this remove
      // and claims a free entry after it sees the count moved and looks again.
      counter(32).fetch_add(1, std::memory_order_seq_cst);
      std::uint8_t full = kFull;
      removed = e.state().compare_exchange_strong(full, kTombstone, std::memory_order_seq_cst);
      if (removed) e.hash().store(0, std::memory_order_relaxed);
    }
    e.unlock(*odd);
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
  std::byte copy[kMaxKeyAndValue];
  const auto absent = std::unexpected(HashMapError::of(HashMapError::Code::KeyAbsent));
  for (Probe p(*this, h); p.more(); p.next()) {
    const Entry e = p.entry();
    const std::uint8_t state = e.state().load(std::memory_order_acquire);
    if (state == kEmpty) return absent;
    if (state != kFull) continue;
    auto seen = e.published_hash(stop);
    if (!seen) return std::unexpected(seen.error());
    if (*seen != h) continue;
    auto odd = e.lock(stop);
    if (!odd) return std::unexpected(odd.error());
    seqlock_copy_out(e.bytes(), copy, key_size_ + value_size_);
    if (std::memcmp(copy, key.data(), key_size_) != 0) {
      e.unlock(*odd);
      continue;
    }
    if (e.state().load(std::memory_order_acquire) != kFull || e.hash().load(std::memory_order_acquire) != h) {
      e.unlock(*odd);
      return absent;
    }
    if (value_size_ != 0) std::memcpy(found.data(), copy + key_size_, value_size_);
    const bool swap = value_size_ == 0 || std::memcmp(copy + key_size_, expected.data(), value_size_) == 0;
    if (swap && value_size_ != 0) {
      std::memcpy(copy + key_size_, desired.data(), value_size_);
      e.write(copy, key_size_ + value_size_);
    }
    e.unlock(*odd);
    return swap;
  }
  return absent;
}

// ---- clear and the walk -------------------------------------------------------------------

// Each entry's state goes to empty before its hash is zeroed, so no probe ever waits on
// a half-cleared entry. The hash is zeroed too: an emptied entry never reads as
// published, whatever later claims it (the claim itself also happens under the lock).
void RawHashMap::clear() noexcept {
  for (std::uint64_t i = 0; i < capacity_; ++i) {
    const Entry e(entry_at(i));
    e.state().store(kEmpty, std::memory_order_release);
    e.hash().store(0, std::memory_order_release);
  }
  counter(8).store(0, std::memory_order_release);
  counter(24).store(0, std::memory_order_release);
  observed_->record(kClear);
}

bool RawHashMap::for_each_key(FunctionRef<void(std::span<const std::byte>)> visit, const Interrupt& stop) const {
  std::byte key[kMaxKeyAndValue];
  for (std::uint64_t i = 0; i < capacity_; ++i) {
    const Entry e(entry_at(i));
    if (e.state().load(std::memory_order_acquire) != kFull || e.hash().load(std::memory_order_acquire) == 0) continue;
    if (!e.read(key, key_size_, stop)) return false;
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
  auto raw = RawHashMap::create_or_attach_reporting(path, capacity, 8, form == Form::Map ? 8 : 0);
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
