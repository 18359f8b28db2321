// Python face of the ordered byte-key map: `BTreeMap`.
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "py/bind/interruptible.hpp"
#include "py/bind/module.hpp"
#include "py/bind/produced_run.hpp"
#include "py/bind/width_notes.hpp"
#include "py/bind/writer_waiting.hpp"
#include "vrel/versioned/shared_btree_map.hpp"

namespace quenlor::py {

namespace {

using KeySize = Counted<std::uint64_t, SharedBTreeMap::kKeySize>;
using ValueSize = Counted<std::uint64_t, SharedBTreeMap::kValueSize>;

// A key or a value of the map's width, read straight into this buffer and answered
// as bytes: short ones in place, long ones on the heap.
class FixedBytes {
 public:
  // Up to 64 bytes stay in `small_`; only a longer width allocates, so 64 is held in place and 65
  // goes to `big_`. Both buffers start zeroed.
  explicit FixedBytes(std::size_t n) : n_(n) {
    if (n > small_.size()) big_.resize(n);
  }
  // The pointer is worked out on each call, not stored: moving a short value copies `small_` into
  // the new object, and a kept pointer would still aim at the old one. Take spans after the last
  // move. A moved-from long value keeps `n_` but has lost its heap storage, so its span must not
  // be used.
  std::span<std::byte> span() noexcept { return {n_ > small_.size() ? big_.data() : small_.data(), n_}; }
  std::span<const std::byte> span() const noexcept {
    return {n_ > small_.size() ? big_.data() : small_.data(), n_};
  }

 private:
  std::size_t n_;
  // Its size is the threshold that the constructor and both `span` forms compare with; all three
  // have to choose the same buffer for a given width.
  std::array<std::byte, 64> small_{};
  std::vector<std::byte> big_;
};

}  // namespace

// The anonymous namespace is closed around this specialisation because one has to be declared in a
// namespace enclosing the primary template, which a nested anonymous one is not.
template <>
struct Ret<FixedBytes> {
  static PyObject* convert(const FixedBytes& v) {
    auto s = v.span();
    // Python copies the bytes, so `v` may die right after. The explicit length keeps zero bytes
    // inside a value, and a width of 0 gives an empty bytes object. A failed allocation returns
    // null with the Python error set.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(s.data()), static_cast<Py_ssize_t>(s.size()));
  }
};

namespace {

// Descriptor through which the binding layer sees the map. `define` is only declared here, since
// its body takes the addresses of the functions further down.
struct BTreeMapClass {
  using Value = SharedBTreeMap;
  static constexpr const char* name = "BTreeMap";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<BTreeMapClass>& c);
};

// Both overloads give a view, not a copy, so the argument must outlive the map call. Having the
// pair lets `map_insert` and `map_insert_many` write the same insert expression for borrowed and
// copied bytes.
std::span<const std::byte> bytes_of(const BytesRef& b) { return std::as_bytes(b.data); }
std::span<const std::byte> bytes_of(const BytesCopy& b) { return std::as_bytes(std::span(b.data)); }

// Runs a map operation as the shared version-word wait allows, and answers its value
// or OSError "{context}: {variant form}".
template <class Op>
auto run(std::string_view context, Op&& op) -> PyResult<typename decltype(op(BTreeWait{}))::value_type> {
  auto r = writer_waiting(std::forward<Op>(op), [](const BTreeMapError& e) { return e.code == BTreeMapError::Code::Busy; });
  if (!r) return std::unexpected(r.error());
  if (!*r) return os_error(context, r->error());
  return std::move(**r);
}

// The width comes from the map's own geometry, so the check and the note in a refusal quote the
// same number.
ItemWidth key_width(const SharedBTreeMap& m) { return {"key", "this map's keys", m.geometry().key_size}; }
ItemWidth value_width(const SharedBTreeMap& m) { return {"value", "this map's values", m.geometry().value_size}; }

// A wrong width is reported as an `OSError` carrying InvalidConfig, with a note pairing the
// expected width and the one received. It is kept apart from `check_width` so that the usual path
// stays short.
[[gnu::cold]] std::unexpected<PendingError> width_refused(std::string_view context, const ItemWidth& w,
                                                          std::size_t got) {
  return with_width_notes(os_error(context, BTreeMapError{BTreeMapError::Code::InvalidConfig}), {{w, got}});
}

// Refused before the map is touched, the note naming the item.
PyResult<void> check_width(std::string_view context, const ItemWidth& w, std::size_t got) {
  // Only an exact match passes; nothing is padded or cut. With 8-byte keys, 7 and 9 bytes are both
  // refused, and with a value width of 0 only an empty value is accepted.
  if (got == w.width) [[likely]] return {};
  return width_refused(context, w, got);
}

// Turns the argument types into plain integers. All three are the same type, so a swapped order
// would compile: capacity, key width, value width.
BTreeGeometry geometry(std::uint64_t capacity, std::uint64_t key_size, std::uint64_t value_size) {
  return {capacity, key_size, value_size};
}

// The capacity follows the widths: as many nodes as one file holds.
using MapCapacity = BoundedCount;

// The constructor's path: both capacity refusals come before the file is touched, then
// `create_or_attach` either makes the map or joins the one at `path`.
PyResult<SharedBTreeMap> map_new(FsPath path, MapCapacity capacity, KeySize key_size,
                                 ValueSize value_size, std::uint64_t tag) {
  const BTreeGeometry given = geometry(capacity, key_size, value_size);
  // Tested before `capacity` is used as a number. The range quoted is computed from the two
  // widths, so wider keys or values can change it.
  if (capacity.past_width) return past_width(capacity, given.capacity_range());
  if (capacity == 0) return count_refused("a map needs a capacity of at least one", given.capacity_range(), 0);
  auto made = SharedBTreeMap::create_or_attach(path, geometry(capacity, key_size, value_size), tag);
  if (!made) return os_error("opening the map", made.error());
  return std::move(*made);
}

// Unlike `map_new`, it calls `open`, which creates nothing, and leaves a capacity of 0 to that
// call instead of testing for it. A static method answers with a finished Python object, hence the
// `Instance` around the value.
PyResult<Instance<BTreeMapClass>> map_open(FsPath path, MapCapacity capacity, KeySize key_size,
                                           ValueSize value_size, std::uint64_t tag) {
  if (capacity.past_width) return past_width(capacity, geometry(capacity, key_size, value_size).capacity_range());
  auto made = SharedBTreeMap::open(path, geometry(capacity, key_size, value_size), tag);
  if (!made) return os_error("attaching to the map", made.error());
  return Instance<BTreeMapClass>{std::move(*made)};
}

// These take a const map so that the helpers can share them; the getters below wrap them in the
// signature they are bound with.
std::uint64_t key_size(const SharedBTreeMap& m) { return m.geometry().key_size; }
std::uint64_t value_size(const SharedBTreeMap& m) { return m.geometry().value_size; }

// Shared by `map_get` and `map_contains`, which differ only in the `context` shown in an error.
// There are three outcomes: a pending error, nullopt for a missing key, or the value.
PyResult<std::optional<FixedBytes>> lookup(std::string_view context, SharedBTreeMap& m, const BytesRef& key) {
  if (auto ok = check_width(context, key_width(m), key.size()); !ok) return std::unexpected(ok.error());
  FixedBytes value(value_size(m));
  // The lambda may run several times, and with the thread detached from the interpreter, so it
  // must touch only the map and raw bytes, never the Python API. Each attempt writes into the same
  // buffer.
  auto found = run(context, [&](BTreeWait w) { return m.get(bytes_of(key), value.span(), w); });
  if (!found) return std::unexpected(found.error());
  // A missing key must not hand out the zeroed buffer. In a map of width 0, a key that is present
  // gives empty bytes while a missing one gives `None`.
  if (!*found) return std::nullopt;
  return value;
}

PyResult<std::optional<FixedBytes>> map_get(SharedBTreeMap& m, BytesRef key) { return lookup("reading", m, key); }

// Reads the value too and drops it, keeping one lookup path. A key of the wrong width therefore
// raises; it does not answer `False`.
PyResult<bool> map_contains(SharedBTreeMap& m, BytesRef key) {
  auto found = lookup("looking up", m, key);
  if (!found) return std::unexpected(found.error());
  return found->has_value();
}

// Both widths are checked before the insert, so a refused call changes nothing. Every map error, a
// full map included, leaves through `run` as `OSError`.
PyResult<std::optional<FixedBytes>> map_insert(SharedBTreeMap& m, BytesRef key, BytesRef value) {
  if (auto ok = check_width("inserting", key_width(m), key.size()); !ok) return std::unexpected(ok.error());
  if (auto ok = check_width("inserting", value_width(m), value.size()); !ok) return std::unexpected(ok.error());
  FixedBytes old(value_size(m));
  // A buffer of V = 0 bytes is empty, which asks for no old value: nothing to copy.
  auto replaced = run("inserting", [&](BTreeWait w) { return m.insert(bytes_of(key), bytes_of(value), old.span(), w); });
  if (!replaced) return std::unexpected(replaced.error());
  // The key was new: `old` holds nothing meaningful and is dropped.
  if (!*replaced) return std::nullopt;
  return old;
}

// The pairs are copied whole before the first write, then inserted one by one with no rollback. If
// the fourth of five finds the map full, three have landed and stay. The count is of pairs, not
// distinct keys: two pairs with the same key count as 2, the later value winning.
PyResult<std::uint64_t> map_insert_many(SharedBTreeMap& m, Seq<std::pair<BytesCopy, BytesCopy>> pairs) {
  const ProducingRun run("insert_many", pairs.items.size());
  AttachedInterrupt stop;  // a long run stops on Ctrl-C between two pairs
  InterruptPacer pacer(stop.interrupt(), 256);
  std::uint64_t landed = 0;
  for (const auto& [key, value] : pairs.items) {
    // Asked before a pair is begun, so `landed` counts only finished inserts when the run is
    // stopped.
    if (pacer.stop_now()) return run.stopped(landed);
    // Widths are checked as each pair comes up, not in a first pass: a bad third pair raises after
    // the first two have landed, and those remain.
    if (auto ok = check_width("inserting", key_width(m), key.data.size()); !ok) return std::unexpected(ok.error());
    if (auto ok = check_width("inserting", value_width(m), value.data.size()); !ok) return std::unexpected(ok.error());
    // Calls `writer_waiting` directly because `run` would turn a full map into an exception before
    // the loop could tell it apart. The empty span asks for no old value.
    auto done = writer_waiting([&](BTreeWait w) { return m.insert(bytes_of(key), bytes_of(value), {}, w); },
                               [](const BTreeMapError& e) { return e.code == BTreeMapError::Code::Busy; });
    if (!done) return run.ended_by(std::move(done.error()), landed);  // a wait Ctrl-C stopped
    // The outer result says whether the wait was interrupted; this inner one is the map's own
    // answer.
    if (!*done) {
      if (done->error().code == BTreeMapError::Code::Full) break;  // the run stops short, no exception
      return os_error("inserting", done->error());
    }
    ++landed;
  }
  return run.ended(landed, landed, pairs);
}

// The removal itself fills the buffer, so the value answered is the one taken out, with no
// separate read before it.
PyResult<std::optional<FixedBytes>> map_remove(SharedBTreeMap& m, BytesRef key) {
  if (auto ok = check_width("removing", key_width(m), key.size()); !ok) return std::unexpected(ok.error());
  FixedBytes value(value_size(m));
  auto found = run("removing", [&](BTreeWait w) { return m.remove(bytes_of(key), value.span(), w); });
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::nullopt;
  return value;
}

// One body for both ends of the order; `Last` chooses the call. Key and value are filled by a
// single map operation, so they belong to the same entry.
template <bool Last>
PyResult<std::optional<std::tuple<FixedBytes, FixedBytes>>> edge(SharedBTreeMap& m) {
  FixedBytes key(key_size(m)), value(value_size(m));
  auto found = run("reading", [&](BTreeWait w) {
    return Last ? m.last(key.span(), value.span(), w) : m.first(key.span(), value.span(), w);
  });
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::nullopt;
  // Moving hands over the heap storage of long buffers; short ones are copied.
  return std::tuple<FixedBytes, FixedBytes>(std::move(key), std::move(value));
}
PyResult<std::optional<std::tuple<FixedBytes, FixedBytes>>> map_first(SharedBTreeMap& m) { return edge<false>(m); }
PyResult<std::optional<std::tuple<FixedBytes, FixedBytes>>> map_last(SharedBTreeMap& m) { return edge<true>(m); }

// `run` moves a value out of the result, which a void one does not have, so the lambda answers a
// placeholder `true` that is then discarded.
PyResult<void> map_clear(SharedBTreeMap& m) {
  auto done = run("clearing", [&](BTreeWait w) -> std::expected<bool, BTreeMapError> {
    auto r = m.clear(w);
    if (!r) return std::unexpected(r.error());
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

PyResult<void> map_flush(SharedBTreeMap& m) {
  std::expected<void, BTreeMapError> done;
  {
    // The inner scope attaches the thread again before an error is built; `done` is declared
    // outside it to survive.
    Detached detached;  // writing back may take as long as the disk does
    done = m.flush();
  }
  if (!done) return os_error("flushing", done.error());
  return {};
}

std::uint64_t map_capacity(SharedBTreeMap& m) { return m.geometry().capacity; }
std::uint64_t map_key_size(SharedBTreeMap& m) { return key_size(m); }
std::uint64_t map_value_size(SharedBTreeMap& m) { return value_size(m); }
std::uint64_t map_nodes(SharedBTreeMap& m) { return m.nodes_used(); }
// An upper bound, as if every node were full of keys: 10 nodes allow at most 10 * `kBTreeMaxKeys`.
// Both the length and the repr hold the entry count against it.
std::uint64_t most_keys(SharedBTreeMap& m) { return m.geometry().capacity * kBTreeMaxKeys; }
PyResult<std::uint64_t> map_len(SharedBTreeMap& m) {
  return checked_count("reading the length", m.entries(), most_keys(m), "keys the map");
}
// Returning false tells Python not to swallow an exception raised in the block.
bool map_exit(SharedBTreeMap&) { return false; }
// Has no way to report failure, so it uses `count_shown` where `map_len` uses the fallible
// `checked_count`.
std::string map_repr(SharedBTreeMap& m) {
  return "<quenlor.BTreeMap len=" + count_shown(m.entries(), most_keys(m)) + " capacity=" + std::to_string(m.geometry().capacity) +
         ">";
}

// CPython splits each docstring at the `--` line into a text signature and the visible help, so
// the first line must keep that exact form.
void BTreeMapClass::define(ClassBuilder<BTreeMapClass>& c) {
  c.doc("BTreeMap(path, capacity, key_size, value_size, tag=0)\n--\n\n"
        "An ordered map in a mapped file, sorted by unsigned byte comparison of the key so every language agrees "
        "on the order without a comparator crossing the boundary.\n\n"
        "Lookups take no lock. Writers, in any thread or process, take turns. A writer that dies inside\n"
        "its write leaves the map refused: after a second of waiting, every call but `clear` raises\n"
        "`OSError` (WriterStalled) rather than hang or answer from a half-changed tree; `clear` empties\n"
        "the map and opens it again.");
  c.constructor<&map_new>();
  c.static_method<&map_open>(
      "open(path, capacity, key_size, value_size, tag=0)\n--\n\n"
      "Attach to a map that already exists, raising `OSError` when it does not. The capacity, both widths and "
      "the tag must be the ones it was created with.");
  c.method<&map_insert>(
      "insert($self, key, value)\n--\n\n"
      "Insert or replace. Returns what the key held before, or `None` when it held nothing; `False` is never "
      "returned, a full map raises, because a map that cannot take a key has failed rather than answered.");
  c.producing_run<&map_insert_many>(
      "insert_many($self, pairs)\n--\n\n"
      "Insert or replace a run of pairs, stopping at the first the map has no room for, and answer how many "
      "landed.\n\n"
      "This is where the batch form differs from `insert`: a full map stops the run and shortens the count, "
      "where `insert` on its own raises. The previous value is not collected, so a caller who needs what a key "
      "held has to call `insert` per pair.");
  c.method<&map_get>(
      "get($self, key)\n--\n\n"
      "What `key` holds, or `None` when it holds nothing. The value is always `value_size` bytes.");
  c.method<&map_remove>(
      "remove($self, key)\n--\n\n"
      "Take a key out and answer what it held, or `None` when it held nothing. The room it used goes back to "
      "the map.");
  c.method<&map_first>("first($self)\n--\n\nThe smallest key and its value, or `None` when the map is empty.");
  c.method<&map_last>("last($self)\n--\n\nThe largest key and its value, or `None` when the map is empty.");
  c.method<&map_clear>(
      "clear($self)\n--\n\n"
      "Remove every entry, so the map is empty and its room is free again. The capacity and both widths are "
      "unchanged, and every process mapping the file sees it.");
  c.method<&map_flush>(
      "flush($self)\n--\n\n"
      "Ask the operating system to write the mapping back to its file, and wait for it. Another process "
      "mapping the same file sees the entries without this; flushing is about surviving a machine that stops.");
  c.enter();
  c.method<&map_exit>(
      "__exit__($self, *_args)\n--\n\n"
      "Leave the block without closing anything, and let an exception through. The entries stay in the file "
      "for whoever attaches next, and nothing is flushed: call `flush` where durability matters.");
  c.getter<&map_capacity>("capacity", "The node capacity given at construction.");
  c.getter<&map_key_size>("key_size", "The width of every key, in bytes.");
  c.getter<&map_value_size>("value_size", "The width of every value, in bytes.");
  c.getter<&map_nodes>("nodes", "How many nodes have been taken from the untouched end of the pool.");
  c.len<&map_len>();
  c.contains<&map_contains>();
  c.repr<&map_repr>();
}

}  // namespace
}  // namespace quenlor::py

// Stands at global scope, hence the full name. The descriptor is in an anonymous namespace, so
// this has to stay in the same source file.
QUENLOR_CLASS(BTreeMap, quenlor::py::BTreeMapClass)
