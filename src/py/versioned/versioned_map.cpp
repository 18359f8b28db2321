// Python faces of the versioned map: `VersionedMap` and the `MapPin` its `pin` hands out.
#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "py/bind/interruptible.hpp"
#include "py/versioned/scan_limit.hpp"
#include "py/bind/module.hpp"
#include "py/bind/produced_run.hpp"
#include "py/bind/writer_waiting.hpp"
#include "py/versioned/epoch_pin.hpp"
#include "vrel/versioned/versioned_btree.hpp"

namespace quenlor::py {

namespace {

// Puts an ordered map of integers behind two Python classes: the map, and a pin that reads it at
// one epoch. Reads fetch an entry from the tree, then judge it by its epochs, against the pin's
// epoch or for being current. Point operations go through `map_call`, which waits out another
// writer, and sweeping and voiding through `map_walk`, which Ctrl-C can stop; both turn a map
// error into an OSError. Long key runs and scans are cut into pieces. A pin refers to its map's
// object and holds reclaiming back until it is released.
struct VersionedMapClass {
  using Value = SharedVersionedMap;
  static constexpr const char* name = "VersionedMap";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<VersionedMapClass>& c);
};

// ---- shared steps -----------------------------------------------------------------------------

// Runs a tree operation with quick attempts, then detached while another writer is
// inside; its answer, or OSError "{context}: {variant form}".
template <class Op>
auto map_call(std::string_view context, Op&& op) -> PyResult<typename decltype(op(SeqlockWait{}))::value_type> {
  auto r = writer_waiting(std::forward<Op>(op), [](const VersionedMapError& e) { return e.is(VersionedMapError::Code::Busy); });
  if (!r) return std::unexpected(r.error());
  if (!*r) return os_error(context, r->error());
  return std::move(**r);
}

// A long walk over the whole pool (sweep, void): detached from the start, and stopped
// by Ctrl-C between two keys.
template <class Op>
auto map_walk(std::string_view context, Op&& op) -> PyResult<typename decltype(op(SeqlockWait{}))::value_type> {
  auto r = interruptible([&](const Interrupt& stop) { return op(SeqlockWait{&stop}); });
  if (!r) return std::unexpected(r.error());
  if (!*r) return os_error(context, r->error());
  return std::move(**r);
}

constexpr std::string_view kReading = "reading the map";

using Pairs = std::vector<std::tuple<std::uint64_t, std::uint64_t>>;

// ---- the pin --------------------------------------------------------------------------------

using MapPinValue = EpochPin<VersionedMapClass>;

// Thread bound, unlike the map: a pin stays with the thread that took it, while the map may be
// used from several. Its value is built in `map_pin` from a reference to the map's Python object
// and the two numbers `take_pin` answers.
struct MapPinClass {
  using Value = MapPinValue;
  static constexpr const char* name = "MapPin";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = true;
  static void define(ClassBuilder<MapPinClass>& c);
};
using MapPinMembers = EpochPinMembers<MapPinClass>;

// Gives nothing both for a missing key and for an entry outside its epochs. An entry current from
// epoch 5 until 8 answers at 6, and gives nothing at 4 or at 9.
std::optional<std::uint64_t> visible_value(const std::optional<VersionedEntry>& e, std::uint64_t epoch) {
  if (e && e->visible_at(epoch)) return e->value;
  return std::nullopt;
}

PyResult<std::optional<std::uint64_t>> pin_get(MapPinValue& pin, std::uint64_t key) {
  // Comes before the lookup because a pin that was given back no longer holds its epoch: a sweep
  // may since have taken away what it could see.
  if (auto ok = check_held(pin); !ok) return std::unexpected(ok.error());
  auto found = map_call(kReading, [&](SeqlockWait w) { return pin.owner().tree().lookup(key, w); });
  if (!found) return std::unexpected(found.error());
  // The tree's lookup is not told the epoch; it answers whatever entry the key has. Leaving out
  // this step would show the pin entries written after it was taken.
  return visible_value(*found, pin.epoch());
}

// Keys looked up in turn up to `end`, into `out`; after a wait the walk carries on
// where it stopped.
template <class Answer>
PyResult<bool> lookup_into(const VersionedBTree& tree, const std::vector<std::uint64_t>& keys, std::size_t end,
                           std::vector<std::optional<std::uint64_t>>& out, Answer& answer) {
  return map_call(kReading, [&](SeqlockWait w) -> std::expected<bool, VersionedMapError> {
    // `out.size()` is the cursor, kept outside the lambda because `map_call` may run the lambda
    // again. If a writer gets in the way at index 6, six answers are in `out` and the next attempt
    // starts at keys[6]. `end` is therefore an index into all of `keys`, not the length of a
    // piece, and `out` must hold one answer for each key before the cursor.
    while (out.size() < end) {
      auto found = tree.lookup(keys[out.size()], w);
      if (!found) return std::unexpected(found.error());
      out.push_back(answer(*found));
    }
    // The value itself means nothing. `map_call` moves a value out of the inner result, so the
    // operation needs a type other than void.
    return true;
  });
}

// A long run of keys goes in pieces, Ctrl-C looked for between two and the process's
// other threads let run meanwhile (in_paced_pieces).
template <class Answer>
[[gnu::noinline, gnu::cold]] PyResult<std::vector<std::optional<std::uint64_t>>> lookup_many_paced(
    const VersionedBTree& tree, const std::vector<std::uint64_t>& keys, Answer& answer) {
  std::vector<std::optional<std::uint64_t>> out;
  out.reserve(keys.size());
  // The callback can answer only true or false, so the error of a failed piece is kept here until
  // the loop has ended.
  PyResult<bool> piece_failed = true;
  // The start of the piece is ignored, since `lookup_into` finds its place from the size of `out`.
  const bool all = in_paced_pieces(keys.size(), [&](std::size_t, std::size_t end) {
    auto piece = lookup_into(tree, keys, end, out, answer);
    if (piece) return true;
    piece_failed = std::unexpected(std::move(piece.error()));
    return false;
  });
  // Must be tested before `all`. A failed piece makes `all` false too, and taking that for a
  // signal would lose the piece's own error.
  if (!piece_failed) return std::unexpected(std::move(piece_failed.error()));
  if (!all) return already_raised();  // a signal handler raised between two pieces
  return out;
}

// Each key looked up in turn: a short run in one go, a long one in paced pieces.
template <class Answer>
PyResult<std::vector<std::optional<std::uint64_t>>> lookup_many(const VersionedBTree& tree,
                                                                 const std::vector<std::uint64_t>& keys,
                                                                 Answer&& answer) {
  // A run of exactly kLongWalk keys already takes the paced path. Below that, the keys share one
  // `map_call` and there is no stop for Ctrl-C between pieces.
  if (keys.size() >= kLongWalk) [[unlikely]] return lookup_many_paced(tree, keys, answer);
  std::vector<std::optional<std::uint64_t>> out;
  out.reserve(keys.size());
  auto all = lookup_into(tree, keys, keys.size(), out, answer);
  if (!all) return std::unexpected(all.error());
  return out;
}

PyResult<std::vector<std::optional<std::uint64_t>>> pin_get_many(MapPinValue& pin, Seq<std::uint64_t> keys) {
  if (auto ok = check_held(pin); !ok) return std::unexpected(ok.error());
  // Waits and pauses can split the lookups of one batch, yet all of them are judged at the pin's
  // epoch, so a key first written after the pin is not answered however late its turn comes.
  return lookup_many(pin.owner().tree(), keys.items,
                     [&](const std::optional<VersionedEntry>& e) { return visible_value(e, pin.epoch()); });
}

// A long scan goes in pieces of this many records, each going on after the last key of
// the one before (as the scan's own passes do), Ctrl-C looked for between two and the
// process's other threads let run meanwhile (with_walk_pace); a limit under it is one
// piece, as it always was.
constexpr std::uint64_t kScanPiece = kLongWalk;

// The scan both forms share: the visible pairs, and the last key walked.
PyResult<std::pair<Pairs, std::optional<std::uint64_t>>> pin_walk(MapPinValue& pin, std::optional<std::uint64_t> low,
                                                                  std::optional<std::uint64_t> high,
                                                                  std::uint64_t limit) {
  if (auto ok = check_held(pin); !ok) return std::unexpected(ok.error());
  // `records` keeps what was walked, visible or not. Filtering waits until the loop is over,
  // because the limit and the place to carry on from both count walked entries.
  std::vector<ScanRecord> records, piece;
  PyResult<bool> piece_failed = true;
  const bool walked = with_walk_pace(limit, 1, [&](auto& pace) {
    for (std::optional<std::uint64_t> from = low;;) {
      // The last piece asks only for what is left. With pieces of 1000 and a limit of 2500, the
      // walk asks for 1000, 1000 and then 500.
      const std::uint64_t want = std::min<std::uint64_t>(limit - records.size(), kScanPiece);
      auto done = map_call(kReading, [&](SeqlockWait w) -> std::expected<bool, VersionedMapError> {
        auto r = pin.owner().tree().scan(ScanBound::included_or_open(from), ScanBound::included_or_open(high), want,
                                         piece, w);
        if (!r) return std::unexpected(r.error());
        return true;
      });
      if (!done) {
        piece_failed = std::unexpected(std::move(done.error()));
        return false;
      }
      // Fewer records than asked for means that nothing is left in the range. This has to be
      // worked out before the swap below, which leaves `piece` empty on the first round.
      const bool last_piece = piece.size() < want;
      if (records.empty()) {
        // The first piece is swapped in, not copied, so a scan that fits in one piece moves no
        // records.
        records.swap(piece);
      } else {
        records.insert(records.end(), piece.begin(), piece.end());
      }
      // The order of the tests keeps `back()` off an empty vector. An empty first piece is shorter
      // than a nonzero `want` and ends here; with a limit of 0, `want` is 0 and the second test, 0
      // >= 0, ends it. The last test guards the step below: one past UINT64_MAX wraps to 0 and
      // would start the walk over from the lowest key.
      if (last_piece || records.size() >= limit || records.back().key == UINT64_MAX) return true;
      // The lower bound is inclusive, so a piece that ended at key 41 is followed by one from 42.
      // Starting at 41 again would put that record in twice.
      from = records.back().key + 1;
      // Asked only when another piece is to follow, so a scan that has all its records is not
      // thrown away for a late Ctrl-C.
      if (pace.stop_now()) [[unlikely]] return false;
    }
  });
  // Tested before `walked`, which a failed piece turns false as well; only what remains after this
  // is a raised signal.
  if (!piece_failed) return std::unexpected(std::move(piece_failed.error()));
  if (!walked) return already_raised();  // a signal handler raised between two pieces
  Pairs pairs;
  pairs.reserve(records.size());
  for (const ScanRecord& r : records) {
    // Entries the pin cannot see are dropped here, so the answer can hold fewer pairs than the
    // limit, or none, while the range goes on.
    if (r.entry.visible_at(pin.epoch())) pairs.emplace_back(r.key, r.entry.value);
  }
  std::optional<std::uint64_t> last;
  // Taken from the records, not from the pairs. If keys 10, 11 and 12 were walked and only 10 is
  // visible, the answer is 12, and a caller who goes on from 13 does not walk 11 and 12 again. It
  // stays empty when nothing was walked.
  if (!records.empty()) last = records.back().key;
  return std::pair{std::move(pairs), last};
}

PyResult<Pairs> pin_scan(MapPinValue& pin, std::optional<std::uint64_t> low, std::optional<std::uint64_t> high,
                         ScanLimit limit) {
  // Leaves out the last key walked, so a caller of this form cannot tell a short answer that
  // reached the end from one cut off by the limit. `pin_scan_from` passes the key on.
  auto walked = pin_walk(pin, low, high, limit);
  if (!walked) return std::unexpected(walked.error());
  return std::move(walked->first);
}

PyResult<std::tuple<Pairs, std::optional<std::uint64_t>>> pin_scan_from(MapPinValue& pin,
                                                                        std::optional<std::uint64_t> low,
                                                                        std::optional<std::uint64_t> high,
                                                                        ScanLimit limit) {
  auto walked = pin_walk(pin, low, high, limit);
  if (!walked) return std::unexpected(walked.error());
  return std::tuple{std::move(walked->first), walked->second};
}

void MapPinClass::define(ClassBuilder<MapPinClass>& c) {
  c.doc("One fixed epoch to scan a map at. Everything read through it is the map as it stood when the pin was "
        "taken.");
  // State, `release` and `__exit__` come from the members shared by pin classes; what is written
  // here is how this pin reads.
  MapPinMembers::define_state(c);
  c.method<&pin_get>(
      "get($self, key)\n--\n\n"
      "What a key held when the pin was taken, or None when it held nothing then.");
  c.method<&pin_get_many>("get_many($self, keys)\n--\n\nSeveral keys in one crossing.");
  c.method<&pin_scan>(
      "scan($self, low=None, high=None, limit=1024)\n--\n\n"
      "The entries between two keys, in key order, at most `limit` of them, as they stood when the pin was "
      "taken. `low` and `high` are inclusive; None at either end means no bound there.\n\n"
      "The limit counts entries walked rather than entries answered, so a stretch thick with entries marked "
      "as no longer current can answer fewer than the limit while more remain. `scan_from` is the form that "
      "says where to carry on from.");
  c.method<&pin_scan_from>(
      "scan_from($self, low=None, high=None, limit=1024)\n--\n\n"
      "As `scan`, and also the last key the walk reached, to carry on from. A None there means the walk ran "
      "out of entries.");
  MapPinMembers::define_release(
      c,
      "release($self)\n--\n\n"
      "Give the pin back now rather than at the end of a block. Calling it twice is harmless.",
      "__exit__($self, *_args)\n--\n\n"
      "Give the pin back, and let an exception through.\n\n"
      "This one really does release: the epoch stops being held, so `sweep` can reclaim what no reader can "
      "still see. Reading through the pin after the block answers nothing, and `repr` says it was given back. "
      "A pin left to be collected instead holds reclamation up for as long as the object lives.");
}

// ---- the map --------------------------------------------------------------------------------

// Past its width, the capacity states the range the tree's nodes take.
using MapCapacity = Counted<std::uint64_t, VersionedBTree::kCapacity>;

PyResult<SharedVersionedMap> map_new(FsPath path, MapCapacity capacity, FsPath epochs_path,
                                     MaxPins max_pins) {
  // Both zeros are refused before anything is opened, so a refused call makes neither the map's
  // file nor the epochs file. The capacity is judged first: with both at 0, the error is about the
  // capacity.
  if (capacity == 0) return count_refused("a map holds at least one entry", VersionedBTree::kCapacity, 0);
  if (max_pins == 0) return count_refused(kNoPins, kMaxPins, 0);
  auto made = SharedVersionedMap::create_or_attach(path, capacity, epochs_path, max_pins);
  if (!made) return os_error("opening the map", made.error());
  return std::move(*made);
}

PyResult<Instance<VersionedMapClass>> map_open(FsPath path, MapCapacity capacity,
                                               FsPath epochs_path, MaxPins max_pins) {
  // No zero check here, unlike `map_new`: the counts describe a map that already exists, and
  // `open` is left to judge them.
  auto made = SharedVersionedMap::open(path, capacity, epochs_path, max_pins);
  if (!made) return os_error("attaching to the map", made.error());
  return Instance<VersionedMapClass>{std::move(*made)};
}

// With `born` nullopt the next epoch is taken inside the write, so no pin can read at it
// before the entry is in place; it is used up even when the write fails.
PyResult<std::optional<std::uint64_t>> insert_at(SharedVersionedMap& m, std::uint64_t key, std::uint64_t value,
                                                 std::optional<std::uint64_t> born) {
  return map_call("inserting", [&](SeqlockWait w) { return m.ops().insert(key, value, born, w); });
}

PyResult<std::optional<std::uint64_t>> map_insert(SharedVersionedMap& m, std::uint64_t key, std::uint64_t value) {
  // The empty epoch makes the write take the next one itself. Reading the epoch here and passing
  // it on would let a pin be taken at it before the entry is in.
  return insert_at(m, key, value, std::nullopt);
}

PyResult<std::optional<std::uint64_t>> map_insert_at(SharedVersionedMap& m, std::uint64_t key, std::uint64_t value,
                                                     std::uint64_t born) {
  // The named epoch goes on as given; nothing here compares it with the epochs already used.
  return insert_at(m, key, value, born);
}

PyResult<NewRef> map_insert_many(SharedVersionedMap& m, Seq<std::pair<std::uint64_t, std::uint64_t>> entries) {
  std::vector<std::optional<std::uint64_t>> out;
  // Room for the whole run at the start, so collecting the answers does not reallocate between
  // writes.
  out.reserve(entries.items.size());
  // A long run stops on Ctrl-C between two entries, those before it in, and lets other
  // threads run.
  PacedRun run("insert_many", entries.items.size());
  for (const auto& [key, value] : entries.items) {
    if (run.stop_now()) [[unlikely]] return run.stopped();
    // Each entry is a write of its own at an epoch of its own, so the run is not atomic. A pin
    // taken halfway can see the first entries without the later ones, and a key listed twice
    // answers the second time with the value from the first.
    auto r = map_insert(m, key, value);
    // Entries already written stay in. The error goes through `run`, as a stop does, so that the
    // run is closed by the object that has been following it.
    if (!r) return run.ended_by(std::move(r.error()));
    out.push_back(*r);
  }
  // Read before `out` is moved from. Calling `out.size()` among the arguments below would depend
  // on the order in which they are evaluated and could count an emptied vector.
  const std::size_t done = out.size();
  return run.ended(std::move(out), done, entries);
}

// The map's counterpart to `visible_value`: an entry marked as removed but not yet swept is still
// found by the lookup and must read as nothing. `map_get_many` passes this function as the
// `answer` of `lookup_many`.
std::optional<std::uint64_t> current_value(const std::optional<VersionedEntry>& e) {
  if (e && e->current()) return e->value;
  return std::nullopt;
}

PyResult<std::optional<std::uint64_t>> map_get(SharedVersionedMap& m, std::uint64_t key) {
  auto found = map_call(kReading, [&](SeqlockWait w) { return m.tree().lookup(key, w); });
  if (!found) return std::unexpected(found.error());
  return current_value(*found);
}

PyResult<std::vector<std::optional<std::uint64_t>>> map_get_many(SharedVersionedMap& m, Seq<std::uint64_t> keys) {
  // Being current is judged when a key's turn comes, with no epoch held. Writes can land between
  // two lookups, so the answers need not belong to one moment; a pin's `get_many` judges them at
  // one epoch.
  return lookup_many(m.tree(), keys.items, &current_value);
}

// The epoch of a removal is taken inside the write, and only when the key held a
// current entry: removing nothing takes none.
PyResult<std::optional<std::uint64_t>> map_remove(SharedVersionedMap& m, std::uint64_t key) {
  return map_call("removing", [&](SeqlockWait w) { return m.ops().remove(key, std::nullopt, w); });
}

PyResult<std::optional<std::uint64_t>> map_remove_at(SharedVersionedMap& m, std::uint64_t key, std::uint64_t died) {
  // The named epoch takes the place of the one `map_remove` leaves to the write. The rest of the
  // path is the same, error wording included.
  return map_call("removing", [&](SeqlockWait w) { return m.ops().remove(key, died, w); });
}

PyResult<InstanceOf<MapPinClass, HeldRef, std::size_t, std::uint64_t>> map_pin(This<VersionedMapClass> self) {
  auto pinned = take_pin(self.value.epochs());
  // Two layers of failure: the outer result carries a Python exception, the inner one an error
  // from the epochs table. The outer must be tested first, since the inner can be read only when
  // the outer holds a value.
  if (!pinned) return std::unexpected(pinned.error());
  // `of` turns the pin's error into the map's own error type, so it is worded like other map
  // failures.
  if (!*pinned) return os_error("taking a pin", VersionedMapError::of(pinned->error()));
  // Made in place in its object; should the object not be made, the value made to drop
  // gives the pin back.
  return instance_of<MapPinClass>(HeldRef::take(self.obj), (*pinned)->first, (*pinned)->second);
}

PyResult<std::uint64_t> map_sweep(SharedVersionedMap& m) {
  // Uses `map_walk` and not `map_call` because the time grows with the pool: other threads run
  // from the start, and Ctrl-C is heeded.
  return map_walk("sweeping", [&](SeqlockWait w) { return m.ops().sweep(w); });
}

PyResult<std::uint64_t> map_void_epoch(SharedVersionedMap& m, std::uint64_t epoch) {
  return map_walk("voiding an epoch", [&](SeqlockWait w) { return m.ops().void_epoch(epoch, w); });
}

PyResult<void> map_flush(SharedVersionedMap& m) {
  // Lives outside the braces so that the error is turned into a Python exception only after
  // `detached` has ended and the thread is attached again.
  std::expected<void, VersionedMapError> done;
  {
    Detached detached;  // writing back may take as long as the disk does
    done = m.tree().flush();
  }
  if (!done) return os_error("flushing", done.error());
  return {};
}

std::uint64_t map_capacity(SharedVersionedMap& m) { return m.tree().capacity(); }
std::uint64_t map_len(SharedVersionedMap& m) { return m.tree().entries(); }
// Answers False so that Python lets the exception through; pins taken in the block are not
// touched.
bool map_exit(SharedVersionedMap&) { return false; }
std::string map_repr(SharedVersionedMap& m) {
  return "<quenlor.VersionedMap " + std::to_string(m.tree().entries()) + " of " + std::to_string(m.tree().capacity()) +
         ">";
}

void VersionedMapClass::define(ClassBuilder<VersionedMapClass>& c) {
  c.doc("VersionedMap(path, capacity, epochs_path, max_pins=16)\n--\n\n"
        "An ordered map whose entries carry the epochs they were current between, so a reader holding a pin "
        "scans one unchanging view of it while writers carry on.\n\n"
        "Keys and values are both plain unsigned integers here. A versioned map at this level is an index, "
        "mapping an identifier to another one or to an offset, and keeping both sides to a machine word is "
        "what makes a scan cost what it should.\n\n"
        "Removing does not take an entry away; it marks it as no longer current, so a reader pinned earlier "
        "still sees it. `sweep` is what takes the marked ones away once nothing can reach them.");
  c.constructor<&map_new>();
  c.static_method<&map_open>(
      "open(path, capacity, epochs_path, max_pins=16)\n--\n\n"
      "Attach to a map another holder made, with the capacity and pin count it was made with.");
  c.method<&map_insert>(
      "insert($self, key, value)\n--\n\n"
      "Put an entry in at the next epoch, answering what the key held before, or None when it held nothing.");
  c.method<&map_insert_at>(
      "insert_at($self, key, value, born)\n--\n\n"
      "Put an entry in at a named epoch, for a caller stepping the epochs itself.");
  // Bound with `producing_run` where the others use `method`: its function ends through `PacedRun`
  // and hands back a finished Python object.
  c.producing_run<&map_insert_many>(
      "insert_many($self, entries)\n--\n\n"
      "Put a run of entries in, in one crossing, answering what each key held before.");
  c.method<&map_get>("get($self, key)\n--\n\nWhat a key holds now, or None when it holds nothing.");
  c.method<&map_get_many>(
      "get_many($self, keys)\n--\n\nSeveral keys in one crossing, each None where the key holds nothing.");
  c.method<&map_remove>(
      "remove($self, key)\n--\n\n"
      "Mark a key as no longer current at the next epoch, answering what it held. Readers pinned earlier "
      "still see it.");
  c.method<&map_remove_at>("remove_at($self, key, died)\n--\n\nAs `remove`, at a named epoch.");
  c.method<&map_pin>(
      "pin($self)\n--\n\n"
      "Take a pin, fixing one epoch to scan the whole map at. Give it back when the block ends, or "
      "reclaiming cannot move past it.");
  c.method<&map_sweep>(
      "sweep($self)\n--\n\n"
      "Take away every entry marked as no longer current that nothing can still reach, answering how many "
      "went.\n\n"
      "Zero is an ordinary answer and means nothing could be taken: a live pin holds the horizon where it "
      "is, so a sweep run during a scan frees only what was already unreachable when that scan began.");
  c.method<&map_void_epoch>(
      "void_epoch($self, epoch)\n--\n\n"
      "Undo every write stamped at exactly this epoch, answering how many entries were touched.\n\n"
      "This is not reclaiming: an entry written at the epoch is taken away, and one marked as no longer "
      "current at the epoch is current again. It is for an epoch whose writer died partway through. To "
      "reclaim, use `sweep`.");
  c.getter<&map_capacity>("capacity", "The capacity in nodes the map was opened with.");
  c.method<&map_flush>(
      "flush($self)\n--\n\n"
      "Ask the operating system to write the mapping back to its file, and wait for it. Another process "
      "mapping the same file sees the entries without this; flushing is about surviving a machine that "
      "stops.");
  c.len<&map_len>();
  c.enter();
  c.method<&map_exit>(
      "__exit__($self, *_args)\n--\n\n"
      "Leave the block without closing anything, and let an exception through. A `MapPin` taken inside the "
      "block is not given back here: pin it in its own `with` block, or the epoch it holds keeps `sweep` "
      "from reclaiming anything.");
  c.repr<&map_repr>();
}

}  // namespace
}  // namespace quenlor::py

// The two registrations sit outside the namespaces and use qualified names. Both classes are in
// the unnamed namespace, so the macros have to stay in this translation unit.
QUENLOR_CLASS(VersionedMap, quenlor::py::VersionedMapClass)
QUENLOR_CLASS(MapPin, quenlor::py::MapPinClass)
