// Python faces of the heartbeat table and the barrier built on it: `Heartbeat`
// and `EpochBarrier`.
#include <memory>
#include <string>

#include "py/bind/interruptible.hpp"
#include "py/bind/module.hpp"
#include "py/bind/timeouts.hpp"
#include "py/bind/writer_waiting.hpp"
#include "py/coordination/grace_epochs.hpp"
#include "py/coordination/slot_tables.hpp"
#include "py/sidecar/observe.hpp"
#include "vrel/coordination/epoch_barrier.hpp"
#include "vrel/coordination/heartbeat.hpp"

namespace quenlor::py {
namespace {

// What snapshot answers: None for a free slot, else the slot's four fields.
struct HeartbeatSnapshot {
  // An empty optional is a normal answer, not a failure: it travels inside a successful PyResult
  // and becomes None, while a failed PyResult raises.
  std::optional<HeartbeatEntry> entry;
};

}  // namespace

// The anonymous namespace is closed around this because a specialization must stand in a namespace
// that encloses its primary template. It also has to come before HeartbeatClass::define, which
// binds heartbeat_snapshot and so needs this conversion.
template <>
struct Ret<HeartbeatSnapshot> {
  static PyObject* convert(const HeartbeatSnapshot& s) {
    // The macro returns from convert, so the dereference below runs only for a slot that is taken.
    if (!s.entry) Py_RETURN_NONE;
    const HeartbeatEntry& e = *s.entry;
    return Py_BuildValue("{s:I,s:K,s:K,s:I}", "pid", e.pid, "last_seen_epoch",
                         static_cast<unsigned long long>(e.last_seen_epoch), "in_flight",
                         static_cast<unsigned long long>(e.in_flight), "role", e.role);
  }
};

namespace {

// The object's share of the table; barriers built on it hold another.
struct HeartbeatValue {
  std::shared_ptr<HeartbeatTable> table;
  Observed& observed() const noexcept { return table->observed(); }
};

// The ranges the constructor's counts take; past their width, an OverflowError says so.
constexpr SizeRange kHeartbeatCapacity{"capacity", 1, HeartbeatTable::kMaxCapacity, "slots"};
using HeartbeatCapacity = Counted<std::uint64_t, kHeartbeatCapacity>;

// The capacity passes two gates: the argument type refuses what does not fit 64 bits, and the
// check here refuses what fits but lies outside 1 to kMaxCapacity, such as 0. It runs before
// create_or_attach, so a refused count leaves no file behind.
PyResult<HeartbeatValue> heartbeat_new(FsPath path, HeartbeatCapacity capacity) {
  if (auto ok = check_table_capacity(capacity, kHeartbeatCapacity); !ok) return std::unexpected(ok.error());
  auto made = HeartbeatTable::create_or_attach(path, capacity);
  if (!made) return os_error("opening the heartbeat table", made.error());
  return HeartbeatValue{std::move(*made)};
}

// A full table comes back as an error, not as a special index, so a returned number is a real
// slot. The caller has to keep it: beat, unregister and snapshot all address the slot by this
// index.
PyResult<std::uint64_t> heartbeat_register(HeartbeatValue& self, std::optional<std::uint32_t> pid) {
  auto slot = self.table->register_pid(registering_pid(pid));
  if (!slot) return os_error("registering", slot.error());
  return *slot;
}

void heartbeat_beat(HeartbeatValue& self, std::uint64_t slot) {
  // The index is checked against this handle's capacity before the table uses it. The result is
  // not looked at, so the method relies on the check not returning for a bad slot;
  // heartbeat_unregister and heartbeat_snapshot do the same.
  check_slot_index(slot, self.table->capacity());
  self.table->beat(slot);
}

// A register or unregister under way in the slot is waited for detached, and Ctrl-C
// ends the wait (the quick looks before it run attached).
PyResult<void> heartbeat_unregister(HeartbeatValue& self, std::uint64_t slot) {
  check_slot_index(slot, self.table->capacity());
  // Capturing by reference holds because seqlock_waiting has finished with the lambda by the time
  // it returns the result. The wait object w must be passed on to the table, as it is what lets
  // the wait be carried out detached and ended.
  return seqlock_waiting([&](SeqlockWait w) { return self.table->unregister(slot, w); });
}

PyResult<HeartbeatSnapshot> heartbeat_snapshot(HeartbeatValue& self, std::uint64_t slot) {
  check_slot_index(slot, self.table->capacity());
  // Two answers are nested here: the outer one fails when the wait was ended by an exception, the
  // inner optional is empty when the slot is free. Only the outer one is tested below; the inner
  // one goes on as it is to Ret, which turns it into None or a dict.
  auto entry = seqlock_waiting([&](SeqlockWait w) { return self.table->snapshot(slot, w); });
  if (!entry) return std::unexpected(entry.error());
  return HeartbeatSnapshot{*entry};
}

std::uint64_t heartbeat_tick(HeartbeatValue& self) { return self.table->tick_global_epoch(); }
std::uint64_t heartbeat_capacity(HeartbeatValue& self) { return self.table->capacity(); }
std::uint64_t heartbeat_epoch(HeartbeatValue& self) { return self.table->global_epoch(); }

// Capacity and epoch are read by separate calls, and another process may tick in between or just
// after, so the text is for display and not for decisions.
std::string heartbeat_repr(HeartbeatValue& self) {
  return "<quenlor.Heartbeat capacity=" + std::to_string(self.table->capacity()) +
         " epoch=" + std::to_string(self.table->global_epoch()) + ">";
}

// Declared ahead to break a circle: heartbeat_open names HeartbeatClass in its return type, while
// define takes the address of heartbeat_open. Its body stands after the class, where the type is
// complete.
struct HeartbeatClass;
PyResult<Instance<HeartbeatClass>> heartbeat_open(FsPath path, HeartbeatCapacity capacity);

struct HeartbeatClass {
  using Value = HeartbeatValue;
  static constexpr const char* name = "Heartbeat";
  // No method replaces the value itself: each goes through the table pointer, which is set once by
  // the constructor or by open. A method that reseated the pointer would go against this flag.
  static constexpr bool frozen = true;
  // The object may be used from threads other than the one that made it, so one thread can enter a
  // method while another is waiting detached in unregister or snapshot.
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<HeartbeatClass>& c) {
    // CPython splits such a text at the "--" line and offers the part before it as the signature
    // that inspect shows. Parameter names and order there must be kept in step by hand with the
    // bound C++ function.
    c.doc("Heartbeat(path, capacity)\n--\n\n"
          "A table of live participants in a file every process maps.\n\n"
          "Each participant takes a slot and beats it; a slot that stops beating is\n"
          "how everyone else learns that the process behind it is gone. Liveness is\n"
          "counted in epochs: only tick_global_epoch() moves the table's epoch (a\n"
          "watchdog ticks it), a beat copies it into the slot, and a reader counts a\n"
          "slot dead once its last beat lies more than a grace period behind.");
    c.constructor<&heartbeat_new>();
    c.static_method<&heartbeat_open>(
        "open(path, capacity)\n--\n\nAttach to a heartbeat table that already exists; never creates one.");
    c.method<&heartbeat_register>(
        "register($self, pid=None)\n--\n\n"
        "Take the first free slot for `pid` (this process when None) and answer\n"
        "its index.\n\n"
        "A full table raises OSError rather than answering None: a table too small\n"
        "for its participants is a configuration that cannot serve this process,\n"
        "not an answer to a question.");
    c.method<&heartbeat_beat>(
        "beat($self, slot)\n--\n\nCopy the table's current epoch into `slot`: this participant is alive.");
    c.method<&heartbeat_unregister>(
        "unregister($self, slot)\n--\n\n"
        "Give `slot` back.\n\n"
        "A process that exits without it leaves its slot registered: that is the\n"
        "mechanism, not a leak, for its beats fall behind and the others stop\n"
        "counting it. Unregistering is the tidy exit that spares them the wait.\n\n"
        "A register or unregister of the slot under way in another process is waited\n"
        "for while that process lives (Ctrl-C stops the wait).");
    c.method<&heartbeat_snapshot>(
        "snapshot($self, slot)\n--\n\n"
        "None for a free slot; else a dict of its pid, last_seen_epoch, in_flight\n"
        "and role, all read at one moment.\n\n"
        "A slot whose register or unregister has stood unfinished for a second (its\n"
        "process killed or stopped inside) reads as free.");
    c.method<&heartbeat_tick>(
        "tick_global_epoch($self)\n--\n\nStep the table's epoch by one and answer the new epoch.");
    c.getter<&heartbeat_capacity>("capacity", "The number of slots this handle was opened with.");
    c.getter<&heartbeat_epoch>("global_epoch", "The table's current epoch.");
    add_observe(c);
    c.repr<&heartbeat_repr>();
  }
};

// A static method has no object under construction to fill, so it wraps the value in an Instance
// itself, where heartbeat_new returns the bare value. The capacity check is repeated because this
// path does not pass through heartbeat_new.
PyResult<Instance<HeartbeatClass>> heartbeat_open(FsPath path, HeartbeatCapacity capacity) {
  if (auto ok = check_table_capacity(capacity, kHeartbeatCapacity); !ok) return std::unexpected(ok.error());
  auto opened = HeartbeatTable::open(path, capacity);
  if (!opened) return os_error("attaching to the heartbeat table", opened.error());
  return Instance<HeartbeatClass>{HeartbeatValue{std::move(*opened)}};
}

// ---- EpochBarrier ------------------------------------------------------------------------

using BarrierValue = EpochBarrier;

// The barrier is given the table's shared pointer, not the Python Heartbeat, so it can outlive
// that object. With a grace of 3, a slot last beaten at epoch 5 still counts at epoch 8 (3 behind)
// and no longer at 9 (4 behind); with 0, only slots beaten at the current epoch count.
PyResult<BarrierValue> barrier_new(FsPath path, Ref<HeartbeatClass> heartbeat, GraceEpochs grace_epochs) {
  auto made = EpochBarrier::create_or_attach(path, heartbeat.value().table, grace_epochs);
  if (!made) return os_error("opening the barrier", made.error());
  // *made is an lvalue inside the result, so without std::move this would ask for a copy of the
  // barrier.
  return std::move(*made);
}

PyResult<bool> barrier_wait(BarrierValue& self, std::uint32_t epoch, std::optional<double> timeout,
                            std::optional<std::uint32_t> quorum) {
  // The timeout is judged before self.wait is called because an arrival is never withdrawn: a bad
  // timeout found later would already have counted this caller at the barrier.
  auto deadline = positive_timeout_deadline(timeout);
  if (!deadline) return std::unexpected(deadline.error());
  auto waited = interruptible(
      [&](const Interrupt& stop) { return self.wait(epoch, *deadline, quorum, stop); });
  if (!waited) return std::unexpected(waited.error());  // a signal handler raised (Ctrl-C)
  // The four outcomes become True, False, an OSError, and the exception a signal handler has
  // already set. There is no default label, so a compiler that warns about unhandled enumerators
  // can point here when an outcome is added.
  switch (*waited) {
    case EpochBarrier::Outcome::Opened: return true;
    case EpochBarrier::Outcome::TimedOut: return false;
    case EpochBarrier::Outcome::NoLivePeers: return os_error("waiting at the barrier", EpochBarrierError::no_live_peers());
    case EpochBarrier::Outcome::Interrupted: break;
  }
  return already_raised();  // stopped only when a handler raised
}

// One state() call yields both numbers. Reading current_epoch and then arrived from Python takes
// two calls: if the barrier opens between them, epoch 4 could be paired with the arrivals of epoch
// 5.
std::tuple<std::uint32_t, std::uint32_t> barrier_snapshot(BarrierValue& self) {
  BarrierState s = self.state();
  return {s.epoch, s.arrived};
}
std::uint32_t barrier_epoch(BarrierValue& self) { return self.state().epoch; }
std::uint32_t barrier_arrived(BarrierValue& self) { return self.state().arrived; }
// Counting live peers looks at heartbeat slots that another process may be changing, so unlike the
// two getters above this one can wait and can raise.
PyResult<std::uint64_t> barrier_live(BarrierValue& self) {
  return seqlock_waiting([&](SeqlockWait w) { return self.live_peers(w); });
}

// The repr includes the live count and so inherits its wait and its failure: printing a barrier
// can raise when Ctrl-C ends the wait. The state is taken first, so the live count may belong to a
// slightly later moment.
PyResult<std::string> barrier_repr(BarrierValue& self) {
  BarrierState s = self.state();
  auto live = barrier_live(self);
  if (!live) return std::unexpected(live.error());
  return "<quenlor.EpochBarrier epoch=" + std::to_string(s.epoch) + " arrived=" + std::to_string(s.arrived) +
         " live=" + std::to_string(*live) + ">";
}

struct BarrierClass;
PyResult<Instance<BarrierClass>> barrier_open(FsPath path, Ref<HeartbeatClass> heartbeat,
                                              GraceEpochs grace_epochs);

struct BarrierClass {
  using Value = BarrierValue;
  static constexpr const char* name = "EpochBarrier";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<BarrierClass>& c) {
    // The default of 3 for grace_epochs stands only in this text and in that of open; barrier_new
    // and barrier_open declare no default. Change both texts together.
    c.doc("EpochBarrier(path, heartbeat, grace_epochs=3)\n--\n\n"
          "A barrier between processes that every participant reaches before any of\n"
          "them goes on, cycle after cycle; each cycle is a numbered epoch.\n\n"
          "A participant arrives at an epoch and waits until as many have arrived as\n"
          "`heartbeat` counts live (slots whose last beat is at most `grace_epochs`\n"
          "behind its epoch), or as many as a quorum. A process that dies while the\n"
          "others wait stops being counted once its beats fall behind, so it never\n"
          "holds the barrier shut. The state lives in path + '.state.bin'.");
    c.constructor<&barrier_new>();
    c.static_method<&barrier_open>(
        "open(path, heartbeat, grace_epochs=3)\n--\n\nAttach to a barrier that already exists; never creates one.");
    c.method<&barrier_wait>(
        "wait($self, epoch, timeout=None, quorum=None)\n--\n\n"
        "Arrive at `epoch` (once the barrier has reached it) and wait until it opens\n"
        "past it: True, or False when `timeout` seconds ran out first. An arrival\n"
        "is never withdrawn, not even by a timeout. Without a quorum, a table with\n"
        "no live slot raises OSError. The interpreter is free for other threads\n"
        "while this waits.");
    c.method<&barrier_snapshot>("snapshot($self)\n--\n\nThe (epoch, arrived) pair of one moment.");
    c.getter<&barrier_epoch>("current_epoch", "The epoch the barrier is at.");
    c.getter<&barrier_arrived>("arrived", "How many have arrived at the current epoch.");
    c.getter<&barrier_live>("live_peers",
                            "How many slots of the heartbeat table count as live now (a slot whose\n"
                            "register or unregister has stood unfinished for a second is not counted).");
    add_observe(c);
    c.repr<&barrier_repr>();
  }
};

PyResult<Instance<BarrierClass>> barrier_open(FsPath path, Ref<HeartbeatClass> heartbeat,
                                              GraceEpochs grace_epochs) {
  auto opened = EpochBarrier::open(path, heartbeat.value().table, grace_epochs);
  if (!opened) return os_error("attaching to the barrier", opened.error());
  return Instance<BarrierClass>{std::move(*opened)};
}

}  // namespace
}  // namespace quenlor::py

// The macros stand outside the namespaces and therefore spell the types in full. The anonymous
// namespace adds nothing to the name, but it keeps the types private to this translation unit, so
// they have to be registered here.
QUENLOR_CLASS(Heartbeat, quenlor::py::HeartbeatClass)
QUENLOR_CLASS(EpochBarrier, quenlor::py::BarrierClass)
