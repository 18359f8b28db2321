// HolderTable: holder slots offered to Python directly.
#include "py/bind/module.hpp"
#include "vrel/files/shared_holder_table.hpp"

namespace quenlor::py {
namespace {

// Declared ahead because two definitions need each other: the return type of holder_table_open
// names this class, and the class registers holder_table_open. The body of that function therefore
// stands after the class.
struct HolderTableClass;

// The ranges the constructor's counts take; past their width, an OverflowError says so.
constexpr SizeRange kHolderCapacity{"capacity", 1, 144115188075855870, "slots"};
using HolderCapacity = Counted<std::uint64_t, kHolderCapacity>;

PyResult<SharedHolderTable> holder_table_new(FsPath path, HolderCapacity capacity) {
  // Zero is tested by hand, so it never reaches SharedHolderTable::create. The refusal quotes the
  // same range object that the argument's type is built on.
  if (capacity == 0) return count_refused("capacity must be at least one", kHolderCapacity, 0);
  auto table = SharedHolderTable::create(path, capacity);
  if (!table) return os_error("opening the holder table", table.error());
  // The handle is moved out of one result into another, which hands it on to the new Python
  // object.
  return std::move(*table);
}

PyResult<Instance<HolderTableClass>> holder_table_open(FsPath path, HolderCapacity capacity);

// Bad arguments are refused before any slot is touched, so a refused call never
// leaves a slot taken.
PyResult<void> check_payload(std::uint64_t payload) {
  // holders_payload_reserved alone decides which 64-bit values cannot be stored, so claim and
  // publish, which both come through here, refuse the same ones.
  if (holders_payload_reserved(payload)) return value_error(holders_reserved_payload_message(payload));
  return {};
}
PyResult<void> check_slot(const SharedHolderTable& t, std::uint64_t slot) {
  // Slots count from 0, so the capacity is itself the first number refused. A table of 8 takes 0
  // to 7, and 8 answers "slot 8 is beyond the table's 8 slots".
  if (slot >= t.capacity()) {
    return value_error("slot " + std::to_string(slot) + " is beyond the table's " + std::to_string(t.capacity()) +
                       " slots");
  }
  return {};
}

// The answer has two layers: a bad payload raises, while a full table is an ordinary outcome and
// comes back as None. Callers must test for None and not for falsehood, because slot 0 is a valid
// answer.
PyResult<std::optional<std::uint64_t>> holder_table_claim(SharedHolderTable& t, std::uint64_t payload) {
  // The error is wrapped again because this result carries a slot number and the check's carries
  // nothing. In publish and release the types match, and the check's result is returned as it is.
  if (auto ok = check_payload(payload); !ok) return std::unexpected(ok.error());
  return t.claim(payload);
}

// The first half of a claim done in two steps, with publish as the second. The slot counts as
// taken from here on, so a caller that gives up before publishing has to release it.
std::optional<std::uint64_t> holder_table_reserve(SharedHolderTable& t) { return t.reserve(); }

PyResult<void> holder_table_publish(SharedHolderTable& t, std::uint64_t slot, std::uint64_t payload) {
  // The slot is checked before the payload, so when both are bad the message is about the slot.
  // Holding the slot is the caller's duty: these checks cover its number only.
  if (auto ok = check_slot(t, slot); !ok) return ok;
  if (auto ok = check_payload(payload); !ok) return ok;
  t.publish(slot, payload);
  return {};
}

PyResult<std::optional<std::uint64_t>> holder_table_payload(SharedHolderTable& t, std::uint64_t slot) {
  // A number outside the table raises, which keeps it apart from the None of a slot that exists
  // but is not held.
  if (auto ok = check_slot(t, slot); !ok) return std::unexpected(ok.error());
  return t.payload(slot);
}

PyResult<void> holder_table_release(SharedHolderTable& t, std::uint64_t slot) {
  if (auto ok = check_slot(t, slot); !ok) return ok;
  t.release(slot);
  return {};
}

std::uint64_t holder_table_capacity(SharedHolderTable& t) { return t.capacity(); }
std::uint64_t holder_table_live(SharedHolderTable& t) { return t.live(); }

std::string holder_table_repr(SharedHolderTable& t) {
  // With 3 of 8 slots taken this reads "<quenlor.HolderTable 3 of 8 held>". The count is a
  // snapshot, since other processes may take or release slots at any moment.
  return "<quenlor.HolderTable " + std::to_string(t.live()) + " of " + std::to_string(t.capacity()) + " held>";
}

struct HolderTableClass {
  using Value = SharedHolderTable;
  static constexpr const char* name = "HolderTable";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<HolderTableClass>& c) {
    // Python reads the text before "--" and the blank line as the callable's signature, for help()
    // and inspect, so that layout must survive edits to any of these strings.
    c.doc(
        "HolderTable(path, capacity)\n--\n\n"
        "A table of slots each holding a 64-bit payload, taken and given back\n"
        "by any process that maps it.");
    c.constructor<&holder_table_new>();
    c.static_method<&holder_table_open>(
        "open(path, capacity)\n--\n\n"
        "Attach to a holder table that already exists, raising `OSError` when it does not. "
        "`capacity` must be the one it was created with.");
    c.method<&holder_table_claim>(
        "claim($self, payload)\n--\n\n"
        "Take a slot and put `payload` in it, or `None` when every slot is taken.");
    c.method<&holder_table_reserve>(
        "reserve($self)\n--\n\n"
        "Take a slot without publishing anything into it yet.");
    c.method<&holder_table_publish>(
        "publish($self, slot, payload)\n--\n\n"
        "Put a payload in a slot this caller already holds.");
    c.method<&holder_table_payload>(
        "payload($self, slot)\n--\n\n"
        "What a slot holds, or `None` when nobody holds it.");
    c.method<&holder_table_release>(
        "release($self, slot)\n--\n\n"
        "Give a slot back, so the next `claim` or `reserve` can hand it to somebody else. A process that "
        "exits without releasing leaves its slot held, and nothing here reclaims it.");
    c.getter<&holder_table_capacity>("capacity", "The number of slots this handle was opened with.");
    c.getter<&holder_table_live>("live", "How many slots are held right now.");
    c.repr<&holder_table_repr>();
  }
};

PyResult<Instance<HolderTableClass>> holder_table_open(FsPath path, HolderCapacity capacity) {
  auto table = SharedHolderTable::open(path, capacity);
  if (!table) return os_error("attaching to the holder table", table.error());
  // A static method has to build its own Python object, hence the Instance around the handle; the
  // constructor's function returns the bare handle.
  return Instance<HolderTableClass>{std::move(*table)};
}

}  // namespace
}  // namespace quenlor::py

// Stands outside the namespaces and so spells the class name in full. The class is in an unnamed
// namespace, so this line must stay in the same source file.
QUENLOR_CLASS(HolderTable, quenlor::py::HolderTableClass)
