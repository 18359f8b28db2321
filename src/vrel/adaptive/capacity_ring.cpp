#include "vrel/adaptive/capacity_ring.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "vrel/adaptive/peer_claims.hpp"
#include "vrel/adaptive/ring_removal.hpp"
#include "vrel/base/cpu_pause.hpp"
#include "vrel/base/process_id.hpp"
#include "vrel/coordination/backoff.hpp"

namespace quenlor {

namespace {

using L = PeerTableLayout;

bool capacity_valid(std::uint64_t c) noexcept { return c >= 2 && std::has_single_bit(c); }

std::string builds_path(std::string_view path) { return std::string(path) + ".cap_builds.bin"; }

// Every id set in one of a table's bitmaps, ascending.
template <class Bits>
std::vector<std::uint64_t> ids_in(std::uint64_t words, Bits bits) {
  std::vector<std::uint64_t> ids;
  for (std::uint64_t w = 0; w < words; ++w) {
    std::uint64_t b = bits(w).load(std::memory_order_acquire);
    while (b != 0) {
      ids.push_back(64 * w + static_cast<std::uint64_t>(std::countr_zero(b)));
      b &= b - 1;
    }
  }
  return ids;
}

std::vector<std::uint64_t> producers_of(const AdaptiveRing& r) {
  return ids_in(L::kProducerWords, [&](std::uint64_t w) { return r.peers().producer_bits(w); });
}
std::vector<std::uint64_t> consumers_of(const AdaptiveRing& r) {
  return ids_in(L::kConsumerWords, [&](std::uint64_t w) { return r.peers().consumer_bits(w); });
}

// Whom a carried id is claimed for on the new backing: this process (none) only
// where this handle holds it on the backing it comes from, so that it is
// recorded as our claim and given back at our drop; else the name its word
// there holds, so that its real holder's liveness still judges it. A word
// naming nobody yet (a registration half made) or us for another handle gets
// our name unrecorded, which the sweep takes for no live holder.
std::optional<std::uint64_t> holder_of(std::uint64_t name, bool held_here, std::uint64_t none) {
  const std::uint64_t me = this_process_name();
  if (name == me && held_here) return std::nullopt;
  return name == none || name == 0 ? me : name;
}
std::optional<std::uint64_t> producer_holder(AdaptiveRing& from, std::uint64_t id) {
  return holder_of(from.peers().producer_pid(id).load(std::memory_order_acquire), from.holds_producer(id), 0);
}
std::optional<std::uint64_t> consumer_holder(AdaptiveRing& from, std::uint64_t id) {
  return holder_of(from.peers().consumer_pid(id).load(std::memory_order_acquire), from.holds_consumer(id),
                   L::kNoConsumerPid);
}

// What a backing's peer table says of a producer id past the ring's count:
// no registration of the ring hands one out, so it is damage, and carrying it
// would publish ring files up to it.
std::string producer_past_count(const AdaptiveRing& r, std::uint64_t id, std::uint64_t max_producers) {
  return ring_file_name(r.location().where, ".peers.bin") + " names producer " + std::to_string(id) + ", past the " +
         std::to_string(max_producers) + " producer" + (max_producers == 1 ? "" : "s") +
         " the ring was built for; it is left as it is";
}

std::expected<SharedCapacityRing, CapacityRingError> engine(std::string_view path, std::uint64_t capacity,
                                                            std::uint64_t max_producers, std::uint64_t max_consumers,
                                                            bool create, bool stamped, std::optional<StampKind> kind) {
  if (!capacity_valid(capacity)) return std::unexpected(CapacityRingError::invalid_capacity());
  const std::string base = CapacityAdaptiveRing::first_base(path, capacity);
  KeepingDirectory keeping(builds_path(path), {});
  auto first = create ? AdaptiveRing::create_files(base, max_producers, max_consumers, capacity, keeping.held())
                      : AdaptiveRing::attach_files(base, max_producers, max_consumers, capacity, keeping.held());
  if (!first) return std::unexpected(CapacityRingError::from(first.error()));
  std::optional<StampKind> stamps;
  if (stamped) {
    if (auto region = (*first)->add_stamps(kind); !region) return std::unexpected(CapacityRingError::from(region.error()));
    stamps = (*first)->ordering()->kind();
  }
  auto builds = AtomicCell::create_or_attach(builds_path(path), 8, 0);
  if (!builds) return std::unexpected(CapacityRingError::from(attach_error_as<RingError>(builds.error())));
  auto kept = keeping.kept();
  if (!kept) return std::unexpected(CapacityRingError::from(RingError::io(kept.error().kind())));
  return std::make_shared<CapacityAdaptiveRing>(std::string(path), std::move(*kept), std::move(*first), capacity,
                                                std::move(*builds), max_producers, max_consumers, stamps);
}

Shared<CapacityGeneration> first_generation(SharedAdaptiveRing first, std::uint64_t capacity) {
  auto g = make_shared_value<CapacityGeneration>();
  g->backing = std::move(first);
  g->capacity = capacity;
  return g;
}

// Publication keys; 0 stays unused (an empty cache entry's).
std::atomic<std::uint64_t> g_next_key{1};

// The generation this thread last used, and the publication it belongs to.
// A send or receive whose engine's key has not moved uses it as it stands: a
// SwapCell borrow takes two locked instructions, and each waits some 130 ns
// for the ring's cache-line demotes. One entry per thread, so at most one
// generation per thread outlives its use (until the thread's next call on
// another engine, or its end). The entry is made on the thread's first call
// and freed when the thread ends, by the destructor of a per-thread hook that
// only that first call touches.
thread_local bool t_cache_hook_ended = false;  // set once the hook is gone
struct CacheHook {
  detail::CachedGeneration* owned = nullptr;
  ~CacheHook() {
    t_cache_hook_ended = true;
    detail::cached_generation_slot() = &detail::t_no_generation;
    delete std::exchange(owned, nullptr);
  }
};
thread_local CacheHook t_cache_hook;

detail::CachedGeneration& thread_cache() {
  if (detail::CachedGeneration* c = detail::cached_generation(); c != &detail::t_no_generation) return *c;
  auto* c = new detail::CachedGeneration();
  // A call made while the thread's own teardown runs, after the hook went,
  // keeps its entry until the process ends rather than touch the hook again.
  if (!t_cache_hook_ended) t_cache_hook.owned = c;
  detail::cached_generation_slot() = c;
  return *c;
}

}  // namespace

CapacityGeneration& CapacityAdaptiveRing::load_generation(std::uint64_t key) {
  detail::CachedGeneration& cached = thread_cache();
  // Key read first: a morph published after it makes the next call look again.
  cached.generation = current_.load();
  cached.key = key;
  CapacityGeneration& g = *cached.generation;
  // With no stale backing, every send and receive carries first and then uses
  // the backing: carried once here, the next calls go straight to it.
  cached.plain = nullptr;
  cached.plain_key = 0;
  if (g.stale.empty()) {
    carry(g);
    cached.plain = g.backing.get();
    cached.plain_key = key;
  }
  return g;
}

std::string CapacityAdaptiveRing::first_base(std::string_view path, std::uint64_t capacity) {
  return std::string(path) + ".cap_" + std::to_string(capacity) + ".bin";
}

std::string CapacityAdaptiveRing::build_base(std::string_view path, std::uint64_t capacity, std::uint64_t n) {
  return std::string(path) + ".cap_" + std::to_string(capacity) + "_g" + std::to_string(n) + ".bin";
}

CapacityAdaptiveRing::CapacityAdaptiveRing(std::string path, std::shared_ptr<const KeptDirectory> dir,
                                           SharedAdaptiveRing first, std::uint64_t capacity, AtomicCell builds,
                                           std::uint64_t max_producers, std::uint64_t max_consumers,
                                           std::optional<StampKind> stamps)
    : path_(std::move(path)),
      dir_(std::move(dir)),
      first_(first),
      current_(first_generation(std::move(first), capacity)),
      builds_(std::move(builds)),
      max_producers_(max_producers),
      max_consumers_(max_consumers),
      stamps_(stamps),
      key_(g_next_key.fetch_add(1, std::memory_order_relaxed)) {
  note_published(current_.guard()->backing);
}

void CapacityAdaptiveRing::note_published(const SharedAdaptiveRing& backing) {
  std::lock_guard lock(published_lock_);
  std::erase_if(published_, [](const std::weak_ptr<AdaptiveRing>& b) { return b.expired(); });
  published_.push_back(backing);
}

std::expected<SharedCapacityRing, CapacityRingError> CapacityAdaptiveRing::create(std::string_view path,
                                                                                  std::uint64_t capacity,
                                                                                  std::uint64_t max_producers,
                                                                                  std::uint64_t max_consumers,
                                                                                  std::optional<StampKind> stamps) {
  return engine(path, capacity, max_producers, max_consumers, true, stamps.has_value(), stamps);
}

std::expected<SharedCapacityRing, CapacityRingError> CapacityAdaptiveRing::attach(std::string_view path,
                                                                                  std::uint64_t capacity,
                                                                                  std::uint64_t max_producers,
                                                                                  std::uint64_t max_consumers,
                                                                                  bool stamped) {
  return engine(path, capacity, max_producers, max_consumers, false, stamped, std::nullopt);
}

std::uint64_t CapacityAdaptiveRing::capacity() const { return current_.guard()->capacity; }

std::size_t CapacityAdaptiveRing::stale_count() const { return current_.guard()->stale.size(); }

std::optional<std::uint64_t> CapacityAdaptiveRing::warm_capacity() const {
  auto w = warm_.guard();
  if (!w) return std::nullopt;
  return w->capacity;
}

void CapacityAdaptiveRing::clear_warm() { warm_.swap({}); }

std::expected<SharedAdaptiveRing, CapacityRingError> CapacityAdaptiveRing::build(std::uint64_t capacity) {
  // Shared by every handle of the path: two handles never build at one base.
  const std::uint64_t n = builds_.u64().fetch_add(1, std::memory_order_acq_rel);
  auto made =
      AdaptiveRing::create_files(build_base(path_, capacity, n), max_producers_, max_consumers_, capacity, dir_);
  if (!made) return std::unexpected(CapacityRingError::from(made.error()));
  if (stamps_) {
    if (auto region = (*made)->add_stamps(stamps_); !region) return std::unexpected(CapacityRingError::from(region.error()));
  }
  return std::move(*made);
}

// Carries onto g's backing the ids registered on the backing it replaced after
// the morph read them; its flag exchange sends registrations still working on
// the old generation round again.
void CapacityAdaptiveRing::carry_ids(CapacityGeneration& g) {
  if (!g.stale.empty() && g.previous_superseded) {
    g.previous_superseded->exchange(1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const AdaptiveRing& replaced = *g.stale.back();
    for (std::uint64_t id : producers_of(replaced)) {
      std::string refused;
      if (id >= max_producers_) {
        refused = "LayoutMismatch (" + producer_past_count(replaced, id, max_producers_) + ")";
      } else if (auto claimed = carry_producer(g.stale.back(), *g.backing, id); !claimed) {
        refused = claimed.error().debug();
      }
      if (!refused.empty()) {
        const std::string line = "quenlor: producer " + std::to_string(id) +
                                 " could not be carried onto the backing a capacity morph made active, so what it "
                                 "sends there is refused: " +
                                 refused + "\n";
        std::fputs(line.c_str(), stderr);
      }
    }
    carry_consumers_and_holds(g.stale.back(), *g.backing);
  }
  g.carried.store(1, std::memory_order_release);
}

std::expected<bool, RegistrationError> CapacityAdaptiveRing::carry_producer(const SharedAdaptiveRing& from,
                                                                            AdaptiveRing& to, std::uint64_t id) {
  const auto holder = producer_holder(*from, id);
  note_carried(from, true, id, holder);
  auto claimed = to.claim_producer_id(id, holder);
  // A registration of ours the morph met half made was carried unrecorded.
  if (claimed == false && !holder) keep_as_ours(to, true, id);
  return claimed;
}

void CapacityAdaptiveRing::carry_consumers_and_holds(const SharedAdaptiveRing& from, AdaptiveRing& to) {
  for (std::uint64_t id : consumers_of(*from)) {
    const auto holder = consumer_holder(*from, id);
    note_carried(from, false, id, holder);
    claim_consumer_id(to, id, holder);
    if (!holder) keep_as_ours(to, false, id);
  }
  to.hold_carried(*from);
}

void CapacityAdaptiveRing::note_carried(const SharedAdaptiveRing& from, bool producer, std::uint64_t id,
                                        std::optional<std::uint64_t> holder) {
  // Our name unrecorded is no live holder's: the sweep frees it, and an entry
  // here could later free a registration of ours that took the id since.
  if (!holder || *holder == this_process_name()) return;
  std::lock_guard lock(carried_lock_);
  // Carried on from one of our backings: the holder registered where it came from first.
  for (const CarriedId& c : carried_) {
    if (c.producer == producer && c.id == id && c.holder == *holder) return;
  }
  carried_.push_back(CarriedId{producer, id, *holder, from->shared_peers()});
}

void CapacityAdaptiveRing::free_departed() {
  std::vector<CarriedId> departed;
  {
    std::lock_guard lock(carried_lock_);
    std::erase_if(carried_, [&](const CarriedId& c) {
      const PeerTable& t = *c.origin;
      const std::uint64_t name = t.name_word(c.producer, c.id).load(std::memory_order_acquire);
      if (t.claimed(c.producer, c.id) && name == c.holder) return false;
      departed.push_back(c);
      return true;
    });
  }
  if (departed.empty()) return;
  std::vector<SharedAdaptiveRing> backings;
  {
    std::lock_guard lock(published_lock_);
    for (const std::weak_ptr<AdaptiveRing>& b : published_) {
      if (SharedAdaptiveRing backing = b.lock()) backings.push_back(std::move(backing));
    }
  }
  for (const CarriedId& c : departed) {
    for (const SharedAdaptiveRing& b : backings) {
      if (&b->peers() != c.origin.get()) b->free_carried(c.producer, c.id, c.holder);
    }
  }
}

// A thread's cached generation keeps backings mapped past this drop, a retired
// one too, and a backing's own drop would give its ids back only then: they go
// back now, on every backing, oldest first.
CapacityAdaptiveRing::~CapacityAdaptiveRing() {
  std::vector<std::weak_ptr<AdaptiveRing>> published;
  {
    std::lock_guard lock(published_lock_);
    published.swap(published_);
  }
  for (const std::weak_ptr<AdaptiveRing>& b : published) {
    if (SharedAdaptiveRing backing = b.lock()) backing->give_back_held();
  }
}

SharedAdaptiveRing CapacityAdaptiveRing::current_backing() {
  free_departed();
  auto g = current_.guard();
  carry(*g);
  return g->backing;
}

std::expected<void, CapacityRingError> CapacityAdaptiveRing::morph_to(std::uint64_t target) {
  if (!capacity_valid(target)) return std::unexpected(CapacityRingError::invalid_capacity());
  free_departed();
  for (;;) {
    Generation g = current_.load();
    carry(*g);
    const RingShape shape = g->backing->shape();
    if (target == g->capacity) return {};
    // The mode runs on in the new backing: one no ring writes is damage, and
    // no backing is built to carry it.
    const OrderingRegion* from = g->backing->ordering();
    const std::optional<OrderingMode> mode = from != nullptr ? from->mode() : std::nullopt;
    if (from != nullptr && !mode) {
      return std::unexpected(CapacityRingError::from(RingRefusal(RingError::layout_mismatch(), from->unsound().value_or(""))));
    }
    // Read before anything is built: a damaged bitmap naming ids up to 4095
    // would otherwise have the new backing publish ring files for every one.
    // Ids registered after this read are the carry step's.
    const std::vector<std::uint64_t> producers = producers_of(*g->backing);
    if (!producers.empty() && producers.back() >= max_producers_) {
      const auto past = std::ranges::find_if(producers, [&](std::uint64_t id) { return id >= max_producers_; });
      return std::unexpected(CapacityRingError::from(
          RingRefusal(RingError::layout_mismatch(), producer_past_count(*g->backing, *past, max_producers_))));
    }
    SharedAdaptiveRing b;
    bool warm_hit = false;
    if (Shared<WarmBacking> w = warm_.load(); w && w->capacity == target) {
      Shared<WarmBacking> none;
      if (warm_.compare_swap(w.get(), none)) {
        b = w->ring;
        warm_hit = true;
      }
    }
    if (!b) {
      auto built = build(target);
      if (!built) return std::unexpected(built.error());
      b = std::move(*built);
    }
    // The ordering state runs on in the new backing, the mode last.
    if (from != nullptr && b->ordering() != nullptr) {
      OrderingRegion& to = *b->ordering();
      to.stamp_counter().store(from->stamp_counter().load(std::memory_order_acquire), std::memory_order_relaxed);
      to.inversions().store(from->inversions().load(std::memory_order_acquire), std::memory_order_relaxed);
      // A send racing the morph lands in the old backing (drained first): the
      // new one counts its stamp as settled rather than wait on it for ever.
      for (std::uint64_t p = 0; p < OrderingLayout::kEntries; ++p) {
        const std::uint64_t last = from->taken(p).load(std::memory_order_acquire);
        to.taken(p).store(last, std::memory_order_relaxed);
        to.settled(p).store(last, std::memory_order_relaxed);
      }
      to.set_mode(from->mode().value_or(*mode));  // as read above, should the word be damaged since
    }
    for (std::uint64_t id : producers) {
      if (auto claimed = carry_producer(g->backing, *b, id); !claimed) {
        return std::unexpected(CapacityRingError::from(claimed.error()));
      }
    }
    carry_consumers_and_holds(g->backing, *b);
    if (b->shape() != shape) {
      b->set_auto_shape(false);
      if (auto set = b->set_shape(shape); !set) return std::unexpected(CapacityRingError::from(set.error()));
    }
    auto next = make_shared_value<CapacityGeneration>();
    bool first_retired = false;
    for (const SharedAdaptiveRing& s : g->stale) {
      // Retired once drained, unless someone still holds it outside the list (the
      // first backing's own hold aside: it keeps the path's ids, not the items).
      if (s.use_count() == (s == first_ ? 2 : 1) && s->is_empty()) {
        first_retired |= s == first_;
        continue;
      }
      next->stale.push_back(s);
    }
    next->stale.push_back(g->backing);
    next->backing = b;
    next->capacity = target;
    next->previous_superseded = g->superseded;
    next->carried.store(0, std::memory_order_relaxed);
    if (current_.compare_swap(g.get(), next)) {
      note_published(b);  // `next` is the cell's now
      // Its consumers read it no more: their ids there go back, and with them the
      // rings they own, to the consumers of the handles that still read it.
      if (first_retired) first_->give_back_held(/*producers=*/false);
      if (warm_hit) warm_hits_.fetch_add(1, std::memory_order_relaxed);
      pin_generation_.fetch_add(1, std::memory_order_acq_rel);
      // An exchange, not a store: a thread that reads the key a later morph
      // left then also sees every earlier morph's publication (each joins the
      // release sequence), so two morphs racing here cannot leave it the
      // older generation under the newest key.
      key_.exchange(g_next_key.fetch_add(1, std::memory_order_relaxed), std::memory_order_acq_rel);
      return {};
    }
    // Another morph published first: this build is dropped (its number stays used).
  }
}

std::expected<void, CapacityRingError> CapacityAdaptiveRing::prewarm(std::uint64_t target) {
  if (!capacity_valid(target)) return std::unexpected(CapacityRingError::invalid_capacity());
  if (warm_capacity() == target) return {};
  auto built = build(target);
  if (!built) return std::unexpected(built.error());
  warm_.swap(make_shared_value<WarmBacking>(WarmBacking{target, std::move(*built)}));
  return {};
}

std::expected<std::uint64_t, RingError> CapacityAdaptiveRing::recv_stale_first(CapacityGeneration& g,
                                                                               std::uint64_t consumer,
                                                                               std::span<std::byte> out,
                                                                               bool may_wait, bool* blocked,
                                                                               const Interrupt& stop) {
  for (const SharedAdaptiveRing& s : g.stale) {
    std::optional<std::chrono::steady_clock::time_point> until;
    RefusalBackoff backoff(stop);
    for (;;) {
      auto got = s->recv(consumer, out);
      if (got) {
        stale_pops_.fetch_add(1, std::memory_order_relaxed);
        return got;
      }
      if (got.error().code != RingError::Code::Empty) return got;
      if (s->is_empty()) break;
      // Items this consumer may not be able to take (not yet published, or
      // another consumer's): nothing newer is taken meanwhile, and the wait
      // is bounded.
      if (!may_wait) {
        if (blocked != nullptr) *blocked = true;
        return std::unexpected(RingError::of(RingError::Code::Empty));
      }
      const auto now = std::chrono::steady_clock::now();
      if (!until) until = now + kStaleWait;
      if (now >= *until || backoff.stop_requested()) return std::unexpected(RingError::of(RingError::Code::Empty));
      backoff.refused();
    }
  }
  carry(g);
  return g.backing->recv(consumer, out);
}

std::expected<void, RingError> CapacityAdaptiveRing::set_ordering_mode(OrderingMode mode) {
  auto g = current_.guard();
  // Stale backings first: a reader walking them and the current one applies one discipline.
  for (const SharedAdaptiveRing& s : g->stale) {
    if (s->ordering() == nullptr) return std::unexpected(RingError::of(RingError::Code::NotStamped));
    s->ordering()->set_mode(mode);
  }
  if (g->backing->ordering() == nullptr) return std::unexpected(RingError::of(RingError::Code::NotStamped));
  g->backing->ordering()->set_mode(mode);
  return {};
}

std::optional<OrderingMode> CapacityAdaptiveRing::ordering_mode() const {
  auto g = current_.guard();
  if (const OrderingRegion* region = g->backing->ordering()) return region->mode();
  return std::nullopt;
}

std::optional<std::string> CapacityAdaptiveRing::unsound() const {
  auto g = current_.guard();
  for (const SharedAdaptiveRing& s : g->stale) {
    if (auto found = s->unsound()) return found;
  }
  return g->backing->unsound();
}

std::uint64_t CapacityAdaptiveRing::inversions() const {
  auto g = current_.guard();
  if (const OrderingRegion* region = g->backing->ordering()) return region->inversions().load(std::memory_order_acquire);
  return 0;
}

std::expected<std::uint64_t, RegistrationError> CapacityAdaptiveRing::register_producer() {
  free_departed();
  // Ids the first backing granted that a copy on the current one still holds for
  // another: kept there until the end, so that the next grant is another id.
  std::vector<std::uint64_t> passed;
  auto answer = [&](std::expected<std::uint64_t, RegistrationError> id) {
    for (std::uint64_t p : passed) release_producer_id(*first_, p);
    return id;
  };
  for (;;) {
    // Ids past the count are the ring's to refuse: a morph takes them for
    // damage rather than publish ring files up to them.
    auto id = first_->register_producer(max_producers_);
    if (!id) return answer(id);
    for (;;) {
      Generation g = current_.load();
      carry(*g);
      AdaptiveRing& backing = *g->backing;
      if (&backing != first_.get()) {
        auto taken = take_granted(backing, *id);
        if (!taken) {
          release_producer_id(*first_, *id);
          return answer(std::unexpected(taken.error()));
        }
        if (!*taken) break;
      }
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (g->superseded->load(std::memory_order_acquire) == 0) return answer(id);
      // A later generation may never have carried it: taken there too. The first
      // backing keeps the path's grant.
      if (&backing != first_.get()) release_producer_id(backing, *id);
    }
    passed.push_back(*id);
  }
}

std::expected<bool, RegistrationError> CapacityAdaptiveRing::take_granted(AdaptiveRing& backing, std::uint64_t id) {
  for (int tries = 0; tries < 2; ++tries) {
    auto claimed = backing.claim_producer_id(id);
    if (!claimed) {
      if (claimed.error().code == RegistrationError::Code::GrowthFailed) release_producer_id(backing, id);
      return claimed;
    }
    // A copy naming this process unrecorded (a morph carried it for another handle of
    // ours, which gave it back on the first backing since) is ours from now on.
    if (!*claimed) keep_as_ours(backing, true, id);
    if (*claimed || backing.peers().producer_pid(id).load(std::memory_order_acquire) == this_process_name()) {
      backing.hold_producer(id);
      return true;
    }
    // A copy for a holder that gave the id back on the first backing (it granted it
    // to us) or whose process ended.
    free_departed();
    backing.sweep_dead();
  }
  return false;
}

std::expected<std::uint64_t, RegistrationError> CapacityAdaptiveRing::register_consumer() {
  free_departed();
  for (;;) {
    Generation g = current_.load();
    carry(*g);
    auto id = g->backing->register_consumer();
    if (!id) return id;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (g->superseded->load(std::memory_order_acquire) == 0) return id;
    g->backing->release_consumer(*id);
  }
}

}  // namespace quenlor
