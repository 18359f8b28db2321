// Python face of the fence clock: `FenceClock`.
#include <string>
#include <tuple>
#include <utility>

#include "py/bind/module.hpp"
#include "py/bind/writer_waiting.hpp"
#include "py/coordination/slot_tables.hpp"
#include "py/sidecar/observe.hpp"
#include "vrel/coordination/shared_fence_clock.hpp"

namespace quenlor::py {
namespace {

using Reading = std::tuple<std::uint64_t, std::uint64_t>;

// Python gets a plain tuple, not a Clock. Python compares tuples from the left, so physical time
// decides first and the count breaks ties: (5, 9) comes before (6, 0).
Reading as_tuple(HlcReading r) { return {r.physical, r.logical}; }

// The ranges the constructor's counts take; past their width, an OverflowError says so.
constexpr SizeRange kClockCapacity{"capacity", 1, FenceClock::kMaxCapacity, "slots"};
using ClockCapacity = Counted<std::uint64_t, kClockCapacity>;

PyResult<FenceClock> fence_new(FsPath path, ClockCapacity capacity) {
  // Runs before the path is touched, so a capacity outside the range, such as 0, creates no file.
  if (auto ok = check_table_capacity(capacity, kClockCapacity); !ok) return std::unexpected(ok.error());
  auto made = FenceClock::create_or_attach(path, capacity);
  if (!made) return os_error("opening the clock", made.error());
  return std::move(*made);
}

PyResult<std::uint64_t> fence_register(FenceClock& self, std::optional<std::uint32_t> pid) {
  auto slot = self.register_pid(registering_pid(pid));
  if (!slot) {
    auto err = os_error("registering", slot.error());
    // Only a full clock gets the note, because there the caller can do something: slots are not
    // reclaimed when a process ends, so some participant has to give one back. Other errors go out
    // as they are.
    if (slot.error().code == FenceClockError::Code::Full) {
      err.error().with_note("a fence clock keeps the slots of processes that ended: each participant gives its "
                            "slot back with unregister(slot) when it is done");
    }
    return err;
  }
  return *slot;
}

// A call that meets another writer (or, reading, a write under way) in a slot waits
// detached after a few quick looks, and Ctrl-C ends the wait.
template <class Op>
PyResult<Reading> reading_of(Op&& op) {
  // `op` receives the wait object and has to pass it on to the clock call, since the detached
  // waiting and the Ctrl-C check reach the library through it. A failure comes back already in its
  // Python form, so it is passed on without `os_error`.
  auto r = seqlock_waiting(std::forward<Op>(op));
  if (!r) return std::unexpected(r.error());
  return as_tuple(*r);
}

PyResult<void> fence_unregister(FenceClock& self, std::uint64_t slot) {
  // Unlike tick, merge and get_local, this does not call `check_slot_index`: giving back a slot
  // past the capacity is documented as doing nothing, and a check here would change that.
  return seqlock_waiting([&](SeqlockWait w) { return self.unregister(slot, w); });
}

PyResult<Reading> fence_tick(FenceClock& self, std::uint64_t slot) {
  check_slot_index(slot, self.capacity());
  // Ticking writes two values that belong together, so it may have to wait for another writer in
  // the same slot. That is why even a local event can end in an interrupt error.
  return reading_of([&](SeqlockWait w) { return self.tick(slot, w); });
}

PyResult<Reading> fence_merge(FenceClock& self, std::uint64_t slot, std::uint64_t physical_us, std::uint64_t logical) {
  check_slot_index(slot, self.capacity());
  // The braces build an HlcReading, physical time first. Both parts are 64-bit integers, so
  // swapping them would compile and silently give a wrong order.
  return reading_of([&](SeqlockWait w) { return self.merge(slot, {physical_us, logical}, w); });
}

PyResult<Reading> fence_get_local(FenceClock& self, std::uint64_t slot) {
  check_slot_index(slot, self.capacity());
  // A read waits too, because the two parts must come from the same step. If a slot moves from
  // (1000, 7) to (1001, 0), a read that caught only half of it could give (1001, 7), a reading the
  // slot never held.
  return reading_of([&](SeqlockWait w) { return self.get_local(slot, w); });
}

// Takes no slot, as it looks across all the held ones. `fence_repr` calls it as well, so a change
// to its errors or its waiting shows up in `repr()` too.
PyResult<Reading> fence_global(FenceClock& self) {
  return reading_of([&](SeqlockWait w) { return self.global_fence(w); });
}
std::uint64_t fence_capacity(FenceClock& self) { return self.capacity(); }
std::uint64_t fence_shared_clock(FenceClock& self) { return self.shared_clock_us(); }

// Showing the clock reads the global fence, so it may wait on a writer and may fail, for instance
// on Ctrl-C. This is why it returns a PyResult and not a plain string.
PyResult<std::string> fence_repr(FenceClock& self) {
  auto f = fence_global(self);
  if (!f) return std::unexpected(f.error());
  const auto [physical, logical] = *f;
  return "<quenlor.FenceClock fence at " + std::to_string(physical) + "us/" + std::to_string(logical) + ">";
}

// Declared ahead because `define` needs the address of `fence_open`, whose body in turn needs the
// finished class to build its Instance.
struct FenceClockClass;
PyResult<Instance<FenceClockClass>> fence_open(FsPath path, ClockCapacity capacity);

struct FenceClockClass {
  using Value = FenceClock;
  static constexpr const char* name = "FenceClock";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<FenceClockClass>& c) {
    c.doc("FenceClock(path, capacity)\n--\n\n"
          "A hybrid logical clock shared between processes through a mapped file.\n\n"
          "Each participant registers a slot and keeps its clock there: a reading is\n"
          "(physical microseconds, logical count). tick() moves it on for a local\n"
          "event; merge() folds in a reading received from elsewhere, which orders\n"
          "the received event after whatever caused it. global_fence() is the latest\n"
          "reading of every participant that holds a slot. The physical part never\n"
          "falls below the file's shared clock, so a wall clock stepped back on one\n"
          "host does not move readings back.");
    c.constructor<&fence_new>();
    c.static_method<&fence_open>(
        "open(path, capacity)\n--\n\nAttach to a fence clock that already exists; never creates one.");
    c.method<&fence_register>(
        "register($self, pid=None)\n--\n\n"
        "Take the first free slot for `pid` (this process when None) and answer its\n"
        "index; the slot reads (0, 0) until its first tick or merge. A clock whose\n"
        "slots are all held raises OSError (Full).");
    c.method<&fence_unregister>(
        "unregister($self, slot)\n--\n\n"
        "Give `slot` back; its reading no longer counts in the global fence. A slot\n"
        "past the capacity is left alone.\n\n"
        "Nothing else frees a slot: one whose process ended without this stays\n"
        "held, and its reading still counts.");
    c.method<&fence_tick>(
        "tick($self, slot)\n--\n\nMove the slot's clock on for a local event; answer the new reading.");
    c.method<&fence_merge>(
        "merge($self, slot, physical_us, logical)\n--\n\n"
        "Fold a reading received from elsewhere into the slot's clock; answer the\n"
        "new reading, which is later than both.\n\n"
        "tick, merge and unregister wait for a step of the slot under way in a\n"
        "process that lives, detached from the interpreter (Ctrl-C stops the wait).");
    c.method<&fence_get_local>(
        "get_local($self, slot)\n--\n\n"
        "The slot's current reading, without moving it. A step that has stood\n"
        "unfinished for a second (its process killed or stopped inside) is read as\n"
        "it stands.");
    c.method<&fence_global>(
        "global_fence($self)\n--\n\n"
        "The latest reading over the held slots: every event any of them has\n"
        "recorded is at or before it. A slot whose step has stood unfinished for a\n"
        "second (its process killed or stopped inside) is passed by.");
    c.getter<&fence_capacity>("capacity", "The number of slots this handle was opened with.");
    c.getter<&fence_shared_clock>("shared_clock_us",
                                  "The latest wall-clock reading, in microseconds, that any participant took.");
    add_observe(c);
    c.repr<&fence_repr>();
  }
};

PyResult<Instance<FenceClockClass>> fence_open(FsPath path, ClockCapacity capacity) {
  // The same test as in the constructor, repeated because this path does not pass through
  // `fence_new`. It precedes the attach, so a bad capacity is reported as such even when the file
  // does not exist.
  if (auto ok = check_table_capacity(capacity, kClockCapacity); !ok) return std::unexpected(ok.error());
  auto opened = FenceClock::open(path, capacity);
  if (!opened) return os_error("attaching to the clock", opened.error());
  // The handle is moved out of the local result into the new Python object, and `opened` must not
  // be used after this.
  return Instance<FenceClockClass>{std::move(*opened)};
}

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(FenceClock, quenlor::py::FenceClockClass)
