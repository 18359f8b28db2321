// Python face of the work-stealing deque with record slots: `WorkQueue`.
#include <bit>
#include <string>
#include <vector>

#include "py/bind/interruptible.hpp"
#include "py/bind/module.hpp"
#include "py/bind/produced_run.hpp"
#include "py/bind/taken_run.hpp"
#include "py/rings/item_records.hpp"
#include "vrel/channels/transport_error.hpp"
#include "vrel/rings/work_stealing_deque.hpp"

namespace quenlor::py {
namespace {

using WorkQueueValue = WorkStealingDeque;

constexpr std::uint32_t kAlignment = 4;

// The slot count: the smallest power of two at least `capacity`, and at least 2;
// none above 2^63.
std::optional<std::uint64_t> slot_count(std::uint64_t capacity) {
  if (capacity <= 2) return 2;
  if (capacity > (std::uint64_t{1} << 63)) return std::nullopt;
  return std::bit_ceil(capacity);
}

// The capacities whose slot count one file holds.
constexpr SizeRange kQueueCapacity{"capacity", 0, DequeLayout::capacity_range(DequeLayout::kRecordSlotBytes).most,
                                   "slots"};

// Every failure to make or attach the file is the transport's Other, which reads as
// every structure's refusal of its file reads (IoError(kind), LayoutMismatch, the
// kind picking the OSError's type), except a shortage of space, which keeps its
// words so that the reader learns what ran out.
std::unexpected<PendingError> queue_failure(std::string_view context, const TypedRingError& err) {
  if (const IoFailure* failure = err.io_failure(); failure && is_shortage(*failure)) {
    return transport_error(context, TransportError::io(*failure));
  }
  if (auto kind = carried_io_kind(err)) return transport_error(context, TransportError::other({.kind = *kind}));
  return transport_error(
      context, TransportError::other({.kind = IoErrorKind::InvalidData,
                                      .why = "the file at the path is no work queue's, or its slots are of "
                                             "another size: use the path of a WorkQueue"}));
}

// The ranges the constructor's counts take; past their width, an OverflowError says so.
using QueueCapacity = Counted<std::uint64_t, kQueueCapacity>;
constexpr SizeRange kThieves{"thieves", 1, std::numeric_limits<std::uint64_t>::max(), "thieves"};
using Thieves = Counted<std::uint64_t, kThieves>;

PyResult<WorkQueueValue> work_queue_new(FsPath path, QueueCapacity capacity, Thieves thieves) {
  if (thieves == 0) return count_refused("a queue needs at least one thief", kThieves, 0);
  const auto slots = slot_count(capacity);
  if (!kQueueCapacity.check(capacity)) {
    // Past 2^63 there is no slot count at all; below, none whose file can be.
    if (!slots) {
      constexpr const char* kNoSlotCount = "a capacity above 2^63 slots has no power of two to round to";
      return transport_error("opening the queue", TransportError::other({.why = kNoSlotCount}));
    }
    return transport_error("opening the queue", TransportError::other({.kind = IoErrorKind::InvalidInput}));
  }
  auto made = WorkStealingDeque::create(path, *slots, DequeLayout::kRecordSlotBytes, kAlignment, 0);
  if (!made) return queue_failure("opening the queue", made.error());
  return std::move(*made);
}

struct WorkQueueClass;
PyResult<Instance<WorkQueueClass>> work_queue_steal_from(FsPath path);

PyResult<bool> work_queue_push(WorkQueueValue& self, OutgoingItem item) {
  if (auto ok = check_item_size(item); !ok) return std::unexpected(ok.error());
  return self.view().push({reinterpret_cast<const std::byte*>(&item.record), sizeof item.record});
}

PyResult<std::uint64_t> work_queue_push_many(WorkQueueValue& self, Seq<RunItem> items) {
  std::uint64_t pushed = 0;
  PacedRun run("push_many", items.items.size());
  for (const RunItem& item : items.items) {
    if (run.stop_now()) [[unlikely]] return run.stopped();  // the items before it stay pushed
    if (auto ok = check_item_size(item); !ok) return std::unexpected(ok.error());  // earlier items stay pushed
    if (!self.view().push({reinterpret_cast<const std::byte*>(&item.record), sizeof item.record})) break;
    ++pushed;
  }
  return run.ended(pushed, pushed, items);
}

std::span<std::byte> record_bytes(ItemRecord& r) { return {reinterpret_cast<std::byte*>(&r), sizeof r}; }

std::optional<ReceivedItem> work_queue_pop(WorkQueueValue& self) {
  ReceivedItem taken;
  if (!self.view().pop(record_bytes(taken.record), ValidRecord{})) return std::nullopt;
  return taken;
}

std::optional<ReceivedItem> work_queue_steal(WorkQueueValue& self) {
  ReceivedItem taken;
  if (!self.view().steal(record_bytes(taken.record), ValidRecord{})) return std::nullopt;
  return taken;
}

// A run long enough to feel goes in pieces, each item made into its answer's object
// as taken, so that Ctrl-C stops it between two with what it took.
[[gnu::cold, gnu::noinline]] PyResult<NewRef> work_queue_steal_long(WorkQueueValue& self, std::uint64_t max_items) {
  std::vector<ItemRecord> records(kTakenPiece);
  return take_in_pieces(max_items, "steal_many", [&](PyObject* list, std::uint64_t want) -> std::int64_t {
    std::uint64_t got = 0;
    while (got < want && self.view().steal(record_bytes(records[got]), ValidRecord{})) ++got;
    if (!append_records(list, std::span(records).first(got))) return -1;
    return static_cast<std::int64_t>(got);
  });
}

// A run that an owner keeps feeding can go on for ever: a long one stops on Ctrl-C,
// and what it took goes with the KeyboardInterrupt; a short one ends within a millisecond.
PyResult<NewRef> work_queue_steal_many(WorkQueueValue& self, std::uint64_t max_items) {
  if (max_items >= kLongWalk) [[unlikely]] return work_queue_steal_long(self, max_items);
  ReceivedRun run;
  run.records.reserve(static_cast<std::size_t>(std::min(max_items, self.capacity())));
  ItemRecord record;
  while (run.records.size() < max_items && self.view().steal(record_bytes(record), ValidRecord{})) {
    run.records.push_back(record);
  }
  return answered_as_list<ReceivedRun>(std::move(run), "steal_many");
}

bool work_queue_exit(WorkQueueValue&) { return false; }
std::string work_queue_repr(WorkQueueValue&) { return "<quenlor.WorkQueue>"; }

struct WorkQueueClass {
  using Value = WorkQueueValue;
  static constexpr const char* name = "WorkQueue";
  static constexpr bool frozen = false, thread_bound = false;
  static void define(ClassBuilder<WorkQueueClass>& c) {
    c.doc("WorkQueue(path, capacity=1024, thieves=1)\n--\n\n"
          "Work one process owns and others take from when they are idle.\n\n"
          "The owner pushes and pops at one end, which is the cheap end and the one it gets to\n"
          "itself, and everybody else steals from the other end. The two ends are what make it\n"
          "worth using over a ring: the owner's own work costs nothing to hand out, and a thief\n"
          "only pays when it actually takes something. The owner makes the queue (always a new,\n"
          "empty one; a queue other processes still hold stays whole for them) and a thief\n"
          "attaches with `steal_from`. An item may be anything up to `max_item_size` bytes.\n"
          "`capacity` is rounded up to a power of two (at least 2); `thieves` must be at least 1\n"
          "and is otherwise only a statement of intent.");
    c.constructor<&work_queue_new>();
    c.static_method<&work_queue_steal_from>(
        "steal_from(path)\n--\n\nAttach to a queue somebody else owns, to take from it.");
    c.method<&work_queue_push>("push($self, item)\n--\n\nAdd work, at the owner's end.");
    c.producing_run<&work_queue_push_many>(
        "push_many($self, items)\n--\n\nAdd a run of work in one crossing, answering how many went in.");
    c.method<&work_queue_pop>(
        "pop($self)\n--\n\n"
        "Take the owner's own next piece of work, the most recent one it added, or None when\n"
        "there is none.");
    c.method<&work_queue_steal>(
        "steal($self)\n--\n\n"
        "Take a piece of work from the far end, which is what a thief does, or None when there\n"
        "is none to take.");
    c.method<&work_queue_steal_many>(
        "steal_many($self, max_items=64)\n--\n\nTake up to `max_items` by stealing, in one crossing.");
    c.class_attr("max_item_size", ItemRecord::kMaxItem);
    c.enter();
    c.method<&work_queue_exit>(
        "__exit__($self, *_args)\n--\n\n"
        "Leave the `with` block without closing anything, letting an exception through. Work\n"
        "still in the queue stays for whoever attaches next, and no worker is told to stop.");
    c.repr<&work_queue_repr>();
  }
};

PyResult<Instance<WorkQueueClass>> work_queue_steal_from(FsPath path) {
  auto opened = WorkStealingDeque::open_as_thief(path, {DequeLayout::kRecordSlotBytes, std::nullopt, std::nullopt});
  if (!opened) return queue_failure("attaching to the queue", opened.error());
  return Instance<WorkQueueClass>{std::move(*opened)};
}

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(WorkQueue, quenlor::py::WorkQueueClass)
