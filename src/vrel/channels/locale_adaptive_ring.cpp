#include "vrel/channels/locale_adaptive_ring.hpp"

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "vrel/adaptive/peer_claims.hpp"
#include "vrel/adaptive/ring_removal.hpp"
#include "vrel/base/process_id.hpp"
#include "vrel/base/utf8.hpp"
#include "vrel/coordination/backoff.hpp"
#include "vrel/files/file_kinds.hpp"
#include "vrel/files/shm_file.hpp"

namespace quenlor {

namespace {

using L = PeerTableLayout;
constexpr std::uint64_t kMoving = LocaleAdaptiveRing::kMoving;
constexpr std::uint64_t kSlot = SpscRingLayout::kSlotBytes;

std::string tag_path(std::string_view path) { return std::string(path) + ".locale.tag.bin"; }
std::string gen_path(std::string_view path) { return std::string(path) + ".locale.gen.bin"; }
std::string gates_path(std::string_view path) { return std::string(path) + ".locale.gates.bin"; }
std::string file_base(std::string_view path) { return std::string(path) + ".locale.file.ring"; }

std::unexpected<RingError> fail(RingError::Code c) { return std::unexpected(RingError::of(c)); }
std::unexpected<RegistrationError> fail(RegistrationError::Code c) {
  return std::unexpected(RegistrationError::of(c));
}

// ---- who moves -----------------------------------------------------------------------

// This thread as a mover: the pid in the low half; in the high half bit 31 (so
// the word is never 0), the low 15 bits of the process's start time (bits 16-30),
// so a mover whose pid another process took since is told apart, and a serial of
// the thread (bits 0-15), so two threads of one process are.
constexpr unsigned kMoverStartBits = 15;
std::uint64_t mover_identity() noexcept {
  static std::atomic<std::uint32_t> next{1};
  thread_local const std::uint32_t serial = next.fetch_add(1, std::memory_order_relaxed) & 0xFFFF;
  const auto high = 1u << 31 | static_cast<std::uint32_t>(this_process_start_bits(kMoverStartBits)) << 16 | serial;
  return (std::uint64_t{high} << 32) | static_cast<std::uint32_t>(this_process_id());
}

bool mover_alive(std::uint64_t identity) noexcept {
  const auto pid = static_cast<std::int32_t>(static_cast<std::uint32_t>(identity));
  const std::uint64_t start = (identity >> 48) & ((std::uint64_t{1} << kMoverStartBits) - 1);
  return pid > 0 && !process_ended(pid, start, kMoverStartBits);
}

// ---- the last handle of a path in this process removes its names ----------------------

std::mutex g_handles_lock;
std::map<std::string, std::uint64_t>& handles_by_path() {
  static auto* counts = new std::map<std::string, std::uint64_t>;  // outlives every handle
  return *counts;
}

// ---- creating the shmfs backing -------------------------------------------------------

bool not_found(const RingError& e) { return e.code == RingError::Code::IoError && e.kind == IoErrorKind::NotFound; }

// Attaches a shared backing (file or shmfs) when its peer table exists, so a
// second constructor never resets rings (or an ordering region) other
// processes are using. Only the creator of the tag cell builds a missing
// backing at once; any other waits up to 5 s for that builder's peer table
// (it is made last), and builds it itself when none comes (the builder died).
template <class Attach, class Create>
std::expected<SharedAdaptiveRing, RingError> shared_backing(Attach attach, Create create, bool built_tag) {
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  RefusalBackoff backoff(ambient_interrupt());
  for (;;) {
    auto attached = attach();
    if (attached || !not_found(attached.error())) return attached;
    if (built_tag || std::chrono::steady_clock::now() >= patience) break;
    if (backoff.stop_requested()) return std::unexpected(RingError::io(IoErrorKind::Interrupted));
    backoff.refused();
  }
  return create();
}

// Stamps on a backing: a fresh region of `kind` where this handle created the
// backing, the existing one (any kind) where it attached.
std::expected<void, RingError> stamp(AdaptiveRing& ring, StampKind kind) {
  return ring.add_stamps(ring.location().created ? std::optional<StampKind>(kind) : std::nullopt);
}

// Raises `word` to at least `floor`.
void raise_to(std::atomic_ref<std::uint64_t> word, std::uint64_t floor) noexcept {
  std::uint64_t seen = word.load(std::memory_order_acquire);
  while (seen < floor && !word.compare_exchange_weak(seen, floor, std::memory_order_acq_rel)) {
  }
}

// The claim of a given producer id on one backing; the test seam may turn it
// into GrowthFailed after the claim, as a failed publication leaves it.
std::expected<bool, RegistrationError> claim_producer(AdaptiveRing& ring, std::uint64_t id, int which) {
  auto claimed = ring.claim_producer_id(id);
  int expected = which;
  if (claimed && LocaleAdaptiveRing::fail_claim_for_tests.compare_exchange_strong(expected, -1)) {
    return fail(RegistrationError::Code::GrowthFailed);
  }
  return claimed;
}

// ---- the move's carriage ---------------------------------------------------------------

std::uint64_t room_in(const SpscRingHandle& r) noexcept { return r.capacity() - std::min(r.capacity(), r.approx_len()); }

std::uint64_t items_in(const SharedRing& r) noexcept {
  const std::uint64_t dequeue = r.view().dequeue_position();
  const std::uint64_t enqueue = r.view().enqueue_position();
  return enqueue > dequeue ? std::min(enqueue - dequeue, r.capacity()) : 0;
}

// Pops everything from `from` into `to`; the caller has made sure `to` takes it
// all and that nobody else touches either ring meanwhile.
void carry(SpscRingHandle& from, SpscRingHandle& to) {
  std::byte slot[kSlot];
  while (from.try_pop(slot)) {
    if (auto hook = LocaleAdaptiveRing::carrying_hook_for_tests.load(std::memory_order_relaxed)) hook();
    to.push_fitting(slot, kSlot);
  }
}

}  // namespace

std::string locale_shm_name(std::string_view path) {
  std::string_view last;
  bool none = true;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") {
      last = part;
      none = false;
    }
    at = end + 1;
  }
  if (none || last == "..") return "locale_locale_ring";
  return "locale_" + utf8_lossy(last);
}

LocaleAdaptiveRing::LocaleAdaptiveRing(std::string path, Geometry g, AtomicCell tag, AtomicCell gen,
                                       LocaleGates gates, SharedAdaptiveRing anon, SharedAdaptiveRing file,
                                       SharedAdaptiveRing shm)
    : path_(std::move(path)),
      geometry_(g),
      tag_(std::move(tag)),
      gen_(std::move(gen)),
      gates_(std::move(gates)),
      anon_(std::move(anon)),
      file_(std::move(file)),
      shm_(std::move(shm)),
      places_{anon_.get(), file_.get(), shm_.get()} {
  static_assert(static_cast<int>(Locale::Anon) == 0 && static_cast<int>(Locale::File) == 1 &&
                static_cast<int>(Locale::Shmfs) == 2);
  std::lock_guard lock(g_handles_lock);
  ++handles_by_path()[path_];
}

LocaleAdaptiveRing::~LocaleAdaptiveRing() {
  bool last = false;
  {
    std::lock_guard lock(g_handles_lock);
    auto& counts = handles_by_path();
    auto it = counts.find(path_);
    if (it != counts.end() && --it->second == 0) {
      counts.erase(it);
      last = true;
    }
  }
  if (last) remove_names();
}

std::expected<SharedLocaleRing, RingError> LocaleAdaptiveRing::create(std::string_view path, Geometry g) {
  return build(path, g, true);
}

std::expected<SharedLocaleRing, RingError> LocaleAdaptiveRing::attach(std::string_view path, Geometry g) {
  return build(path, g, false);
}

std::expected<SharedLocaleRing, RingError> LocaleAdaptiveRing::build(std::string_view path, Geometry g, bool create) {
  const auto [P, C, cap] = std::tuple{g.max_producers, g.max_consumers, g.capacity};
  const std::string base = file_base(path);
  const std::string name = locale_shm_name(path);
  // A ring either place cannot hold is refused before anything is made.
  if (create && (!room_beside(base, AdaptiveRing::bytes_to_create_files(base, P, cap)) ||
                 !room_beside(shm_object_path(name), AdaptiveRing::bytes_to_create_shm(name, P, cap)))) {
    return std::unexpected(RingError::io(IoErrorKind::StorageFull));
  }
  auto cell = [&](const std::string& at, std::uint32_t width, bool* built) -> std::expected<AtomicCell, RingError> {
    auto made = create ? AtomicCell::create_or_attach(at, width, 0, built) : AtomicCell::open(at, width);
    if (!made) return std::unexpected(attach_error_as<RingError>(made.error()));
    return std::move(*made);
  };
  bool built_tag = false;
  auto tag = cell(tag_path(path), 4, &built_tag);
  if (!tag) return std::unexpected(tag.error());
  auto gen = cell(gen_path(path), 8, nullptr);
  if (!gen) return std::unexpected(gen.error());
  auto gates = create ? LocaleGates::create_or_attach(gates_path(path)) : LocaleGates::open(gates_path(path));
  if (!gates) return std::unexpected(attach_error_as<RingError>(gates.error()));
  auto anon = AdaptiveRing::new_anonymous(P, C, cap);
  if (!anon) return std::unexpected(anon.error());
  auto attach_file = [&] { return AdaptiveRing::attach_files(base, P, C, cap); };
  auto file = create ? shared_backing(attach_file, [&] { return AdaptiveRing::create_files(base, P, C, cap); },
                                      built_tag)
                     : attach_file();
  if (!file) return std::unexpected(file.error());
  auto attach_shm = [&] { return AdaptiveRing::attach_shm(name, P, C, cap); };
  auto shm = create ? shared_backing(attach_shm, [&] { return AdaptiveRing::create_shm(name, P, C, cap); },
                                     built_tag)
                    : attach_shm();
  if (!shm) return std::unexpected(shm.error());
  if (g.stamped) {
    // tsc where the processor's counter is invariant, else a shared counter.
    const StampKind kind = automatic_stamp_kind();
    for (AdaptiveRing* r : {anon->get(), file->get(), shm->get()}) {
      if (auto stamped = stamp(*r, kind); !stamped) return std::unexpected(stamped.error());
    }
  }
  return SharedLocaleRing(new LocaleAdaptiveRing(std::string(path), g, std::move(*tag), std::move(*gen),
                                                 std::move(*gates), std::move(*anon), std::move(*file), std::move(*shm)));
}

Locale LocaleAdaptiveRing::locale() const {
  const std::uint32_t tag = tag_.u32().load(std::memory_order_acquire);
  if (tag >= kLocaleCount) {
    throw std::logic_error("LocaleAdaptiveRing locale_tag corrupted: " + std::to_string(tag));
  }
  return static_cast<Locale>(tag);
}

std::uint64_t LocaleAdaptiveRing::generation() const noexcept {
  return gen_.u64().load(std::memory_order_acquire);
}

AdaptiveRing& LocaleAdaptiveRing::backing(Locale l) const noexcept {
  switch (l) {
    case Locale::Anon: return *anon_;
    case Locale::File: return *file_;
    case Locale::Shmfs: return *shm_;
  }
  return *anon_;
}

// ---- the gates ---------------------------------------------------------------------------

namespace {

constexpr std::uint64_t kCountMask = (std::uint64_t{1} << LocaleAdaptiveRing::kLocaleShift) - 1;
constexpr unsigned kLocaleShift = LocaleAdaptiveRing::kLocaleShift;

std::uint64_t locale_bits(Locale l) noexcept { return std::uint64_t{static_cast<std::uint32_t>(l)} << kLocaleShift; }

[[noreturn]] void corrupted(std::uint64_t tag) {
  throw std::logic_error("LocaleAdaptiveRing locale_tag corrupted: " + std::to_string(tag));
}

}  // namespace

std::uint32_t LocaleAdaptiveRing::live_locale(std::uint64_t gate_word) {
  const std::uint64_t tag = (gate_word & ~kMoving) >> kLocaleShift;
  if (tag >= kLocaleCount) corrupted(tag);
  return static_cast<std::uint32_t>(tag);
}

// Inline in the calls below: a small word answered in a register.
inline std::uint32_t LocaleAdaptiveRing::enter(Passage& p) {
  std::uint64_t seen;
  if (p.line != nullptr) {
    LocaleGates::announce(*p.line);
    seen = send_gate().load(std::memory_order_acquire);
  } else {
    // Every line is taken: count this call in the cell's gate, sequentially
    // consistent, so the mover's setting of the bit and this addition are
    // ordered one way or the other and whichever comes second sees the first.
    seen = p.counted.fetch_add(1, std::memory_order_seq_cst);
  }
  if ((seen & kMoving) == 0 && (seen & ~kMoving) >> kLocaleShift < kLocaleCount) {
    return static_cast<std::uint32_t>((seen & ~kMoving) >> kLocaleShift);
  }
  leave(p);
  if ((seen & kMoving) != 0) return kMovingNow;
  return live_locale(seen);  // throws: the locale is damaged
}

inline void LocaleAdaptiveRing::leave(Passage& p) noexcept {
  if (p.line != nullptr) {
    LocaleGates::withdraw(*p.line);
  } else {
    // Release: a mover that sees the count fall sees what this call did.
    p.counted.fetch_sub(1, std::memory_order_release);
  }
}

std::expected<void, RingError> LocaleAdaptiveRing::claim_mover(const Interrupt& stop) {
  const std::uint64_t me = mover_identity();
  RefusalBackoff backoff(stop);
  for (;;) {
    std::uint64_t seen = mover().load(std::memory_order_acquire);
    // A mover that died left the word (and perhaps the move bits) behind: its
    // move is over, and the next mover takes the word from it.
    if ((seen == 0 || !mover_alive(seen)) &&
        mover().compare_exchange_strong(seen, me, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return {};
    }
    if (backoff.stop_requested()) return std::unexpected(RingError::io(IoErrorKind::Interrupted));
    backoff.refused();
  }
}

void LocaleAdaptiveRing::release_mover() noexcept {
  // A move left half done (a finish that failed or was stopped: its record
  // stands) keeps sends and receives out, or they would use the source while
  // its oldest items wait in the target; whoever meets the shut gates finishes
  // it (end_dead_move).
  if (move_under_way().load(std::memory_order_acquire) == 0) open_gates();
  // The word is free only once sends and receives may go on.
  mover().store(0, std::memory_order_release);
}

void LocaleAdaptiveRing::open_gates() noexcept {
  // The gates learn the live locale from the tag in the same step that lets
  // sends and receives in again; a damaged tag leaves their locale as it was.
  const std::uint32_t tag = tag_.u32().load(std::memory_order_acquire);
  for (auto gate : {send_gate(), recv_gate()}) {
    std::uint64_t seen = gate.load(std::memory_order_relaxed);
    for (;;) {
      const std::uint64_t live = tag < kLocaleCount ? locale_bits(static_cast<Locale>(tag)) : seen & ~kCountMask & ~kMoving;
      if (gate.compare_exchange_weak(seen, (seen & kCountMask) | live, std::memory_order_release,
                                     std::memory_order_relaxed)) {
        break;
      }
    }
  }
}

bool LocaleAdaptiveRing::end_dead_move(const Interrupt& stop) {
  const std::uint64_t seen = mover().load(std::memory_order_acquire);
  // Nobody will end it: its mover died, or no mover holds the word while the
  // record of a half-done move keeps the gates shut.
  const bool abandoned = seen != 0 ? !mover_alive(seen) : move_under_way().load(std::memory_order_acquire) != 0;
  if (!abandoned) return false;
  // Taking the word over finishes what was left and lets the sends and
  // receives in again.
  return alone([] { return std::expected<void, RingError>{}; }, stop).has_value();
}

std::expected<void, RingError> LocaleAdaptiveRing::send_whole(std::uint64_t producer, std::span<const std::byte> item,
                                                              const Interrupt& stop) {
  RefusalBackoff backoff(stop);
  Passage p{gates_.line(), send_gate()};
  for (;;) {
    if (const std::uint32_t live = enter(p); live != kMovingNow) {
      auto sent = backing(static_cast<Locale>(live)).send(producer, item);
      leave(p);
      // Answered field by field: copying the whole answer back would read two
      // bytes stored one by one, a load that waits for every store before it
      // (the slot's among them) to leave the core.
      if (sent) return {};
      return std::unexpected(sent.error());
    }
    if (end_dead_move(stop)) continue;
    // A move under way, or one whose end failed or was stopped: wait for it.
    if (backoff.stop_requested()) return std::unexpected(RingError::io(IoErrorKind::Interrupted));
    backoff.refused();
  }
}

std::expected<std::uint64_t, RingError> LocaleAdaptiveRing::recv_whole(std::uint64_t consumer,
                                                                       std::span<std::byte> out,
                                                                       const Interrupt& stop) {
  Passage p{gates_.line(), recv_gate()};
  const std::uint32_t live = enter(p);
  if (live == kMovingNow) {
    end_dead_move(stop);
    return fail(RingError::Code::Empty);  // what the move carries shows once it is done
  }
  auto got = backing(static_cast<Locale>(live)).recv(consumer, out);
  leave(p);
  if (got) return *got;  // field by field, as in send
  return std::unexpected(got.error());
}

// ---- the move ---------------------------------------------------------------------------

std::expected<void, RingError> LocaleAdaptiveRing::migrate_to(Locale target, const Interrupt& stop) {
  return alone(
      [&]() -> std::expected<void, RingError> {
        const Locale source = locale();
        if (source == target) return {};
        gen_.u64().fetch_add(1, std::memory_order_acq_rel);
        return carry_over(source, target);
      },
      stop);
}

template <class Body>
std::expected<void, RingError> LocaleAdaptiveRing::alone(Body body, const Interrupt& stop) {
  if (auto claimed = claim_mover(stop); !claimed) return claimed;
  struct Release {
    LocaleAdaptiveRing* self;
    ~Release() { self->release_mover(); }
  } release{this};
  for (auto gate : {send_gate(), recv_gate()}) gate.fetch_or(kMoving, std::memory_order_seq_cst);
  const auto patience = std::chrono::steady_clock::now() + kDrainPatience;
  if (!gates_.wait_idle(patience, stop)) {
    return std::unexpected(RingError::io(stop.requested() ? IoErrorKind::Interrupted : IoErrorKind::TimedOut));
  }
  RefusalBackoff backoff(stop);
  while ((send_gate().load(std::memory_order_acquire) & kCountMask) != 0 ||
         (recv_gate().load(std::memory_order_acquire) & kCountMask) != 0) {
    if (backoff.stop_requested()) return std::unexpected(RingError::io(IoErrorKind::Interrupted));
    if (backoff.looks() >= RefusalBackoff::kYieldBelow && std::chrono::steady_clock::now() >= patience) {
      return std::unexpected(RingError::io(IoErrorKind::TimedOut));
    }
    backoff.refused();
  }
  if (auto finished = finish_abandoned_move(); !finished) return finished;
  return body();
}

namespace {

// The move record: the source in bits 0-7, the target in bits 8-15, and bit
// 63 so that a record is never 0.
constexpr std::uint64_t kRecorded = std::uint64_t{1} << 63;
std::uint64_t move_record(Locale source, Locale target) noexcept {
  return kRecorded | static_cast<std::uint64_t>(source) | static_cast<std::uint64_t>(target) << 8;
}

}  // namespace

std::expected<void, RingError> LocaleAdaptiveRing::carry_over(Locale source, Locale target) {
  // Recorded before the first item leaves the source, cleared once the tag
  // names the target: a mover killed in between left a record behind, and
  // the next one carries the rest over (finish_abandoned_move).
  move_under_way().store(move_record(source, target), std::memory_order_seq_cst);
  auto carried = drain_into(backing(source), backing(target));
  // A refused carriage refuses before it takes an item: the source is whole.
  if (carried) tag_.u32().store(static_cast<std::uint32_t>(target), std::memory_order_release);
  move_under_way().store(0, std::memory_order_release);
  return carried;
}

std::expected<void, RingError> LocaleAdaptiveRing::finish_abandoned_move() {
  const std::uint64_t record = move_under_way().load(std::memory_order_acquire);
  if (record == 0) return {};
  const std::uint64_t source = record & 0xff;
  const std::uint64_t target = record >> 8 & 0xff;
  const std::uint32_t tag = tag_.u32().load(std::memory_order_acquire);
  // Only a record whose source is still live has items to carry: one whose
  // target is live was finished, and one that names no locale is damage.
  if (source >= kLocaleCount || target >= kLocaleCount || source == target || tag != source) {
    move_under_way().store(0, std::memory_order_release);
    return {};
  }
  // Its oldest items are in the target already, and nothing has sent or
  // received since: the rest follows them, ring by ring, and the target goes
  // live. Were the target found too small, its mover had taken nothing.
  auto carried = drain_into(backing(static_cast<Locale>(source)), backing(static_cast<Locale>(target)));
  if (!carried && carried.error().code != RingError::Code::Full) return carried;  // the record stays for the next
  if (carried) tag_.u32().store(static_cast<std::uint32_t>(target), std::memory_order_release);
  move_under_way().store(0, std::memory_order_release);
  return {};
}

std::expected<void, RingError> LocaleAdaptiveRing::drain_into(AdaptiveRing& from, AdaptiveRing& to) {
  from.resync_if_moved();
  to.resync_if_moved();
  RingList from_mpsc = *from.mpsc_rings();
  RingList from_mpmc = *from.mpmc_rings();
  const std::uint64_t pairs = std::min(from_mpsc.rings.size(), from_mpmc.rings.size());
  // The target needs a pair for every pair of the source that holds items.
  std::uint64_t needed = 0;
  for (std::uint64_t i = 0; i < pairs; ++i) {
    if (from_mpsc.rings[i]->approx_len() + from_mpmc.rings[i]->approx_len() != 0) needed = i + 1;
  }
  if (auto published = to.publish_rings(needed); !published) return published;
  RingList to_mpsc = *to.mpsc_rings();
  RingList to_mpmc = *to.mpmc_rings();
  if (to_mpsc.rings.size() < needed || to_mpmc.rings.size() < needed) return fail(RingError::Code::LayoutMismatch);
  // Room for everything first, so that the move carries all or nothing.
  bool fits = from.spsc().approx_len() <= room_in(to.spsc()) &&
              items_in(from.vyukov()) <= to.vyukov().capacity() - items_in(to.vyukov());
  for (std::uint64_t i = 0; fits && i < needed; ++i) {
    fits = from_mpsc.rings[i]->approx_len() <= room_in(*to_mpsc.rings[i]) &&
           from_mpmc.rings[i]->approx_len() <= room_in(*to_mpmc.rings[i]);
  }
  if (!fits) return fail(RingError::Code::Full);
  carry(from.spsc(), to.spsc());
  for (std::uint64_t i = 0; i < needed; ++i) {
    carry(*from_mpsc.rings[i], *to_mpsc.rings[i]);
    carry(*from_mpmc.rings[i], *to_mpmc.rings[i]);
  }
  SlotPayload payload;
  while (from.vyukov().try_recv(payload)) to.vyukov().try_send(payload);
  // Moved slots keep their stamps: the target's stamps must not go below them
  // (a counter is per place), nor its producers' last stamps.
  if (const OrderingRegion* source = from.ordering(); source != nullptr && to.ordering() != nullptr) {
    OrderingRegion& target = *to.ordering();
    raise_to(target.stamp_counter(), source->stamp_counter().load(std::memory_order_acquire));
    for (std::uint64_t p = 0; p < std::min<std::uint64_t>(std::max<std::uint64_t>(pairs, 1), OrderingLayout::kEntries);
         ++p) {
      const std::uint64_t last = source->settled(p).load(std::memory_order_acquire);
      raise_to(target.taken(p), last);
      raise_to(target.settled(p), last);
    }
  }
  // Every handle of the target looks again, and so learns which of its
  // backings now hold items (it drains those before its current one).
  to.peers().step_generation();
  return {};
}

// ---- ordering settings --------------------------------------------------------------------

std::optional<OrderingMode> LocaleAdaptiveRing::ordering_mode() const {
  const OrderingRegion* region = backing(locale()).ordering();
  if (region == nullptr) return std::nullopt;
  return region->mode();
}

std::expected<void, RingError> LocaleAdaptiveRing::set_ordering_mode(OrderingMode mode) {
  // The same discipline in every place, so a move never changes it under a reader.
  for (AdaptiveRing* r : {anon_.get(), file_.get(), shm_.get()}) {
    OrderingRegion* region = r->ordering();
    if (region == nullptr) return fail(RingError::Code::NotStamped);
    region->set_mode(mode);
  }
  return {};
}

std::uint64_t LocaleAdaptiveRing::inversions() const {
  std::uint64_t sum = 0;
  for (const AdaptiveRing* r : {anon_.get(), file_.get(), shm_.get()}) {
    if (const OrderingRegion* region = r->ordering()) sum += region->inversions().load(std::memory_order_acquire);
  }
  return sum;
}

// ---- registration -----------------------------------------------------------------------

std::expected<std::uint64_t, RegistrationError> LocaleAdaptiveRing::register_producer() {
  auto id = file_->register_producer();
  if (!id) return id;
  auto on_shm = claim_producer(*shm_, *id, 1);
  if (!on_shm) {
    if (on_shm.error().code == RegistrationError::Code::GrowthFailed) release_producer_id(*shm_, *id);
    release_producer_id(*file_, *id);
    return std::unexpected(on_shm.error());
  }
  auto on_anon = claim_producer(*anon_, *id, 0);
  if (!on_anon) {
    if (on_anon.error().code == RegistrationError::Code::GrowthFailed) release_producer_id(*anon_, *id);
    if (*on_shm) release_producer_id(*shm_, *id);
    release_producer_id(*file_, *id);
    return std::unexpected(on_anon.error());
  }
  return id;
}

std::expected<std::uint64_t, RegistrationError> LocaleAdaptiveRing::register_consumer() {
  auto id = file_->register_consumer();
  if (!id) return id;
  if (*id >= L::kMaxConsumers) {
    file_->release_consumer(*id);
    return fail(RegistrationError::Code::TooManyConsumers);
  }
  claim_consumer_id(*shm_, *id);
  claim_consumer_id(*anon_, *id);
  return id;
}

// ---- removal ------------------------------------------------------------------------------

namespace {

// A peer table that cannot be read is the tally's first failure. The table is
// read for nothing else: the pairs removed are the ones the handle holds and
// those found beyond them, never the count it states, which anyone who can
// write the table may have made anything.
void note_unreadable(RemovalReport& report, const std::string& table_name, const std::optional<RingError>& unread) {
  if (!unread) return;
  report.failed += 1;
  report.first_failure =
      RemovalReport::Failure{table_name, IoErrorKind::Other, "the peer directory could not be read: " + unread->debug()};
}

void print_failure(const char* what, const RemovalReport& report) {
  if (report.failed == 0 || !report.first_failure) return;
  const auto& f = *report.first_failure;
  const std::string line = std::string("quenlor: locale ring ") + what + " " + f.name + " not removed: " +
                           std::string(io_error_kind_name(f.kind)) + " " + f.text + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

void LocaleAdaptiveRing::remove_names() const {
  for (const std::string& cell : {tag_path(path_), gen_path(path_), gates_path(path_)}) {
    RemovalReport report;
    remove_file_reporting(report, cell);
    if (report.first_failure) {
      const std::string line =
          "quenlor: locale ring file " + cell + " not removed: " + report.first_failure->text + "\n";
      std::fputs(line.c_str(), stderr);
    }
  }
  auto held = [&](const AdaptiveRing& ring) { return std::max(geometry_.max_producers, ring.pairs_held()); };

  RemovalReport files;
  const std::string base = file_base(path_);
  const std::string file_table = base + ".peers.bin";
  std::optional<RingError> file_unread;
  if (auto opened = open_existing(file_table, file_kinds::peer_table()); !opened) {
    file_unread = attach_error_as<RingError>(opened.error());
  }
  note_unreadable(files, file_table, file_unread);
  remove_ring_files_held(files, base, held(*file_));
  remove_file_reporting(files, base + ".holders.bin");
  print_failure("file", files);

  RemovalReport objects;
  const std::string name = locale_shm_name(path_);
  const std::string shm_table = name + "_peers";
  std::optional<RingError> shm_unread;
  if (auto opened = shm_file_open(shm_table, L::kBytes); !opened) {
    shm_unread = opened.error().kind() == IoErrorKind::InvalidData ? RingError::layout_mismatch()
                                                                   : RingError::io(opened.error().kind());
  } else if (!file_kinds::peer_table().header_matches(opened->base())) {
    shm_unread = RingError::layout_mismatch();
  }
  note_unreadable(objects, shm_table, shm_unread);
  remove_ring_shm_names_held(objects, name, held(*shm_));
  remove_shm_reporting(objects, name + "_holders");
  print_failure("shared memory", objects);
}

}  // namespace quenlor
