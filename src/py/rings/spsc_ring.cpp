// SpscRing: the Python face of one SPSC ring file.
#include <memory>
#include <string>

#include "py/bind/module.hpp"
#include "py/rings/slot_items.hpp"

namespace quenlor::py {
namespace {

using Capacity = Counted<std::uint64_t, SpscRingLayout::kCapacity>;

// Boxed: the handle keeps its two counter sightings on cache lines of their own.
using SpscValue = std::unique_ptr<SpscRingHandle>;

PyResult<SpscValue> spsc_new(FsPath path, Capacity capacity) {
  if (auto ok = check_ring_capacity(capacity); !ok) return std::unexpected(ok.error());
  auto ring = SpscRingHandle::create_or_attach_file(path, capacity);
  if (!ring) return os_error("opening the ring", ring.error());
  return std::make_unique<SpscRingHandle>(std::move(*ring));
}

struct SpscRingClass;
// Declared here because define() takes its address; the body follows the class, since it builds an
// Instance of it.
PyResult<Instance<SpscRingClass>> spsc_open(FsPath path, Capacity capacity);

PyResult<bool> spsc_push(SpscValue& self, BytesRef item) { return push_item(*self, item); }
// push_run looks for the first over-long item before it pushes. For lengths 64, 64, 70 and 8 it
// pushes the first two and then raises for the 70. If the ring has room for just one, it answers 1
// and raises nothing, because the 70 was not reached.
PyResult<std::uint64_t> spsc_push_many(SpscValue& self, Seq<SlotRunItem> items) { return push_run(*self, items); }
// An item_len of 0 raises before any division by it. With 150 bytes of data and an item_len of 64
// there are 150 / 64 + 1 = 3 pieces, the last one 22 bytes long.
PyResult<std::uint64_t> spsc_push_buffer(SpscValue& self, BytesRef data, std::uint64_t item_len) {
  return push_buffer(*self, data, item_len);
}
PyResult<NewRef> spsc_pop(SpscValue& self) { return pop_item(*self); }
// The run is sized by what is waiting when the call starts: with 3 items in the ring and a
// max_items of 1000, three objects are allocated and then filled. Items pushed after that count
// wait for the next call.
PyResult<NewRef> spsc_pop_many(SpscValue& self, std::uint64_t max_items) { return pop_run(*self, max_items); }
// Three waiting items give one bytes object of 3 * 64 = 192 bytes and the count 3. The buffer is
// allocated before anything is taken, and is shrunk if fewer items came out.
PyResult<NewRef> spsc_pop_buffer(SpscValue& self, std::uint64_t max_items) { return pop_buffer(*self, max_items); }
std::uint64_t spsc_capacity(SpscValue& self) { return self->capacity(); }
std::uint64_t spsc_payload_size(SpscValue&) { return kSlotBytes; }
// A true answer would make Python swallow the exception that ended the `with` block.
bool spsc_exit(SpscValue&) { return false; }
std::string spsc_repr(SpscValue& self) { return "<quenlor.SpscRing capacity=" + std::to_string(self->capacity()) + ">"; }

struct SpscRingClass {
  using Value = SpscValue;
  static constexpr const char* name = "SpscRing";
  static constexpr bool frozen = false, thread_bound = false;
  static void define(ClassBuilder<SpscRingClass>& c) {
    c.doc(
        "SpscRing(path, capacity)\n--\n\n"
        "A single-producer single-consumer ring in a file two processes map.\n\n"
        "Slots are a fixed 64 bytes: an item is at most 64 bytes and every item popped is 64 bytes\n"
        "long, a shorter one followed by zeros. `push` and `pop` are the single-item calls;\n"
        "`push_many` and `pop_many` carry a run of items across one boundary crossing; and\n"
        "`push_buffer` / `pop_buffer` carry them packed in one bytes object, without building a\n"
        "Python object per item: the fastest shape. At any moment at most one thread in all\n"
        "processes may push and at most one may pop; the ring relies on that and does not check it.\n"
        "Nothing here waits: a full ring answers False, an empty one None.");
    c.constructor<&spsc_new>();
    c.static_method<&spsc_open>(
        "open(path, capacity)\n--\n\n"
        "Attach to a ring that already exists; `capacity` must be the one it was created with.");
    c.method<&spsc_push>(
        "push($self, item)\n--\n\n"
        "Push one item. False means the ring was full, an answer rather than a failure;\n"
        "anything else (an item over 64 bytes) raises.");
    c.method<&spsc_pop>("pop($self)\n--\n\nPop one item, or `None` when the ring is empty.");
    c.producing_run<&spsc_push_many>(
        "push_many($self, items)\n--\n\n"
        "Push a run of items, stopping at the first the ring refuses; answer how many were\n"
        "pushed. The caller keeps the rest.");
    c.method<&spsc_pop_many>(
        "pop_many($self, max_items)\n--\n\n"
        "Pop up to `max_items` items as a list, stopping when the ring runs empty.");
    c.producing_run<&spsc_push_buffer>(
        "push_buffer($self, data, item_len)\n--\n\n"
        "Push items packed end to end in `data`, `item_len` bytes each (the last may be\n"
        "shorter), without a Python object per item; answer how many were pushed.");
    c.method<&spsc_pop_buffer>(
        "pop_buffer($self, max_items)\n--\n\n"
        "Pop up to `max_items` items into one buffer, 64 bytes each; answer (buffer, count).");
    c.getter<&spsc_capacity>("capacity", "How many slots the ring holds.");
    c.getter<&spsc_payload_size>("payload_size", "The bytes one slot carries. A longer item is refused.");
    c.enter();
    c.method<&spsc_exit>(
        "__exit__($self, *_args)\n--\n\n"
        "Leave the `with` block without closing or draining anything; an exception passes\n"
        "through. Items stay for whoever attaches next.");
    c.repr<&spsc_repr>();
  }
};

// No check_ring_capacity here: the capacity goes straight to attach_existing_file, and what that
// refuses is raised by os_error instead of the constructor's capacity message.
PyResult<Instance<SpscRingClass>> spsc_open(FsPath path, Capacity capacity) {
  auto ring = SpscRingHandle::attach_existing_file(path, capacity);
  if (!ring) return os_error("attaching to the ring", ring.error());
  return Instance<SpscRingClass>{std::make_unique<SpscRingHandle>(std::move(*ring))};
}

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(SpscRing, quenlor::py::SpscRingClass)
