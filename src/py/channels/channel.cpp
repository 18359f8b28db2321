// Channel: the front-door queue between processes, over a channel end.
#include <algorithm>
#include <cstring>
#include <memory>

#include "py/bind/interruptible.hpp"
#include "py/bind/module.hpp"
#include "py/bind/produced_run.hpp"
#include "py/bind/taken_run.hpp"
#include "py/bind/timeouts.hpp"
#include "py/rings/item_records.hpp"
#include "vrel/channels/channel_end.hpp"

namespace quenlor::py {
namespace {

using ChannelValue = std::unique_ptr<ChannelEnd>;

constexpr const char kCountsMessage[] = "a channel needs at least one sender and one reader";

// The ranges the constructor's counts take; past their width, an OverflowError says so.
constexpr SizeRange kChannelCapacity = powers_of_two("capacity", 2, 72057594037927936, "slots");
using ChannelCapacity = Counted<std::uint64_t, kChannelCapacity>;
// Both counts run from 1 up to the widest 64-bit value, so 0 is the one value of that width
// outside the range.
constexpr SizeRange kChannelSenders{"senders", 1, std::numeric_limits<std::uint64_t>::max(), "senders"};
using ChannelSenders = Counted<std::uint64_t, kChannelSenders>;
constexpr SizeRange kChannelReaders{"readers", 1, std::numeric_limits<std::uint64_t>::max(), "readers"};
using ChannelReaders = Counted<std::uint64_t, kChannelReaders>;

// The counts are only checked, not stored: path and capacity are all that reach
// ChannelEnd::create, so senders=1 does not keep a second sender out. All three numbers are judged
// before create runs, so a refused number leaves whatever is at the path untouched.
PyResult<ChannelValue> channel_new(FsPath path, ChannelCapacity capacity, ChannelSenders senders,
                                   ChannelReaders readers) {
  if (senders == 0) return count_refused(kCountsMessage, kChannelSenders, 0);
  if (readers == 0) return count_refused(kCountsMessage, kChannelReaders, 0);
  if (!SharedRingLayout::capacity_valid(capacity)) return count_refused(kRingCapacityMessage, kChannelCapacity, capacity);
  auto end = ChannelEnd::create(path, capacity);
  if (!end) return transport_error("opening the channel", end.error());
  // Moves the owning pointer out of the local result; a unique_ptr cannot be copied, so a plain
  // return of *end would not compile.
  return std::move(*end);
}

struct ChannelClass;

// Declared ahead of the class because define takes its address, while its body builds an Instance
// of that class and so comes after it.
PyResult<Instance<ChannelClass>> channel_open(FsPath path, ChannelCapacity capacity);

// Three outcomes are kept apart: true for sent, false for a full channel, and an error for a
// transport failure. The size is checked first, so an item that is too long is refused even when
// the channel is full.
PyResult<bool> channel_send(ChannelValue& self, OutgoingItem item) {
  if (auto ok = check_item_size(item); !ok) return std::unexpected(ok.error());
  auto sent = self->try_send(item.record);
  if (!sent) return transport_error("sending", sent.error());
  return *sent;
}

PyResult<std::uint64_t> channel_send_many(ChannelValue& self, Seq<RunItem> items) {
  // The items before one that is too long are sent (and stay sent) before it is refused.
  const auto& run = items.items;
  // When no item is too long this is run.end(), and count below becomes the whole run. With five
  // items and the fourth too long, count is 3 and only indexes 0 to 2 are offered.
  const auto too_long = std::ranges::find_if(run, [](const RunItem& i) { return i.length > ItemRecord::kMaxItem; });
  const auto count = static_cast<std::uint64_t>(too_long - run.begin());
  // The explicit auto& return type hands over a reference to each record in the run; a plain auto
  // would return a copy.
  const auto sent = self->try_send_many(count, [&](std::uint64_t i) -> auto& { return run[i].record; });
  if (!sent) return transport_error("sending", sent.error());
  // The refusal is given only when every item before the long one went. With count 3 and only 2
  // sent, the channel filled first and the caller gets the short answer 2. Calling error() here
  // relies on check_item_size failing for exactly the lengths above kMaxItem that the search uses,
  // so the two limits must stay equal.
  if (too_long != run.end() && *sent == count) return std::unexpected(check_item_size(*too_long).error());
  return ProducingRun("send_many", run.size()).ended(*sent, *sent, items);
}

PyResult<bool> channel_send_for(ChannelValue& self, OutgoingItem item, std::optional<double> timeout) {
  if (auto ok = check_item_size(item); !ok) return std::unexpected(ok.error());
  // The timeout is converted before the first attempt, so a bad one is refused with nothing sent.
  auto limit = latency_wait(timeout);
  if (!limit) return std::unexpected(limit.error());
  // The first attempt needs no waiting, so it runs before the interpreter is let go.
  std::expected<bool, TransportError> sent = self->try_send(item.record);
  // Waiting needs three things: the first try worked, it found the channel full, and time is left.
  // A transport error skips the wait and is reported below.
  if (sent && !*sent && !no_time_left(*limit)) {
    auto waited = interruptible([&](const Interrupt& stop) { return self->send_for(item.record, *limit, stop); });
    // Two results are nested here: the outer one is the failure of the interruptible wait itself,
    // the inner one is what send_for answered.
    if (!waited) return std::unexpected(waited.error());
    // The wait's answer replaces the first try's, so the lines below report both in the same way.
    sent = std::move(*waited);
  }
  if (!sent) return transport_error("sending", sent.error());
  return *sent;
}

std::optional<ReceivedItem> received(const std::optional<ItemRecord>& r) {
  if (!r) return std::nullopt;
  return ReceivedItem{*r};
}

// A receive's refusal, built out of line: the temporaries of building it (a
// PendingError, 80 bytes) would otherwise count in the inliner's estimate of the
// frame of every entry channel_recv is inlined into, and past its limit the
// compiler keeps the whole body out of line, a call on the usual empty poll.
[[gnu::cold, gnu::noinline]] PyResult<std::optional<ReceivedItem>> receive_refused(const TransportError& err) {
  return transport_error("receiving", err);
}

// Inlined into recv_for, whose timeout of 0 is this call. The usual empty poll
// answers None straight from the end's inline check.
[[gnu::always_inline]] inline PyResult<std::optional<ReceivedItem>> channel_recv(ChannelValue& self) {
  // The result has two layers: the expected holds a transport error or an optional, and the
  // optional is empty when nothing was waiting. That is why the record below is reached through
  // two dereferences.
  auto taken = self->try_recv();
  if (!taken) [[unlikely]] return receive_refused(taken.error());
  if (!*taken) return std::nullopt;
  return ReceivedItem{**taken};
}

// A run long enough to feel goes in pieces, each item made into its answer's
// object as taken, so that Ctrl-C stops it between two with what it took.
[[gnu::cold, gnu::noinline]] PyResult<NewRef> channel_recv_long(ChannelValue& self, std::uint64_t max_items) {
  std::vector<ItemRecord> records;
  // Room is reserved once; clear() in each round keeps the allocation for the next piece.
  records.reserve(kTakenPiece);
  return take_in_pieces(max_items, "recv_many", [&](PyObject* list, std::uint64_t want) -> std::int64_t {
    records.clear();
    if (auto taken = self->try_recv_many(want, records); !taken) {
      // The callback answers with a plain count, so an error has to be set as the Python exception
      // here, with -1 as the sign of failure.
      raise(transport_error("receiving", taken.error()).error());
      return -1;
    }
    if (!append_records(list, records)) return -1;
    return static_cast<std::int64_t>(records.size());
  });
}

PyResult<ReceivedRun> channel_recv_run(ChannelValue& self, std::uint64_t max_items) {
  ReceivedRun run;
  // The smaller bound keeps a huge max_items from reserving memory for it: with max_items 256 and
  // a ring of 64 slots, room for 64 records is reserved.
  run.records.reserve(std::min<std::uint64_t>(max_items, self->ring().capacity()));
  if (auto taken = self->try_recv_many(max_items, run.records); !taken) {
    return transport_error("receiving", taken.error());
  }
  return run;
}

PyResult<NewRef> channel_recv_many(ChannelValue& self, std::uint64_t max_items) {
  if (max_items >= kLongWalk) [[unlikely]] return channel_recv_long(self, max_items);
  return answered_as_list(channel_recv_run(self, max_items), "recv_many");
}

// Tries once before letting the interpreter go, so an item already there is answered without
// entering the wait. It follows the same steps as channel_send_for, with an empty channel in place
// of a full one.
PyResult<std::optional<ReceivedItem>> channel_wait_for(ChannelValue& self, std::optional<double> timeout) {
  auto limit = latency_wait(timeout);
  if (!limit) return std::unexpected(limit.error());
  auto taken = self->try_recv();
  if (taken && !*taken && !no_time_left(*limit)) {
    auto waited = interruptible([&](const Interrupt& stop) { return self->recv_for(*limit, stop); });
    if (!waited) return std::unexpected(waited.error());
    taken = std::move(*waited);
  }
  if (!taken) return receive_refused(taken.error());
  return received(*taken);
}

// A timeout of 0 is a single try, recv itself (-0.0 too), inlined into the entry;
// a wait goes out of line.
[[gnu::always_inline]] inline PyResult<std::optional<ReceivedItem>> channel_recv_for(
    ChannelValue& self, const std::optional<double>& timeout) {
  // A missing timeout is tested first, since None means waiting without limit and not a single
  // try. Negative values and NaN do not equal 0.0, so they go on to latency_wait, which judges
  // them.
  if (timeout && *timeout == 0.0) return channel_recv(self);
  return channel_wait_for(self, timeout);
}

// False tells Python not to swallow an exception raised inside the with block.
bool channel_exit(ChannelValue&) { return false; }
// The text is fixed and does not touch the channel end, so it reads the same whatever state the
// ring is in.
std::string channel_repr(ChannelValue&) { return "<quenlor.Channel>"; }

// Describes the Python class to the binder: Value is the C++ object each instance holds, and
// define binds the functions above to their Python names.
struct ChannelClass {
  using Value = ChannelValue;
  static constexpr const char* name = "Channel";
  static constexpr bool frozen = false, thread_bound = false;
  static void define(ClassBuilder<ChannelClass>& c) {
    // The text up to the "--" line is the signature Python shows in help. The 52 is written out by
    // hand, so it has to change together with ItemRecord::kMaxItem.
    c.doc(
        "Channel(path, capacity=1024, senders=1, readers=1)\n--\n\n"
        "The front door: a queue between processes that can be waited on.\n\n"
        "Items are bytes of at most `max_item_size` (52) bytes. `recv` answers None at once when\n"
        "nothing is there, while `recv_for` waits with the interpreter free for other Python\n"
        "threads, which makes it usable as the only thing a reader does. Only `send_for` and\n"
        "`recv_for` wait; `send`, `send_many`, `recv` and `recv_many` answer at once.\n\n"
        "The constructor always builds the channel afresh at `path`: it replaces any ring there\n"
        "(its items are gone; objects still holding the old one raise OSError on their next send\n"
        "or receive, saying to open the channel again),\n"
        "so one process constructs the channel before the others attach with `Channel.open`.\n"
        "A file at `path` that is not a channel's ring is refused and left as it is, and a\n"
        "constructor that fails leaves the channel that was there in place.\n"
        "`capacity` must be a power of two, at least 2. `senders` and `readers` must be at least 1\n"
        "and are otherwise only a statement of intent: any number of processes and threads may\n"
        "send and receive at once. At most 32 receivers and 32 senders can be parked on one\n"
        "channel at a time, over all processes; a timed call that finds no free place raises\n"
        "OSError.\n\n"
        "Every send wakes the receivers parked in `recv_for`, in any process, and every receive\n"
        "wakes the senders parked in `send_for`, whichever object sends or receives; with nobody\n"
        "parked that costs next to nothing.");
    c.constructor<&channel_new>();
    c.static_method<&channel_open>(
        "open(path, capacity=1024)\n--\n\n"
        "Attach to a channel another holder made, with the capacity it was made with.");
    c.method<&channel_send>("send($self, item)\n--\n\nSend one item, answering False when the channel is full.");
    c.producing_run<&channel_send_many>(
        "send_many($self, items)\n--\n\n"
        "Send a run of items in one crossing, answering how many went. A short answer means the channel filled.");
    c.method<&channel_send_for>(
        "send_for($self, item, timeout=None)\n--\n\n"
        "Wait until the item can be sent, or until `timeout` seconds have passed. None waits as long as it "
        "takes. Answers False on a timeout.");
    c.method<&channel_recv>("recv($self)\n--\n\nThe next item, or None when there is nothing there.");
    c.method<&channel_recv_many>(
        "recv_many($self, max_items=256)\n--\n\nEverything waiting, up to `max_items`, in one crossing.");
    c.method<&channel_recv_for>(
        "recv_for($self, timeout=None)\n--\n\n"
        "Wait for the next item, or until `timeout` seconds have passed. None waits as long as it takes. "
        "Answers None on a timeout.");
    // Exposes the same limit that channel_send_many searches by, so Python code can test a length
    // before sending.
    c.class_attr("max_item_size", ItemRecord::kMaxItem);
    c.enter();
    c.method<&channel_exit>(
        "__exit__($self, *_args)\n--\n\n"
        "Leave the `with` block. The channel stays open and nothing is said to the other end: a reader\n"
        "waiting on it goes on waiting, so a sender that is done has to say so in its messages.");
    c.repr<&channel_repr>();
  }
};

PyResult<Instance<ChannelClass>> channel_open(FsPath path, ChannelCapacity capacity) {
  auto end = ChannelEnd::open(path, capacity);
  if (!end) return transport_error("attaching to the channel", end.error());
  // Ownership of the end passes into the new Python object; the local result is left with a null
  // pointer.
  return Instance<ChannelClass>{std::move(*end)};
}

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(Channel, quenlor::py::ChannelClass)
