// Python faces of the versioned slab: `VersionedSlab` and the `SlabPin` its `pin` hands out.
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "py/bind/interruptible.hpp"
#include "py/bind/module.hpp"
#include "py/versioned/epoch_pin.hpp"
#include "py/versioned/slab_waiting.hpp"
#include "vrel/versioned/shared_versioned_slab.hpp"

namespace quenlor::py {

// A value answered as bytes straight from the copy the read made.
template <>
struct Ret<SlabValue> {
  // Python gets its own copy of `length` bytes, so the result does not depend on the slot once
  // this returns, and a later write cannot change it. A null from CPython is passed on with its
  // exception set.
  static PyObject* convert(const SlabValue& v) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.bytes.data()), v.length);
  }
};

namespace {

// Describes the slab's Python class at compile time and holds no data; `Value` is the C++ object
// behind an instance. It is not bound to a thread, so calls may come from several, and the
// functions below rely on the slab's own waiting and not on a lock held here.
struct VersionedSlabClass {
  using Value = SharedVersionedSlab;
  static constexpr const char* name = "VersionedSlab";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<VersionedSlabClass>& c);
};

// ---- shared steps -----------------------------------------------------------------------------

// The answers of a slot operation: its value, or OSError "{context}: {variant form}".
template <class T>
PyResult<T> answer(std::string_view context, PyResult<std::expected<T, VersionedSlabError>> r) {
  // The outer result is a Python exception from the waiting or the interrupt; the inner one is the
  // slab's own error. They must be tested in this order, because the inner result exists only when
  // the outer holds a value.
  if (!r) return std::unexpected(r.error());
  if (!*r) return os_error(context, r->error());
  return std::move(**r);
}

// Refused before any epoch is taken or the slot is touched.
PyResult<void> check_value(const BytesRef& value) {
  // A value of exactly kSlabValueBytes passes, and so does an empty one. The message gives both
  // the limit and the length received.
  if (value.size() <= kSlabValueBytes) return {};
  return value_error("a value here is at most " + std::to_string(kSlabValueBytes) + " bytes, got " +
                     std::to_string(value.size()));
}

// ---- the pin --------------------------------------------------------------------------------

using SlabPinValue = EpochPin<VersionedSlabClass>;

// Thread bound, unlike the slab. The value behind it refers to the slab's Python object and keeps
// the epoch that its reads pass on.
struct SlabPinClass {
  using Value = SlabPinValue;
  static constexpr const char* name = "SlabPin";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = true;
  static void define(ClassBuilder<SlabPinClass>& c);
};
using SlabPinMembers = EpochPinMembers<SlabPinClass>;

PyResult<std::optional<SlabValue>> pin_get(SlabPinValue& pin, std::uint64_t slot) {
  // A pin that was given back no longer keeps old versions from being reclaimed, so a read at its
  // epoch could miss what was there; it is refused first.
  if (auto ok = check_held(pin); !ok) return std::unexpected(ok.error());
  // The epoch goes into the read itself, and the slab picks the version that was current at it.
  // The map's pin works the other way round: it fetches the entry and judges it afterwards.
  return answer<std::optional<SlabValue>>(
      "reading a slot", slab_waiting([&](SlabWait w) { return pin.owner().read_at(slot, pin.epoch(), w); }));
}

PyResult<std::vector<std::optional<SlabValue>>> pin_get_many(SlabPinValue& pin, Seq<std::uint64_t> slots) {
  if (auto ok = check_held(pin); !ok) return std::unexpected(ok.error());
  // Sized in full at the start because the results are stored by index. The lambda may run again
  // after a wait, and then begins at slot index 0 and overwrites what it stored; appending would
  // leave the first attempt's values in twice. Doing reads over is harmless, as the epoch is the
  // same.
  std::vector<std::optional<SlabValue>> read(slots.items.size());
  auto all = answer<bool>("reading a slot", slab_waiting([&](SlabWait w) -> std::expected<bool, VersionedSlabError> {
    for (std::size_t i = 0; i < slots.items.size(); ++i) {
      auto v = pin.owner().read_at(slots.items[i], pin.epoch(), w);
      // One slot that cannot be read fails the whole call, and values already read are dropped. A
      // slot with nothing at the epoch is no failure: it stays an empty entry in its place, so
      // answers line up with the slots asked for.
      if (!v) return std::unexpected(v.error());
      read[i] = *v;
    }
    return true;
  }));
  if (!all) return std::unexpected(all.error());
  return read;
}

void SlabPinClass::define(ClassBuilder<SlabPinClass>& c) {
  c.doc("One fixed epoch to read a slab at. Everything read through it is the slab as it stood when the pin "
        "was taken.\n\n"
        "A pin held open stops reclaiming, so give it back when done. The block ending does that, and so\n"
        "does dropping it. A pin belongs to the thread that took it.");
  // The state members, and `release` and `__exit__` further down, come from the code shared by pin
  // classes, so a change to how pins are given back belongs there.
  SlabPinMembers::define_state(c);
  c.method<&pin_get>(
      "get($self, slot)\n--\n\n"
      "The value in a slot as it stood when the pin was taken, or None when nothing was there then.");
  c.method<&pin_get_many>(
      "get_many($self, slots)\n--\n\n"
      "Several slots in one crossing, each None where nothing was there when the pin was taken.");
  SlabPinMembers::define_release(
      c,
      "release($self)\n--\n\n"
      "Give the pin back now rather than at the end of a block. Calling it twice is harmless.",
      "__exit__($self, *_args)\n--\n\n"
      "Give the pin back, and let an exception through. The epoch then stops holding\n"
      "reclamation back.");
}

// ---- the slab -------------------------------------------------------------------------------

// The ranges the constructor's counts take; past their width, an OverflowError says so.
constexpr SizeRange kSlabCapacity{"capacity", 1, 28823037615171174, "slots"};
using SlabCapacity = Counted<std::uint64_t, kSlabCapacity>;
// The same top as `kSlabCapacity` but starting from 0, because `slab_open` has no zero check: it
// hands the count to `open` as given.
constexpr SizeRange kHeldSlabCapacity{"capacity", 0, 28823037615171174, "slots"};
using HeldSlabCapacity = Counted<std::uint64_t, kHeldSlabCapacity>;

PyResult<SharedVersionedSlab> slab_new(FsPath path, SlabCapacity capacity, FsPath epochs_path,
                                       MaxPins max_pins) {
  // Both counts are tested before any file is opened, so a refused call leaves nothing behind.
  // With both at 0, the capacity is the one reported.
  if (capacity == 0) return count_refused("a slab holds at least one slot", kSlabCapacity, 0);
  if (max_pins == 0) return count_refused(kNoPins, kMaxPins, 0);
  auto made = SharedVersionedSlab::create_or_attach(path, capacity, epochs_path, max_pins);
  if (!made) return os_error("opening the slab", made.error());
  return std::move(*made);
}

PyResult<Instance<VersionedSlabClass>> slab_open(FsPath path, HeldSlabCapacity capacity,
                                                 FsPath epochs_path, MaxPins max_pins) {
  // The counts have to match what the slab was made with. They are passed on unjudged, and a
  // refusal by `open` is reported as an OSError.
  auto made = SharedVersionedSlab::open(path, capacity, epochs_path, max_pins);
  if (!made) return os_error("attaching to the slab", made.error());
  return Instance<VersionedSlabClass>{std::move(*made)};
}

// With `born` (or `died`) nullopt the next epoch is taken inside the slot's write, so no
// pin can read the slot at it before the change is in place.
PyResult<void> write(SharedVersionedSlab& s, std::uint64_t slot, BytesRef value, std::optional<std::uint64_t> born) {
  // Answers a bool that carries no meaning: `answer` moves a value out of the inner result, so the
  // operation cannot be void. What `write_version` itself answers is not passed on.
  auto done = answer<bool>("writing a slot", slab_waiting([&](SlabWait w) -> std::expected<bool, VersionedSlabError> {
    auto r = s.write_version(slot, std::as_bytes(value.data), born, w);
    if (!r) return std::unexpected(r.error());
    return true;
  }));
  if (!done) return std::unexpected(done.error());
  return {};
}

PyResult<void> slab_set(SharedVersionedSlab& s, std::uint64_t slot, BytesRef value) {
  // `write` does not look at the length, so this has to come first in both setters, and a new
  // caller of `write` needs it as well.
  if (auto ok = check_value(value); !ok) return ok;
  return write(s, slot, value, std::nullopt);
}

PyResult<void> slab_set_at(SharedVersionedSlab& s, std::uint64_t slot, BytesRef value, std::uint64_t born) {
  if (auto ok = check_value(value); !ok) return ok;
  // Here the born epoch is the caller's, and the order of epochs within a slot is judged by the
  // slab's write, not by this function.
  return write(s, slot, value, born);
}

PyResult<std::optional<SlabValue>> retire(SharedVersionedSlab& s, std::uint64_t slot, std::optional<std::uint64_t> died) {
  // Both retire forms meet here and differ only in `died`. The answer is optional within the
  // result: an empty one is a successful call with no value to give back, and becomes None.
  return answer<std::optional<SlabValue>>("retiring a slot",
                                          slab_waiting([&](SlabWait w) { return s.retire(slot, died, w); }));
}

PyResult<std::optional<SlabValue>> slab_retire(SharedVersionedSlab& s, std::uint64_t slot) {
  return retire(s, slot, std::nullopt);
}
PyResult<std::optional<SlabValue>> slab_retire_at(SharedVersionedSlab& s, std::uint64_t slot, std::uint64_t died) {
  return retire(s, slot, died);
}

PyResult<std::optional<SlabValue>> slab_get(SharedVersionedSlab& s, std::uint64_t slot) {
  // Takes no pin and names no epoch, so two calls in a row may see different versions. Reading
  // several slots as of one moment takes a `SlabPin`.
  return answer<std::optional<SlabValue>>("reading a slot",
                                          slab_waiting([&](SlabWait w) { return s.read_current(slot, w); }));
}

PyResult<std::vector<std::tuple<SlabValue, std::uint64_t, std::optional<std::uint64_t>>>> slab_history(
    SharedVersionedSlab& s, std::uint64_t slot) {
  // The history comes from a single read of the slot and is reshaped afterwards, outside the
  // waiting, so a slow conversion does not prolong the read.
  auto h = answer<std::vector<SlabHistoryEntry>>("reading a slot",
                                                 slab_waiting([&](SlabWait w) { return s.read_history(slot, w); }));
  if (!h) return std::unexpected(h.error());
  std::vector<std::tuple<SlabValue, std::uint64_t, std::optional<std::uint64_t>>> out;
  // Order is kept as read, newest first. A slot written at epoch 3 and again at 7 gives the newer
  // value with born 7 and no died, then the older with 3 and 7. The empty died of the current
  // version becomes None.
  for (const auto& e : *h) out.emplace_back(e.value, e.born, e.died);
  return out;
}

PyResult<std::uint64_t> slab_sweep_slot(SharedVersionedSlab& s, std::uint64_t slot) {
  // Works on one slot and waits only for that slot, so it uses `slab_waiting` where the map's
  // whole-pool sweep needs an interruptible walk.
  return answer<std::uint64_t>("sweeping a slot", slab_waiting([&](SlabWait w) { return s.sweep_slot(slot, w); }));
}

PyResult<std::uint64_t> slab_void_epoch(SharedVersionedSlab& s, std::uint64_t epoch) {
  // A walk over every slot: detached, and stopped by Ctrl-C between two slots.
  return answer<std::uint64_t>("voiding an epoch",
                               interruptible([&](const Interrupt& stop) { return s.void_epoch(epoch, stop); }));
}

PyResult<InstanceOf<SlabPinClass, HeldRef, std::size_t, std::uint64_t>> slab_pin(This<VersionedSlabClass> self) {
  // The outer result is a Python exception, the inner one an error from the epochs table; `of`
  // turns the latter into the slab's error type so that it is worded like the rest.
  auto pinned = take_pin(self.value.epochs());
  if (!pinned) return std::unexpected(pinned.error());
  if (!*pinned) return os_error("taking a pin", VersionedSlabError::of(pinned->error()));
  // Made in place in its object; should the object not be made, the value made to drop
  // gives the pin back.
  return instance_of<SlabPinClass>(HeldRef::take(self.obj), (*pinned)->first, (*pinned)->second);
}

PyResult<void> slab_flush(SharedVersionedSlab& s) {
  // Kept outside the braces so that it outlives `detached`: the OSError below is a Python object
  // and may be made only once the thread is attached again.
  std::expected<void, SlabError> done;
  {
    Detached detached;  // writing back may take as long as the disk does
    done = s.slab().flush();
  }
  // The flush belongs to the underlying slab and fails with that layer's error type, which `of`
  // lifts to the versioned one `os_error` is given elsewhere here.
  if (!done) return os_error("flushing", VersionedSlabError::of(done.error()));
  return {};
}

std::uint64_t slab_capacity(SharedVersionedSlab& s) { return s.capacity(); }
// False means that Python does not swallow the exception. Nothing is closed or released here.
bool slab_exit(SharedVersionedSlab&) { return false; }
// Shows the capacity alone, for example `<quenlor.VersionedSlab capacity=64>`, and so reads no
// slots and cannot be held up by a writer.
std::string slab_repr(SharedVersionedSlab& s) {
  return "<quenlor.VersionedSlab capacity=" + std::to_string(s.capacity()) + ">";
}

void VersionedSlabClass::define(ClassBuilder<VersionedSlabClass>& c) {
  c.doc("VersionedSlab(path, capacity, epochs_path, max_pins=16)\n--\n\n"
        "Numbered slots, each keeping its recent history, so a reader holding an epoch sees every slot as it "
        "stood at that epoch.\n\n"
        "Epochs here come from a shared table rather than from the caller: a reader takes a pin, which fixes\n"
        "the epoch it reads at, and a writer advances the epoch when it writes. A version stays until every\n"
        "pin that could still see it has gone, which is what `sweep` and `void` act on.\n\n"
        "Writers of one slot take turns. A writer that dies inside its write leaves that slot refused:\n"
        "after a second of waiting, reads and writes of it raise `OSError` (Slab(WriterStalled)) until the\n"
        "file is rebuilt, rather than hang or hand out a value nobody wrote.");
  c.constructor<&slab_new>();
  c.static_method<&slab_open>(
      "open(path, capacity, epochs_path, max_pins=16)\n--\n\n"
      "Attach to a slab another holder made, with the capacity and pin count it was made with.");
  c.method<&slab_set>("set($self, slot, value)\n--\n\nWrite a slot, at the next epoch.");
  c.method<&slab_set_at>(
      "set_at($self, slot, value, born)\n--\n\n"
      "Write a slot at a named epoch, for a caller stepping the epochs itself.\n\n"
      "Tickets of one slot are set in claim order: an epoch below the born epoch of the slot's newest\n"
      "version is refused (OSError naming both), since that version would end before it began.");
  c.method<&slab_get>("get($self, slot)\n--\n\nThe value in a slot now, or None when nothing live is there.");
  c.method<&slab_history>(
      "history($self, slot)\n--\n\n"
      "A slot's history, newest first, as value, born and died. A died of None means the version is the "
      "current one.");
  c.method<&slab_retire>(
      "retire($self, slot)\n--\n\n"
      "Mark a slot's current value as no longer current, at the next epoch, answering what it was. Readers "
      "pinned earlier still see it.");
  c.method<&slab_retire_at>("retire_at($self, slot, died)\n--\n\nAs `retire`, at a named epoch.");
  c.method<&slab_pin>(
      "pin($self)\n--\n\n"
      "Take a pin, fixing one epoch to read the whole slab at. Give it back when the block ends, or "
      "reclaiming cannot move past it.");
  c.method<&slab_sweep_slot>(
      "sweep_slot($self, slot)\n--\n\n"
      "Throw away every version of a slot that nothing can still see, answering how many went.");
  c.method<&slab_void_epoch>(
      "void_epoch($self, epoch)\n--\n\n"
      "Undo every write stamped at exactly this epoch, across the whole slab, answering how many versions "
      "were touched.\n\n"
      "This is not reclaiming: a version written at the epoch is taken away, and one that\n"
      "stopped being current at the epoch is current again. It is for an epoch whose writer\n"
      "died part way through a change; reclaiming is `sweep_slot`.");
  c.getter<&slab_capacity>("capacity", "The number of slots.");
  c.method<&slab_flush>(
      "flush($self)\n--\n\n"
      "Ask the operating system to write the mapping back to its file, and wait for it. Another process "
      "mapping the same file sees the versions without this; flushing is about surviving a machine that "
      "stops.");
  c.class_attr("depth", static_cast<long>(kSlabDepth));
  // The limit `check_value` enforces, set on the class so that it can be read before a slab is
  // opened.
  c.class_attr("max_value_bytes", static_cast<long>(kSlabValueBytes));
  c.enter();
  c.method<&slab_exit>(
      "__exit__($self, *_args)\n--\n\n"
      "Leave the block without closing anything, and let an exception through. A `SlabPin` taken inside "
      "the block is not given back here: pin it in its own `with` block, or the epoch it holds keeps "
      "reclamation waiting.");
  c.repr<&slab_repr>();
}

}  // namespace
}  // namespace quenlor::py

// Registered from outside the namespaces by qualified name; both classes are local to this
// translation unit, so their registrations must stay in it.
QUENLOR_CLASS(VersionedSlab, quenlor::py::VersionedSlabClass)
QUENLOR_CLASS(SlabPin, quenlor::py::SlabPinClass)
