// Producer and consumer registration in the peer table, ring-pair publication,
// Mpmc ownership, the dead-peer sweep and resynchronisation of a handle.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <mutex>
#include <string>

#include "vrel/adaptive/adaptive_ring.hpp"
#include "vrel/adaptive/ring_debug.hpp"
#include "vrel/base/own_claims.hpp"
#include "vrel/base/process_id.hpp"

namespace quenlor {

namespace {

using L = PeerTableLayout;
constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

// A process as the table names it: its pid in the low half, the low half of its
// start time above it (process_name), so that a registration whose process ended
// is swept even while another process runs under its pid.
std::uint64_t own_name() noexcept { return this_process_name(); }

// Our name in a registration's word, recorded as a registration of ours first, so that
// a thread of ours that finds it there never takes it for a dead namesake's.
void name_us_in(std::atomic_ref<std::uint64_t> word, const void* place) noexcept {
  own_claim_taking(place);
  word.store(own_name(), std::memory_order_release);
}

// Sets the lowest clear bit below id `below` of words [0, words) by
// compare-and-swap of the whole word; the id, or none when every bit below it
// is set.
template <class Word>
std::optional<std::uint64_t> claim_lowest(std::uint64_t words, Word word, std::uint64_t below = kAllOnes) {
  for (std::uint64_t w = 0; w < words && 64 * w < below; ++w) {
    // Bits at `below` and past it count as taken.
    const std::uint64_t past = below - 64 * w >= 64 ? 0 : kAllOnes << (below - 64 * w);
    std::atomic_ref<std::uint64_t> bits = word(w);
    std::uint64_t seen = bits.load(std::memory_order_acquire);
    while ((seen | past) != kAllOnes) {
      const int bit = std::countr_one(seen | past);
      if (bits.compare_exchange_weak(seen, seen | (std::uint64_t{1} << bit), std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
        return 64 * w + static_cast<std::uint64_t>(bit);
      }
    }
  }
  return std::nullopt;
}

// What producer (or consumer) `id`'s name word holds once the id is free: 0 for
// a producer; all ones for a consumer, whose rings keep its id as owner, as a
// dead one's, so that receivers take them over.
constexpr std::uint64_t freed_name(bool producer) noexcept { return producer ? 0 : kAllOnes; }

// Clears producer (or consumer) `id`'s bit; only the one who cleared it lowers
// the count and steps the generation, so of several sweepers one counts it.
void unclaim(const PeerTable& t, bool producer, std::uint64_t id) noexcept {
  const std::uint64_t mask = std::uint64_t{1} << (id % 64);
  if ((t.bits(producer, id / 64).fetch_and(~mask, std::memory_order_acq_rel) & mask) == 0) return;
  t.count(producer).fetch_sub(1, std::memory_order_acq_rel);
  t.step_generation();
}

// Gives back producer (or consumer) `id` where its word names us: the name swapped
// out, the bit cleared, and only then the claim forgotten (which may take system calls:
// a process killed among them leaves nothing half given back). Whether it was ours: a
// word that names another is left as it is.
bool give_back_ours(const PeerTable& t, bool producer, std::uint64_t id) noexcept {
  std::uint64_t seen = own_name();
  if (!t.name_word(producer, id).compare_exchange_strong(seen, freed_name(producer), std::memory_order_acq_rel)) {
    return false;
  }
  unclaim(t, producer, id);
  own_claim_dropped(t.place(producer, id));
  return true;
}

// Producer `id`, claimed already, for `holder` (none: this process, recorded as a claim
// of ours) where the process its word names has ended: the name swapped for the new one
// in one step, the claim kept. A sweep would free it, but a caller that was told the id
// is its own (another table's grant) must not find it freed under it later. Whether it
// was taken over.
bool take_over_ended(const PeerTable& t, std::uint64_t id, std::optional<std::uint64_t> holder) noexcept {
  auto word = t.producer_pid(id);
  const void* place = t.producer_place(id);
  const std::uint64_t me = own_name();
  const std::uint64_t next = holder.value_or(me);
  std::uint64_t seen = word.load(std::memory_order_acquire);
  if (seen == 0) return false;  // being named, or given back
  if (seen == me) {
    // A dead namesake's only where no registration of ours stands there.
    return own_claim_settle(place, [&] {
      std::uint64_t ours = me;
      return word.compare_exchange_strong(ours, next, std::memory_order_acq_rel);
    }, /*keep=*/!holder);
  }
  if (!registration_ended(place, seen)) return false;
  if (!holder) own_claim_taking(place);
  if (word.compare_exchange_strong(seen, next, std::memory_order_acq_rel)) return true;
  if (!holder) own_claim_take_failed(place);
  return false;
}

// Drops one occurrence of `id` from a handle's held ids.
void forget(std::mutex& lock, std::vector<std::uint64_t>& held, std::uint64_t id) {
  std::lock_guard guard(lock);
  if (auto at = std::find(held.begin(), held.end(), id); at != held.end()) held.erase(at);
}

std::string bracketed(const std::vector<std::uint64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
  return out + "]";
}

}  // namespace

std::vector<std::uint64_t> AdaptiveRing::claimed_consumers() const {
  std::vector<std::uint64_t> ids;
  for (std::uint64_t w = 0; w < L::kConsumerWords; ++w) {
    std::uint64_t bits = peers_->consumer_bits(w).load(std::memory_order_acquire);
    while (bits != 0) {
      ids.push_back(64 * w + static_cast<std::uint64_t>(std::countr_zero(bits)));
      bits &= bits - 1;
    }
  }
  return ids;
}

void AdaptiveRing::repick_sole_consumer() {
  if (peers_->consumer_claimed(sole_consumer())) return;
  auto claimed = claimed_consumers();
  sole_consumer_.store(claimed.empty() ? 0 : claimed.front(), std::memory_order_relaxed);
}

std::uint64_t AdaptiveRing::pairs_held() const {
  return std::min(mpsc_->list.size(), mpmc_->list.size());
}

void AdaptiveRing::add_pairs(std::uint64_t from, const OpenedPairs& opened) {
  std::vector<SharedSpscRing> mpsc, mpmc;
  for (const auto& [a, b] : opened.pairs) {
    mpsc.push_back(a);
    mpmc.push_back(b);
  }
  mpsc_->list.extend(from, mpsc);
  mpmc_->list.extend(from, mpmc);
}

std::expected<void, RingError> AdaptiveRing::publish_rings(std::uint64_t count) {
  const std::uint64_t published = peers_->published_rings().load(std::memory_order_acquire);
  const std::uint64_t held = pairs_held();
  if (held < count) {
    OpenedPairs opened = open_pairs(held, count, /*create=*/true);
    if (opened.failure) return std::unexpected(*opened.failure);  // the pairs made here are dropped
    add_pairs(held, opened);
  }
  if (published < count) {
    peers_->raise_published(static_cast<std::uint32_t>(count));
    peers_->step_generation();
  }
  return {};
}

void AdaptiveRing::sweep_dead() {
  const std::uint64_t me = own_name();
  const PeerTable& t = *peers_;
  auto judge = [&](bool producer) {
    const std::uint64_t words = producer ? L::kProducerWords : L::kConsumerWords;
    const std::uint64_t freed = freed_name(producer);
    for (std::uint64_t w = 0; w < words; ++w) {
      std::uint64_t bits = t.bits(producer, w).load(std::memory_order_acquire);
      while (bits != 0) {
        const std::uint64_t id = 64 * w + static_cast<std::uint64_t>(std::countr_zero(bits));
        bits &= bits - 1;
        auto word = t.name_word(producer, id);
        const void* place = t.place(producer, id);
        const std::uint64_t pid = word.load(std::memory_order_acquire);
        if (pid == 0 || pid == kAllOnes) continue;
        if (pid == me) {
          // A dead namesake's (our pid, our clock tick) where no registration of ours
          // stands: freed with our registrations held off, so none of ours that lands
          // in the word meanwhile is freed under its thread.
          const bool freed_it = own_claim_settle(place, [&] {
            std::uint64_t seen = me;
            return word.compare_exchange_strong(seen, freed, std::memory_order_acq_rel);
          });
          if (!freed_it) continue;
        } else {
          if (!registration_ended(place, pid)) continue;
          if (sweep_judged_for_tests) [[unlikely]] sweep_judged_for_tests(producer, id);
          // Only the name judged: while the judgement read /proc, another sweeper may
          // have freed the id and a registration taken it, whose name a plain store
          // would wipe out (and the bit with it) under its live holder.
          std::uint64_t seen = pid;
          if (!word.compare_exchange_strong(seen, freed, std::memory_order_acq_rel)) continue;
        }
        if (ring_debug_enabled()) {
          ring_debug_print(std::string(producer ? "producer " : "consumer ") + std::to_string(id) +
                           " of ended process " + std::to_string(named_pid(pid)) + " freed");
        }
        unclaim(t, producer, id);
      }
    }
  };
  judge(true);
  judge(false);
}

// Whether pairs `from` .. `to` - 1, which could not be opened (`failure`), are gone
// with their producers: their names removed (a drop removes them for everyone) and
// no producer id among them held by a live process. What such a producer sent was
// received or went with the queue; nothing a live producer sends is missed.
bool AdaptiveRing::pairs_went_with_their_producers(std::uint64_t from, std::uint64_t to,
                                                   const RingError& failure) const {
  if (failure.code != RingError::Code::IoError || failure.kind != IoErrorKind::NotFound) return false;
  for (std::uint64_t p = from; p < to; ++p) {
    if (!producer_gone(p)) return false;
  }
  return true;
}

void AdaptiveRing::resync(std::uint64_t generation) {
  sweep_dead();
  repick_sole_consumer();
  // Never more pairs than producer ids, whatever a damaged table says.
  const std::uint64_t published =
      std::min<std::uint64_t>(peers_->published_rings().load(std::memory_order_acquire), L::kMaxProducers);
  const std::uint64_t held = pairs_held();
  if (held < published) {
    OpenedPairs opened = open_pairs(held, published, /*create=*/false);
    if (opened.failure && !pairs_went_with_their_producers(held + opened.pairs.size(), published, *opened.failure)) {
      std::string line = "quenlor: " + location_.description() +
                         " could not open every per-producer pair other handles published, so what their "
                         "producers send is not received through this handle: " +
                         opened.failure->debug() + "\n";
      std::fputs(line.c_str(), stderr);
    }
    add_pairs(held, opened);
  }
  open_shm_frames_quietly();
  mark_shapes_holding_items();
  // Not retried until the table changes again when the rule fails.
  if (adapt_shape()) seen_generation_.store(generation, std::memory_order_release);
}

std::expected<std::uint64_t, RegistrationError> AdaptiveRing::register_producer(std::uint64_t below) {
  own_claims_ready();
  const PeerTable& t = *peers_;
  t.producer_count().fetch_add(1, std::memory_order_acq_rel);
  auto claim = [&] {
    return claim_lowest(L::kProducerWords, [&](std::uint64_t w) { return t.producer_bits(w); }, below);
  };
  auto id = claim();
  if (!id) {
    // Ids of processes that ended are free again (a program run anew on a
    // ring whose files stayed): swept, then looked for once more.
    sweep_dead();
    id = claim();
  }
  if (!id) {
    t.producer_count().fetch_sub(1, std::memory_order_acq_rel);
    return std::unexpected(RegistrationError::of(RegistrationError::Code::TooManyProducers));
  }
  name_us_in(t.producer_pid(*id), t.producer_place(*id));
  t.step_generation();
  if (*id >= t.published_rings().load(std::memory_order_acquire) || *id >= pairs_held()) {
    if (!publish_rings(*id + 1)) {
      give_back_ours(t, true, *id);
      return std::unexpected(RegistrationError::of(RegistrationError::Code::GrowthFailed));
    }
  }
  resync_if_moved();
  adapt_shape();
  hold_producer(*id);
  return *id;
}

std::expected<std::uint64_t, RegistrationError> AdaptiveRing::register_consumer() {
  own_claims_ready();
  const PeerTable& t = *peers_;
  t.consumer_count().fetch_add(1, std::memory_order_acq_rel);
  auto id = claim_lowest(L::kConsumerWords, [&](std::uint64_t w) { return t.consumer_bits(w); });
  if (!id) {
    t.consumer_count().fetch_sub(1, std::memory_order_acq_rel);
    return std::unexpected(RegistrationError::of(RegistrationError::Code::TooManyConsumers));
  }
  name_us_in(t.consumer_pid(*id), t.consumer_place(*id));
  t.step_generation();
  hold_consumer(*id);
  rebalance();
  return *id;
}

std::expected<bool, RegistrationError> AdaptiveRing::claim_producer_id(std::uint64_t id,
                                                                      std::optional<std::uint64_t> holder) {
  if (id >= L::kMaxProducers) return std::unexpected(RegistrationError::of(RegistrationError::Code::TooManyProducers));
  own_claims_ready();
  const PeerTable& t = *peers_;
  t.producer_count().fetch_add(1, std::memory_order_acq_rel);
  const std::uint64_t mask = std::uint64_t{1} << (id % 64);
  if ((t.producer_bits(id / 64).fetch_or(mask, std::memory_order_acq_rel) & mask) != 0) {
    t.producer_count().fetch_sub(1, std::memory_order_acq_rel);
    if (!take_over_ended(t, id, holder)) return false;
  } else if (holder) {
    t.producer_pid(id).store(*holder, std::memory_order_release);
  } else {
    name_us_in(t.producer_pid(id), t.producer_place(id));
  }
  t.step_generation();
  bool grown = true;
  if (id >= t.published_rings().load(std::memory_order_acquire) || id >= pairs_held()) {
    grown = publish_rings(id + 1).has_value();
  }
  resync_if_moved();
  adapt_shape();
  if (!grown) return std::unexpected(RegistrationError::of(RegistrationError::Code::GrowthFailed));
  return true;
}

void AdaptiveRing::release_consumer(std::uint64_t c) {
  forget(held_lock_, held_consumers_, c);
  leave_lease(c);
  const PeerTable& t = *peers_;
  // Taken over since (its word names another): its rings are its new holder's.
  if (c < L::kMaxConsumers && t.consumer_pid(c).load(std::memory_order_acquire) != own_name()) return;
  std::vector<std::uint64_t> rest = claimed_consumers();
  std::erase(rest, c);
  const std::uint64_t published =
      std::min<std::uint64_t>(t.published_rings().load(std::memory_order_acquire), L::kOwnerWords);
  for (std::uint64_t i = 0; i < published; ++i) {
    auto word = t.owner_word(i);
    std::uint64_t seen = word.load(std::memory_order_acquire);
    const std::uint64_t next = rest.empty() ? L::kUnowned : OwnerWord{rest[i % rest.size()], L::kNobody}.word();
    while (OwnerWord::of(seen).owner == c &&
           !word.compare_exchange_weak(seen, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
  }
  if (c < L::kMaxConsumers) give_back_ours(t, false, c);
  repick_sole_consumer();
  adapt_shape();
}

void AdaptiveRing::release_producer(std::uint64_t p) {
  forget(held_lock_, held_producers_, p);
  const PeerTable& t = *peers_;
  if (p < L::kMaxProducers) give_back_ours(t, true, p);
  adapt_shape();
}

void AdaptiveRing::hold_producer(std::uint64_t id) {
  std::lock_guard lock(held_lock_);
  held_producers_.push_back(id);
}

void AdaptiveRing::hold_consumer(std::uint64_t id) {
  std::lock_guard lock(held_lock_);
  held_consumers_.push_back(id);
}

bool AdaptiveRing::free_carried(bool producer, std::uint64_t id, std::uint64_t holder) {
  const PeerTable& t = *peers_;
  if (id >= PeerTable::max_ids(producer)) return false;
  std::uint64_t seen = holder;
  if (!t.name_word(producer, id).compare_exchange_strong(seen, freed_name(producer), std::memory_order_acq_rel)) {
    return false;
  }
  unclaim(t, producer, id);
  if (!producer) repick_sole_consumer();
  adapt_shape();
  return true;
}

bool AdaptiveRing::holds_producer(std::uint64_t id) {
  std::lock_guard lock(held_lock_);
  return std::ranges::find(held_producers_, id) != held_producers_.end();
}

bool AdaptiveRing::holds_consumer(std::uint64_t id) {
  std::lock_guard lock(held_lock_);
  return std::ranges::find(held_consumers_, id) != held_consumers_.end();
}

void AdaptiveRing::hold_carried(AdaptiveRing& replaced) {
  if (&replaced == this) return;
  std::vector<std::uint64_t> producers, consumers;
  {
    std::lock_guard lock(replaced.held_lock_);
    producers = replaced.held_producers_;
    consumers = replaced.held_consumers_;
  }
  const PeerTable& t = *peers_;
  std::lock_guard lock(held_lock_);
  auto hold = [](std::vector<std::uint64_t>& held, std::uint64_t id) {
    if (std::ranges::find(held, id) == held.end()) held.push_back(id);
  };
  for (std::uint64_t p : producers) {
    if (t.producer_claimed(p)) hold(held_producers_, p);
  }
  for (std::uint64_t c : consumers) {
    if (t.consumer_claimed(c)) hold(held_consumers_, c);
  }
}

// Only ids the table still names this process for: a child that inherited the
// handle through fork, or a handle whose id was swept and taken again, gives
// back nothing of another's.
void AdaptiveRing::give_back_held(bool give_producers) {
  std::vector<std::uint64_t> producers, consumers;
  {
    std::lock_guard lock(held_lock_);
    if (give_producers) producers.swap(held_producers_);
    consumers.swap(held_consumers_);
  }
  const PeerTable& t = *peers_;
  const std::uint64_t me = own_name();
  for (std::uint64_t c : consumers) {
    if (c < L::kMaxConsumers && t.consumer_pid(c).load(std::memory_order_acquire) == me) release_consumer(c);
  }
  for (std::uint64_t p : producers) {
    if (p < L::kMaxProducers && t.producer_pid(p).load(std::memory_order_acquire) == me) release_producer(p);
  }
}

void AdaptiveRing::rebalance() {
  const PeerTable& t = *peers_;
  repick_sole_consumer();
  const std::vector<std::uint64_t> claimed = claimed_consumers();
  const bool debug = ring_debug_enabled();
  if (claimed.empty()) {
    if (debug) ring_debug_print("rebalance found no claimed consumer slots");
  } else {
    const std::uint64_t published = t.published_rings().load(std::memory_order_acquire);
    if (debug) {
      ring_debug_print("rebalance over slots " + bracketed(claimed) + ", " + std::to_string(published) +
                       " published ring(s)");
    }
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(published, L::kOwnerWords); ++i) {
      const std::uint64_t target = claimed[i % claimed.size()];
      auto word = t.owner_word(i);
      std::uint64_t seen = word.load(std::memory_order_acquire);
      const OwnerWord now = OwnerWord::of(seen);
      if (debug) {
        ring_debug_print("  ring " + std::to_string(i) + " owner " + std::to_string(now.owner) + " pending " +
                         std::to_string(now.pending) + " -> " + std::to_string(target));
      }
      if (now.owner == target) continue;
      if (now.owner == L::kNobody) {
        std::uint64_t unowned = L::kUnowned;  // a lost race is left alone
        word.compare_exchange_strong(unowned, OwnerWord{target, L::kNobody}.word(), std::memory_order_acq_rel);
        continue;
      }
      if (now.pending == target) continue;
      // The owner hands the ring over at its next scan.
      for (;;) {
        const OwnerWord o = OwnerWord::of(seen);
        if (o.owner == target || o.owner == L::kNobody) break;
        if (word.compare_exchange_weak(seen, OwnerWord{o.owner, target}.word(), std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
          break;
        }
      }
    }
  }
  resync_if_moved();
  adapt_shape();
}

}  // namespace quenlor
