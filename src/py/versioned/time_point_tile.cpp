// Python face of the time-point tile: `TimePointTile`.
#include <bit>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "py/bind/module.hpp"
#include "py/sidecar/observe.hpp"
#include "vrel/versioned/time_point_tile.hpp"

namespace quenlor::py {

// Gives Python a small tile of versioned values kept in a mapped file. Three factories create,
// attach to or reset the tile, and later calls work on that mapping directly. A filled place
// reaches Python as a (version, bytes) tuple through the converter defined first, which `at` and
// `visible` both rely on. Place numbers and value lengths from Python are checked before the tile
// sees them. What a reader can see comes from the tile as a bit mask, and the visible count is the
// number of bits set in it.
template <>
struct Ret<TilePlace> {
  // Returns a new reference, or null with Python's error already set. Each early return drops the
  // objects made before it, since nothing else owns them yet.
  static PyObject* convert(const TilePlace& p) {
    PyObject* version = PyLong_FromUnsignedLongLong(p.version);
    if (!version) return nullptr;
    // Copies just the `length` bytes in use, so Python gets neither the unused tail of the array
    // nor a view into memory that a later write could change.
    PyObject* value = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p.bytes.data()), p.length);
    if (!value) {
      Py_DECREF(version);
      return nullptr;
    }
    PyObject* pair = PyTuple_New(2);
    if (!pair) {
      Py_DECREF(version);
      Py_DECREF(value);
      return nullptr;
    }
    // PyTuple_SET_ITEM takes over the reference it is given, so `version` and `value` must not be
    // released after this; the tuple does that when it goes.
    PyTuple_SET_ITEM(pair, 0, version);
    PyTuple_SET_ITEM(pair, 1, value);
    return pair;
  }
};

namespace {

struct TimePointTileClass {
  using Value = SharedTimePointTile;
  static constexpr const char* name = "TimePointTile";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<TimePointTileClass>& c);
};

// Compares the full 64-bit number, before the callers narrow it to 32 bits. Without this,
// 4294967296 would be cut to 0 and reach the first place. With sixteen places, 15 passes and 16 is
// refused.
PyResult<void> check_lane(std::uint64_t lane) {
  if (lane < kTilePlaces) return {};
  return value_error("a tile has " + std::to_string(kTilePlaces) + " places, numbered from zero");
}

PyResult<SharedTimePointTile> tile_new(FsPath path) {
  auto made = SharedTimePointTile::create_or_attach(path);
  if (!made) return os_error("opening the tile", made.error());
  return std::move(*made);
}

PyResult<Instance<TimePointTileClass>> tile_open(FsPath path) {
  auto made = SharedTimePointTile::open(path);
  if (!made) return os_error("attaching to the tile", made.error());
  return Instance<TimePointTileClass>{std::move(*made)};
}

PyResult<Instance<TimePointTileClass>> tile_reset(FsPath path) {
  auto made = SharedTimePointTile::reset(path);
  if (!made) return os_error("resetting the tile", made.error());
  return Instance<TimePointTileClass>{std::move(*made)};
}

PyResult<std::uint64_t> tile_insert(SharedTimePointTile& t, std::uint64_t version, BytesRef value) {
  // A value of exactly the limit passes, and so does an empty one.
  if (value.size() > kTileValueBytes) {
    return value_error("a value here is at most " + std::to_string(kTileValueBytes) + " bytes, got " +
                       std::to_string(value.size()));
  }
  auto lane = t.insert(version, std::as_bytes(value.data));
  // A full tile is reported by the insert itself. Asking `full` beforehand would settle nothing,
  // as another process can take the last place between the two calls.
  if (!lane) return os_error("inserting", lane.error());
  return *lane;
}

PyResult<void> tile_remove(SharedTimePointTile& t, std::uint64_t lane) {
  if (auto ok = check_lane(lane); !ok) return ok;
  // No result is looked at, so the caller does not learn whether the place held anything.
  t.remove(static_cast<std::uint32_t>(lane));
  return {};
}

PyResult<std::optional<TilePlace>> tile_at(SharedTimePointTile& t, std::uint64_t lane) {
  if (auto ok = check_lane(lane); !ok) return std::unexpected(ok.error());
  // An empty optional stands for an empty place and becomes None, which keeps it apart from a
  // place holding zero bytes.
  return t.at(static_cast<std::uint32_t>(lane));
}

std::uint64_t tile_visible_mask(SharedTimePointTile& t, std::uint64_t version) { return t.visible_mask(version); }
std::uint64_t tile_visible_count(SharedTimePointTile& t, std::uint64_t version) {
  // One bit per visible place: a mask of 0b1011, for the places numbered 0, 1 and 3, counts as 3.
  return static_cast<std::uint64_t>(std::popcount(t.visible_mask(version)));
}
std::vector<TilePlace> tile_visible(SharedTimePointTile& t, std::uint64_t version) { return t.visible(version); }
bool tile_full(SharedTimePointTile& t) { return t.full(); }
// Counts the filled places whatever their version, so it can be larger than `visible_count` for a
// reader at an older version.
std::uint64_t tile_len(SharedTimePointTile& t) { return static_cast<std::uint64_t>(std::popcount(t.taken())); }
bool tile_exit(SharedTimePointTile&) { return false; }
std::string tile_repr(SharedTimePointTile& t) {
  return "<quenlor.TimePointTile " + std::to_string(std::popcount(t.taken())) + " of " + std::to_string(kTilePlaces) +
         ">";
}

// The mode is a template parameter because `c.method` takes its function as a template argument;
// `flush` and `flush_async` each need a function of their own.
template <FlushMode Mode>
PyResult<void> tile_flush(SharedTimePointTile& t) {
  // Lives outside the block so the result outlasts the detached stretch and the error is built
  // once that has ended.
  std::expected<void, IoFailure> done;
  {
    Detached detached;  // writing back may take as long as the disk does
    done = t.mapping().flush(Mode);
  }
  // Only the kind of the failure is carried over into a TileError, which lets os_error word it as
  // it does for the tile's other calls.
  if (!done) return os_error("flushing", TileError::io(done.error().kind()));
  return {};
}

void TimePointTileClass::define(ClassBuilder<TimePointTileClass>& c) {
  c.doc("TimePointTile(path)\n--\n\n"
        "Sixteen values, each stamped with the version it was written at, so a reader holding an older version "
        "sees only what existed then.\n\n"
        "A reader takes a version number and asks which places were written at or before it. Everything written "
        "after stays invisible to it, and stays visible to a reader that comes later. The sixteen are compared "
        "against the reader's version in a handful of vector instructions rather than one at a time, which is "
        "why the tile is this size.");
  c.constructor<&tile_new>();
  c.static_method<&tile_open>("open(path)\n--\n\nAttach to a tile another holder made.");
  c.static_method<&tile_reset>("reset(path)\n--\n\nEmpty the tile and remake it.");
  c.method<&tile_insert>(
      "insert($self, version, value)\n--\n\n"
      "Write a value at a version and get the place it went in. Raises when all sixteen places are taken.");
  c.method<&tile_remove>("remove($self, lane)\n--\n\nEmpty one place.");
  c.method<&tile_at>("at($self, lane)\n--\n\nThe version and value in one place, or None when it is empty.");
  c.method<&tile_visible_mask>(
      "visible_mask($self, version)\n--\n\n"
      "Which places a reader at `version` can see, as sixteen bits with the lowest standing for the first place.");
  c.method<&tile_visible_count>(
      "visible_count($self, version)\n--\n\nHow many places a reader at `version` can see.");
  c.method<&tile_visible>(
      "visible($self, version)\n--\n\n"
      "Everything a reader at `version` can see, as version and value pairs, in one crossing.");
  c.getter<&tile_full>("full", "Whether all sixteen places are taken.");
  c.class_attr("lanes", static_cast<long>(kTilePlaces));
  c.class_attr("max_value_bytes", static_cast<long>(kTileValueBytes));
  c.method<&tile_flush<FlushMode::Sync>>(
      "flush($self)\n--\n\n"
      "Ask the operating system to write the mapping back to its file, and wait for it. Another process mapping "
      "the same file sees the points without this; flushing is about surviving a machine that stops.");
  c.method<&tile_flush<FlushMode::Async>>(
      "flush_async($self)\n--\n\n"
      "Start writing the mapping back to its file and return at once, without waiting for the write to land. "
      "Nothing is on disk yet when this returns; `flush` is the form that waits.");
  add_observe(c);
  c.len<&tile_len>();
  c.enter();
  c.method<&tile_exit>(
      "__exit__($self, *_args)\n--\n\n"
      "Leave the block without closing anything, and let an exception through. The points recorded stay for "
      "whoever attaches next, and nothing is flushed on the way out.");
  c.repr<&tile_repr>();
}

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(TimePointTile, quenlor::py::TimePointTileClass)
