// Stamped sends and ordered receives of an adaptive ring: stamps, the drainer
// lease, the merge by stamp and the unordered delivery with its inversions.
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

#include "vrel/adaptive/adaptive_ring.hpp"
#include "vrel/base/cpu_pause.hpp"
#include "vrel/base/little_endian.hpp"
#include "vrel/base/own_claims.hpp"
#include "vrel/base/process_id.hpp"

namespace quenlor {

namespace {

using O = OrderingLayout;
constexpr std::uint64_t kRecord = SpscRingLayout::kSlotBytes;  // stamp + 56 bytes
constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
// How old a candidate must be before it goes out while some ring is empty: a
// producer whose stamp is older may still be on its way.
constexpr std::uint64_t kTscAge = 8192;
constexpr std::uint64_t kMonotonicAge = 2000;
// How far `progress` runs past `lease_mark` before a contender takes the lease; a
// contender that finds the holder's process ended runs it there itself.
constexpr std::uint64_t kTakeoverProgress = 4;

std::unexpected<RingError> fail(RingError::Code c) { return std::unexpected(RingError::of(c)); }

// The drainer token: (pid << 32) | consumer id, as ever, with the low 24 bits of the
// holder's start time in the bits between (8 to 31) that a consumer id below 256
// leaves free, so a holder whose pid another process took since is told apart.
constexpr unsigned kTokenStartBits = 24;
std::uint64_t drainer_token(std::uint64_t consumer) noexcept {
  return std::uint64_t{static_cast<std::uint32_t>(this_process_id())} << 32 |
         this_process_start_bits(kTokenStartBits) << 8 | consumer;
}
// Whether a token names this very process (its pid and start bits).
bool token_names_us(std::uint64_t token) noexcept {
  const auto pid = static_cast<std::int32_t>(token >> 32);
  const std::uint64_t start = (token >> 8) & ((std::uint64_t{1} << kTokenStartBits) - 1);
  return pid == this_process_id() && start == this_process_start_bits(kTokenStartBits);
}
// Whether the holder a token names runs: another process by its pid and start time; our
// own without asking the kernel, live only while a consumer of ours holds the lease
// (else a dead predecessor that bore our pid and started in our clock tick holds it).
bool token_holder_alive(std::uint64_t token, const void* place) noexcept {
  if (token_names_us(token)) return own_claim_held(place);
  const auto pid = static_cast<std::int32_t>(token >> 32);
  const std::uint64_t start = (token >> 8) & ((std::uint64_t{1} << kTokenStartBits) - 1);
  return pid > 0 && !process_ended(pid, start, kTokenStartBits);
}

}  // namespace

std::expected<void, RingRefusal> AdaptiveRing::add_stamps(std::optional<StampKind> kind) {
  if (ordering_) return {};
  if (shape() == RingShape::Vyukov) return fail(RingError::Code::LayoutMismatch);
  std::expected<SharedOrderingRegion, RingRefusal> region = std::unexpected(RingError::layout_mismatch());
  switch (location_.kind) {
    case RingLocation::Kind::Anonymous: region = OrderingRegion::make_anonymous(kind); break;
    case RingLocation::Kind::Files: {
      const HoldingKept holding(location_.dir);
      region = OrderingRegion::at_file(location_.where, location_.created, kind);
      break;
    }
    case RingLocation::Kind::SharedMemory:
      region = OrderingRegion::at_shm(location_.where, location_.created, kind);
      break;
  }
  if (!region) return std::unexpected(region.error());
  ordering_ = std::move(*region);
  return {};
}

std::optional<std::string> AdaptiveRing::unsound() const {
  if (ordering_) return ordering_->unsound();
  return std::nullopt;
}

bool AdaptiveRing::producer_gone(std::uint64_t p) const {
  if (p >= PeerTableLayout::kMaxProducers) return true;
  const std::uint64_t pid = peers_->producer_pid(p).load(std::memory_order_acquire);
  // 0 or all ones: swept, released or never registered.
  return pid == 0 || pid == kAllOnes || registration_ended(peers_->producer_place(p), pid);
}

// ---- sending --------------------------------------------------------------------------

// The ring a stamped send of `item_size` bytes by `producer` goes into.
inline std::expected<SpscRingHandle*, RingError> AdaptiveRing::stamped_target(std::uint64_t producer, std::size_t item_size) {
  if (item_size > kStampedPayload || producer >= O::kEntries) return fail(RingError::Code::PayloadTooLarge);
  resync_if_moved();
  // The one SPSC ring is every producer's: no list to look in, and a tag
  // that names a shape needs no check.
  if (shape_tag() == static_cast<std::uint8_t>(RingShape::Spsc)) return spsc_.get();
  auto ring = producer_ring(shape(), producer);
  if (!ring) return fail(RingError::Code::LayoutMismatch);  // Vyukov
  return *ring;
}

std::expected<void, RingError> AdaptiveRing::send_stamped_any_shape(std::uint64_t producer,
                                                                    std::span<const std::byte> item) {
  auto target = stamped_target(producer, item.size());
  if (!target) return std::unexpected(target.error());
  return push_stamped(**target, producer, item);
}

std::expected<std::uint64_t, RingError> AdaptiveRing::send_stamped_run(std::uint64_t producer,
                                                                       const std::byte* items,
                                                                       std::size_t item_size, std::uint64_t count) {
  if (!ordering_) return fail(RingError::Code::NotStamped);
  auto target = stamped_target(producer, item_size);
  if (!target) return std::unexpected(target.error());
  if (count == 0) return 0;
  OrderingRegion& order = *ordering_;
  struct Record {
    std::byte bytes[kRecord];
    std::size_t length;
    const std::byte* data() const noexcept { return bytes; }
    std::size_t size() const noexcept { return length; }
  };
  constexpr std::uint64_t kChunk = 64;  // 4 KiB of records on the stack
  std::array<Record, kChunk> chunk;
  std::uint64_t sent = 0;
  while (sent < count) {
    const std::uint64_t k = std::min(kChunk, count - sent);
    const std::uint64_t first = order.take_stamps(producer, k);
    for (std::uint64_t i = 0; i < k; ++i) {
      store_le(reinterpret_cast<std::uint8_t*>(chunk[i].bytes), first + i);
      if (item_size != 0) std::memcpy(chunk[i].bytes + 8, items + (sent + i) * item_size, item_size);
      chunk[i].length = 8 + item_size;
    }
    const std::uint64_t pushed = (*target)->push_fitting_run(std::span<const Record>(chunk.data(), k));
    // Refused or not, the stamps are used: a drainer waiting on them may go on.
    order.settle(producer, first + (k - 1));
    sent += pushed;
    if (pushed < k) break;
  }
  return sent;
}

// ---- receiving ------------------------------------------------------------------------

std::expected<AdaptiveRing::StampedItem, RingError> AdaptiveRing::recv_stamped_any_shape(std::uint64_t consumer,
                                                                                         std::span<std::byte> out) {
  if (!ordering_) return fail(RingError::Code::NotStamped);
  if (consumer >= O::kConsumers || out.size() < kStampedPayload) return fail(RingError::Code::PayloadTooLarge);
  resync_if_moved();
  const RingShape current = shape();
  // A mode no ring writes is damage from outside: answered, never acted on.
  const std::optional<OrderingMode> read = ordering_->mode();
  if (!read) [[unlikely]] return fail(RingError::Code::LayoutMismatch);
  const OrderingMode mode = *read;
  if (mode == OrderingMode::Unordered) return recv_unordered(current, consumer, out.data());
  if (auto held = hold_lease(consumer); !held) return std::unexpected(held.error());
  for (RingShape t : reading_order(current, walked_shapes())) {
    auto got = merge_shape(t, consumer, mode, out.data());
    if (got || got.error().code != RingError::Code::Empty) return got;
  }
  return fail(RingError::Code::Empty);
}

// The drainer lease: one consumer at a time merges. A holder keeps the lease
// while its process lives, however long it pauses. A contender that finds the
// holder's process ended takes the lease over at once: it runs `progress` the 4
// ahead of `lease_mark` the takeover rule asks for itself, so the first receive
// after a drainer's death answers what waits (one refusal per call, with a drain
// stopping at its first empty read, would leave the next four drains empty). The
// token carries the holder's pid and start time.
std::expected<void, RingError> AdaptiveRing::hold_lease(std::uint64_t consumer) {
  OrderingRegion& order = *ordering_;
  ConsumerMark& mark = order.mark(consumer);
  const std::uint64_t seen = order.takeovers().load(std::memory_order_acquire);
  // The holder's fast path: one comparison, no read-modify-write.
  if (mark.takeovers_seen.load(std::memory_order_relaxed) == seen) return {};
  const std::uint64_t token = drainer_token(consumer);
  if (token == 0) throw std::logic_error("drainer token 0 is reserved for unleased");
  std::uint64_t holder = order.drainer().load(std::memory_order_acquire);
  const void* place = order.drainer_place();
  if (holder == token && !own_claim_held(place)) {
    // Our very token, left by a dead namesake (our pid, our clock tick, the same
    // consumer id): the lease is ours from here on, as if taken.
    own_claim_settle(place, [&] { return order.drainer().load(std::memory_order_acquire) == token; }, true);
  }
  if (holder == token) {
    const std::uint64_t progress = order.progress().load(std::memory_order_acquire);
    if (order.lease_mark().load(std::memory_order_relaxed) != progress) {
      order.lease_mark().store(progress, std::memory_order_release);
    }
  }
  while (holder != token) {
    if (holder != 0) {
      const std::uint64_t progress = order.progress().load(std::memory_order_acquire);
      const std::uint64_t mark_at = order.lease_mark().load(std::memory_order_acquire);
      const std::uint64_t gap = progress > mark_at ? progress - mark_at : 0;
      if (token_holder_alive(holder, place)) return fail(RingError::Code::NotDrainer);
      if (gap < kTakeoverProgress) order.progress().fetch_add(kTakeoverProgress - gap, std::memory_order_acq_rel);
    }
    auto swap_in = [&] {
      return order.drainer().compare_exchange_strong(holder, token, std::memory_order_acq_rel,
                                                     std::memory_order_acquire);
    };
    bool taken = false;
    if (holder != 0 && token_names_us(holder)) {
      // A dead namesake's lease: one consumer of ours takes it, judged again with our
      // other takes held off (a consumer of ours may have taken the lease meanwhile).
      taken = own_claim_settle(place, swap_in, true);
      if (!taken && token_names_us(order.drainer().load(std::memory_order_acquire))) {
        return fail(RingError::Code::NotDrainer);
      }
    } else {
      own_claim_taking(place);  // a lease of ours from before our token stands
      taken = swap_in();
      if (!taken) own_claim_dropped(place);
    }
    if (taken) {
      order.lease_mark().store(order.progress().load(std::memory_order_acquire), std::memory_order_release);
      order.takeovers().fetch_add(1, std::memory_order_acq_rel);
      break;
    }
    holder = order.drainer().load(std::memory_order_acquire);
    cpu_pause();
  }
  mark.takeovers_seen.store(seen, std::memory_order_relaxed);
  return {};
}

// A released consumer's lease would be held for as long as its process lives, and
// no other consumer could merge meanwhile: it is freed, and `takeovers` steps so
// that every holder's fast path looks at the lease again.
void AdaptiveRing::leave_lease(std::uint64_t consumer) {
  if (!ordering_ || consumer >= O::kConsumers) return;
  OrderingRegion& order = *ordering_;
  std::uint64_t held = drainer_token(consumer);
  if (order.drainer().compare_exchange_strong(held, 0, std::memory_order_acq_rel, std::memory_order_acquire)) {
    own_claim_dropped(order.drainer_place());
    order.takeovers().fetch_add(1, std::memory_order_acq_rel);
  }
}

std::expected<AdaptiveRing::StampedItem, RingError> AdaptiveRing::merge_shape(RingShape shape, std::uint64_t consumer,
                                                                              OrderingMode mode, std::byte* out) {
  SpscRingHandle* single = spsc_.get();
  RingTable::View list = mpsc_->list.view();
  std::uint64_t count = 1;
  switch (shape) {
    case RingShape::Spsc: break;
    case RingShape::Mpsc: count = list.size(); break;
    case RingShape::Mpmc:
      list = mpmc_->list.view();
      count = list.size();
      break;
    case RingShape::Vyukov: return fail(RingError::Code::LayoutMismatch);
  }
  if (count == 0) return fail(RingError::Code::LayoutMismatch);
  auto ring = [&](std::uint64_t i) { return shape == RingShape::Spsc ? single : list[i]; };
  OrderingRegion& order = *ordering_;
  const std::uint64_t n = std::min<std::uint64_t>(O::kEntries, peers_->published_rings().load(std::memory_order_acquire));
  const bool strict = mode == OrderingMode::MergeStrict;
  struct Sighting {
    bool found = false, some_empty = false;
    std::uint64_t ring = 0, stamp = 0;
  };
  // The smallest head stamp over the rings; ties go to the earlier ring.
  auto scan = [&] {
    Sighting s;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::optional<std::uint64_t> head = ring(i)->peek_u64();
      if (!head) {
        s.some_empty = true;
      } else if (!s.found || *head < s.stamp) {
        s = Sighting{true, s.some_empty, i, *head};
      }
    }
    return s;
  };
  for (;;) {
    const Sighting best = scan();
    if (!best.found) return fail(RingError::Code::Empty);
    // A producer between taking a smaller stamp and settling it may yet
    // publish that stamp; one whose process is gone never will.
    bool held_back = false;
    for (std::uint64_t p = 0; p < n && !held_back; ++p) {
      const std::uint64_t taken = order.taken(p).load(std::memory_order_acquire);
      held_back = taken < best.stamp && taken != order.settled(p).load(std::memory_order_acquire) &&
                  !producer_gone(p);
    }
    // Strict: every producer that ever sent and has nothing waiting must have
    // settled a stamp at least as large.
    for (std::uint64_t p = 0; strict && p < n && !held_back; ++p) {
      if (order.taken(p).load(std::memory_order_acquire) == 0) continue;
      if (ring(std::min(p, count - 1))->approx_len() != 0) continue;
      held_back = order.settled(p).load(std::memory_order_acquire) < best.stamp && !producer_gone(p);
    }
    if (held_back) return fail(RingError::Code::Empty);
    // A producer that pushed and settled a smaller stamp between the scan and
    // the checks above passed them: its item is in its ring now (its settle
    // was read with acquire), so a second look finds it.
    const Sighting again = scan();
    if (again.stamp < best.stamp) continue;
    const bool ripe = !best.some_empty || order.kind() == StampKind::Counter ||
                      order.now() - best.stamp >= (order.kind() == StampKind::Tsc ? kTscAge : kMonotonicAge);
    if (!ripe) {
      cpu_pause();
      continue;
    }
    std::byte record[kRecord];
    if (ring(best.ring)->try_pop(record)) [[likely]] return deliver(consumer, mode, record, out);
    // The lease keeps other drainers off the rings, but not a reader of
    // another mode (the mode word is shared and anyone may set it), nor one
    // whose process wrote the lease words by hand: a head taken meanwhile is
    // looked for again rather than trusted.
  }
}

inline std::expected<AdaptiveRing::StampedItem, RingError> AdaptiveRing::recv_unordered(RingShape current,
                                                                                 std::uint64_t consumer,
                                                                                 std::byte* out) {
  std::byte record[kRecord];  // every take fills all of it
  for (RingShape t : reading_order(current, walked_shapes())) {
    if (t == current && current == RingShape::Spsc) {
      auto delivered = deliver_from_spsc(consumer, out);
      if (delivered || delivered.error().code != RingError::Code::Empty) return delivered;
      continue;
    }
    if (t == current && current == RingShape::Vyukov) return fail(RingError::Code::LayoutMismatch);
    auto got = try_shape(t, consumer, record);
    if (got) return deliver(consumer, OrderingMode::Unordered, record, out);
    if (got.error().code != RingError::Code::Empty) return std::unexpected(got.error());
  }
  return fail(RingError::Code::Empty);
}


std::expected<void, RingError> AdaptiveRing::set_queue_ordering(bool global_fifo) {
  if (ordering_) {
    ordering_->set_mode(global_fifo ? OrderingMode::MergeByStamp : OrderingMode::Unordered);
    return {};
  }
  if (global_fifo) {
    if (shape() == RingShape::Vyukov) return {};  // stops on a corrupted tag
    set_auto_shape(false);
    return set_shape(RingShape::Vyukov);
  }
  set_auto_shape(true);
  const std::uint64_t producers = peers_->producer_count().load(std::memory_order_acquire);
  const std::uint64_t consumers = peers_->consumer_count().load(std::memory_order_acquire);
  if (producers == 0 || consumers == 0) return {};
  const RingShape wanted = consumers > 1 ? RingShape::Mpmc : producers > 1 ? RingShape::Mpsc : RingShape::Spsc;
  if (!set_shape(wanted)) morph_refusals_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

}  // namespace quenlor
