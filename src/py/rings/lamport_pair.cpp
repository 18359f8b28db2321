// The Lamport pair: one SPSC ring file handed out as a producer half and a
// consumer half, each bound to the thread that asked for the pair. Handing out
// exactly one of each is how the single-producer single-consumer rule is kept
// inside a process; across processes it stays the caller's undertaking.
#include <string>

#include "py/bind/module.hpp"
#include "py/rings/slot_items.hpp"

namespace quenlor::py {
namespace {

using Capacity = Counted<std::uint64_t, SpscRingLayout::kCapacity>;

// Both Python classes wrap this same type, so nothing in the value says which end it is: the role
// comes from the methods each class registers. Sharing the handle keeps the ring alive until the
// last half is gone, in whichever order Python drops them.
struct LamportHalf {
  SharedSpscRing ring;  // one handle, shared by both halves
};

// The functions down to `consumer_pop_many` hand the shared ring to the common slot helpers, so
// the rules on full, empty and overlong items are the same as for the pool and the grid.
PyResult<bool> producer_push(LamportHalf& self, BytesRef item) { return push_item(*self.ring, item); }
PyResult<std::uint64_t> producer_push_many(LamportHalf& self, Seq<SlotRunItem> items) {
  return push_run(*self.ring, items);
}
// The buffer is cut from the front: 50 bytes with an `item_len` of 20 go in as 20, 20 and 10.
// After a short count, the caller resumes at count times `item_len`, as long as the count is below
// the number of pieces.
PyResult<std::uint64_t> producer_push_buffer(LamportHalf& self, BytesRef data, std::uint64_t item_len) {
  return push_buffer(*self.ring, data, item_len);
}
PyResult<NewRef> consumer_pop(LamportHalf& self) { return pop_item(*self.ring); }
PyResult<NewRef> consumer_pop_many(LamportHalf& self, std::uint64_t max_items) {
  return pop_run(*self.ring, max_items);
}
// Usable by both classes because they share `LamportHalf`; the two halves read the same ring and
// so agree.
std::uint64_t half_capacity(LamportHalf& self) { return self.ring->capacity(); }
// A constant of the slot layout, the same for any ring, which is why the half itself is not
// consulted.
std::uint64_t half_payload_size(LamportHalf&) { return kSlotBytes; }
std::string producer_repr(LamportHalf& self) {
  return "<quenlor.LamportProducer capacity=" + std::to_string(self.ring->capacity()) + ">";
}
std::string consumer_repr(LamportHalf& self) {
  return "<quenlor.LamportConsumer capacity=" + std::to_string(self.ring->capacity()) + ">";
}

struct LamportProducerClass {
  using Value = LamportHalf;
  static constexpr const char* name = "LamportProducer";
  // The binding to a thread is what upholds the single producer inside a process. Clearing it
  // would let two threads push through one half, which a ring with one writer does not allow for.
  static constexpr bool frozen = false, thread_bound = true;
  static void define(ClassBuilder<LamportProducerClass>& c) {
    c.doc(
        "The producer end of a Lamport pair: one writer and one reader sharing a ring in a\n"
        "mapped file. `lamport_pair` hands the two ends out together, because exactly one of\n"
        "each should exist. It belongs to the thread that made the pair.");
    c.method<&producer_push>(
        "push($self, item)\n--\n\n"
        "Push one item. False means the ring is full and the consumer has not caught up, an\n"
        "answer rather than a failure; an item longer than `payload_size` raises.");
    c.producing_run<&producer_push_many>(
        "push_many($self, items)\n--\n\n"
        "Push a run of items in one crossing, stopping at the first that will not fit; answer\n"
        "how many landed. The rest stay with the caller.");
    c.producing_run<&producer_push_buffer>(
        "push_buffer($self, data, item_len)\n--\n\n"
        "Push items cut out of one buffer, `item_len` bytes each; a trailing shorter piece is\n"
        "pushed as it is. Stops at the first that will not fit and answers how many landed.\n"
        "An `item_len` of zero is a ValueError. No Python object is built per item on either side.");
    c.getter<&half_capacity>("capacity", "How many slots the ring holds.");
    c.getter<&half_payload_size>("payload_size", "The bytes one slot carries. A longer item is refused.");
    c.repr<&producer_repr>();
  }
};

// Exposes the popping functions alone. Registering a push here would compile, since the value type
// is the producer's too, and would quietly make a second writer.
struct LamportConsumerClass {
  using Value = LamportHalf;
  static constexpr const char* name = "LamportConsumer";
  // Bound for the same reason as the producer: two threads popping at once would break the single
  // reader.
  static constexpr bool frozen = false, thread_bound = true;
  static void define(ClassBuilder<LamportConsumerClass>& c) {
    c.doc("The consumer end of a Lamport pair.");
    c.method<&consumer_pop>(
        "pop($self)\n--\n\n"
        "Take the next item, or None when the ring is empty. Items arrive in the order the\n"
        "producer sent them, because there is exactly one producer.");
    c.method<&consumer_pop_many>(
        "pop_many($self, max_items)\n--\n\n"
        "Take up to `max_items` items in one crossing, stopping early when the ring runs dry.\n"
        "An empty list means there was nothing, the same answer `pop` gives as None.");
    c.getter<&half_capacity>("capacity", "How many slots the ring holds.");
    c.repr<&consumer_repr>();
  }
};

// Used by both entry points once they have a ring. The producer takes a copy of the shared pointer
// and the consumer takes the original by move, so the two halves end up as the ring's only owners
// here.
PyResult<NewRef> pair_over(SpscRingHandle ring) {
  auto shared = std::make_shared<SpscRingHandle>(std::move(ring));
  PyObject* producer = make_instance<LamportProducerClass>(LamportHalf{shared});
  // Skipped when the producer could not be made, because an exception is then already set and no
  // further object should be built over it. Both pointers, null or not, go to `pair_of`, which has
  // to cope with either being missing.
  PyObject* consumer = producer ? make_instance<LamportConsumerClass>(LamportHalf{std::move(shared)}) : nullptr;
  return pair_of(producer, consumer);
}

// The capacity is checked before the path is used, so a bad one is refused without a file being
// made. The ring then comes from a call that creates or attaches, so a ring already at the path is
// not by itself an error.
PyResult<NewRef> lamport_pair(FsPath path, Capacity capacity) {
  if (auto ok = check_ring_capacity(capacity); !ok) return std::unexpected(ok.error());
  auto ring = SpscRingHandle::create_or_attach_file(path, capacity);
  if (!ring) return os_error("building the pair", ring.error());
  return pair_over(std::move(*ring));
}

// Has no capacity check of its own: the number goes straight to the attach, and a failure there is
// raised as an error of attaching. Nothing is built when the file is missing.
PyResult<NewRef> lamport_pair_open(FsPath path, Capacity capacity) {
  auto ring = SpscRingHandle::attach_existing_file(path, capacity);
  if (!ring) return os_error("attaching to the pair", ring.error());
  return pair_over(std::move(*ring));
}

}  // namespace
}  // namespace quenlor::py

// Both classes are registered although Python code gets its instances from the two functions
// below; neither class defines a constructor in `define`.
QUENLOR_CLASS(LamportProducer, quenlor::py::LamportProducerClass)
QUENLOR_CLASS(LamportConsumer, quenlor::py::LamportConsumerClass)
QUENLOR_FUNCTION(lamport_pair, quenlor::py::lamport_pair,
                 "lamport_pair(path, capacity)\n--\n\n"
                 "Make a Lamport pair at `path`: one producer and one consumer over one ring, answered\n"
                 "as (producer, consumer). Exactly one of each may exist per ring. Within a process the\n"
                 "types enforce that (each end belongs to the thread that made the pair); across\n"
                 "processes it is the caller's undertaking, which is why the pair is handed out rather\n"
                 "than opened twice.")
QUENLOR_FUNCTION(lamport_pair_open, quenlor::py::lamport_pair_open,
                 "lamport_pair_open(path, capacity)\n--\n\nAttach to a Lamport ring that already exists.")
