/*
 * Registers consumer ids in a ring's peer table, where the bitmap decides who gets an id, and
 * keeps this process's own claim record in step with the name words.
 */
#include "vrel/adaptive/peer_claims.hpp"

#include "vrel/base/own_claims.hpp"
#include "vrel/base/process_id.hpp"

namespace quenlor {

void claim_consumer_id(AdaptiveRing& ring, std::uint64_t id, std::optional<std::uint64_t> holder) {
  if (id >= PeerTableLayout::kMaxConsumers) return;
  own_claims_ready();
  const PeerTable& t = ring.peers();
  // The count rises before the bit is set, so a bit set here is already counted; a caller that
  // finds the bit taken withdraws its one. Id 70 is bit 6 of word 1.
  t.consumer_count().fetch_add(1, std::memory_order_acq_rel);
  const std::uint64_t mask = std::uint64_t{1} << (id % 64);
  if ((t.consumer_bits(id / 64).fetch_or(mask, std::memory_order_acq_rel) & mask) != 0) {
    t.consumer_count().fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  if (holder) {
    t.consumer_pid(id).store(*holder, std::memory_order_release);
  } else {
    // Recorded as a registration of ours before our name stands in its word.
    own_claim_taking(t.consumer_place(id));
    t.consumer_pid(id).store(this_process_name(), std::memory_order_release);
  }
  // Stepped after the name is stored, so a handle that notices the new generation also finds the
  // name.
  t.step_generation();
  ring.rebalance();
}

void keep_as_ours(const AdaptiveRing& ring, bool producer, std::uint64_t id) {
  if (id >= PeerTable::max_ids(producer)) return;
  const PeerTable& t = ring.peers();
  auto word = t.name_word(producer, id);
  const std::uint64_t me = this_process_name();
  if (word.load(std::memory_order_acquire) != me) return;
  // The word is read anew inside the callback, since it may have changed after the test above.
  own_claim_settle(t.place(producer, id),
                   [&] { return word.load(std::memory_order_acquire) == me; }, /*keep=*/true);
}

void release_producer_id(AdaptiveRing& ring, std::uint64_t id) { ring.release_producer(id); }

}  // namespace quenlor
