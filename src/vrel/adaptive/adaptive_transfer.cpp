// Sending into and receiving from an adaptive ring, its shapes and the shape rule.
#include <cstring>
#include <string>

#include "vrel/adaptive/adaptive_ring.hpp"
#include "vrel/adaptive/ring_debug.hpp"
#include "vrel/base/process_id.hpp"

namespace quenlor {

namespace {

using L = PeerTableLayout;
constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
constexpr std::uint64_t kSlot = SpscRingLayout::kSlotBytes;
constexpr std::uint64_t kShared = SharedRingLayout::kPayloadBytes;
constexpr RingShape kDrainOrder[] = {RingShape::Spsc, RingShape::Mpsc, RingShape::Mpmc, RingShape::Vyukov};

std::unexpected<RingError> fail(RingError::Code c) { return std::unexpected(RingError::of(c)); }

std::uint64_t shape_bit(RingShape s) { return std::uint64_t{1} << static_cast<std::uint8_t>(s); }

std::uint64_t items_in(const RingTable::View& list) {
  std::uint64_t n = 0;
  for (std::uint64_t i = 0; i < list.size(); ++i) n += list[i]->approx_len();
  return n;
}

std::uint64_t items_in(const SharedRingView& v) {
  const std::uint64_t dequeue = v.dequeue_position();
  const std::uint64_t enqueue = v.enqueue_position();
  return enqueue > dequeue ? enqueue - dequeue : 0;
}

std::string counts(const RingTable::View& list) {
  std::string out = "[";
  for (std::uint64_t i = 0; i < list.size(); ++i) {
    out += (i ? ", " : "") + std::to_string(list[i]->approx_len());
  }
  return out + "]";
}

// Gone: released or swept (pid all ones), or still claimed by a process that
// has ended (a killed one its parent has not reaped yet included).
bool owner_gone(const PeerTable& t, std::uint64_t owner) {
  const std::uint64_t pid = t.consumer_pid(owner).load(std::memory_order_acquire);
  if (pid == kAllOnes) return true;
  if (!t.consumer_claimed(owner) || pid == 0) return false;
  // By pid and start time: a consumer whose pid another process took since is gone.
  return registration_ended(t.consumer_place(owner), pid);
}

// Moves ring `ring` from `from` to `to` (no pending owner) while its owner is
// still `from`; whether this call did.
bool move_owner(const PeerTable& t, std::uint64_t ring, std::uint64_t from, std::uint64_t to) {
  auto word = t.owner_word(ring);
  std::uint64_t seen = word.load(std::memory_order_acquire);
  while (OwnerWord::of(seen).owner == from) {
    if (word.compare_exchange_weak(seen, OwnerWord{to, L::kNobody}.word(), std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::expected<void, RingError> AdaptiveRing::send_any_shape(std::uint64_t producer, std::span<const std::byte> item) {
  if (ordering_) return send_stamped(producer, item);
  resync_if_moved();
  switch (shape()) {
    case RingShape::Spsc:
      if (item.size() > kSlot) return fail(RingError::Code::PayloadTooLarge);
      if (!spsc_->push_fitting(item.data(), item.size())) return fail(RingError::Code::Full);
      return {};
    case RingShape::Mpsc:
    case RingShape::Mpmc: {
      auto list = (shape() == RingShape::Mpsc ? mpsc_->list : mpmc_->list).view();
      // The item's length before the producer's ring, as in every shape.
      if (item.size() > kSlot || producer >= list.size()) return fail(RingError::Code::PayloadTooLarge);
      if (!list[producer]->push_fitting(item.data(), item.size())) return fail(RingError::Code::Full);
      return {};
    }
    case RingShape::Vyukov: {
      if (item.size() > kShared) return fail(RingError::Code::PayloadTooLarge);
      SlotPayload payload{};
      if (!item.empty()) std::memcpy(payload.data(), item.data(), item.size());
      if (!vyukov_->try_send(payload)) return fail(RingError::Code::Full);
      return {};
    }
  }
  return fail(RingError::Code::LayoutMismatch);
}

std::expected<std::uint64_t, RingError> AdaptiveRing::recv_any_shape(std::uint64_t consumer,
                                                                     std::span<std::byte> out) {
  if (out.size() < kSlot) return fail(RingError::Code::PayloadTooLarge);
  if (ordering_) {
    auto got = recv_stamped(consumer, out);
    if (!got) return std::unexpected(got.error());
    return got->length;
  }
  resync_if_moved();
  const ReadingOrder order = reading_order(shape(), walked_shapes());
  if (receive_pause_for_tests) [[unlikely]] receive_pause_for_tests();
  for (RingShape t : order) {
    auto got = try_shape(t, consumer, out.data());
    if (got || got.error().code != RingError::Code::Empty) return got;
  }
  return fail(RingError::Code::Empty);
}

std::optional<std::expected<SpscRingHandle*, RingError>> AdaptiveRing::producer_ring(RingShape s,
                                                                                     std::uint64_t producer) const {
  switch (s) {
    case RingShape::Spsc: return spsc_.get();
    case RingShape::Mpsc:
    case RingShape::Mpmc: {
      auto list = (s == RingShape::Mpsc ? mpsc_->list : mpmc_->list).view();
      if (producer >= list.size()) return fail(RingError::Code::PayloadTooLarge);
      return list[producer];
    }
    case RingShape::Vyukov: break;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> AdaptiveRing::recv_run(std::uint64_t consumer, std::byte* out,
                                                    std::uint64_t max_items) {
  if (ordering_) return std::nullopt;
  resync_if_moved();
  if (shape() != RingShape::Spsc || walked_shapes() != shape_bit(RingShape::Spsc)) return std::nullopt;
  if (consumer != sole_consumer()) return 0;  // what a receive of the Spsc shape answers: Empty
  return spsc_->pop_into(out, max_items);
}

std::expected<std::uint64_t, RingError> AdaptiveRing::try_shape(RingShape shape, std::uint64_t consumer,
                                                                std::byte* out) {
  switch (shape) {
    case RingShape::Spsc:
      if (consumer != sole_consumer() || !spsc_->try_pop(out)) return fail(RingError::Code::Empty);
      return kSlot;
    case RingShape::Mpsc:
      if (consumer != sole_consumer()) return fail(RingError::Code::Empty);
      return scan_mpsc(out);
    case RingShape::Mpmc:
      return scan_mpmc(consumer, out);
    case RingShape::Vyukov: {
      SlotPayload payload;
      if (!vyukov_->try_recv(payload)) return fail(RingError::Code::Empty);
      std::memcpy(out, payload.data(), kShared);
      return kShared;
    }
  }
  return fail(RingError::Code::LayoutMismatch);
}

std::expected<std::uint64_t, RingError> AdaptiveRing::scan_mpsc(std::byte* out) {
  auto list = mpsc_->list.view();
  const std::uint64_t n = list.size();
  if (n == 0) return fail(RingError::Code::Empty);
  const std::uint64_t start = mpsc_->cursor.load(std::memory_order_relaxed) % n;
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint64_t i = (start + k) % n;
    if (list[i]->try_pop(out)) {
      mpsc_->cursor.store(i + 1 == n ? 0 : i + 1, std::memory_order_relaxed);
      return kSlot;
    }
  }
  return fail(RingError::Code::Empty);
}

std::expected<std::uint64_t, RingError> AdaptiveRing::scan_mpmc(std::uint64_t c, std::byte* out) {
  if (c >= L::kMaxConsumers) return fail(RingError::Code::PayloadTooLarge);
  auto list = mpmc_->list.view();
  // Only rings with an owner word take part in the scan.
  const std::uint64_t n = std::min<std::uint64_t>(list.size(), L::kOwnerWords);
  if (n == 0) return fail(RingError::Code::Empty);
  ConsumerScan& scan = mpmc_->consumers[c];
  const PeerTable& t = *peers_;
  const std::uint64_t start = scan.cursor.load(std::memory_order_relaxed) % n;
  auto take = [&](std::uint64_t i) -> bool {
    if (!list[i]->try_pop(out)) return false;
    scan.cursor.store(i + 1 == n ? 0 : i + 1, std::memory_order_relaxed);
    return true;
  };
  std::optional<std::pair<std::uint64_t, std::uint64_t>> busy;  // (ring, its owner)
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint64_t i = (start + k) % n;
    auto word = t.owner_word(i);
    std::uint64_t w = word.load(std::memory_order_acquire);
    const OwnerWord o = OwnerWord::of(w);
    if (o.owner == c) {
      if (o.pending != L::kNobody && o.pending != c) {
        // Hand the ring to the consumer a rebalance chose for it.
        if (word.compare_exchange_strong(w, OwnerWord{o.pending, L::kNobody}.word(), std::memory_order_acq_rel)) {
          t.step_generation();
          continue;
        }
      }
      if (take(i)) return kSlot;
    } else if (o.owner == L::kNobody) {
      std::uint64_t unowned = L::kUnowned;
      if (word.compare_exchange_strong(unowned, OwnerWord{c, L::kNobody}.word(), std::memory_order_acq_rel) &&
          take(i)) {
        return kSlot;
      }
    } else if (t.consumer_claimed(o.owner)) {
      if (!busy && list[i]->approx_len() > 0) busy = std::pair{i, o.owner};
    } else if (t.consumer_pid(o.owner).load(std::memory_order_acquire) == kAllOnes) {
      // Released or swept: the ring is anybody's to take over.
      if (move_owner(t, i, o.owner, c)) {
        t.step_generation();
        if (take(i)) return kSlot;
      }
    }
  }
  if (!busy) return fail(RingError::Code::Empty);
  // Every 1024th fruitless scan while another owner sits on items: is it gone?
  if ((scan.fruitless.fetch_add(1, std::memory_order_relaxed) & 1023) != 1023) return fail(RingError::Code::Empty);
  const auto [ring, owner] = *busy;
  if (ring_debug_enabled()) {
    std::string others = "[";
    for (RingShape s : kDrainOrder) {
      if (s == shape() || (walked_shapes() & shape_bit(s)) == 0) continue;
      others += (others.size() > 1 ? ", " : "") + std::string(ring_shape_name(s));
    }
    std::string owners = "[";
    const std::uint64_t published =
        std::min<std::uint64_t>(t.published_rings().load(std::memory_order_acquire), L::kOwnerWords);
    for (std::uint64_t i = 0; i < published; ++i) {
      owners += (i ? ", (" : "(") + std::to_string(i) + ", " +
                std::to_string(t.owner_word(i).load(std::memory_order_acquire)) + ")";
    }
    ring_debug_print("consumer " + std::to_string(c) + " scanned " + std::to_string(n) +
                     " ring(s) and found nothing while another owner holds items; shape " +
                     std::string(ring_shape_name(shape())) + " also walking " + others + "]; ownership " + owners +
                     "]");
  }
  if (!owner_gone(t, owner) || !move_owner(t, ring, owner, c)) return fail(RingError::Code::Empty);
  t.step_generation();
  if (take(ring)) return kSlot;
  return fail(RingError::Code::Empty);
}

void AdaptiveRing::mark_shapes_holding_items() {
  std::uint8_t holding = 0;
  for (RingShape s : kDrainOrder) {
    if (holds_items(s)) holding |= shape_bit(s);
  }
  if (holding != 0) walked_shapes_.fetch_or(holding, std::memory_order_acq_rel);
}

bool AdaptiveRing::holds_items(RingShape s) const {
  switch (s) {
    case RingShape::Spsc: return spsc_->approx_len() != 0;
    case RingShape::Mpsc: return items_in(mpsc_->list.view()) != 0;
    case RingShape::Mpmc: return items_in(mpmc_->list.view()) != 0;
    case RingShape::Vyukov: return items_in(vyukov_->view()) != 0;
  }
  return false;
}

bool AdaptiveRing::is_empty() const {
  const RingShape current = shape();
  const std::uint8_t walked = walked_shapes();
  for (RingShape s : kDrainOrder) {
    if (s != current && (walked & shape_bit(s)) != 0 && holds_items(s)) return false;
  }
  return !holds_items(current);
}

std::uint64_t AdaptiveRing::approx_len() const {
  const RingShape current = shape();
  const std::uint8_t walked = walked_shapes() | static_cast<std::uint8_t>(shape_bit(current));
  std::uint64_t n = 0;
  if (walked & shape_bit(RingShape::Spsc)) n += spsc_->approx_len();
  if (walked & shape_bit(RingShape::Mpsc)) n += items_in(mpsc_->list.view());
  if (walked & shape_bit(RingShape::Mpmc)) n += items_in(mpmc_->list.view());
  if (walked & shape_bit(RingShape::Vyukov)) n += items_in(vyukov_->view());
  return n;
}

std::uint64_t AdaptiveRing::shape_capacity() const {
  switch (shape()) {
    case RingShape::Mpsc:
    case RingShape::Mpmc: {
      auto list = (shape() == RingShape::Mpsc ? mpsc_->list : mpmc_->list).view();
      return list.empty() ? 0 : list[0]->capacity();
    }
    default: return capacity_;
  }
}

std::uint64_t AdaptiveRing::total_capacity() const {
  switch (shape()) {
    case RingShape::Mpsc:
    case RingShape::Mpmc: {
      auto list = (shape() == RingShape::Mpsc ? mpsc_->list : mpmc_->list).view();
      std::uint64_t n = 0;
      for (std::uint64_t i = 0; i < list.size(); ++i) n += list[i]->capacity();
      return n;
    }
    default: return capacity_;
  }
}

std::expected<void, RingError> AdaptiveRing::set_shape(RingShape next) {
  const RingShape old = shape();  // stops on a corrupted tag
  if (next == old) return {};
  if (next == RingShape::Vyukov && stamped()) return fail(RingError::Code::LayoutMismatch);
  walked_shapes_.fetch_or(static_cast<std::uint8_t>(shape_bit(old) | shape_bit(next)), std::memory_order_acq_rel);
  shape_tag_.store(static_cast<std::uint8_t>(next), std::memory_order_release);
  if (ring_debug_enabled()) {
    const std::uint8_t mask = walked_shapes();
    std::string bits = "0b";
    for (int b = 3; b >= 0; --b) bits += (mask >> b & 1) ? '1' : '0';
    ring_debug_print("morph " + std::string(ring_shape_name(old)) + " -> " + std::string(ring_shape_name(next)) +
                     "; walked shapes now " + bits + ", spsc " + std::to_string(spsc_->approx_len()) + " mpsc " +
                     counts(mpsc_->list.view()) + " mpmc " + counts(mpmc_->list.view()) + " vyukov " +
                     std::to_string(items_in(vyukov_->view())));
  }
  return {};
}

bool AdaptiveRing::adapt_shape() {
  if (!auto_shape()) return true;
  if (shape() == RingShape::Vyukov) return true;
  const std::uint64_t producers = peers_->producer_count().load(std::memory_order_acquire);
  const std::uint64_t consumers = peers_->consumer_count().load(std::memory_order_acquire);
  // No producer, or one and no consumer yet: the counts call for no shape, and
  // the handle keeps its own. (Before any consumer registers, a missing
  // consumer counts as one: two producers must never share the one SPSC ring.)
  const bool counts_say = producers > 1 || (producers == 1 && consumers > 0);
  const RingShape wanted = !counts_say     ? shape()
                           : consumers > 1 ? RingShape::Mpmc
                           : producers > 1 ? RingShape::Mpsc
                                           : RingShape::Spsc;
  // Never a shape read before one that holds items, kept or chosen: a producer
  // going on there while its older items wait in the later shape (a producer or
  // consumer left, or a locale ring's move carried them in) would have them read
  // after its newer ones by a receiver still walking by the shapes it last knew,
  // which reads the earlier shape first; and a receiver that kept the earlier
  // shape reads it last (reading_order), after the later shape's newer items.
  // The handle takes the later shape until it drains, looking again at each
  // call meanwhile.
  RingShape take = wanted;
  for (RingShape later : {RingShape::Mpsc, RingShape::Mpmc}) {
    if (later > take && holds_items(later)) take = later;
  }
  shape_held_.store(take != wanted, std::memory_order_relaxed);
  if (take == shape()) return true;
  return set_shape(take).has_value();
}

}  // namespace quenlor
