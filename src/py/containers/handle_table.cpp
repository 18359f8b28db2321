// Python face of the handle table: `HandleTable`.
#include <optional>
#include <string>
#include <vector>

#include "py/bind/module.hpp"
#include "py/bind/produced_run.hpp"
#include "py/sidecar/observe.hpp"
#include "vrel/containers/shared_handle_table.hpp"

namespace quenlor::py {
namespace {

using HeldCapacity = Counted<std::uint64_t, SharedHandleTable::kCapacity>;

// The description of the Python type. Two argument types guard its capacity: TableCapacity, which
// refuses 0, for the constructor and reset, and HeldCapacity for open, which looks for a table
// that exists already.
struct HandleTableClass {
  using Value = SharedHandleTable;
  static constexpr const char* name = "HandleTable";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<HandleTableClass>& c);
};

// The constructor and the reset refuse a capacity alike: 0 here, a larger one
// than a table can number below.
constexpr char kEmptyTable[] = "a table holds at least one value";
using TableCapacity = AtLeastOne<kEmptyTable, SharedHandleTable::kCapacity>;

// Tests the upper bound alone, since TableCapacity has dealt with 0 by the time this runs. The
// bound is inclusive: kMaxCapacity passes, and kMaxCapacity + 1 is refused with the number given.
PyResult<void> check_capacity(std::uint64_t capacity) {
  if (capacity <= SharedHandleTable::kMaxCapacity) return {};
  return count_refused("assertion failed: capacity >= 1 && capacity <= (u32::MAX - 1) as usize",
                       SharedHandleTable::kCapacity, capacity);
}

PyResult<SharedHandleTable> table_new(FsPath path, TableCapacity capacity) {
  // Checked before the file is opened or made, so a refused capacity leaves nothing behind.
  if (auto ok = check_capacity(capacity); !ok) return std::unexpected(ok.error());
  auto made = SharedHandleTable::create_or_attach(path, capacity);
  if (!made) return os_error("opening the table", made.error());
  return std::move(*made);
}

// There is no check_capacity here. The capacity goes to SharedHandleTable::open, and a value it
// does not accept comes back as its own error.
PyResult<Instance<HandleTableClass>> table_open(FsPath path, HeldCapacity capacity) {
  auto made = SharedHandleTable::open(path, capacity);
  if (!made) return os_error("attaching to the table", made.error());
  return Instance<HandleTableClass>{std::move(*made)};
}

PyResult<Instance<HandleTableClass>> table_reset(FsPath path, TableCapacity capacity) {
  // The check must come before the reset, which empties what is there: a refused capacity leaves
  // an existing table and its values as they were.
  if (auto ok = check_capacity(capacity); !ok) return std::unexpected(ok.error());
  auto made = SharedHandleTable::reset(path, capacity);
  if (!made) return os_error("resetting the table", made.error());
  return Instance<HandleTableClass>{std::move(*made)};
}

// Shared by the single insert and the run, so both name the limit and the length given in the same
// words.
std::unexpected<PendingError> too_long(std::size_t n) {
  return value_error("a value here is at most " + std::to_string(SharedHandleTable::kMaxValue) + " bytes, got " +
                     std::to_string(n));
}

PyResult<std::uint64_t> table_insert(SharedHandleTable& t, BytesRef value) {
  // A value of exactly kMaxValue bytes passes, and so does an empty one. Testing here gives the
  // caller a value error that names the length, where a failure inside take() is reported as an OS
  // error.
  if (value.size() > SharedHandleTable::kMaxValue) return too_long(value.size());
  auto handle = t.take(value.data);
  // take() is the insertion: the table takes the value in and answers the handle that later finds
  // it.
  if (!handle) return os_error("inserting", handle.error());
  return *handle;
}

PyResult<NewRef> table_insert_many(SharedHandleTable& t, Seq<BytesCopy> values) {
  std::vector<std::uint64_t> handles;
  handles.reserve(values.items.size());
  PacedRun run("insert_many", values.items.size());
  for (const auto& v : values.items) {
    if (run.stop_now()) [[unlikely]] return run.stopped();
    // A value that is too long ends the run with an exception, not a short answer, so a short
    // answer keeps its one meaning, that the table is full.
    if (v.data.size() > SharedHandleTable::kMaxValue) return too_long(v.data.size());
    auto handle = t.take(v.data);
    if (!handle) {
      // The single insert raises in this case. Here five values given to a table with room for
      // three answer three handles, and the caller can go on from the fourth value.
      if (handle.error().code == HandleTableError::Code::Full) break;  // a short answer: the table filled
      return os_error("inserting", handle.error());
    }
    handles.push_back(*handle);
  }
  // Read before the move, as the moved vector no longer tells its length. After a break on a full
  // table it is smaller than the number of values given.
  const std::size_t done = handles.size();
  return run.ended(std::move(handles), done, values);
}

// Turns the table's answer into one Python can take. No value stays None, while a stored value of
// zero bytes becomes an empty bytes object, so the two remain distinct. The vector is moved, not
// copied.
std::optional<Bytes> as_bytes(std::optional<std::vector<std::uint8_t>> v) {
  if (!v) return std::nullopt;
  return Bytes{std::move(*v)};
}

std::optional<Bytes> table_get(SharedHandleTable& t, std::uint64_t handle) { return as_bytes(t.get(handle)); }
// The answer lines up with the handles: one entry for each, in order, with None where a handle is
// stale. A repeated handle is looked up again each time.
PyResult<std::vector<std::optional<Bytes>>> table_get_many(SharedHandleTable& t, Seq<std::uint64_t> handles) {
  std::vector<std::optional<Bytes>> out;
  out.reserve(handles.items.size());
  // Reading changes nothing in the table, so there is no partial work to report: the plain RunPace
  // is enough, and a stop drops the values gathered so far.
  RunPace pace(handles.items.size());
  for (std::uint64_t h : handles.items) {
    // When a stop is due the Python exception is already set, so the function only has to report
    // that it is there.
    if (pace.stop_now()) [[unlikely]] return already_raised();
    out.push_back(as_bytes(t.get(h)));
  }
  return out;
}
bool table_contains(SharedHandleTable& t, std::uint64_t handle) { return t.contains(handle); }
// The removed value is the answer of the removal itself, with no separate get() before it that
// another process could come between.
std::optional<Bytes> table_remove(SharedHandleTable& t, std::uint64_t handle) { return as_bytes(t.remove(handle)); }
std::uint64_t table_capacity(SharedHandleTable& t) { return t.capacity(); }
PyResult<std::uint64_t> table_len(SharedHandleTable& t) {
  // The length comes from a mapped file, so it is checked against the capacity: a length above it
  // is refused and not handed to Python as a count.
  return checked_count("reading the length", t.len(), t.capacity(), "values the table");
}
bool table_exit(SharedHandleTable&) { return false; }
std::string table_repr(SharedHandleTable& t) {
  // A repr has no error path here, since it returns a plain string, so it uses count_shown where
  // len() uses checked_count.
  return "<quenlor.HandleTable " + count_shown(t.len(), t.capacity()) + " of " + std::to_string(t.capacity()) + ">";
}

void HandleTableClass::define(ClassBuilder<HandleTableClass>& c) {
  c.doc("HandleTable(path, capacity)\n--\n\n"
        "Values reached by a handle rather than by a place, so a slot reused\n"
        "after a value is removed cannot be mistaken for the old one.\n\n"
        "A handle carries the place and the number of times that place has\n"
        "been reused. Looking up a handle whose place has since been given to\n"
        "something else answers None instead of the new occupant, which is the\n"
        "mistake a bare index invites.");
  c.constructor<&table_new>();
  c.static_method<&table_open>(
      "open(path, capacity)\n--\n\nAttach to a table another holder made, with the capacity it was\nmade with.");
  c.static_method<&table_reset>(
      "reset(path, capacity)\n--\n\nEmpty the table and remake it at this capacity.\n\n"
      "A table of the same capacity is emptied where it stands, so other holders see it empty;\n"
      "at another capacity a new file replaces it and the old holders keep the old one.");
  // A class attribute, so a caller can learn the limit before making a table. It is the same
  // constant that the inserts test against.
  c.class_attr("max_value_bytes", static_cast<long>(SharedHandleTable::kMaxValue));
  c.method<&table_insert>("insert($self, value)\n--\n\nPut a value in and get its handle. Raises when the table is full.");
  c.producing_run<&table_insert_many>(
      "insert_many($self, values)\n--\n\n"
      "Put a run of values in, answering their handles in order. Stops\n"
      "at the first one that does not fit, so a short answer means the\n"
      "table filled.");
  c.method<&table_get>(
      "get($self, handle)\n--\n\nThe value behind a handle, or None when it has been removed or\n"
      "its place given to something else.");
  c.method<&table_get_many>(
      "get_many($self, handles)\n--\n\nSeveral values in one crossing, each None where the handle no\n"
      "longer names anything.");
  c.method<&table_contains>("contains($self, handle)\n--\n\nAs `in`, spelled out.");
  c.method<&table_remove>(
      "remove($self, handle)\n--\n\nTake a value out, answering it, or None when the handle no longer\n"
      "names anything.");
  // Both flushes are registered by this one call, the waiting form's text first, so there are no
  // flush functions in this file to keep in step with it.
  c.flush_members(
      "flush($self)\n--\n\n"
      "Ask the operating system to write the mapping back to its file,\n"
      "and wait for it. Another process mapping the same file sees the\n"
      "entries without this; flushing is about surviving a machine that\n"
      "stops.",
      "flush_async($self)\n--\n\n"
      "Start writing the mapping back to its file and return at once,\n"
      "without waiting for the write to land. Nothing is on disk yet when\n"
      "this returns; `flush` is the form that waits.");
  add_observe(c);
  c.getter<&table_capacity>("capacity", "How many values the table holds at most.");
  c.len<&table_len>();
  // The same function serves `in` here and the contains() method above, so the two spellings
  // cannot drift apart.
  c.contains<&table_contains>();
  c.enter();
  c.method<&table_exit>(
      "__exit__($self, *_args)\n--\n\n"
      "Leave the block without closing anything, and let an exception\n"
      "through. Handles taken inside the block are still live after it:\n"
      "they are named by the table, not owned by this object.");
  c.repr<&table_repr>();
}

}  // namespace
}  // namespace quenlor::py

// Placed at global scope, with the description's full name, since the namespaces are closed by
// now.
QUENLOR_CLASS(HandleTable, quenlor::py::HandleTableClass)
