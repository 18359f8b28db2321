#include "vrel/adaptive/adaptive_ring.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "vrel/adaptive/in_place_reset.hpp"
#include "vrel/adaptive/ring_removal.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/coordination/backoff.hpp"
#include "vrel/coordination/holder_check.hpp"
#include "vrel/files/file_kinds.hpp"

namespace quenlor {

// ---- resetting memory others map, in place (in_place_reset.hpp) --------------------

namespace {

// reset_in_place, with `allowed` asked once the claim is ours and before `body` runs.
ResetOutcome reset_claimed(int fd, std::byte* base, Magic magic, FunctionRef<bool()> allowed,
                           FunctionRef<bool()> body) {
  using std::chrono::steady_clock;
  std::atomic_ref<std::uint64_t> claim(*reinterpret_cast<std::uint64_t*>(base));
  RefusalBackoff backoff(ambient_interrupt());
  const auto since = steady_clock::now();
  for (;;) {
    std::uint64_t seen = claim.load(std::memory_order_acquire);
    if (seen != 0 && seen != 1 && seen != magic.value) return ResetOutcome::NotOurs;
    // The lock first, the claim after: no builder of ours holds a claim without it.
    BuildLock lock(fd);
    const bool lockless = !lock.held() && !lock.busy();  // a file system without flock: the claim alone
    const auto waited = steady_clock::now() - since;
    // A live builder that stops for good would block every creator: after 5 s
    // its build is taken over whoever holds the lock.
    const bool patience_out = waited >= std::chrono::seconds(5);
    bool ours;
    if (seen == 1) {
      // Another builder's claim. Once it has stood a while, a lock nobody holds
      // says its builder ended (killed, not yet reaped included).
      ours = (lock.held() && waited >= kHolderCheckPeriod) || patience_out;
      if (ours && claim.load(std::memory_order_acquire) != 1) continue;  // finished meanwhile
    } else {
      ours = lock.held() || lockless || patience_out;
      if (ours && !claim.compare_exchange_strong(seen, 1, std::memory_order_seq_cst)) continue;
    }
    if (!ours) {
      if (backoff.stop_requested()) return ResetOutcome::Stopped;
      backoff.refused();
      continue;
    }
    if (!allowed()) {
      // Nothing was written under the claim: the word it replaced goes back (a claim
      // taken over from a builder that ended stays as that builder left it).
      if (seen != 1) claim.store(seen, std::memory_order_release);
      return ResetOutcome::NotOurs;
    }
    if (!body()) return ResetOutcome::Stopped;  // the claim stays taken, the lock goes
    magic.publish(base);
    return ResetOutcome::Done;  // the lock goes after the magic
  }
}

}  // namespace

ResetOutcome reset_in_place(int fd, std::byte* base, Magic magic, FunctionRef<bool()> body) {
  return reset_claimed(fd, base, magic, [] { return true; }, body);
}

ResetOutcome reset_file_in_place(std::string_view path, int fd, std::byte* base, const FileKind& kind,
                                 FunctionRef<bool()> body) {
  auto allowed = [&] { return may_reset_in_place(path, fd, base, kind).has_value(); };
  return reset_claimed(fd, base, kind.magic, allowed, body);
}

std::expected<ShmFile, RingError> reset_shm(const std::string& key, std::uint64_t bytes, Magic magic,
                                            FunctionRef<bool(std::byte*)> body) {
  auto shm = shm_file_create_named(key, bytes);
  if (!shm) return std::unexpected(RingError::io(shm.error().kind()));
  std::byte* base = shm->base();
  const ResetOutcome reset = reset_in_place(shm->fd(), base, magic, [&] { return body(base); });
  if (reset != ResetOutcome::Done) return std::unexpected(reset_refused(reset));
  return std::move(*shm);
}

namespace {

using Rings = std::vector<SharedSpscRing>;
using L = PeerTableLayout;

RingError io(const IoFailure& f) { return RingError::io(f.kind()); }
RingError folded(const AttachError& e) { return attach_error_as<RingError>(e); }

void require_counts(std::uint64_t max_producers, std::uint64_t max_consumers) {
  if (max_producers < 1) throw std::invalid_argument(AdaptiveRing::kNoProducers);
  if (max_consumers < 1) throw std::invalid_argument(AdaptiveRing::kNoConsumers);
}

void require_capacity(std::uint64_t capacity) {
  if (!SpscRingLayout::capacity_valid(capacity)) throw std::invalid_argument(kSpscCapacityMessage);
}

// Whether one file (or object) holds a ring of this capacity. One none can is no
// shortage of room: refused as the size it is (FileTooLarge), its range told to the
// caller's RefusalNotes.
bool capacity_held(std::uint64_t capacity) noexcept { return SpscRingLayout::kCapacity.check(capacity); }

std::uint64_t ring_bytes(std::uint64_t capacity) {
  // Every capacity that reaches here passed capacity_valid; past 2^57 slots no
  // file or object can hold the ring.
  auto bytes = SpscRingLayout::bytes_for(capacity);
  return bytes ? *bytes : file_kinds::kSaturated;
}

template <class T>
std::shared_ptr<T> shared(T&& value) {
  return std::make_shared<T>(std::move(value));
}

// The bytes the names of a ring would still take: `file(suffix)` is where the
// solo name of that suffix lives, `pair(kind, i)` where pair i's ring of that
// kind does. Pairs beyond the producer ids are counted whole, unlooked at.
template <class FileOf, class PairOf>
std::uint64_t bytes_to_create(std::uint64_t max_producers, std::uint64_t capacity, const char* const (&solo)[3],
                              FileOf file, PairOf pair) {
  const std::uint64_t ring = ring_bytes(capacity);
  std::uint64_t total = 0;
  auto add = [&](const std::string& path, std::uint64_t length) {
    total = file_kinds::add(total, bytes_to_take(path, length));
  };
  add(file(solo[0]), ring);  // the SPSC ring
  add(file(solo[1]), ring);  // the SharedRing
  add(file(solo[2]), L::kBytes);
  const std::uint64_t looked_at = std::min<std::uint64_t>(max_producers, L::kMaxProducers);
  for (std::uint64_t i = 0; i < looked_at && total != file_kinds::kSaturated; ++i) {
    add(pair("mpsc", i), ring);
    add(pair("mpmc", i), ring);
  }
  return file_kinds::add(total, file_kinds::mul(max_producers - looked_at, file_kinds::mul(2, ring)));
}

// The finish every creating constructor shares: the pairs it built are
// published and every other handle learns of a change.
void announce_pairs(const PeerTable& peers, std::uint64_t max_producers) {
  peers.raise_published(static_cast<std::uint32_t>(std::min<std::uint64_t>(max_producers, UINT32_MAX)));
  peers.step_generation();
}

// ---- files ---------------------------------------------------------------------------

std::expected<SharedSpscRing, RingError> file_ring(const std::string& path, std::uint64_t capacity, bool create) {
  auto ring = create ? SpscRingHandle::create_or_attach_file(path, capacity)
                     : SpscRingHandle::attach_existing_file(path, capacity);
  if (!ring) return std::unexpected(ring.error());
  return std::make_shared<SpscRingHandle>(std::move(*ring));
}

// Pairs 0 .. n - 1 of one kind ("mpsc" or "mpmc") beside the base path.
std::expected<Rings, RingError> file_rings(std::string_view base, std::string_view kind, std::uint64_t n,
                                           std::uint64_t capacity, bool create) {
  Rings rings;
  InterruptPacer pacer(ambient_interrupt());  // many pairs: Ctrl-C between two
  for (std::uint64_t i = 0; i < n; ++i) {
    auto ring = file_ring(ring_pair_file(base, kind, i), capacity, create);
    if (!ring) return std::unexpected(ring.error());
    rings.push_back(std::move(*ring));
    if (pacer.stop_now()) [[unlikely]] return std::unexpected(RingError::io(IoErrorKind::Interrupted));
  }
  return rings;
}

// ".vyukov.bin", given a fresh ring where it stands: a process that has the
// file mapped keeps valid memory (a truncation would fault it with SIGBUS),
// and a longer file keeps its length. Only a new file, an empty one of ours or
// a ring file is written (map_in_place refuses anything else, and any link), and
// a ring of another user's only while it has this capacity.
std::expected<SharedRing, RingError> fresh_vyukov_file(const std::string& path, std::uint64_t capacity) {
  auto mapped = map_in_place(path, ring_bytes(capacity), SharedRingLayout::kMagic);
  if (!mapped) return std::unexpected(folded(mapped.error()));
  std::byte* base = mapped->base();
  // Another user's ring is emptied only while it has this capacity.
  const ResetOutcome reset = reset_file_in_place(path, mapped->fd(), base, file_kinds::shared_ring(capacity),
                                                 [&] { return SharedRingView::write_body(base, capacity); });
  if (reset != ResetOutcome::Done) return std::unexpected(reset_refused(reset));
  auto ring = SharedRing::adopt_reset(std::move(*mapped), capacity);
  if (!ring) return std::unexpected(folded(ring.error()));
  return std::move(*ring);
}

// ---- shared memory -------------------------------------------------------------------

std::string shm_key(std::string_view prefix, std::string_view suffix) { return ring_file_name(prefix, suffix); }

std::expected<SharedSpscRing, RingError> fresh_shm_ring(const std::string& key, std::uint64_t capacity) {
  const std::uint64_t bytes = ring_bytes(capacity);
  // The header alone: as a fresh ring's (SpscRingHandle), the slots' old bytes are never read.
  auto shm = reset_shm(key, bytes, SpscRingLayout::kMagic, [&](std::byte* base) {
    std::span<std::byte> ring(base, bytes);
    std::memset(base + 8, 0, SpscRingLayout::kHeaderBytes - 8);
    store_u64(ring, SpscRingLayout::kCapacityAt, capacity);
    store_u64(ring, SpscRingLayout::kSlotSizeAt, SpscRingLayout::kSlotBytes);
    return true;
  });
  if (!shm) return std::unexpected(shm.error());
  auto ring = SpscRingHandle::adopt_reset(std::move(*shm), capacity);
  if (!ring) return std::unexpected(ring.error());
  return std::make_shared<SpscRingHandle>(std::move(*ring));
}

// An existing object: a short one is a ring of another geometry.
std::expected<ShmFile, RingError> open_shm(const std::string& key, std::uint64_t bytes) {
  auto shm = shm_file_open(key, bytes);
  if (!shm) {
    if (shm.error().kind() == IoErrorKind::InvalidData) return std::unexpected(RingError::layout_mismatch());
    return std::unexpected(io(shm.error()));
  }
  return std::move(*shm);
}

std::expected<SharedSpscRing, RingError> open_shm_ring(const std::string& key, std::uint64_t capacity) {
  auto shm = open_shm(key, ring_bytes(capacity));
  if (!shm) return std::unexpected(shm.error());
  auto ring = SpscRingHandle::init_or_wait(std::move(*shm), capacity);
  if (!ring) return std::unexpected(ring.error());
  return std::make_shared<SpscRingHandle>(std::move(*ring));
}

std::expected<Rings, RingError> shm_rings(std::string_view prefix, std::string_view kind, std::uint64_t n,
                                          std::uint64_t capacity, bool create) {
  Rings rings;
  InterruptPacer pacer(ambient_interrupt());  // many pairs: Ctrl-C between two
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::string key = ring_pair_shm(prefix, kind, i);
    auto ring = create ? fresh_shm_ring(key, capacity) : open_shm_ring(key, capacity);
    if (!ring) return std::unexpected(ring.error());
    rings.push_back(std::move(*ring));
    if (pacer.stop_now()) [[unlikely]] return std::unexpected(RingError::io(IoErrorKind::Interrupted));
  }
  return rings;
}

// Removes the pairs an earlier ring with more producers left, from index
// `from` up to the first index where neither object exists (or 4096).
std::expected<void, RingError> clear_leftover_pairs(std::string_view prefix, std::uint64_t from) {
  RemovalReport report;
  remove_pair_shm_names_found(report, prefix, from);
  // An object that is not ours (another user's, a link) stays, and the ring is not
  // made over it: as everywhere in shared memory, another's object is a refusal
  // of permission.
  const RemovalReport::Failure* f = report.first_failure ? &*report.first_failure
                                    : report.first_left  ? &*report.first_left
                                                         : nullptr;
  if (f != nullptr) {
    const IoErrorKind kind = report.first_failure ? f->kind : IoErrorKind::PermissionDenied;
    std::string line = "quenlor: a ring created over an earlier one of " + std::string(prefix) + " could not remove " +
                       f->name + ": " + std::string(io_error_kind_name(kind)) + " " + f->text + "\n";
    std::fputs(line.c_str(), stderr);
    return std::unexpected(RingError::io(kind));
  }
  return {};
}

std::expected<PeerTable, RingError> shm_peer_table(const std::string& key, bool create) {
  auto shm = create ? shm_file_create_named(key, L::kBytes) : shm_file_open(key, L::kBytes);
  if (!shm) {
    if (!create && shm.error().kind() == IoErrorKind::InvalidData) return std::unexpected(RingError::layout_mismatch());
    return std::unexpected(io(shm.error()));
  }
  return peer_table_init_or_wait(std::move(*shm));
}

std::expected<std::shared_ptr<SharedRing>, RingError> vyukov_shm(const std::string& key, std::uint64_t capacity,
                                                                 bool create) {
  std::expected<SharedRing, AttachError> ring = std::unexpected(AttachError::layout_mismatch());
  if (create) {
    auto shm = reset_shm(key, ring_bytes(capacity), SharedRingLayout::kMagic,
                         [&](std::byte* base) { return SharedRingView::write_body(base, capacity); });
    if (!shm) return std::unexpected(shm.error());
    ring = SharedRing::adopt_reset(std::move(*shm), capacity);
  } else {
    auto shm = open_shm(key, ring_bytes(capacity));
    if (!shm) return std::unexpected(shm.error());
    ring = SharedRing::attach(std::move(*shm), capacity);
  }
  if (!ring) return std::unexpected(folded(ring.error()));
  return shared(std::move(*ring));
}

// A pair made or opened for publication: shared-memory objects are created
// or opened and checked (never reset: other producers may use them already).
std::expected<SharedSpscRing, RingError> published_shm_ring(const std::string& key, std::uint64_t capacity) {
  auto shm = shm_file_create_named(key, ring_bytes(capacity));
  if (!shm) return std::unexpected(io(shm.error()));
  auto ring = SpscRingHandle::init_or_wait(std::move(*shm), capacity);
  if (!ring) return std::unexpected(ring.error());
  return std::make_shared<SpscRingHandle>(std::move(*ring));
}

}  // namespace

std::uint64_t AdaptiveRing::bytes_to_create_files(std::string_view base, std::uint64_t max_producers,
                                                  std::uint64_t capacity) {
  static constexpr const char* kSolo[3] = {".spsc.bin", ".vyukov.bin", ".peers.bin"};
  return bytes_to_create(
      max_producers, capacity, kSolo, [&](const char* suffix) { return ring_file_name(base, suffix); },
      [&](std::string_view kind, std::uint64_t i) { return ring_pair_file(base, kind, i); });
}

std::uint64_t AdaptiveRing::bytes_to_create_shm(std::string_view prefix, std::uint64_t max_producers,
                                                std::uint64_t capacity) {
  static constexpr const char* kSolo[3] = {"_spsc", "_vyukov", "_peers"};
  return bytes_to_create(
      max_producers, capacity, kSolo, [&](const char* suffix) { return shm_object_path(shm_key(prefix, suffix)); },
      [&](std::string_view kind, std::uint64_t i) { return shm_object_path(ring_pair_shm(prefix, kind, i)); });
}

AdaptiveRing::OpenedPairs AdaptiveRing::open_pairs(
    std::uint64_t from, std::uint64_t to, bool create) {
  OpenedPairs opened;
  const HoldingKept holding(location_.dir);
  const std::string& at = location_.where;
  auto one = [&](std::string_view kind, std::uint64_t i) -> std::expected<SharedSpscRing, RingError> {
    switch (location_.kind) {
      case RingLocation::Kind::Anonymous: {
        // An anonymous ring cannot open a pair it does not hold.
        if (!create) return std::unexpected(RingError::layout_mismatch());
        auto ring = SpscRingHandle::new_anonymous(capacity_);
        if (!ring) return std::unexpected(ring.error());
        return std::make_shared<SpscRingHandle>(std::move(*ring));
      }
      case RingLocation::Kind::Files:
        return file_ring(ring_pair_file(at, kind, i), capacity_, create);
      case RingLocation::Kind::SharedMemory:
        return create ? published_shm_ring(ring_pair_shm(at, kind, i), capacity_)
                      : open_shm_ring(ring_pair_shm(at, kind, i), capacity_);
    }
    return std::unexpected(RingError::layout_mismatch());
  };
  for (std::uint64_t i = from; i < to; ++i) {
    auto mpsc = one("mpsc", i);
    auto mpmc = mpsc ? one("mpmc", i) : std::unexpected(mpsc.error());
    if (!mpmc) {
      opened.failure = mpmc.error();
      break;
    }
    opened.pairs.emplace_back(std::move(*mpsc), std::move(*mpmc));
  }
  return opened;
}

RingTable::RingTable(std::vector<SharedSpscRing> first)
    : owned_(std::move(first)),
      room_(std::max<std::uint64_t>(PeerTableLayout::kMaxProducers, owned_.size())),
      slots_(std::make_unique<SpscRingHandle*[]>(room_)) {
  for (std::uint64_t i = 0; i < owned_.size(); ++i) slots_[i] = owned_[i].get();
  size_.store(owned_.size(), std::memory_order_release);
}

void RingTable::extend(std::uint64_t from, std::span<const SharedSpscRing> rings) {
  std::lock_guard lock(grow_);
  const std::uint64_t have = owned_.size();
  if (have < from) return;
  for (std::uint64_t i = have; i < from + rings.size() && i < room_; ++i) {
    owned_.push_back(rings[i - from]);
    slots_[i] = owned_.back().get();
  }
  // Release: a reader that sees the new size sees the slots written before it.
  size_.store(owned_.size(), std::memory_order_release);
}

RingList RingTable::snapshot() const {
  std::lock_guard lock(grow_);
  return RingList{owned_};
}

AdaptiveRing::AdaptiveRing(Backings b, RingLocation location, std::uint64_t max_producers,
                           std::uint64_t max_consumers, std::uint64_t capacity)
    : spsc_(std::move(b.spsc)),
      mpsc_(std::move(b.mpsc)),
      mpmc_(std::move(b.mpmc)),
      vyukov_(std::move(b.vyukov)),
      peers_(std::move(b.peers)),
      generation_word_(peers_->generation_word()),
      location_(std::move(location)),
      observed_(make_observed()),
      max_producers_(max_producers),
      max_consumers_(max_consumers),
      capacity_(capacity) {}

AdaptiveRing::~AdaptiveRing() {
  give_back_held();
  frames_now_.store(nullptr, std::memory_order_relaxed);
  frames_.reset();
  spsc_.reset();
  mpsc_.reset();
  mpmc_.reset();
  vyukov_.reset();
  peers_.reset();
  ordering_.reset();
}

std::expected<SharedAdaptiveRing, RingError> AdaptiveRing::new_anonymous(std::uint64_t max_producers,
                                                                         std::uint64_t max_consumers,
                                                                         std::uint64_t capacity) {
  require_counts(max_producers, max_consumers);
  require_capacity(capacity);
  auto anonymous_ring = [&]() -> std::expected<SharedSpscRing, RingError> {
    auto ring = SpscRingHandle::new_anonymous(capacity);
    if (!ring) return std::unexpected(ring.error());
    return std::make_shared<SpscRingHandle>(std::move(*ring));
  };
  auto anonymous_rings = [&]() -> std::expected<Rings, RingError> {
    Rings rings;
    InterruptPacer pacer(ambient_interrupt());  // many pairs: Ctrl-C between two
    for (std::uint64_t i = 0; i < max_producers; ++i) {
      auto ring = anonymous_ring();
      if (!ring) return std::unexpected(ring.error());
      rings.push_back(std::move(*ring));
      if (pacer.stop_now()) [[unlikely]] return std::unexpected(RingError::io(IoErrorKind::Interrupted));
    }
    return rings;
  };
  auto spsc = anonymous_ring();
  if (!spsc) return std::unexpected(spsc.error());
  auto mpsc = anonymous_rings();
  if (!mpsc) return std::unexpected(mpsc.error());
  auto mpmc = anonymous_rings();
  if (!mpmc) return std::unexpected(mpmc.error());
  auto vyukov = SharedRing::new_anonymous(capacity);
  if (!vyukov) return std::unexpected(io(vyukov.error()));
  auto peers = PeerTable::new_anonymous();
  if (!peers) return std::unexpected(peers.error());
  announce_pairs(*peers, max_producers);
  return std::make_shared<AdaptiveRing>(
      Backings{std::move(*spsc), std::make_shared<MpscBacking>(std::move(*mpsc)),
               std::make_shared<MpmcBacking>(std::move(*mpmc)), shared(std::move(*vyukov)), shared(std::move(*peers))},
      RingLocation{RingLocation::Kind::Anonymous, {}, false}, max_producers, max_consumers, capacity);
}

std::expected<SharedAdaptiveRing, RingError> AdaptiveRing::create_files(std::string_view base,
                                                                        std::uint64_t max_producers,
                                                                        std::uint64_t max_consumers,
                                                                        std::uint64_t capacity,
                                                                        std::shared_ptr<const KeptDirectory> dir) {
  require_capacity(capacity);
  if (!capacity_held(capacity)) return std::unexpected(RingError::io(IoErrorKind::FileTooLarge));
  KeepingDirectory keeping(ring_file_name(base, ".spsc.bin"), std::move(dir));
  if (!room_beside(base, bytes_to_create_files(base, max_producers, capacity))) {
    return std::unexpected(RingError::io(IoErrorKind::StorageFull));
  }
  auto spsc = file_ring(ring_file_name(base, ".spsc.bin"), capacity, true);
  if (!spsc) return std::unexpected(spsc.error());
  auto mpsc = file_rings(base, "mpsc", max_producers, capacity, true);
  if (!mpsc) return std::unexpected(mpsc.error());
  auto mpmc = file_rings(base, "mpmc", max_producers, capacity, true);
  if (!mpmc) return std::unexpected(mpmc.error());
  auto vyukov = fresh_vyukov_file(ring_file_name(base, ".vyukov.bin"), capacity);
  if (!vyukov) return std::unexpected(vyukov.error());
  bool built = false;
  auto table = create_or_attach_checked(ring_file_name(base, ".peers.bin"), file_kinds::peer_table(),
                                        [&](std::span<std::byte> m) {
                                          peer_table_write_body(m);
                                          built = true;
                                        });
  if (!table) return std::unexpected(folded(table.error()));
  auto peers = PeerTable::adopt(std::move(*table), built);
  announce_pairs(peers, max_producers);
  auto kept = keeping.kept();
  if (!kept) return std::unexpected(io(kept.error()));
  return std::make_shared<AdaptiveRing>(
      Backings{std::move(*spsc), std::make_shared<MpscBacking>(std::move(*mpsc)),
               std::make_shared<MpmcBacking>(std::move(*mpmc)), shared(std::move(*vyukov)), shared(std::move(peers))},
      RingLocation{RingLocation::Kind::Files, std::string(base), true, std::move(*kept)}, max_producers, max_consumers,
      capacity);
}

std::expected<SharedAdaptiveRing, RingError> AdaptiveRing::attach_files(std::string_view base,
                                                                        std::uint64_t max_producers,
                                                                        std::uint64_t max_consumers,
                                                                        std::uint64_t capacity,
                                                                        std::shared_ptr<const KeptDirectory> dir) {
  if (max_producers < 1 || max_consumers < 1) throw std::invalid_argument(kAttachCounts);
  // A capacity no ring's files hold is refused before any file is looked at, its range noted.
  if (!SpscRingLayout::kCapacity.check(capacity)) return std::unexpected(RingError::layout_mismatch());
  KeepingDirectory keeping(ring_file_name(base, ".peers.bin"), std::move(dir));
  auto table = open_existing(ring_file_name(base, ".peers.bin"), file_kinds::peer_table());
  if (!table) return std::unexpected(folded(table.error()));
  auto peers = PeerTable::adopt(std::move(*table), false);
  // Never more pairs than producer ids, whatever a damaged table says.
  const std::uint64_t published =
      std::min<std::uint64_t>(peers.published_rings().load(std::memory_order_acquire), L::kMaxProducers);
  const std::uint64_t n = published == 0 ? 1 : published;
  auto spsc = file_ring(ring_file_name(base, ".spsc.bin"), capacity, false);
  if (!spsc) return std::unexpected(spsc.error());
  auto mpsc = file_rings(base, "mpsc", n, capacity, false);
  if (!mpsc) return std::unexpected(mpsc.error());
  auto mpmc = file_rings(base, "mpmc", n, capacity, false);
  if (!mpmc) return std::unexpected(mpmc.error());
  auto vyukov = SharedRing::open_file(ring_file_name(base, ".vyukov.bin"), capacity);
  if (!vyukov) return std::unexpected(folded(vyukov.error()));
  auto kept = keeping.kept();
  if (!kept) return std::unexpected(io(kept.error()));
  return std::make_shared<AdaptiveRing>(
      Backings{std::move(*spsc), std::make_shared<MpscBacking>(std::move(*mpsc)),
               std::make_shared<MpmcBacking>(std::move(*mpmc)), shared(std::move(*vyukov)), shared(std::move(peers))},
      RingLocation{RingLocation::Kind::Files, std::string(base), false, std::move(*kept)}, max_producers,
      max_consumers, capacity);
}

std::expected<SharedAdaptiveRing, RingError> AdaptiveRing::create_shm(std::string_view prefix,
                                                                      std::uint64_t max_producers,
                                                                      std::uint64_t max_consumers,
                                                                      std::uint64_t capacity) {
  require_counts(max_producers, max_consumers);
  require_capacity(capacity);
  if (!capacity_held(capacity)) return std::unexpected(RingError::io(IoErrorKind::FileTooLarge));
  if (!room_beside(shm_object_path(shm_key(prefix, "_spsc")), bytes_to_create_shm(prefix, max_producers, capacity))) {
    return std::unexpected(RingError::io(IoErrorKind::StorageFull));
  }
  if (auto cleared = clear_leftover_pairs(prefix, max_producers); !cleared) return std::unexpected(cleared.error());
  auto spsc = fresh_shm_ring(shm_key(prefix, "_spsc"), capacity);
  if (!spsc) return std::unexpected(spsc.error());
  auto mpsc = shm_rings(prefix, "mpsc", max_producers, capacity, true);
  if (!mpsc) return std::unexpected(mpsc.error());
  auto mpmc = shm_rings(prefix, "mpmc", max_producers, capacity, true);
  if (!mpmc) return std::unexpected(mpmc.error());
  auto vyukov = vyukov_shm(shm_key(prefix, "_vyukov"), capacity, true);
  if (!vyukov) return std::unexpected(vyukov.error());
  auto peers = shm_peer_table(shm_key(prefix, "_peers"), true);
  if (!peers) return std::unexpected(peers.error());
  announce_pairs(*peers, max_producers);
  return std::make_shared<AdaptiveRing>(
      Backings{std::move(*spsc), std::make_shared<MpscBacking>(std::move(*mpsc)),
               std::make_shared<MpmcBacking>(std::move(*mpmc)), std::move(*vyukov), shared(std::move(*peers))},
      RingLocation{RingLocation::Kind::SharedMemory, std::string(prefix), true}, max_producers, max_consumers,
      capacity);
}

std::expected<SharedAdaptiveRing, RingError> AdaptiveRing::attach_shm(std::string_view prefix,
                                                                      std::uint64_t max_producers,
                                                                      std::uint64_t max_consumers,
                                                                      std::uint64_t capacity) {
  require_counts(max_producers, max_consumers);
  require_capacity(capacity);
  auto peers = shm_peer_table(shm_key(prefix, "_peers"), false);
  if (!peers) return std::unexpected(peers.error());
  const std::uint64_t published =
      std::min<std::uint64_t>(peers->published_rings().load(std::memory_order_acquire), L::kMaxProducers);
  const std::uint64_t n = published == 0 ? 1 : published;
  // The SPSC object must already hold this ring: an attacher never builds it.
  auto spsc_shm = open_shm(shm_key(prefix, "_spsc"), ring_bytes(capacity));
  if (!spsc_shm) return std::unexpected(spsc_shm.error());
  if (!file_kinds::spsc_ring(capacity).header_matches(spsc_shm->base())) {
    return std::unexpected(RingError::layout_mismatch());
  }
  auto spsc = SpscRingHandle::init_or_wait(std::move(*spsc_shm), capacity);
  if (!spsc) return std::unexpected(spsc.error());
  auto mpsc = shm_rings(prefix, "mpsc", n, capacity, false);
  if (!mpsc) return std::unexpected(mpsc.error());
  auto mpmc = shm_rings(prefix, "mpmc", n, capacity, false);
  if (!mpmc) return std::unexpected(mpmc.error());
  auto vyukov = vyukov_shm(shm_key(prefix, "_vyukov"), capacity, false);
  if (!vyukov) return std::unexpected(vyukov.error());
  return std::make_shared<AdaptiveRing>(
      Backings{std::make_shared<SpscRingHandle>(std::move(*spsc)), std::make_shared<MpscBacking>(std::move(*mpsc)),
               std::make_shared<MpmcBacking>(std::move(*mpmc)), std::move(*vyukov), shared(std::move(*peers))},
      RingLocation{RingLocation::Kind::SharedMemory, std::string(prefix), false}, max_producers, max_consumers,
      capacity);
}

}  // namespace quenlor
