// BroadcastRing: the Python face of the broadcast ring.
#include <algorithm>
#include <string>
#include <vector>

#include "py/bind/interruptible.hpp"
#include "py/bind/module.hpp"
#include "py/bind/produced_run.hpp"
#include "py/bind/taken_run.hpp"
#include "py/bind/timeouts.hpp"
#include "py/rings/slot_items.hpp"
#include "py/sidecar/observe.hpp"
#include "vrel/rings/shared_broadcast_ring.hpp"

namespace quenlor::py {
namespace {

using L = BroadcastLayout;
using BroadcastValue = BroadcastRingHandle;  // its observation ring lives apart, at one address

// Declared early because the two depend on each other: broadcast_open returns an instance of this
// class, and the class's `define` registers broadcast_open. The function is therefore declared
// before the class and defined after it.
struct BroadcastRingClass;

using Capacity = Counted<std::uint64_t, BroadcastRingHandle::kCapacity>;

PyResult<BroadcastValue> broadcast_new(FsPath path, Capacity capacity) {
  if (!BroadcastRingHandle::kCapacity.check(capacity)) {  // the note states the range
    // The check has already refused the value, so only the wording is chosen here: 0 and 1 get the
    // too-small text, and a refused value of 2 or more gets the too-large one.
    return value_error(capacity < 2 ? kBroadcastCapacityTooSmall : kBroadcastCapacityTooLarge);
  }
  auto ring = BroadcastRingHandle::create_or_attach(path, capacity);
  if (!ring) return os_error("opening the broadcast ring", ring.error());
  // The handle is moved out of the result, so the Python object becomes its one owner.
  return std::move(*ring);
}

PyResult<Instance<BroadcastRingClass>> broadcast_open(FsPath path, Capacity capacity);

PyResult<std::uint64_t> broadcast_register(BroadcastValue& self) {
  auto id = self.register_consumer();
  if (!id) return os_error("registering a consumer", id.error());
  return *id;
}

void broadcast_unregister(BroadcastValue& self, std::uint64_t consumer) { self.unregister_consumer(consumer); }

// A publish's refusal of an item of `length` bytes: one too long for a slot is named in a note.
[[gnu::cold]] std::unexpected<PendingError> publishing_failed(const BroadcastError& e, std::uint64_t length) {
  // `length` is compared with the slot's payload size. A 60-byte item against 52 is described in
  // the note; a length that fits, such as the 0 that broadcast_push_many passes when no item was
  // too long, gives nothing to describe.
  return with_width_notes(os_error("publishing", e),
                          {{{"item", "this ring's items", L::kPayloadBytes, true}, length}});
}

PyResult<bool> broadcast_push(BroadcastValue& self, BytesRef item) {
  auto pushed = self.push(std::as_bytes(item.data));
  // Two outcomes are kept apart here: an error becomes a Python exception, while a full ring
  // arrives as a plain false and is returned as an answer.
  if (!pushed) return publishing_failed(pushed.error(), item.size());
  return *pushed;
}

PyResult<std::uint64_t> broadcast_push_many(BroadcastValue& self, Seq<SlotRunItem> items) {
  std::vector<std::span<const std::byte>> run;
  // The spans only point at the items' bytes, so `items` has to outlive `run`. It is a by-value
  // parameter and lives until the function returns.
  run.reserve(items.items.size());
  // An over-long item keeps only its length: the run stops there with PayloadTooLarge.
  for (const SlotRunItem& item : items.items) run.emplace_back(item.bytes.data(), item.length);
  auto pushed = self.push_run(run);
  if (!pushed) {
    // The run stopped at its first item too long for a slot, if it has one.
    const auto first_long = std::ranges::find_if(run, [](const auto& item) { return item.size() > L::kPayloadBytes; });
    // The error itself does not say which item caused it, so the length is recovered by searching
    // for the first one over the limit. For lengths 10, 52, 70 and 90 that is 70, as 52 still
    // fits.
    return publishing_failed(pushed.error(), first_long == run.end() ? 0 : first_long->size());
  }
  // A count below run.size() is a normal ending, not an error, so it goes to ProducingRun together
  // with the items for the caller to be told.
  return ProducingRun("push_many", run.size()).ended(*pushed, *pushed, run, items);
}

// One item into a fresh 52-byte bytes object; None when caught up.
PyResult<NewRef> receive_one(BroadcastRingHandle& ring, std::uint64_t consumer) {
  // Sized to a full payload because the ring hands back whole slots. The length of the item as
  // pushed is not returned, so Python gets the zero padding too.
  std::byte item[L::kPayloadBytes];
  auto got = ring.recv(consumer, item);
  if (!got) {
    // Empty is the one error code that means nothing went wrong. The others become an OSError.
    if (got.error().code == BroadcastError::Code::Empty) return NewRef{compat::new_none()};
    return os_error("receiving", got.error());
  }
  PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(item), L::kPayloadBytes);
  if (!bytes) return already_raised();
  return NewRef{bytes};
}

PyResult<NewRef> broadcast_recv(BroadcastValue& self, std::uint64_t consumer) { return receive_one(self, consumer); }

// Appends the `n` items of `chunk` to `list`: false with the exception set on a failure.
bool append_payloads(PyObject* list, const std::byte* chunk, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // Payloads lie back to back, so item 2 starts at byte 104. If an append fails, the earlier
    // items stay in the list, and it is up to the caller to drop it.
    if (!append_bytes(list, chunk + i * L::kPayloadBytes, L::kPayloadBytes)) return false;
  }
  return true;
}

// Read in chunks, so a huge max_items costs only what is waiting. One that caught up
// (or met a stalled slot, which the next call reports) ends the run.
constexpr std::size_t kChunk = 256;

// A run long enough to feel stops on Ctrl-C between two chunks, with what it took.
[[gnu::cold, gnu::noinline]] PyResult<NewRef> broadcast_recv_long(BroadcastValue& self, std::uint64_t consumer,
                                                                 std::uint64_t max_items) {
  // 256 payloads of 52 bytes make 13,312 bytes of stack. The buffer is not cleared, so only the
  // first `*got` payloads may be read.
  std::byte chunk[kChunk * L::kPayloadBytes];
  // The callback answers how many items it added, or -1 with a Python exception already set. That
  // is why the errors below are raised on the spot instead of being returned as a PyResult.
  return take_in_pieces(max_items, "recv_many", [&](PyObject* list, std::uint64_t want) -> std::int64_t {
    auto got = self.recv_run(consumer, chunk, static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, want)));
    if (!got) {
      raise(os_error("receiving", got.error()).error());
      return -1;
    }
    if (!append_payloads(list, chunk, *got)) return -1;
    return static_cast<std::int64_t>(*got);
  });
}

PyResult<NewRef> broadcast_recv_many(BroadcastValue& self, std::uint64_t consumer, std::uint64_t max_items) {
  // Long requests go to the version that can be interrupted between chunks; shorter ones stay in
  // the plain loop below.
  if (max_items >= kLongWalk) [[unlikely]] return broadcast_recv_long(self, consumer, max_items);
  // The holder releases the list on each early return; release() at the end hands it on to the
  // caller.
  HeldRef list = HeldRef::adopt(PyList_New(0));
  if (!list.get()) return already_raised();
  std::byte chunk[kChunk * L::kPayloadBytes];
  // With max_items 600 and plenty waiting, the calls ask for 256, 256 and 88. The last is below a
  // full chunk, so the loop breaks there. With 512, both chunks are full and the loop condition
  // ends it. A max_items of 0 does not touch the ring and gives an empty list.
  for (std::uint64_t taken = 0; taken < max_items;) {
    auto got = self.recv_run(consumer, chunk, static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, max_items - taken)));
    if (!got) return os_error("receiving", got.error());  // what this call took goes with it
    if (!append_payloads(list.get(), chunk, *got)) return already_raised();
    if (*got < kChunk) break;
    taken += *got;
  }
  return answer_taken(list.release(), "recv_many");
}

std::optional<std::uint64_t> broadcast_lag(BroadcastValue& self, std::uint64_t consumer) { return self.lag(consumer); }

PyResult<std::uint64_t> broadcast_wait_for_consumers(BroadcastValue& self, std::uint64_t want, double timeout) {
  // The timeout becomes a fixed deadline before the wait starts, so a refused timeout returns its
  // error without waiting at all.
  auto deadline = positive_timeout_deadline(timeout);
  if (!deadline) return std::unexpected(deadline.error());
  // `stop` is passed down into the wait so that an interrupt can end it before the deadline. The
  // braces around the count allow no narrowing conversion.
  return interruptible([&](const Interrupt& stop) { return std::uint64_t{self.wait_for_consumers(want, *deadline, stop)}; });
}

std::uint64_t broadcast_capacity(BroadcastValue& self) { return self.capacity(); }
std::uint64_t broadcast_payload_size(BroadcastValue&) { return L::kPayloadBytes; }
std::uint64_t broadcast_active(BroadcastValue& self) { return self.active_consumers(); }
std::uint64_t broadcast_position(BroadcastValue& self) { return self.producer_position(); }
// False tells Python not to swallow an exception raised inside the `with` block.
bool broadcast_exit(BroadcastValue&) { return false; }
std::string broadcast_repr(BroadcastValue& self) {
  // A ring of 1024 slots with three consumers reads `<quenlor.BroadcastRing capacity=1024
  // consumers=3>`.
  return "<quenlor.BroadcastRing capacity=" + std::to_string(self.capacity()) +
         " consumers=" + std::to_string(self.active_consumers()) + ">";
}

struct BroadcastRingClass {
  using Value = BroadcastValue;
  static constexpr const char* name = "BroadcastRing";
  static constexpr bool frozen = false, thread_bound = false;
  static void define(ClassBuilder<BroadcastRingClass>& c) {
    c.doc(
        "BroadcastRing(path, capacity)\n--\n\n"
        "A broadcast ring: one producer and up to sixteen consumers, each reading every item at\n"
        "its own pace. A consumer registers to get its own position and reads with it. The\n"
        "producer never overwrites an item a registered consumer has not read: it answers False\n"
        "instead. Items are at most 52 bytes and are read back as 52 bytes, zero-padded.");
    c.constructor<&broadcast_new>();
    c.static_method<&broadcast_open>(
        "open(path, capacity)\n--\n\n"
        "Attach to a broadcast ring that already exists, raising OSError when it does not;\n"
        "`capacity` must be the one it was created with.");
    c.method<&broadcast_register>(
        "register_consumer($self)\n--\n\n"
        "Take a consumer position (an id from 0 to 15). Every registered consumer sees every\n"
        "item published after it registered.");
    c.method<&broadcast_unregister>(
        "unregister_consumer($self, consumer)\n--\n\n"
        "Give up a consumer position, so the producer stops holding slots for it. A position\n"
        "whose registering process ended without calling this is given up by the first `push`\n"
        "it holds back; a live process keeps its positions, however slow or stopped.");
    c.method<&broadcast_push>(
        "push($self, item)\n--\n\n"
        "Publish one item. False means the slowest registered consumer is a full lap behind, so\n"
        "the slot about to be overwritten still holds something it has not read: an answer,\n"
        "not a failure. A ring nobody has registered against never fills.");
    // Registered as a producing run and not as a plain method, to match the ProducingRun answer
    // that broadcast_push_many returns.
    c.producing_run<&broadcast_push_many>(
        "push_many($self, items)\n--\n\n"
        "Publish a run of items in order; answer how many were published. A count below what\n"
        "was handed in means the rest were not published and are still the caller's to keep.");
    c.method<&broadcast_recv>(
        "recv($self, consumer)\n--\n\nThe consumer's next item (52 bytes), or None when it has read everything.");
    c.method<&broadcast_recv_many>(
        "recv_many($self, consumer, max_items)\n--\n\n"
        "Up to `max_items` of the consumer's next items, stopping when it has read everything.");
    c.method<&broadcast_lag>(
        "lag($self, consumer)\n--\n\n"
        "How many items are waiting for the consumer, or None for an id that is not registered\n"
        "(a free slot keeps the cursor its last holder left, which says nothing about anybody).\n"
        "Zero does not mean nothing was lost: a consumer sees nothing published before it\n"
        "registered; read `producer_position` when registering to learn how much that is.");
    c.method<&broadcast_wait_for_consumers>(
        "wait_for_consumers($self, want, timeout=5.0)\n--\n\n"
        "Wait until at least `want` consumers are registered, or `timeout` seconds have passed;\n"
        "answer how many are registered. An answer below `want` means the time ran out first.\n"
        "Waiting before publishing closes the window in which a consumer that registers late\n"
        "misses items; the answer promises nothing about afterwards. Other threads run meanwhile.");
    add_observe(c, kObserveRingDoc);
    c.getter<&broadcast_capacity>("capacity", "How many slots the ring holds.");
    c.getter<&broadcast_payload_size>("payload_size", "The bytes one item carries (52).");
    c.getter<&broadcast_active>("active_consumers", "How many consumer positions are taken (0 to 16).");
    c.getter<&broadcast_position>("producer_position", "How many items have been published.");
    c.enter();
    c.method<&broadcast_exit>(
        "__exit__($self, *_args)\n--\n\n"
        "Leave the `with` block. Nothing is closed and no consumer position is given back: give\n"
        "a position taken inside the block back with `unregister_consumer`.");
    c.repr<&broadcast_repr>();
  }
};

// Unlike the constructor, this attaches only and does not create a ring. As a static method it has
// no object to fill in, so it wraps the handle in an Instance itself.
PyResult<Instance<BroadcastRingClass>> broadcast_open(FsPath path, Capacity capacity) {
  auto ring = BroadcastRingHandle::open(path, capacity);
  if (!ring) return os_error("attaching to the broadcast ring", ring.error());
  return Instance<BroadcastRingClass>{std::move(*ring)};
}

}  // namespace
}  // namespace quenlor::py

// Defines the maker that module.cpp's roster declares weakly under this same name; without it the
// module would import with no BroadcastRing.
QUENLOR_CLASS(BroadcastRing, quenlor::py::BroadcastRingClass)
