// The MPMC grid: `mpmc_grid` and `mpmc_grid_open` hand out one producer per
// ring file and the consumers the rings are dealt to, each bound to the
// calling thread.
#include <string>

#include "py/bind/module.hpp"
#include "py/rings/slot_items.hpp"
#include "vrel/rings/mpmc_ring.hpp"

namespace quenlor::py {
namespace {

using Capacity = Counted<std::uint64_t, SpscRingLayout::kCapacity>;

// One producer's share of one ring. The other share sits in the scanner of the consumer the ring
// was dealt to, so a ring outlives whichever of the two is dropped first.
struct GridProducer {
  SharedSpscRing ring;
};

// Pushes go to this producer's own ring and no other, so False can come back while other rings of
// the grid still have room.
PyResult<bool> producer_push(GridProducer& self, BytesRef item) { return push_item(*self.ring, item); }
PyResult<std::uint64_t> producer_push_many(GridProducer& self, Seq<SlotRunItem> items) {
  return push_run(*self.ring, items);
}
std::uint64_t producer_capacity(GridProducer& self) { return self.ring->capacity(); }
std::string producer_repr(GridProducer& self) {
  return "<quenlor.MpmcProducer capacity=" + std::to_string(self.ring->capacity()) + ">";
}

// The scanner itself is passed where the Lamport consumer passes a ring; the same helpers pop from
// either, so empty answers None in both cases.
PyResult<NewRef> consumer_pop(RingScanner& self) { return pop_item(self); }
PyResult<NewRef> consumer_pop_many(RingScanner& self, std::uint64_t max_items) { return pop_run(self, max_items); }
// Counts the rings dealt to this consumer, not those of the grid: with 5 producers and 2
// consumers, one consumer says 3 and the other 2.
std::uint64_t consumer_rings(RingScanner& self) { return self.ring_count(); }
std::uint64_t consumer_approx_len(RingScanner& self) { return self.approx_len(); }
std::string consumer_repr(RingScanner& self) {
  return "<quenlor.MpmcConsumer rings=" + std::to_string(self.ring_count()) + ">";
}

struct MpmcProducerClass {
  using Value = GridProducer;
  static constexpr const char* name = "MpmcProducer";
  // Each ring has a single writer, so a producer shared between threads would break the rule its
  // ring depends on. The consumer class is bound likewise, for the single reader.
  static constexpr bool frozen = false, thread_bound = true;
  static void define(ClassBuilder<MpmcProducerClass>& c) {
    c.doc(
        "One producer's end of an MPMC grid. Its items all reach the one consumer its ring was\n"
        "dealt to. It belongs to the thread that made the grid.");
    c.method<&producer_push>(
        "push($self, item)\n--\n\n"
        "Push one item into this producer's own ring; False when the ring is full.");
    c.producing_run<&producer_push_many>(
        "push_many($self, items)\n--\n\n"
        "Push a run of items in one crossing, stopping at the first that will not fit; answer\n"
        "how many landed.");
    c.getter<&producer_capacity>("capacity", "How many slots this producer's ring holds.");
    c.repr<&producer_repr>();
  }
};

struct MpmcConsumerClass {
  using Value = RingScanner;
  static constexpr const char* name = "MpmcConsumer";
  static constexpr bool frozen = false, thread_bound = true;
  static void define(ClassBuilder<MpmcConsumerClass>& c) {
    c.doc(
        "One consumer's end of an MPMC grid, draining the subset of rings it was dealt: rings\n"
        "j, j + C, j + 2C, ... for consumer j of C. It never takes from another consumer's rings.\n"
        "It belongs to the thread that made the grid.");
    c.method<&consumer_pop>(
        "pop($self)\n--\n\n"
        "Take the next item from one of this consumer's rings, or None when they are all empty.");
    c.method<&consumer_pop_many>(
        "pop_many($self, max_items)\n--\n\n"
        "Take up to `max_items` items from this consumer's own rings in one crossing. An empty\n"
        "list is the same answer as `pop`'s None.");
    c.getter<&consumer_rings>("rings", "How many rings this consumer drains.");
    c.getter<&consumer_approx_len>(
        "approx_len", "Items waiting in this consumer's own rings: a sighting rather than a promise.");
    c.repr<&consumer_repr>();
  }
};

// Every consumer is dealt at least one producer's ring: the producers bound the
// consumers from above and the consumers bound the producers from below.
// (A count past the width bounds the other by nothing.)
SizeRange producers_range(const BoundedCount& consumers) {
  // With 4 consumers the range printed for producers starts at 4.
  return consumers.past_width ? kRingSetProducers : kRingSetProducers.at_least(consumers);
}
SizeRange consumers_range(const BoundedCount& producers) {
  // Zero producers are left out because `at_most(0)` would leave no consumer count to suggest, a
  // grid needing at least one. With 3 producers the range ends at 3.
  return producers.past_width || producers == 0 ? kGridConsumers : kGridConsumers.at_most(producers);
}

// Guarantees to both entry points that there is at least one consumer and no consumer without a
// ring. Widths come first, since the later tests compare the counts as numbers.
PyResult<void> check_shape(const BoundedCount& producers, const BoundedCount& consumers) {
  if (producers.past_width) return past_width(producers, producers_range(consumers));
  if (consumers.past_width) return past_width(consumers, consumers_range(producers));
  // Needs its own test: the counts are unsigned, so no producer count is below 0 and the
  // comparison after it would let zero consumers through to the dealing. Zero producers need none,
  // as 0 is less than any consumer count that gets past here.
  if (consumers == 0) return count_refused("a grid needs at least one consumer", consumers_range(producers), 0);
  if (producers < consumers) {
    // Either may be the one to change: each notes its range given the other.
    auto refused = count_refused("a grid needs at least as many producers as consumers", producers_range(consumers),
                                 producers);
    // For 2 producers and 3 consumers the error gives producers a range from 3 and this note gives
    // consumers a range up to 2, so the caller can mend either.
    refused.error().with_note(range_note(consumers_range(producers), consumers));
    return refused;
  }
  return {};
}

// Turns the rings into the two lists Python sees. With 5 rings and 2 consumers, consumer 0 gets
// rings 0, 2 and 4 and consumer 1 gets rings 1 and 3. Producers keep the order of the rings, so
// index i in the first list is ring i.
PyResult<NewRef> grid_of(std::vector<SharedSpscRing> rings, std::uint64_t consumers) {
  // Has to come before the producers are made, because that loop moves the pointers out of `rings`
  // and leaves them null.
  std::vector<std::vector<SharedSpscRing>> dealt = assign_rings(rings, consumers);
  std::vector<GridProducer> producers;
  producers.reserve(rings.size());
  for (SharedSpscRing& ring : rings) producers.push_back(GridProducer{std::move(ring)});
  std::vector<RingScanner> scanners;
  scanners.reserve(dealt.size());
  for (auto& own : dealt) scanners.emplace_back(std::move(own));
  PyObject* producer_list = instance_list<MpmcProducerClass>(producers);
  // Not attempted after a failed producer list, whose exception is already set.
  PyObject* consumer_list = producer_list ? instance_list<MpmcConsumerClass>(scanners) : nullptr;
  return pair_of(producer_list, consumer_list);
}

// Shape, then capacity, then files, so no ring file is made for a grid that would be refused.
PyResult<NewRef> mpmc_grid(FsPath path, BoundedCount producers, BoundedCount consumers,
                           Capacity capacity) {
  if (auto ok = check_shape(producers, consumers); !ok) return std::unexpected(ok.error());
  if (auto ok = check_ring_capacity(capacity); !ok) return std::unexpected(ok.error());
  auto rings = build_ring_set(path, producers, capacity);
  if (!rings) return os_error("building the grid", rings.error());
  // The consumer count is used here and not in building the files. Processes that disagree on it
  // would therefore share rings: of 4 rings, ring 3 goes to consumer 1 when there are 2 consumers
  // but to consumer 0 when there are 3, giving it two readers.
  return grid_of(std::move(*rings), consumers);
}

// The shape is checked as for a new grid, but the capacity is left to the attach. The caller
// receives ends for the whole grid and must use just those that are its own, since other processes
// hold the same ones.
PyResult<NewRef> mpmc_grid_open(FsPath path, BoundedCount producers, BoundedCount consumers,
                                Capacity capacity) {
  if (auto ok = check_shape(producers, consumers); !ok) return std::unexpected(ok.error());
  auto rings = attach_ring_set(path, producers, capacity);
  if (!rings) return os_error("attaching to the grid", rings.error());
  return grid_of(std::move(*rings), consumers);
}

}  // namespace
}  // namespace quenlor::py

// The consumer's registered value is the scanner itself, with no wrapping struct as the producer
// has.
QUENLOR_CLASS(MpmcProducer, quenlor::py::MpmcProducerClass)
QUENLOR_CLASS(MpmcConsumer, quenlor::py::MpmcConsumerClass)
QUENLOR_FUNCTION(mpmc_grid, quenlor::py::mpmc_grid,
                 "mpmc_grid(path, producers, consumers, capacity)\n--\n\n"
                 "Build an MPMC grid at `path`: one ring file per producer (\"<path>.0.bin\", ...),\n"
                 "shared out among the consumers, ring i going to consumer i mod `consumers`. Answers\n"
                 "(list of producers, list of consumers). A grid without consumers, or with more\n"
                 "consumers than producers, is refused before any ring is made. Every process that\n"
                 "consumes must pass the same consumer count and use its own consumer index.")
QUENLOR_FUNCTION(mpmc_grid_open, quenlor::py::mpmc_grid_open,
                 "mpmc_grid_open(path, producers, consumers, capacity)\n--\n\n"
                 "Attach to a grid that already exists, with the shape it was built at.")
