// Python face of the tower: `Tower`.
#include <string>
#include <utility>
#include <vector>

#include "py/bind/module.hpp"
#include "py/bind/produced_run.hpp"
#include "py/bind/width_notes.hpp"
#include "vrel/containers/raw_k_tower.hpp"

namespace quenlor::py {
namespace {

// Exposes RawKTower to Python: the arguments are converted to byte spans, level lists and index
// paths, the tower does the work, and its errors come back as Python exceptions. Storing a value
// answers the path that reaches it, and that path is what the reading calls take. Errors pass
// through tower_error, with store_refused adding the value's length for the calls that store one.
// The batch calls look for an interrupt between items, so a long one can stop partway.
struct TowerClass {
  using Value = RawKTower;
  static constexpr const char* name = "Tower";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<TowerClass>& c);
};

// The slots a tower's regions hold (aligned to 8), under the tower's names.
constexpr SizeRange kTowerCapacity = SharedRegion::capacity_range(8);
using TowerCapacity = Counted<std::uint64_t, kTowerCapacity>;
// The same limits as the tower's capacity under another name, so that a refusal of a level's count
// does not appear to be about the `capacity` argument.
constexpr SizeRange kLevelCapacity = kTowerCapacity.named("level capacity");
// Each level's path taken as every path is, its capacity past the width stating its range.
using Levels = Seq<std::pair<FsPath, Counted<std::uint64_t, kLevelCapacity>>>;
using Path = Seq<std::uint32_t>;

// A value or path of the wrong length is the caller's mistake (ValueError); every other
// failure is the structure's (OSError with its debug form).
std::unexpected<PendingError> tower_error(std::string_view context, const TowerError& e) {
  // A wrong length has both numbers at hand, so they go straight into the message: storing 5 bytes
  // in a tower of 8-byte values gives "storing a value: this tower wants 8 where 5 was given".
  if (e.code == TowerError::Code::WrongSize) {
    return value_error(std::string(context) + ": this tower wants " + std::to_string(e.expected) + " where " +
                       std::to_string(e.found) + " was given");
  }
  return os_error(context, e);
}

// A refusal of a call that stores `value`: one of another length is named in a note.
std::unexpected<PendingError> store_refused(const RawKTower& t, const TowerError& e, std::size_t value) {
  // The context is fixed, so append, append_many and insert_at_top all report a refused value in
  // the same words. The value itself is not needed, only its length.
  return with_width_notes(tower_error("storing a value", e),
                          {{{"value", "this tower's values", t.value_size()}, value}});
}

// Keeps the levels in the order the caller listed them. Both tower_new and tower_open convert
// through here, so the same Python list describes the same shape to each.
std::vector<TowerLevel> levels_of(const Levels& levels) {
  std::vector<TowerLevel> out;
  out.reserve(levels.items.size());
  for (const auto& [path, capacity] : levels.items) out.push_back({path.text, capacity});
  return out;
}

// Only a view: the tower must be done with it by the time the argument's data goes away.
std::span<const std::byte> as_bytes(const BytesRef& b) { return std::as_bytes(b.data); }

// The ranges the constructor's counts take; past their width, an OverflowError says so.
constexpr SizeRange kTowerValueSize{"value_size", 1, 4294967295, "bytes"};
using TowerValueSize = Counted<std::uint64_t, kTowerValueSize>;

// The counts are already within their ranges when this runs. Whether they and the levels suit a
// file that is already there is for create_or_attach to decide, and its refusal is raised under
// "opening the tower".
PyResult<RawKTower> tower_new(FsPath path, TowerCapacity capacity, TowerValueSize value_size,
                              Levels levels) {
  auto made = RawKTower::create_or_attach(path, capacity, value_size, levels_of(levels));
  if (!made) return tower_error("opening the tower", made.error());
  return std::move(*made);
}

// Takes the same four arguments as the constructor but goes through RawKTower::open. The result is
// wrapped in an Instance because a static method has to build the Python object itself.
PyResult<Instance<TowerClass>> tower_open(FsPath path, TowerCapacity capacity, TowerValueSize value_size,
                                          Levels levels) {
  auto made = RawKTower::open(path, capacity, value_size, levels_of(levels));
  if (!made) return tower_error("attaching to the tower", made.error());
  return Instance<TowerClass>{std::move(*made)};
}

// The value's length is not checked here. The tower refuses a wrong one, and store_refused turns
// that into a ValueError with both lengths.
PyResult<std::vector<std::uint32_t>> tower_append(RawKTower& t, BytesRef value) {
  auto path = t.append(as_bytes(value));
  if (!path) return store_refused(t, path.error(), value.size());
  return std::move(*path);
}

PyResult<NewRef> tower_append_many(RawKTower& t, Seq<BytesCopy> values) {
  std::vector<std::vector<std::uint32_t>> out;
  // Room for one path per value is set aside up front, so the vector does not grow in the middle
  // of the run.
  out.reserve(values.items.size());
  PacedRun run("append_many", values.items.size());
  for (const BytesCopy& v : values.items) {
    // Looked at before each value, so a stop falls between two appends and never inside one; the
    // values already appended stay in the tower.
    if (run.stop_now()) [[unlikely]] return run.stopped();
    auto path = t.append(std::as_bytes(std::span(v.data)));
    if (!path) return store_refused(t, path.error(), v.data.size());
    out.push_back(std::move(*path));
  }
  // Counted before `out` is moved into the result, because a moved-from vector can no longer be
  // relied on for its size.
  const std::size_t done = out.size();
  return run.ended(std::move(out), done, values);
}

// Differs from tower_append in that the caller names the top-level place; the places below it are
// learned from the path that comes back.
PyResult<std::vector<std::uint32_t>> tower_insert_at_top(RawKTower& t, std::uint32_t top, BytesRef value) {
  auto path = t.insert_at_top(top, as_bytes(value));
  if (!path) return store_refused(t, path.error(), value.size());
  return std::move(*path);
}

PyResult<Bytes> tower_get(RawKTower& t, Path path) {
  // The buffer is sized from the tower, not from the caller, so it is exactly one value wide. It
  // starts as zeros and is returned only when the read has succeeded.
  Bytes out{std::vector<std::uint8_t>(t.value_size())};
  if (auto got = t.get(path.items, std::as_writable_bytes(std::span(out.data))); !got) {
    return tower_error("reading a value", got.error());
  }
  return out;
}

// All or nothing: the first path that fails, or an interrupt, drops the values gathered so far.
// Reading changes nothing in the tower, so the caller can simply ask again.
PyResult<std::vector<Bytes>> tower_get_many(RawKTower& t, Seq<Path> paths) {
  std::vector<Bytes> out;
  out.reserve(paths.items.size());
  RunPace pace(paths.items.size());
  for (std::size_t i = 0; i < paths.items.size(); ++i) {
    if (pace.stop_now()) [[unlikely]] return already_raised();
    // A fresh buffer for each path, since the one before it was moved into `out`.
    Bytes value{std::vector<std::uint8_t>(t.value_size())};
    if (auto got = t.get(paths.items[i].items, std::as_writable_bytes(std::span(value.data))); !got) {
      // The number is the position in the caller's list counted from 0, so "reading path 2" is the
      // third path given.
      return tower_error("reading path " + std::to_string(i), got.error());
    }
    out.push_back(std::move(value));
  }
  return out;
}

std::uint64_t tower_depth(RawKTower& t) { return t.depth(); }
std::uint64_t tower_value_size(RawKTower& t) { return t.value_size(); }
std::uint64_t tower_len(RawKTower& t) { return t.len(); }
PyResult<void> tower_flush(RawKTower& t) {
  // The flush covers the tower as a whole, so one failure is reported for all of it.
  if (auto done = t.flush(); !done) return tower_error("flushing", done.error());
  return {};
}
// False tells Python not to swallow an exception raised inside the with block.
bool tower_exit(RawKTower&) { return false; }
std::string tower_repr(RawKTower& t) {
  // Three levels holding ten 8-byte values read as "<quenlor.Tower 3 deep, 10 values of 8 bytes>".
  return "<quenlor.Tower " + std::to_string(t.depth()) + " deep, " + std::to_string(t.len()) + " values of " +
         std::to_string(t.value_size()) + " bytes>";
}

void TowerClass::define(ClassBuilder<TowerClass>& c) {
  c.doc("Tower(path, capacity, value_size, levels)\n--\n\n"
        "Values reached by a path down through levels, where the path checks\n"
        "itself on the way.\n\n"
        "The bottom level holds the values. Every level above holds one link\n"
        "per place, naming a place on the level below. So a value is reached\n"
        "by a path of as many numbers as there are levels.\n\n"
        "Reading does not simply follow the numbers it is given. At each level\n"
        "it checks that the place named there really does point at the next\n"
        "number in the path, and refuses at the first level where it does not,\n"
        "saying which. That is the whole reason to use a tower rather than a\n"
        "bare index into the bottom level: a path kept across a change that\n"
        "rewrote a level in the middle comes back as a named refusal rather\n"
        "than quietly resolving to whatever now sits at the end of it.");
  c.constructor<&tower_new>();
  c.static_method<&tower_open>(
      "open(path, capacity, value_size, levels)\n--\n\n"
      "Attach to a tower another holder made, with the shape it was made\n"
      "with.");
  c.method<&tower_append>(
      "append($self, value)\n--\n\n"
      "Store a value, taking a fresh place on the top level, and answer the\n"
      "path that reaches it.");
  // Registered as a producing run because the function keeps its own PacedRun; tower_get_many,
  // which only reads, is a plain method.
  c.producing_run<&tower_append_many>(
      "append_many($self, values)\n--\n\nStore a run of values in one crossing, answering a path for each.");
  c.method<&tower_insert_at_top>(
      "insert_at_top($self, top, value)\n--\n\n"
      "Store a value under a named place on the top level, rather than a\n"
      "fresh one, and answer the path that reaches it.\n\n"
      "The value is written first and the top link last, so another process\n"
      "walking down never reaches a level that does not yet name a live\n"
      "place below it.");
  c.method<&tower_get>(
      "get($self, path)\n--\n\n"
      "The value a path reaches. Raises when a level along the way no longer\n"
      "agrees with the path, naming that level.");
  c.method<&tower_get_many>(
      "get_many($self, paths)\n--\n\n"
      "Several paths in one crossing.\n\n"
      "A path the tower no longer agrees with stops the batch and is raised,\n"
      "naming which of the paths it was. Answering None for it instead would\n"
      "put the one thing this class exists to report back among the\n"
      "ordinary results.");
  c.getter<&tower_depth>("depth", "How many levels, which is how many numbers a path has.");
  c.getter<&tower_value_size>("value_size", "How many bytes a value is. Every value is this size exactly.");
  c.method<&tower_flush>(
      "flush($self)\n--\n\n"
      "Ask the operating system to write the mapping back to its file, and\n"
      "wait for it. Every level goes, not just the bottom one. Another\n"
      "process mapping the same file sees the values without this; flushing\n"
      "is about surviving a machine that stops.");
  c.len<&tower_len>();
  c.enter();
  c.method<&tower_exit>(
      "__exit__($self, *_args)\n--\n\n"
      "Leave the block without closing anything, and let an exception\n"
      "through. Paths handed out inside the block still resolve to the same\n"
      "values after it, and nothing is flushed on the way out.");
  c.repr<&tower_repr>();
}

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(Tower, quenlor::py::TowerClass)
