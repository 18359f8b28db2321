// Python face of the shared reservoir sample: `Reservoir`.
#include <algorithm>
#include <cstring>
#include <string>

#include "py/bind/interruptible.hpp"
#include "py/bind/module.hpp"
#include "py/bind/produced_run.hpp"
#include "py/sidecar/observe.hpp"
#include "vrel/sketches/reservoir_sample.hpp"

namespace quenlor::py {
namespace {

using Capacity = Counted<std::uint64_t, SharedReservoir::kCapacity>;

// Binds a fixed-size random sample, kept in a mapped file, to a Python class. An offered value
// first draws a slot and is written only if it got one. Writes and reads of slots first try
// briefly, then wait in an interruptible way if another writer is inside. The snapshot, the length
// and the repr all rest on one piecewise read of the sample, so each of them can fail or be
// stopped as that read can.
struct ReservoirClass {
  using Value = SharedReservoir;
  static constexpr const char* name = "Reservoir";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<ReservoirClass>& c);
};

// A value of a run, kept whole up to the slot's room; its true length decides whether
// it may be offered at all.
struct ReservoirItem {
  // The full length of the value, which can be more than `bytes` holds.
  std::size_t size = 0;
  std::uint8_t bytes[SharedReservoir::kMaxValueBytes]{};
  void fill(const void* data, std::size_t n) {
    size = n;
    // The copy is cut to the buffer while `size` is not. If the room were 64 bytes, a value of 100
    // would leave `size` at 100 with 64 bytes copied, and the caller could still tell that it was
    // too long.
    std::memcpy(bytes, data, std::min<std::size_t>(n, sizeof bytes));
  }
  // Valid only once `size` is known to be at most `kMaxValueBytes`; for a longer value the span
  // would run past the end of `bytes`.
  std::span<const std::uint8_t> value() const { return {bytes, size}; }
};

}  // namespace

// The unnamed namespace is closed around this because a specialization must be declared in a
// namespace that encloses its primary template. It also has to come before `Seq<ReservoirItem>` is
// first used.
template <>
struct Arg<ReservoirItem> {
  static bool convert(PyObject* o, ReservoirItem& out) { return convert_run_element(o, out); }
};

namespace {

// The explanation of a stalled slot joins the error's debug form.
struct ReservoirFailure {
  ReservoirError error;
  std::string debug() const {
    std::string text = error.debug();
    if (error.code == ReservoirError::Code::WriterStalled) text += ReservoirError::kStalledExplanation;
    return text;
  }
};

// `n` is the uncut length, so the message tells the caller the real size of the value.
std::unexpected<PendingError> too_large(std::size_t n) {
  return value_error("a value here is at most " + std::to_string(SharedReservoir::kMaxValueBytes) +
                     " bytes, got " + std::to_string(n));
}

PyResult<SharedReservoir> reservoir_new(FsPath path, Capacity capacity) {
  // Refused before the path is touched.
  if (capacity == 0) return count_refused("a reservoir holds at least one item", SharedReservoir::kCapacity, 0);
  auto made = SharedReservoir::create_or_attach(path, capacity);
  if (!made) return os_error("opening the reservoir", made.error());
  return std::move(*made);
}

PyResult<Instance<ReservoirClass>> reservoir_open(FsPath path, Capacity capacity) {
  auto made = SharedReservoir::open(path, capacity);
  if (!made) return os_error("attaching to the reservoir", made.error());
  return Instance<ReservoirClass>{std::move(*made)};
}

// One offer: a few quick attempts at the slot while attached; when another writer is
// inside it, the wait goes on detached and stops on Ctrl-C.
PyResult<std::optional<std::uint64_t>> offer(SharedReservoir& r, std::span<const std::uint8_t> value) {
  // Drawn once for each offer and kept for both writes below. A new draw after a busy slot would
  // give the value a second chance and spoil the equal odds.
  const auto slot = r.draw();
  // A successful answer that holds nothing: the value was passed over, and Python sees None.
  if (!slot) return std::nullopt;
  auto quick = r.write(*slot, value, SeqlockWait{});
  // Only `Busy` is worth waiting for; any other error goes straight to the report below.
  if (!quick && quick.error().code == ReservoirError::Code::Busy) {
    auto waited = interruptible([&](const Interrupt& stop) { return r.write(*slot, value, SeqlockWait{&stop}); });
    // There are two layers of result. This one fails when the wait itself was interrupted; the
    // write's own outcome is inside `*waited` and is judged below with the quick one.
    if (!waited) return std::unexpected(waited.error());
    quick = *waited;
  }
  if (!quick) return os_error("recording", ReservoirFailure{quick.error()});
  return slot;
}

PyResult<std::optional<std::uint64_t>> reservoir_record(SharedReservoir& r, BytesRef value) {
  // Tested before the draw, so a value that cannot be stored takes no part in the sampling.
  if (value.size() > SharedReservoir::kMaxValueBytes) return too_large(value.size());
  return offer(r, value.data);
}

PyResult<std::uint64_t> reservoir_record_many(SharedReservoir& r, Seq<ReservoirItem> values) {
  std::uint64_t kept = 0;
  const std::size_t n = values.items.size();
  PacedRun run("record_many", n);
  for (const ReservoirItem& v : values.items) {
    if (run.stop_now()) [[unlikely]] return run.stopped();
    // Must come before `v.value()`, which is only valid for a length that fits the buffer.
    if (v.size > SharedReservoir::kMaxValueBytes) return too_large(v.size);
    auto slot = offer(r, v.value());
    if (!slot) return run.ended_by(std::move(slot.error()));  // a wait Ctrl-C stopped
    // Adds 1 for a value that got a slot and 0 for one passed over: five offers with two passed
    // over answer 3.
    kept += slot->has_value();
  }
  return run.ended(kept, n, values);
}

// The sample up to entry `end`, waiting out a writer inside a slot as Ctrl-C allows.
PyResult<void> read_until(SharedReservoir& r, SharedReservoir::Snapshot& snap, std::uint64_t end) {
  // Asks only for the entries still lacking: with 1000 already in `snap` and `end` at 1500, it
  // asks for 500.
  auto quick = r.snapshot(snap, SeqlockWait{}, end - snap.entries.size());
  if (!quick && quick.error().code == ReservoirError::Code::Busy) {
    // The number lacking is worked out again inside the call, so entries the quick attempt added
    // before it met the busy slot are not asked for twice.
    auto waited = interruptible(
        [&](const Interrupt& stop) { return r.snapshot(snap, SeqlockWait{&stop}, end - snap.entries.size()); });
    if (!waited) return std::unexpected(waited.error());
    quick = *waited;
  }
  if (!quick) return os_error("taking a snapshot", ReservoirFailure{quick.error()});
  return {};
}

// A large sample is read a piece at a time: Ctrl-C stops it between two, and the
// process's other threads run meanwhile (in_paced_pieces).
PyResult<SharedReservoir::Snapshot> take_snapshot(SharedReservoir& r) {
  // Filled in two steps whose order matters: the call for zero entries sets `snap.n`, which the
  // loop below dereferences.
  SharedReservoir::Snapshot snap;
  (void)r.snapshot(snap, SeqlockWait{}, 0);  // reads no entry: fixes how many there are
  // Carries the error out of the callback, which can itself only answer true or false.
  PyResult<void> read;
  // The start of each piece is ignored, because `read_until` goes on from the entries `snap`
  // already holds.
  const bool whole = in_paced_pieces(*snap.n, [&](std::size_t, std::size_t end) {
    read = read_until(r, snap, end);
    return read.has_value();
  });
  // Has to be tested before `whole`. A failed read also ends the pieces early, so the other order
  // would return `already_raised` and lose the read's error.
  if (!read) return std::unexpected(read.error());
  if (!whole) return already_raised();
  return snap;
}

// A long list is made a piece at a time, as a long answer's is (in_paced_pieces).
PyResult<NewRef> reservoir_snapshot(SharedReservoir& r) {
  auto snap = take_snapshot(r);
  if (!snap) return std::unexpected(snap.error());
  const auto& entries = snap->entries;
  // Made at full length with empty slots, which the loop fills by index.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(entries.size()));
  if (!list) return already_raised();
  const bool made = in_paced_pieces(entries.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const auto v = entries[i].value();
      // Copies the bytes into a new Python object, so the list does not depend on `snap` after the
      // return.
      PyObject* item =
          PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()), static_cast<Py_ssize_t>(v.size()));
      if (!item) return false;
      // Takes over the reference to `item`, so there is no `Py_DECREF` for it. The macro does not
      // release an old entry, which is right only because each slot is still empty.
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return true;
  });
  if (!made) {
    // Frees the items made so far along with the list; slots not yet filled are null, which the
    // list's own cleanup allows for.
    Py_DECREF(list);
    return already_raised();
  }
  return NewRef{list};
}

// Counts by reading the whole sample, so `len()` costs as much as that read and can raise when a
// slot is stalled.
PyResult<std::uint64_t> reservoir_len(SharedReservoir& r) {
  auto snap = take_snapshot(r);
  if (!snap) return std::unexpected(snap.error());
  return snap->entries.size();
}

void reservoir_reset(SharedReservoir& r) { r.reset(); }
PyResult<void> reservoir_flush_with(SharedReservoir& r, FlushMode mode) {
  if (auto done = r.flush(mode); !done) return os_error("flushing", done.error());
  return {};
}
PyResult<void> reservoir_flush(SharedReservoir& r) { return reservoir_flush_with(r, FlushMode::Sync); }
PyResult<void> reservoir_flush_async(SharedReservoir& r) { return reservoir_flush_with(r, FlushMode::Async); }
std::uint64_t reservoir_seen(SharedReservoir& r) { return r.seen(); }
std::uint64_t reservoir_capacity(SharedReservoir& r) { return r.capacity(); }
// A false answer from `__exit__` tells Python to let the exception go on.
bool reservoir_exit(SharedReservoir&) { return false; }
// The total seen is read after the snapshot, so it can include offers made in between. A full
// sample of 10 after 250 offers reads `<quenlor.Reservoir 10 of 10 seen 250>`.
PyResult<std::string> reservoir_repr(SharedReservoir& r) {
  auto snap = take_snapshot(r);
  if (!snap) return std::unexpected(snap.error());
  return "<quenlor.Reservoir " + std::to_string(snap->entries.size()) + " of " + std::to_string(r.capacity()) +
         " seen " + std::to_string(r.seen()) + ">";
}

void ReservoirClass::define(ClassBuilder<ReservoirClass>& c) {
  c.doc("Reservoir(path, capacity)\n--\n\n"
        "A fixed number of items kept from a stream of any length, each one\n"
        "as likely to be kept as any other.\n\n"
        "Every value offered has the same chance of being in the sample, and\n"
        "the sample never grows past `capacity`, so a stream of any size costs\n"
        "the same memory. This is the shape for keeping an unbiased handful of\n"
        "a firehose: a sample of requests, of errors, of anything there is too\n"
        "much of to keep.");
  c.constructor<&reservoir_new>();
  c.static_method<&reservoir_open>(
      "open(path, capacity)\n--\n\n"
      "Attach to a reservoir another holder made. The capacity must be the\n"
      "one it was made with.");
  c.method<&reservoir_record>(
      "record($self, value)\n--\n\n"
      "Offer one value.\n\n"
      "Answers the place the value was kept in, or None when the sample\n"
      "kept what it already had there instead. Neither answer is a\n"
      "failure: refusing is how the sample stays unbiased.");
  c.producing_run<&reservoir_record_many>(
      "record_many($self, values)\n--\n\nOffer a run of values in one crossing, and say how many were kept.");
  c.method<&reservoir_snapshot>(
      "snapshot($self)\n--\n\n"
      "Everything in the sample right now, in one crossing.\n\n"
      "A slot whose writer died inside its write ends the snapshot with\n"
      "`OSError` (WriterStalled) after one second rather than a wait for\n"
      "ever; the next value kept in that slot heals it.");
  c.method<&reservoir_reset>("reset($self)\n--\n\nEmpty the sample and forget how much has been offered.");
  c.method<&reservoir_flush>(
      "flush($self)\n--\n\n"
      "Ask the operating system to write the mapping back to its file,\n"
      "and wait for it. Another process sees the sample without this;\n"
      "flushing is about surviving a machine that stops.");
  c.method<&reservoir_flush_async>(
      "flush_async($self)\n--\n\n"
      "Start writing the mapping back to its file and return at once,\n"
      "without waiting for the write to land. Nothing is on disk yet when\n"
      "it returns; `flush` is the form that waits.");
  // As an example of the scaling, 3 matches in a sample of 10 from 250 seen stand for about 3 *
  // 250 / 10 = 75.
  c.getter<&reservoir_seen>(
      "total_seen",
      "How many values have been offered, which is not how many are kept. The ratio of the two is what a count "
      "drawn from the sample has to be scaled by.");
  c.getter<&reservoir_capacity>("capacity", "How many values the sample keeps at most.");
  // On the class itself, so a caller can check a value's length before it has a reservoir.
  c.class_attr("max_value_bytes", SharedReservoir::kMaxValueBytes);
  c.len<&reservoir_len>();
  c.enter();
  c.method<&reservoir_exit>(
      "__exit__($self, *_args)\n--\n\n"
      "Leave the block without closing anything, and let an exception\n"
      "through. The sample and the total seen both stay for whoever\n"
      "attaches next; `reset` is what empties a reservoir.");
  add_observe(c);
  c.repr<&reservoir_repr>();
}

}  // namespace

}  // namespace quenlor::py

QUENLOR_CLASS(Reservoir, quenlor::py::ReservoirClass)
