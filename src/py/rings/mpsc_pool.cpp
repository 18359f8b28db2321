// The MPSC pool: `mpsc_pool` and `mpsc_pool_open` hand out one producer per
// ring file and one consumer draining them all, each bound to the calling thread.
#include <string>

#include "py/bind/module.hpp"
#include "py/rings/slot_items.hpp"
#include "vrel/rings/mpsc_ring.hpp"

namespace quenlor::py {
namespace {

using Producers = Counted<std::uint64_t, kRingSetProducers>;
using Capacity = Counted<std::uint64_t, SpscRingLayout::kCapacity>;

// One producer's share of its ring; the pool's consumer holds the other through its scanner, so
// items already pushed can still be drained after the producer object is gone.
struct PoolProducer {
  SharedSpscRing ring;
};

// A full ring stops this producer alone: its siblings push into rings of their own and are not
// slowed by it.
PyResult<bool> producer_push(PoolProducer& self, BytesRef item) { return push_item(*self.ring, item); }
PyResult<std::uint64_t> producer_push_many(PoolProducer& self, Seq<SlotRunItem> items) {
  return push_run(*self.ring, items);
}
// Cuts the buffer from the front, so 100 bytes with an `item_len` of 30 make pieces of 30, 30, 30
// and 10. An answer of 2 means the first 60 bytes landed and the caller still has the rest.
PyResult<std::uint64_t> producer_push_buffer(PoolProducer& self, BytesRef data, std::uint64_t item_len) {
  return push_buffer(*self.ring, data, item_len);
}
std::uint64_t producer_capacity(PoolProducer& self) { return self.ring->capacity(); }
// Fixed by the slot layout, so it needs no ring to answer and is equal for all producers of a
// pool.
std::uint64_t producer_payload_size(PoolProducer&) { return kSlotBytes; }
std::string producer_repr(PoolProducer& self) {
  return "<quenlor.MpscProducer capacity=" + std::to_string(self.ring->capacity()) + ">";
}

// The scanner stands in for a ring here, and None means that its rings had nothing to give. Items
// of different producers come from separate rings, so their order relative to each other says
// nothing about which was pushed first.
PyResult<NewRef> consumer_pop(RingScanner& self) { return pop_item(self); }
PyResult<NewRef> consumer_pop_many(RingScanner& self, std::uint64_t max_items) { return pop_run(self, max_items); }
// The ring count is the producer count, because each producer is given exactly one ring in
// `pool_of`.
std::uint64_t consumer_producers(RingScanner& self) { return self.ring_count(); }
// Producers may push while this is being read, so a zero is no proof that the next pop will answer
// None.
std::uint64_t consumer_approx_len(RingScanner& self) { return self.approx_len(); }
std::string consumer_repr(RingScanner& self) {
  return "<quenlor.MpscConsumer producers=" + std::to_string(self.ring_count()) + ">";
}

struct MpscProducerClass {
  using Value = PoolProducer;
  static constexpr const char* name = "MpscProducer";
  // Bound because a ring allows one writer. Two threads that both want to push need two producers,
  // over different rings.
  static constexpr bool frozen = false, thread_bound = true;
  static void define(ClassBuilder<MpscProducerClass>& c) {
    c.doc(
        "One producer's end of an MPSC pool: its own ring, which the pool's one consumer drains.\n"
        "It belongs to one thread: handing it to another thread is refused rather than silently\n"
        "wrong. A thread that is to push calls `mpsc_pool_open` itself and keeps its producer.");
    c.method<&producer_push>(
        "push($self, item)\n--\n\n"
        "Push one item into this producer's own ring; False when the ring is full.");
    c.producing_run<&producer_push_many>(
        "push_many($self, items)\n--\n\n"
        "Push a run of items in one crossing, stopping at the first that will not fit. A count\n"
        "short of what was handed in leaves the rest with the caller.");
    c.producing_run<&producer_push_buffer>(
        "push_buffer($self, data, item_len)\n--\n\n"
        "Push items cut out of one buffer, `item_len` bytes each; answer how many landed.");
    c.getter<&producer_capacity>("capacity", "How many slots this producer's ring holds.");
    c.getter<&producer_payload_size>("payload_size", "The bytes one slot carries. A longer item is refused.");
    c.repr<&producer_repr>();
  }
};

struct MpscConsumerClass {
  using Value = RingScanner;
  static constexpr const char* name = "MpscConsumer";
  // The consumer is the one reader of all the rings, so a second thread popping through it would
  // break the rule for each of them at once.
  static constexpr bool frozen = false, thread_bound = true;
  static void define(ClassBuilder<MpscConsumerClass>& c) {
    c.doc(
        "The single consumer of an MPSC pool, draining every producer's ring in turn. It belongs\n"
        "to the thread that made the pool.");
    c.method<&consumer_pop>(
        "pop($self)\n--\n\n"
        "Take the next item from whichever producer's ring has one, or None when all are empty.");
    c.method<&consumer_pop_many>(
        "pop_many($self, max_items)\n--\n\n"
        "Take up to `max_items` items in one crossing. An empty list means there was nothing,\n"
        "the same answer `pop` gives as None.");
    c.getter<&consumer_producers>("producers", "How many producers' rings this consumer drains.");
    c.getter<&consumer_approx_len>(
        "approx_len",
        "Items waiting in all the rings, read without stopping the producers: a sighting\n"
        "rather than a promise.");
    c.repr<&consumer_repr>();
  }
};

// Shared so that building and opening refuse an empty pool in the same words.
constexpr const char kNoProducer[] = "a pool needs at least one producer";

// Gives each ring two owners: 3 rings make 3 producers, and one scanner that holds all 3. The
// producers follow the order of the rings, so a process can pick its own by index.
PyResult<NewRef> pool_of(std::vector<SharedSpscRing> rings) {
  std::vector<PoolProducer> producers;
  producers.reserve(rings.size());
  // Copies the pointers, because the whole vector is still needed for the scanner. Moving them out
  // here would leave the consumer with null rings.
  for (const SharedSpscRing& ring : rings) producers.push_back(PoolProducer{ring});
  PyObject* list = instance_list<MpscProducerClass>(producers);
  // Built after the list, as this is where `rings` is given away, and skipped when the list
  // failed, so that the exception already set is the one raised.
  PyObject* consumer = list ? make_instance<MpscConsumerClass>(RingScanner(std::move(rings))) : nullptr;
  return pair_of(list, consumer);
}

// Both counts are checked before any ring file is built. What comes back covers the whole pool, so
// a process that keeps more than its own end risks a second writer or reader on some ring.
PyResult<NewRef> mpsc_pool(FsPath path, Producers producers, Capacity capacity) {
  // Tested here by hand: with no rings the later steps would have nothing to fail on, and the
  // caller would get an empty list and a consumer that drains nothing.
  if (producers == 0) return count_refused(kNoProducer, kRingSetProducers, 0);
  if (auto ok = check_ring_capacity(capacity); !ok) return std::unexpected(ok.error());
  auto rings = build_ring_set(path, producers, capacity);
  if (!rings) return os_error("building the pool", rings.error());
  return pool_of(std::move(*rings));
}

// Repeats the test for zero but not the one for the capacity, which goes to the attach as given.
// Each call makes a fresh set of ends bound to the calling thread, consumer included, so a thread
// that came to push should leave that consumer unused.
PyResult<NewRef> mpsc_pool_open(FsPath path, Producers producers, Capacity capacity) {
  if (producers == 0) return count_refused(kNoProducer, kRingSetProducers, 0);
  auto rings = attach_ring_set(path, producers, capacity);
  if (!rings) return os_error("attaching to the pool", rings.error());
  return pool_of(std::move(*rings));
}

}  // namespace
}  // namespace quenlor::py

// Neither class has a constructor in its `define`; the two functions below are what hand out
// instances.
QUENLOR_CLASS(MpscProducer, quenlor::py::MpscProducerClass)
QUENLOR_CLASS(MpscConsumer, quenlor::py::MpscConsumerClass)
QUENLOR_FUNCTION(mpsc_pool, quenlor::py::mpsc_pool,
                 "mpsc_pool(path, producers, capacity)\n--\n\n"
                 "Build an MPSC pool at `path`: one ring file per producer (\"<path>.0.bin\", ...),\n"
                 "drained by one consumer. Answers (list of producers, consumer). Ring files that\n"
                 "exist are attached with their items. Typically each producer process keeps only\n"
                 "its own producer and one process keeps the consumer.")
QUENLOR_FUNCTION(mpsc_pool_open, quenlor::py::mpsc_pool_open,
                 "mpsc_pool_open(path, producers, capacity)\n--\n\n"
                 "Attach to a pool that already exists, with the shape it was built at.")
