// AdaptiveQueue: the front-door queue that moves between a stamped ring and a
// work-stealing deque as its traffic changes, over the native queue.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "py/bind/interruptible.hpp"
#include "py/bind/module.hpp"
#include "py/bind/produced_run.hpp"
#include "py/bind/taken_run.hpp"
#include "py/bind/timeouts.hpp"
#include "py/rings/item_records.hpp"
#include "vrel/adaptive/peer_table.hpp"
#include "vrel/channels/adaptive_queue.hpp"
#include "vrel/channels/qos_policy.hpp"

namespace quenlor::py {
namespace {

using QueueValue = std::unique_ptr<AdaptiveQueue>;

// Both zero counts are refused with these words; the SizeRange passed beside them tells which
// argument it was.
constexpr const char kCountsMessage[] = "a queue needs at least one sender and one reader";
constexpr const char kAutoOrderMessage[] = "auto_order is a number of inversions a second that is not negative";

// The ranges the constructor's counts take; past their width, an OverflowError says so.
constexpr SizeRange kQueueCapacity = powers_of_two("capacity", 2, 72057594037927936, "slots");
using QueueCapacity = Counted<std::uint64_t, kQueueCapacity>;
// The top is the largest 64-bit value, so 0 is the one count outside this range.
constexpr SizeRange kQueueSenders{"senders", 1, std::numeric_limits<std::uint64_t>::max(), "senders"};
using QueueSenders = Counted<std::uint64_t, kQueueSenders>;
// The 256 is written out here, while queue_new compares with PeerTableLayout::kMaxConsumers. Its
// refusal quotes that constant and passes this range too, so the two have to be changed together
// to tell the caller one limit.
constexpr SizeRange kQueueReaders{"readers", 1, 256, "readers"};
using QueueReaders = Counted<std::uint64_t, kQueueReaders>;

// Each argument is checked before AdaptiveQueue::create sees the path, so a refused count, rate or
// ordering opens nothing. The checks run in order and the first to fail is the one the caller
// hears of.
PyResult<QueueValue> queue_new(FsPath path, QueueCapacity capacity, QueueSenders senders,
                               QueueReaders readers, std::string_view ordering, std::optional<double> auto_order) {
  if (senders == 0) return count_refused(kCountsMessage, kQueueSenders, 0);
  if (readers == 0) return count_refused(kCountsMessage, kQueueReaders, 0);
  // Every reader registers a consumer of the queue's ring (and makes a pair of
  // its rings): past the consumer ids a constructor could only fail, file after file.
  if (readers > PeerTableLayout::kMaxConsumers) {
    return count_refused("readers is at most " + std::to_string(PeerTableLayout::kMaxConsumers) +
                             ", the number of consumer ids",
                         kQueueReaders, readers);
  }
  // NaN < 0.0 is false, so the sign test alone would let NaN by; isfinite stops it, and infinity
  // too. 0.0 is accepted, and None skips the test and goes on to the options as no value.
  if (auto_order && (!std::isfinite(*auto_order) || *auto_order < 0.0)) return value_error(kAutoOrderMessage);
  auto order = parse_ordering(ordering);
  if (!order) return value_error(unknown_ordering(ordering));
  // The ordering comes down to one flag here, true for GlobalFifo and false for whatever else
  // parse_ordering accepts.
  AdaptiveQueue::Options options{capacity, readers, *order == Ordering::GlobalFifo, auto_order};
  auto queue = AdaptiveQueue::create(path, options);
  if (!queue) return transport_error("opening the queue", queue.error());
  return std::move(*queue);
}

// The refusal of an item too long, with its message built out of line.
[[gnu::noinline, gnu::cold]] PyResult<bool> item_too_long(const OutgoingItem& item) {
  // The caller must have found the item too long already: error() is read without a test, which is
  // only valid when the check has failed.
  return std::unexpected(check_item_size(item).error());
}

// A send that found another send holding the senders' turn: it waits for the turn
// detached from the interpreter, and Ctrl-C ends the wait with nothing sent.
[[gnu::noinline]] PyResult<std::expected<void, TransportError>> send_after_turn(QueueValue& self,
                                                                               const OutgoingItem& item) {
  // The result has two layers. The outer one fails when a signal handler raised; the inner one is
  // the queue's own answer, Full included, which queue_send then reads just as it would have read
  // the first try's.
  return interruptible([&](const Interrupt& stop) { return self->send_record(item.record, stop); });
}

// True means the item went and False that the queue was full; other failures raise. The usual send
// stays attached from start to end, and only a contended turn pays for letting the interpreter go.
[[gnu::always_inline]] inline PyResult<bool> queue_send(QueueValue& self, OutgoingItem item) {
  // Only the comparison is inlined here. An item of exactly kMaxItem bytes passes, and one byte
  // more is refused before its record is used.
  if (item.length > ItemRecord::kMaxItem) [[unlikely]] return item_too_long(item);
  // One look at the senders' turn while attached: the send goes, or, while another
  // send holds the turn, answers Timeout with nothing done and waits detached.
  auto sent = self->send_record(item.record, {}, AdaptiveQueue::kLookOnce);
  // Timeout here speaks of the turn and not of room: a full queue comes back as Full, skips this
  // branch and is answered at once.
  if (!sent && sent.error().code() == TransportError::Code::Timeout) [[unlikely]] {
    auto waited = send_after_turn(self, item);
    if (!waited) return std::unexpected(waited.error());  // a signal handler raised (Ctrl-C)
    // The waited answer replaces the Timeout, so the tests below judge whichever attempt came
    // last.
    sent = std::move(*waited);
  }
  if (sent) return true;
  // This has to be asked before transport_error, which would turn a full queue into an exception
  // instead of an answer.
  if (sent.error().is(TransportFault::Full)) return false;
  return transport_error("sending", sent.error());
}

// All items are checked and their records gathered before the first is sent, so if the third of
// three is too long the call is refused with none gone. The batch is then sent from the gathered
// records while the interpreter is let go.
PyResult<std::uint64_t> queue_send_many(QueueValue& self, Seq<RunItem> items) {
  std::vector<ItemRecord> records;
  records.reserve(items.items.size());
  for (const RunItem& item : items.items) {
    if (auto ok = check_item_size(item); !ok) return std::unexpected(ok.error());  // nothing sent yet
    records.push_back(item.record);
  }
  if (records.empty()) return 0;
  const ProducingRun run("send_many", records.size());
  // Waiting for room lets the interpreter go: a receiving thread of this
  // process must be able to run, or a full queue would never drain. Ctrl-C
  // stops the wait, the records before it sent.
  std::size_t went = 0;
  // `went` lives outside the lambda because a wait stopped by a signal brings back no answer of
  // send_batch; the count written through the pointer is then all that tells how many records are
  // already in the queue.
  auto sent = interruptible([&](const Interrupt& stop) { return self->send_batch(records, stop, &went); });
  if (!sent) return run.stopped(went);
  if (!*sent) return transport_error("sending", sent->error());
  const std::size_t n = records.size();
  // A batch that came back without an error counts as sent whole, so the number of records is used
  // here and not `went`.
  return run.ended(n, n, records, items);
}

std::optional<ReceivedItem> received(const std::optional<ItemRecord>& r) {
  if (!r) return std::nullopt;
  return ReceivedItem{*r};
}

// The record is taken straight into the answer, which is the one object returned.
[[gnu::always_inline]] inline PyResult<std::optional<TakenItem>> queue_recv(QueueValue& self) {
  // The first in_place makes the result a success and the second makes its optional hold a
  // TakenItem, so recv_into has a record to write into before it is known whether an item is
  // there. The two branches below have to undo this when none came.
  PyResult<std::optional<TakenItem>> answer(std::in_place, std::in_place);
  auto taken = self->recv_into((*answer)->record);
  if (!taken) {
    answer = transport_error("receiving", taken.error());
  } else if (!*taken) {
    // Nothing was waiting: the TakenItem made in advance is dropped, or the caller would get an
    // unfilled item in place of None.
    answer->reset();
  }
  return answer;
}

// A run long enough to feel goes in pieces, each item made into its answer's
// object as taken, so that Ctrl-C stops it between two with what it took.
[[gnu::cold, gnu::noinline]] PyResult<NewRef> queue_recv_long(QueueValue& self, std::uint64_t max_items) {
  // One buffer serves all the pieces. take_in_pieces never wants more than kTakenPiece, so
  // first(want) stays in range, and a piece may overwrite the one before because that one's items
  // are already objects in the list.
  std::vector<ItemRecord> records(kTakenPiece);
  return take_in_pieces(max_items, "recv_many", [&](PyObject* list, std::uint64_t want) -> std::int64_t {
    auto taken = self->recv_records(std::span(records).first(want));
    if (!taken) {
      // take_in_pieces expects a number, so the error is raised here and -1 says that it is set.
      // The items of earlier pieces, already in the list, then travel with that exception.
      raise(transport_error("receiving", taken.error()).error());
      return -1;
    }
    if (!append_records(list, std::span(records).first(*taken))) return -1;
    // The count matters beyond the total: fewer than `want` tells take_in_pieces that nothing more
    // is waiting, and it ends the run without another try.
    return static_cast<std::int64_t>(*taken);
  });
}

PyResult<NewRef> queue_recv_many(QueueValue& self, std::uint64_t max_items) {
  // What decides is the number asked for, not the number waiting: a large max_items takes the
  // paced way even on a nearly empty queue.
  if (max_items >= kLongWalk) [[unlikely]] return queue_recv_long(self, max_items);
  // Room is made before the take. Asked for 100 on a capacity of 8, with 100 under kLongWalk, it
  // is min(100, 2 * 8) = 16 records.
  ReceivedRun run;
  // Never more than the queue can hold, whatever the caller asks for.
  run.records.resize(std::min<std::uint64_t>(max_items, 2 * self->capacity()));
  // The length of run.records is the limit on how many are taken, which is why it is sized first.
  auto taken = self->recv_records(run.records);
  if (!taken) return transport_error("receiving", taken.error());
  // Cut to what came: with 3 taken into room for 16, the other 13 are blank records that would
  // otherwise turn up in the list.
  run.records.resize(*taken);
  // No signal is looked for between the take and this call. answered_as_list makes the list first
  // and looks afterwards, so a Ctrl-C from the time of the take raises with the items attached.
  return answered_as_list<ReceivedRun>(std::move(run), "recv_many");
}

// The timeout is judged before the item, and both before the queue is touched, so a refusal of
// either means nothing was sent.
PyResult<bool> queue_send_for(QueueValue& self, OutgoingItem item, std::optional<double> timeout) {
  auto limit = latency_wait(timeout);
  if (!limit) return std::unexpected(limit.error());
  if (auto ok = check_item_size(item); !ok) return std::unexpected(ok.error());
  std::expected<bool, TransportError> sent = false;
  // A zero wait is a single try and is not worth detaching for. Any other, None included, lets the
  // interpreter go, so that a receiver in another thread of this process can run and make room.
  if (no_time_left(*limit)) {
    sent = self->send_for(item.record, *limit);
  } else {
    auto waited = interruptible([&](const Interrupt& stop) { return self->send_for(item.record, *limit, stop); });
    // This is the exception of a signal handler; the queue's own failure is tested below, where
    // both branches meet.
    if (!waited) return std::unexpected(waited.error());
    sent = std::move(*waited);
  }
  if (!sent) return transport_error("sending", sent.error());
  return *sent;
}

// Built like queue_send_for, with the same rules for the timeout: 0 tries once while attached, and
// None waits without limit.
PyResult<std::optional<ReceivedItem>> queue_recv_for(QueueValue& self, std::optional<double> timeout) {
  auto limit = latency_wait(timeout);
  if (!limit) return std::unexpected(limit.error());
  std::expected<std::optional<ItemRecord>, TransportError> taken = std::nullopt;
  if (no_time_left(*limit)) {
    taken = self->recv_for(*limit);
  } else {
    // Detached, so that a sender in another thread of this process can run and supply the item
    // being waited for.
    auto waited = interruptible([&](const Interrupt& stop) { return self->recv_for(*limit, stop); });
    if (!waited) return std::unexpected(waited.error());
    taken = std::move(*waited);
  }
  if (!taken) return transport_error("receiving", taken.error());
  return received(*taken);
}

// Each tag other than the deque's reads as "ring", so a further shape would need a case of its own
// here. The names are literals, which lets callers hand out string_views of them.
const char* shape_name(std::uint32_t tag) { return tag == AdaptiveQueue::kDequeTag ? "work_stealing" : "ring"; }

// The two words accepted are the ones shape_name gives, so a value read from `shape` can be passed
// back in.
PyResult<void> queue_change_shape_to(QueueValue& self, std::string_view shape) {
  TransportFamily family;
  if (shape == "ring") {
    family = TransportFamily::shared_ring();
  } else if (shape == "work_stealing") {
    family = TransportFamily::shared_deque(DequeKind::ChaseLev);
  } else {
    // Returning here keeps set_shape from being reached with no family chosen.
    return value_error("unknown shape " + std::string(shape) + ", expected ring or work_stealing");
  }
  if (auto moved = self->set_shape(family); !moved) return transport_error("changing shape", moved.error());
  return {};
}

PyResult<std::optional<std::string_view>> queue_maybe_change_shape(QueueValue& self) {
  auto moved = self->maybe_change_shape();
  if (!moved) return transport_error("changing shape", moved.error());
  if (!*moved) return std::nullopt;
  // One dereference opens the result and the other its optional, leaving the tag of the shape
  // moved to. The tests above must come first, for a failure and for no move.
  return std::string_view(shape_name(**moved));
}

// True only at the moment of reading, since a move may follow at once.
std::string_view queue_shape(QueueValue& self) { return shape_name(self->shape_tag()); }
std::uint64_t queue_shape_generation(QueueValue& self) { return self->shape_generation(); }
// Both figures come from one traffic() call rather than two. The mean comes first in the tuple.
std::tuple<std::uint64_t, double> queue_traffic(QueueValue& self) {
  const auto t = self->traffic();
  return {t.mean_batch, t.batch_share};
}
// Asked of the queue on each read, not remembered from the constructor, because queue_set_ordering
// can change it. The read itself can fail, hence a result and not a bare word.
PyResult<std::string_view> queue_ordering(QueueValue& self) {
  auto global = self->global_fifo();
  if (!global) return transport_error("reading the ordering", global.error());
  return *global ? "global_fifo" : "per_producer";
}
// Takes the constructor's words through the same parse_ordering; an unknown one is refused before
// the queue's ordering is touched.
PyResult<void> queue_set_ordering(QueueValue& self, std::string_view word) {
  auto order = parse_ordering(word);
  if (!order) return value_error(unknown_ordering(word));
  if (auto set = self->set_global_fifo(*order == Ordering::GlobalFifo); !set) {
    return transport_error("setting the ordering", set.error());
  }
  return {};
}
std::uint64_t queue_inversions(QueueValue& self) { return self->inversions(); }
// Python swallows the exception of a `with` block when __exit__ answers true, so this has to stay
// false.
bool queue_exit(QueueValue&) { return false; }
std::string queue_repr(QueueValue& self) {
  return std::string("<quenlor.AdaptiveQueue shaped as a ") + shape_name(self->shape_tag()) + ">";
}

// Tells the class builder how Python sees the functions above. Value is the type they take as
// `self`, and the handle it owns is released with it.
struct AdaptiveQueueClass {
  using Value = QueueValue;
  static constexpr const char* name = "AdaptiveQueue";
  static constexpr bool frozen = false, thread_bound = false;
  static void define(ClassBuilder<AdaptiveQueueClass>& c) {
    // The defaults stand in this signature line, while queue_new's parameters have none of their
    // own, so a change to those parameters has to be made here as well.
    c.doc(
        "AdaptiveQueue(path, capacity=1024, senders=1, readers=1, ordering=\"per_producer\", auto_order=None)\n"
        "--\n\n"
        "A queue that changes what it is underneath as the traffic changes.\n\n"
        "The other front-door classes pick a shape once, from what the caller says. This one watches\n"
        "the sizes it is sent and moves between a ring and a work-stealing deque while running,\n"
        "without either end reconnecting; `shape` tells which it is on now. When the traffic is\n"
        "known in advance, `Channel` or `WorkQueue` is cheaper, because this one pays a counter on\n"
        "every send.\n\n"
        "Every process builds its own handle on the path. Calls through one object are safe from\n"
        "many threads. Any number of objects, in any processes, may send at once (their sends take\n"
        "turns); over all the objects on one path, one receiver at a time.\n"
        "A send through any object wakes a receiver parked in `recv_for` through any other, in\n"
        "any process, and a receive wakes a sender parked in `send_for`.");
    c.constructor<&queue_new>();
    c.method<&queue_send>("send($self, item)\n--\n\nSend one item, answering False when it is full.");
    c.producing_run<&queue_send_many>(
        "send_many($self, items)\n--\n\n"
        "Send a run of items as one batch, which is also what tells the\n"
        "queue the traffic comes in batches and may be worth a different\n"
        "shape.");
    c.method<&queue_recv>("recv($self)\n--\n\nThe next item, or None when there is nothing there.");
    c.method<&queue_recv_many>(
        "recv_many($self, max_items=256)\n--\n\nEverything waiting, up to `max_items`, in one crossing.");
    c.method<&queue_send_for>(
        "send_for($self, item, timeout=None)\n--\n\n"
        "Wait until the item can be sent, or until `timeout` seconds have\n"
        "passed. Answers False on a timeout.");
    c.method<&queue_recv_for>(
        "recv_for($self, timeout=None)\n--\n\n"
        "Wait for the next item, or until `timeout` seconds have passed.\n"
        "Answers None on a timeout.");
    c.method<&queue_change_shape_to>(
        "change_shape_to($self, shape)\n--\n\nMove to a named shape, whatever the traffic says.");
    c.method<&queue_maybe_change_shape>(
        "maybe_change_shape($self)\n--\n\n"
        "Look at the traffic so far and move to the shape that fits it,\n"
        "answering the new shape or None when the one it has already\n"
        "fits.");
    c.getter<&queue_shape>("shape", "What the queue is right now, `ring` or `work_stealing`.");
    c.getter<&queue_shape_generation>(
        "shape_generation",
        "Steps every time the shape changes, so a holder can tell that what it looked at has been superseded.");
    c.getter<&queue_traffic>(
        "traffic",
        "The mean batch size and the share of sends that were batches. This is what the queue weighs when\n"
        "deciding to change shape.");
    c.property<&queue_ordering, &queue_set_ordering>("ordering",
                                                     "Whose order a reader gets, `per_producer` or `global_fifo`.");
    c.getter<&queue_inversions>("inversions",
                                "Cross-sender inversions seen so far, which is what says whether\n"
                                "the ordering asked for is being met.");
    // The same limit queue_send compares with, so a caller can measure an item before sending it.
    c.class_attr("max_item_size", ItemRecord::kMaxItem);
    c.enter();
    c.method<&queue_exit>(
        "__exit__($self, *_args)\n--\n\n"
        "Leave the block without closing anything, and let an exception through. Whatever shape it changed "
        "into inside the block is the one it is still in afterward, and anything queued stays queued.");
    c.repr<&queue_repr>();
  }
};

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(AdaptiveQueue, quenlor::py::AdaptiveQueueClass)
