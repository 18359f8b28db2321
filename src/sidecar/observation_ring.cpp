/*
 * Implements a bounded queue with many producers and one consumer, in which each slot's sequence
 * number says whose turn it is. At position p a slot is free when seq is p, filled when seq is p +
 * 1, and free for the next lap once the consumer sets p + 4096. Registration must publish the
 * storage before the registered flag, because recording checks them in the opposite order.
 */
#include "sidecar/observation_ring.hpp"

namespace quenlor {

namespace {

std::atomic<std::uint32_t> g_next_thread_id{1};
thread_local std::uint32_t t_observation_thread_id = 0;

// Ids start at 1 in the order threads first append, and are never 0.
std::uint32_t observation_thread_id() noexcept {
  std::uint32_t id = t_observation_thread_id;
  if (id == 0) {
    id = g_next_thread_id.fetch_add(1, std::memory_order_relaxed);
    // The counter wraps to 0 after 2^32 ids, and 0 means "not assigned yet", so that value is
    // skipped.
    if (id == 0) id = g_next_thread_id.fetch_add(1, std::memory_order_relaxed);
    t_observation_thread_id = id;
  }
  return id;
}

// Position 4097 maps to slot 1. The power of two also keeps the mapping continuous when the 32-bit
// positions wrap.
constexpr std::uint32_t kSlotMask = kObservationRingSlots - 1;
static_assert((kObservationRingSlots & kSlotMask) == 0);

}  // namespace

ObservationRing::~ObservationRing() {
  if (registered.load(std::memory_order_acquire)) registered_ring_count.fetch_sub(1, std::memory_order_acq_rel);
  delete[] storage.load(std::memory_order_acquire);
}

bool record_observation(ObservationRing& ring, Observation obs) noexcept {
  if (!ring.registered.load(std::memory_order_acquire)) return false;
  ObservationSlot* slots = ring.storage.load(std::memory_order_acquire);
  if (!slots) return false;
  if (obs.thread_id == 0) obs.thread_id = observation_thread_id();

  std::uint32_t pos = ring.write_pos.load(std::memory_order_relaxed);
  for (;;) {
    ObservationSlot& slot = slots[pos & kSlotMask];
    const std::uint32_t seq = slot.seq.load(std::memory_order_acquire);
    // The signed difference survives wrap-around. At position 4096, slot 0 still holding seq 1
    // gives -4095, so full; once taken, seq is 4096 and the lag 0.
    const auto lag = static_cast<std::int32_t>(seq - pos);
    if (lag == 0) {
      // Winning the exchange reserves the slot; the release store of seq then publishes the fields
      // written in between.
      if (ring.write_pos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        slot.op_kind = obs.op_kind;
        slot.flags = obs.flags;
        slot.thread_id = obs.thread_id;
        slot.value = obs.value;
        slot.seq.store(pos + 1, std::memory_order_release);
        return true;
      }
      // pos now holds the position another producer left; try that one.
    } else if (lag < 0) {
      return false;  // the slot still holds last lap's observation: full
    } else {
      pos = ring.write_pos.load(std::memory_order_relaxed);
    }
  }
}

void observation_ring_register(ObservationRing& ring) {
  if (!ring.storage.load(std::memory_order_acquire)) {
    auto* fresh = new ObservationSlot[kObservationRingSlots];
    for (std::uint32_t i = 0; i < kObservationRingSlots; ++i) {
      fresh[i].seq.store(i, std::memory_order_relaxed);
      fresh[i].op_kind = fresh[i].flags = 0;
      fresh[i].thread_id = 0;
      fresh[i].value = 0;
    }
    ObservationSlot* expected = nullptr;
    // If two registrations race, the loser frees its own array.
    if (!ring.storage.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete[] fresh;
  }
  if (ring.registered.exchange(1, std::memory_order_acq_rel) == 0)
    registered_ring_count.fetch_add(1, std::memory_order_acq_rel);
}

std::optional<Observation> observation_ring_take(ObservationRing& ring) noexcept {
  ObservationSlot* slots = ring.storage.load(std::memory_order_acquire);
  if (!slots) return std::nullopt;
  const std::uint32_t pos = ring.read_pos.load(std::memory_order_relaxed);
  ObservationSlot& slot = slots[pos & kSlotMask];
  // A slot claimed but not yet filled also stops the consumer here, even if later slots are ready,
  // which keeps position order.
  if (slot.seq.load(std::memory_order_acquire) != pos + 1) return std::nullopt;
  Observation obs{slot.op_kind, slot.flags, slot.value, slot.thread_id};
  slot.seq.store(pos + kObservationRingSlots, std::memory_order_release);
  ring.read_pos.store(pos + 1, std::memory_order_relaxed);
  return obs;
}

}  // namespace quenlor
