// PubSub and Subscriber: the publish/subscribe ring and one reader's place in it.
#include <memory>
#include <string>

#include "py/bind/module.hpp"
#include "py/bind/produced_run.hpp"
#include "py/rings/slot_items.hpp"
#include "vrel/rings/protocol_pubsub.hpp"

namespace quenlor::py {
namespace {

using Capacity = Counted<std::uint64_t, PubSubLayout::kCapacity>;

using L = PubSubLayout;

// PubSub takes no borrow (it is frozen): its ring is never changed after it
// is made, so any number of threads may be inside one object at once.
using PubSubValue = std::unique_ptr<PubSubRing>;

// The ring pointer is borrowed from the object in `pubsub`, so both must be set from the same
// PubSub. It stays good because PubSubValue boxes the ring and the box is not replaced after
// construction.
struct Reader {
  HeldRef pubsub;     // keeps the ring mapped while the subscriber lives
  PubSubRing* ring;   // the ring that object holds
  // The next position to read, not the last one read: take_next raises it by one after an item,
  // and fell_behind sets it to the head.
  std::uint64_t position;
};

// Declared ahead because the open and subscribe functions name these classes in their answers,
// while each define() needs those functions' addresses.
struct PubSubClass;
struct SubscriberClass;

PyResult<void> check_capacity(std::uint64_t capacity) {
  if (!L::capacity_valid(capacity)) return count_refused(kRingCapacityMessage, L::kCapacity, capacity);
  if (!L::bytes_for(capacity)) {
    L::kCapacity.refuse(capacity);  // the note states the range
    return value_error("a pubsub ring of " + std::to_string(capacity) + " slots is too large for a file");
  }
  return {};
}

PyResult<PubSubValue> pubsub_new(FsPath path, Capacity capacity) {
  if (auto ok = check_capacity(capacity); !ok) return std::unexpected(ok.error());
  auto ring = PubSubRing::create_or_attach(path, capacity);
  if (!ring) return os_error("opening the pubsub ring", ring.error());
  return std::make_unique<PubSubRing>(std::move(*ring));
}

PyResult<Instance<PubSubClass>> pubsub_open(FsPath path, Capacity capacity);

// Length 0 passes, and so does 56; 57 is the first refused. Callers must run this before publish,
// which answers a bare position and has no way to report an item that does not fit.
PyResult<void> check_item(std::size_t length) {
  if (length <= L::kPayloadBytes) return {};
  return value_error("an item of " + std::to_string(length) + " bytes does not fit a " +
                     std::to_string(L::kPayloadBytes) + "-byte slot");
}

PyResult<std::uint64_t> pubsub_publish(PubSubValue& self, BytesRef item) {
  if (auto ok = check_item(item.size()); !ok) return std::unexpected(ok.error());
  return self->publish(std::as_bytes(item.data));
}

// Items go out one by one, with no undo. For lengths 10, 60 and 20 the first is published, the
// second raises and the third is not tried; the caller gets no position for the first.
PyResult<std::optional<std::uint64_t>> pubsub_publish_many(PubSubValue& self, Seq<SlotRunItem> items) {
  std::optional<std::uint64_t> last;
  for (const SlotRunItem& item : items.items) {
    // This must come before the span below. SlotRunItem has room for 64 bytes and keeps just the
    // length of anything longer, so a 100-byte item would give a span running past its array. An
    // item of 57 to 64 bytes is copied whole, yet is refused here too.
    if (auto ok = check_item(item.length); !ok) return std::unexpected(ok.error());  // earlier items stay
    last = self->publish(std::span(item.bytes.data(), item.length));
  }
  const std::size_t n = items.items.size();
  return ProducingRun("publish_many", n).ended(last, n, items);
}

std::unexpected<PendingError> overwritten(std::uint64_t position, std::uint64_t head) {
  return fail(Exc::Lagged, "position " + std::to_string(position) + " has been overwritten; the publisher is at " +
                               std::to_string(head));
}

// Reading by position moves no subscriber, so the same position can be asked for again and a
// failed allocation below costs the caller nothing.
PyResult<NewRef> pubsub_read_at(PubSubValue& self, std::uint64_t position) {
  std::byte item[L::kPayloadBytes];
  switch (self->read(position, item)) {
    case PubSubRing::Read::Item: break;
    case PubSubRing::Read::NotYet: return NewRef{compat::new_none()};
    case PubSubRing::Read::Overwritten: return overwritten(position, self->head());
  }
  // The answer has the full 56 bytes whatever length was published, since the ring's read reports
  // no length.
  PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(item), L::kPayloadBytes);
  if (!bytes) return already_raised();
  return NewRef{bytes};
}

Instance<SubscriberClass> pubsub_subscribe(This<PubSubClass> self);
Instance<SubscriberClass> pubsub_subscribe_from(This<PubSubClass> self, std::uint64_t position);
std::uint64_t pubsub_head(PubSubValue& self) { return self->head(); }
std::uint64_t pubsub_capacity(PubSubValue& self) { return self->capacity(); }
std::uint64_t pubsub_payload_size(PubSubValue&) { return L::kPayloadBytes; }
std::string pubsub_repr(PubSubValue& self) {
  return "<quenlor.PubSub head=" + std::to_string(self->head()) + " capacity=" + std::to_string(self->capacity()) + ">";
}

struct PubSubClass {
  using Value = PubSubValue;
  static constexpr const char* name = "PubSub";
  static constexpr bool frozen = true, thread_bound = false;
  static void define(ClassBuilder<PubSubClass>& c) {
    c.doc(
        "PubSub(path, capacity)\n--\n\n"
        "A publish/subscribe ring: any number of publishers and subscribers, none of which hold\n"
        "the publishers up. The ring keeps the last `capacity` items and wraps, so a subscriber\n"
        "that falls behind loses the items it missed; that loss is reported as `Lagged` rather\n"
        "than as an empty read, because the two mean opposite things. Items are at most 56\n"
        "bytes and are read back as 56 bytes, zero-padded.");
    c.constructor<&pubsub_new>();
    c.static_method<&pubsub_open>(
        "open(path, capacity)\n--\n\n"
        "Attach to a pubsub ring that already exists, raising OSError when it does not;\n"
        "`capacity` must be the one it was created with. Attaching does not subscribe.");
    c.method<&pubsub_publish>(
        "publish($self, item)\n--\n\n"
        "Publish one item and answer the position it landed at. The publisher never waits for a\n"
        "subscriber.");
    c.producing_run<&pubsub_publish_many>(
        "publish_many($self, items)\n--\n\n"
        "Publish a run of items in order; answer the last one's position, or None for an empty run.");
    c.method<&pubsub_read_at>(
        "read_at($self, position)\n--\n\n"
        "The item at `position` without any subscriber: None when nothing has been published\n"
        "there yet, `Lagged` when it has been overwritten.");
    c.method<&pubsub_subscribe>(
        "subscribe($self)\n--\n\n"
        "A subscriber at the current head: it sees what follows and nothing that came before.");
    c.method<&pubsub_subscribe_from>(
        "subscribe_from($self, position)\n--\n\n"
        "A subscriber at `position`, for a reader replaying from a place it recorded.");
    c.getter<&pubsub_head>(
        "head", "The position the publishers have reached; a subscriber at it has seen everything.");
    c.getter<&pubsub_capacity>("capacity", "How many items the ring keeps.");
    c.getter<&pubsub_payload_size>("payload_size", "The bytes one item carries (56).");
    c.repr<&pubsub_repr>();
  }
};

// ---- Subscriber -------------------------------------------------------------------------------

// `lost_from` is the first position the caller loses: where its call began, for
// the items that call collected are dropped with it.
std::unexpected<PendingError> fell_behind(Reader& self, std::uint64_t lost_from) {
  // Read once, so that the count, the new position and the message agree even while publishers
  // move on.
  const std::uint64_t head = self.ring->head();
  // A call that began at 10 and finds the head at 30 reports 20 lost and goes on at 30. The
  // comparison keeps the unsigned subtraction from wrapping to a huge count should the head be
  // below lost_from.
  const std::uint64_t behind = head >= lost_from ? head - lost_from : 0;
  self.position = head;  // everything still in the ring is skipped too
  return fail(Exc::Lagged,
              "fell behind by " + std::to_string(behind) + " items; skipped to " + std::to_string(head));
}

// The next item into out; false when caught up.
PyResult<bool> take_next(Reader& self, std::byte* out, std::uint64_t lost_from) {
  // The position moves on Item and on Overwritten but stays put on NotYet, so a caught-up reader
  // asks for the same position next time.
  switch (self.ring->read(self.position, out)) {
    case PubSubRing::Read::Item: ++self.position; return true;
    case PubSubRing::Read::NotYet: return false;
    case PubSubRing::Read::Overwritten: return fell_behind(self, lost_from);
  }
  return false;
}

PyResult<NewRef> subscriber_next(Reader& self) {
  std::byte item[L::kPayloadBytes];
  // A single read has collected nothing yet, so the loss is counted from the current position,
  // copied here before take_next can change it.
  auto taken = take_next(self, item, self.position);
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return NewRef{compat::new_none()};
  PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(item), L::kPayloadBytes);
  if (!bytes) return already_raised();
  return NewRef{bytes};
}

// A max_items of 0 answers an empty list without reading the ring, so a subscriber that has fallen
// behind does not hear of it from such a call.
PyResult<NewRef> subscriber_next_many(Reader& self, std::uint64_t max_items) {
  HeldRef list = HeldRef::adopt(PyList_New(0));
  if (!list.get()) return already_raised();
  std::byte item[L::kPayloadBytes];
  // Kept apart because take_next advances self.position. If the call starts at 100, collects 100
  // to 104 and finds 105 overwritten with the head at 200, it reports 100 lost rather than 95,
  // since the five collected items are dropped as well.
  const std::uint64_t start = self.position;
  for (std::uint64_t i = 0; i < max_items; ++i) {
    auto taken = take_next(self, item, start);
    if (!taken) return std::unexpected(taken.error());  // what this call collected goes with it
    if (!*taken) break;
    PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(item), L::kPayloadBytes);
    if (!bytes) return already_raised();
    int appended = PyList_Append(list.get(), bytes);
    // PyList_Append takes a reference of its own, so ours is dropped whether or not it succeeded;
    // doing it before the test covers both paths.
    Py_DECREF(bytes);
    if (appended < 0) return already_raised();
  }
  return answer_taken(list.release(), "next_many");
}

// subscribe_from can place a reader ahead of the head, and such a reader has a lag of 0. With
// position 12 and head 5 a plain subtraction would wrap to a number near 2^64.
std::uint64_t subscriber_lag(Reader& self) {
  const std::uint64_t head = self.ring->head();
  return head >= self.position ? head - self.position : 0;
}
std::uint64_t subscriber_position(Reader& self) { return self.position; }
std::string subscriber_repr(Reader& self) { return "<quenlor.Subscriber at " + std::to_string(self.position) + ">"; }

struct SubscriberClass {
  using Value = Reader;
  static constexpr const char* name = "Subscriber";
  // Not frozen, because next and next_many write Reader::position; that is why those two ask for
  // an exclusive borrow below.
  static constexpr bool frozen = false, thread_bound = false;
  static void define(ClassBuilder<SubscriberClass>& c) {
    c.doc("One subscriber's place in a `PubSub` ring, which it advances as it reads.");
    c.method<&subscriber_next, Borrow::Exclusive>(
        "next($self)\n--\n\n"
        "The next item, or None when caught up. `Lagged` means the next item was overwritten;\n"
        "the subscriber has then already moved to the head and goes on with what follows.");
    c.method<&subscriber_next_many, Borrow::Exclusive>(
        "next_many($self, max_items)\n--\n\n"
        "Up to `max_items` items in one call, stopping when caught up. On `Lagged` the items\n"
        "this call collected are dropped, counted among the lost, and the subscriber moves to\n"
        "the head.");
    c.method<&subscriber_lag>("lag($self)\n--\n\nHow far behind the publishers this subscriber is.");
    c.getter<&subscriber_position>("position", "Where this subscriber has read up to.");
    c.repr<&subscriber_repr>();
  }
};

// The position is taken as given, compared neither with the head nor with what the ring still
// keeps. A place already overwritten shows up as `Lagged` at the first read.
Instance<SubscriberClass> pubsub_subscribe_from(This<PubSubClass> self, std::uint64_t position) {
  return Instance<SubscriberClass>{Reader{HeldRef::take(self.obj), self.value.get(), position}};
}
Instance<SubscriberClass> pubsub_subscribe(This<PubSubClass> self) {
  return pubsub_subscribe_from(self, self.value->head());
}

PyResult<Instance<PubSubClass>> pubsub_open(FsPath path, Capacity capacity) {
  // The constructor's capacity_valid test is not made here. Apart from a size bytes_for cannot
  // give, judging the capacity is left to PubSubRing::open, whose refusal is raised through
  // os_error.
  if (!L::bytes_for(capacity)) {
    L::kCapacity.refuse(capacity);  // the note states the range
    return value_error("a pubsub ring of " + std::to_string(capacity) + " slots is too large for a file");
  }
  auto ring = PubSubRing::open(path, capacity);
  if (!ring) return os_error("attaching to the pubsub ring", ring.error());
  return Instance<PubSubClass>{std::make_unique<PubSubRing>(std::move(*ring))};
}

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(PubSub, quenlor::py::PubSubClass)
QUENLOR_CLASS(Subscriber, quenlor::py::SubscriberClass)
