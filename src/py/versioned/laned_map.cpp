// Python faces of the laned map: `LanedMap`, the `LaneClaim` writers hold and the
// `LanedPin` readers hold.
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
#include "vrel/base/claim_taker.hpp"
#include "vrel/versioned/laned_versioned_map.hpp"

namespace quenlor::py {

namespace {

// Binds a map split over several lanes to Python. Reads go straight to the core and look across
// the lanes, writes go through a claim on one lane, and a pin reads at one fixed epoch. Claims and
// pins are made with a HeldRef to the map object and reach the core through it. Calls that can
// meet a lane in the middle of a write share one retrying helper, walks over whole lanes run as
// interruptible, and core failures become Python exceptions in one function. A claim must still be
// held for each write through it, and its lane goes back on release, block exit or destruction,
// whichever comes first.
struct LanedMapClass {
  using Value = LanedMapCore;
  static constexpr const char* name = "LanedMap";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<LanedMapClass>& c);
};

// ---- shared steps -----------------------------------------------------------------------------

// The four conditions a user acts on get exceptions of their own; every other failure
// is OSError carrying the laned map's text alone, but for a refusal by the system in
// the constructor or `open` (given its `context`): no descriptor or room left, a link
// where a file goes, no map there. That reads as every constructor says it,
// "{context}: IoError(kind)", whichever of the map's files it met.
std::unexpected<PendingError> laned_error(const LanedMapError& e, std::string_view context = {}) {
  using Code = LanedMapError::Code;
  // Both held codes share Contended. These cases return before `context` is looked at, so their
  // text reads the same whether it came from `open` or from a write.
  switch (e.code) {
    case Code::AllLanesHeld:
    case Code::KeyLaneHeld: return fail(Exc::Contended, e.text());
    case Code::NoLaneHoldsKey: return fail(Exc::KeyError, e.text());
    case Code::KeyInOtherLane: return fail(Exc::WrongLane, e.text());
    default: break;
  }
  if (!context.empty()) {
    std::optional<IoErrorKind> by_the_system;
    if (e.code == Code::Lane) by_the_system = e.map.os_kind();
    // A zero io_code counts as no refusal by the system: such a ClaimsIo error skips the context
    // form and goes on to the plain message below, even when a context was given.
    if (e.code == Code::ClaimsIo && e.io_code != 0) by_the_system = e.io_kind;
    if (by_the_system) return os_error_in(context, io_error_debug(*by_the_system), by_the_system, e.io_code);
  }
  std::string message = e.text();
  // Has to run before the next statement, which moves the message into the error and leaves
  // nothing here to work on.
  note_shortage(message);
  auto err = fail(Exc::OSError, std::move(message));
  // Without a context, the kind is attached to the plain message instead. ClaimsIo gets its
  // io_kind here even with a zero io_code, so the two branches do not test the same thing.
  if (e.code == Code::Lane) {
    if (auto kind = carried_io_kind(e.map)) err.error().with_os_kind(*kind);  // its OSError subclass
  } else if (e.code == Code::ClaimsIo) {
    err.error().with_os_kind(e.io_kind);
  }
  return err;
}

bool busy(const LanedMapError& e) {
  // A busy lane arrives wrapped: the outer code says that a lane failed, and only then does the
  // inner map error say why. This is the test writer_waiting retries on, so any other error ends
  // the call at once.
  return e.is(LanedMapError::Code::Lane) && e.map.is(VersionedMapError::Code::Busy);
}

// Quick attempts, then detached while a writer is inside a lane the call meets.
template <class Op>
auto laned_call(Op&& op) -> PyResult<typename decltype(op(SeqlockWait{}))::value_type> {
  auto r = writer_waiting(std::forward<Op>(op), &busy);
  if (!r) return std::unexpected(r.error());
  if (!*r) return laned_error(r->error());
  return std::move(**r);
}

// A walk over every lane (sweep, void): detached, and stopped by Ctrl-C between keys.
template <class Op>
auto laned_walk(Op&& op) -> PyResult<typename decltype(op(SeqlockWait{}))::value_type> {
  auto r = interruptible([&](const Interrupt& stop) { return op(SeqlockWait{&stop}); });
  if (!r) return std::unexpected(r.error());
  if (!*r) return laned_error(r->error());
  return std::move(**r);
}

// The reference points into the Python object itself, so it is good only for as long as that
// object lives.
LanedMapCore& core_of(const HeldRef& map) { return Object<LanedMapClass>::from(map.get())->value(); }

using Answers = std::vector<std::optional<std::uint64_t>>;
using Pairs = std::vector<std::tuple<std::uint64_t, std::uint64_t>>;

// Each key in turn; after a wait the walk carries on where it stopped.
template <class One>
PyResult<Answers> each_key(const std::vector<std::uint64_t>& keys, One&& one) {
  Answers out;
  out.reserve(keys.size());
  auto all = laned_call([&](SeqlockWait w) -> std::expected<bool, LanedMapError> {
    // The length of `out` doubles as the index of the next key. With keys {5, 9, 12} and a busy
    // lane met at 9, `out` holds one answer, and the next run of this lambda starts at keys[1].
    // Were `out` made inside the lambda, each wait would throw away the answers so far.
    while (out.size() < keys.size()) {
      auto v = one(keys[out.size()], w);
      if (!v) return std::unexpected(v.error());
      // An empty optional is an answer too. Pushing it keeps out[i] matched to keys[i] and moves
      // the loop on; a key given twice is read twice.
      out.push_back(*v);
    }
    // The value itself says nothing. laned_call moves a value out of the result, so the expected
    // cannot hold void.
    return true;
  });
  if (!all) return std::unexpected(all.error());
  return out;
}

// ---- the claim ------------------------------------------------------------------------------

// A held lane. A forked child's copy gives the lane back only in the parent, which
// holds it: released, dropped or ended with the child, the copy gives nothing.
class LaneClaimValue {
 public:
  // Takes over a lane the core has already claimed; building the value claims nothing. From here
  // on this object is the one that gives the lane back.
  LaneClaimValue(HeldRef map, std::uint64_t lane) : map_(std::move(map)), lane_(lane) {}
  // `taker_` is copied across rather than made anew, so the moved-to claim still answers for the
  // process that took the lane.
  LaneClaimValue(LaneClaimValue&& other) noexcept
      : map_(std::move(other.map_)), lane_(other.lane_), taker_(other.taker_), held_(other.held_) {
    other.held_ = false;  // the moved-from shell gives nothing back
  }
  // Declaring the move constructor already rules out copying. With assignment gone as well, a held
  // claim cannot be overwritten and two values cannot both stand for one claim.
  LaneClaimValue& operator=(LaneClaimValue&&) = delete;
  ~LaneClaimValue() { release(); }

  LanedMapCore& core() const { return core_of(map_); }
  std::uint64_t lane() const noexcept { return lane_; }
  bool held() const noexcept { return held_; }
  // Reached from `release`, `__exit__` and the destructor, often more than once for one claim.
  // `held_` drops before the core is called, so the later calls stop at the guard. That matters
  // because the lane is given back by number alone, and by then the same number may belong to
  // another writer.
  void release() noexcept {
    if (!held_) return;
    held_ = false;
    if (taker_.here()) core().release_claim(lane_);
  }

 private:
  // Moved out of a moved-from claim, where core() must no longer be called; the cleared `held_`
  // keeps release() from doing so. In the destructor it is still usable, since the body runs
  // before the members are destroyed.
  HeldRef map_;
  std::uint64_t lane_;
  // Made along with the claim and asked by release() before it touches the core. In a forked child
  // `held_` still goes false, but the shared lane stays as it is.
  ClaimTaker taker_;
  bool held_ = true;
};

// No constructor is registered for this type, so Python code obtains a claim from `claim_lane` or
// `claim_lane_for`, where the lane has been taken first.
struct LaneClaimClass {
  using Value = LaneClaimValue;
  static constexpr const char* name = "LaneClaim";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = true;
  static void define(ClassBuilder<LaneClaimClass>& c);
};

// Each write asks this before anything else. Once given back, the lane may have a new holder, and
// a write by its old number would land beside that writer's own.
PyResult<void> check_claim(const LaneClaimValue& claim) {
  if (claim.held()) return {};
  return value_error("this lane claim has been given back");
}

// Raises once the claim is given back instead of answering a number that may stand for someone
// else's lane by then. `held` can still be read at that point.
PyResult<std::uint64_t> claim_index(LaneClaimValue& claim) {
  if (auto ok = check_claim(claim); !ok) return std::unexpected(ok.error());
  return claim.lane();
}

bool claim_held(LaneClaimValue& claim) { return claim.held(); }

// With `born` nullopt the next epoch is taken inside the lane's write, so no pin can
// read at it before the entry is in place; it is used up even when the write fails.
PyResult<std::optional<std::uint64_t>> insert_at(LaneClaimValue& claim, std::uint64_t key, std::uint64_t value,
                                                 std::optional<std::uint64_t> born) {
  // Does not check the claim; the callers have done that. When the lane is busy, laned_call runs
  // this lambda again with the same key, value and `born`.
  return laned_call([&](SeqlockWait w) { return claim.core().insert(claim.lane(), key, value, born, w); });
}

PyResult<std::optional<std::uint64_t>> claim_insert(LaneClaimValue& claim, std::uint64_t key, std::uint64_t value) {
  if (auto ok = check_claim(claim); !ok) return std::unexpected(ok.error());
  return insert_at(claim, key, value, std::nullopt);
}

PyResult<std::optional<std::uint64_t>> claim_insert_at(LaneClaimValue& claim, std::uint64_t key, std::uint64_t value,
                                                       std::uint64_t born) {
  if (auto ok = check_claim(claim); !ok) return std::unexpected(ok.error());
  return insert_at(claim, key, value, born);
}

// Works in two passes: one check over all the keys, then one insert per entry. The check holds
// nothing, so a new key can still go to another lane between the passes, and the insert that meets
// it fails. Each entry also takes an epoch of its own: a run of three uses three, and a pin taken
// midway may see the first entry without the others. Writes that must appear together need
// `insert_at` with one shared epoch.
PyResult<NewRef> claim_insert_many(LaneClaimValue& claim, Seq<std::pair<std::uint64_t, std::uint64_t>> entries) {
  if (auto ok = check_claim(claim); !ok) return std::unexpected(ok.error());
  // A key another lane holds refuses the run before any of it is written.
  std::vector<std::uint64_t> keys;
  keys.reserve(entries.items.size());
  for (const auto& entry : entries.items) keys.push_back(entry.first);
  auto owned = laned_call([&](SeqlockWait w) -> std::expected<bool, LanedMapError> {
    if (auto checked = claim.core().check_keys(claim.lane(), keys, w); !checked) return std::unexpected(checked.error());
    return true;
  });
  if (!owned) return std::unexpected(owned.error());
  Answers out;
  out.reserve(entries.items.size());
  // A long run stops on Ctrl-C between two entries, those before it in, and lets other
  // threads run.
  PacedRun run("insert_many", entries.items.size());
  for (const auto& [key, value] : entries.items) {
    if (run.stop_now()) [[unlikely]] return run.stopped();
    auto r = insert_at(claim, key, value, std::nullopt);
    // The entries already inserted stay in; nothing here takes them back.
    if (!r) return run.ended_by(std::move(r.error()));
    // Answers line up with the entries, duplicates included. For {(7, 1), (7, 2)} the second
    // answer is 1, the value the first entry has just put there.
    out.push_back(*r);
  }
  // Read before the call, because `out` is moved in the argument list and C++ leaves the order of
  // evaluating arguments open; a size taken there could be that of an emptied vector.
  const std::size_t done = out.size();
  return run.ended(std::move(out), done, entries, keys);
}

// Shared by `remove` and `remove_at`, which differ just in `died`: nullopt leaves the choice of
// epoch to the core. The entry is marked rather than erased, so pins at earlier epochs go on
// seeing it until a sweep finds that nothing can reach it.
PyResult<std::optional<std::uint64_t>> remove(LaneClaimValue& claim, std::uint64_t key,
                                              std::optional<std::uint64_t> died) {
  if (auto ok = check_claim(claim); !ok) return std::unexpected(ok.error());
  return laned_call([&](SeqlockWait w) { return claim.core().remove(claim.lane(), key, died, w); });
}

PyResult<std::optional<std::uint64_t>> claim_remove(LaneClaimValue& claim, std::uint64_t key) {
  return remove(claim, key, std::nullopt);
}
PyResult<std::optional<std::uint64_t>> claim_remove_at(LaneClaimValue& claim, std::uint64_t key, std::uint64_t died) {
  return remove(claim, key, died);
}

void claim_release(LaneClaimValue& claim) { claim.release(); }
// The lane goes back whether or not the block raised. Returning false is what makes Python carry
// the exception on.
bool claim_exit(LaneClaimValue& claim) {
  claim.release();
  return false;
}

std::string claim_repr(LaneClaimValue& claim) {
  // Asks held() directly instead of going through claim_index, which would raise; a repr has to
  // work on a claim that was given back.
  if (!claim.held()) return "<quenlor.LaneClaim given back>";
  return "<quenlor.LaneClaim on lane " + std::to_string(claim.lane()) + ">";
}

void LaneClaimClass::define(ClassBuilder<LaneClaimClass>& c) {
  c.doc("A held lane of a laned map. Writes go through it, and it gives the lane back when its block ends, so "
        "another writer can take it.");
  c.getter<&claim_index>("index", "Which lane this claim holds.");
  // This getter, `release` and `__exit__` are the members marked to answer in a forked child's
  // copy. None of them can disturb the parent's lane: this one reads a flag, and the other two
  // stop at `taker_`.
  c.getter<&claim_held, ForkedCopy::Answers>("held", "True until the claim is given back.");
  c.method<&claim_insert>(
      "insert($self, key, value)\n--\n\n"
      "Put an entry in this lane at the next epoch, answering what the key held before. Raises `WrongLane` "
      "when the key lives in another lane, and writes nothing. Of two writers putting one new key through "
      "different lanes at once, exactly one puts it; the other gets `WrongLane` naming the first one's "
      "lane.");
  c.method<&claim_insert_at>(
      "insert_at($self, key, value, born)\n--\n\n"
      "Put an entry in at a named epoch, so every write of one change becomes visible together. Raises "
      "`WrongLane` as `insert` does.");
  c.producing_run<&claim_insert_many>(
      "insert_many($self, entries)\n--\n\n"
      "Put a run of entries in this lane in one crossing. Raises `WrongLane` without writing any of them "
      "when one of the keys lives in another lane. A key another writer puts in first while the run is "
      "being written raises `WrongLane` there, and the entries before it stay written.");
  c.method<&claim_remove>(
      "remove($self, key)\n--\n\n"
      "Mark a key in this lane as no longer current, answering what it held. Raises `WrongLane` when the "
      "key lives in another lane.");
  c.method<&claim_remove_at>("remove_at($self, key, died)\n--\n\nAs `remove`, at a named epoch.");
  // Borrowed exclusively because it changes `held_`. A write checks that flag once at its start
  // and relies on it to the end, including while it waits for a busy lane.
  c.method<&claim_release, Borrow::Exclusive, ForkedCopy::Answers>(
      "release($self)\n--\n\n"
      "Give the lane back now rather than at the end of a block. Calling it twice is harmless.");
  c.enter();
  c.method<&claim_exit, Borrow::Exclusive, ForkedCopy::Answers>(
      "__exit__($self, *_args)\n--\n\n"
      "Give the lane back, and let an exception through.\n\n"
      "This one really does release: another process can claim the lane straight away. A claim left to be "
      "collected instead holds the lane until then, and `reap_dead_claims` on the map is what recovers one "
      "whose process died without giving it back.");
  c.repr<&claim_repr>();
}

// ---- the pin --------------------------------------------------------------------------------

using LanedPinValue = EpochPin<LanedMapClass>;

// The state and release members come from the shared LanedPinMembers; the reads are the part
// defined here. Objects of this type are made by laned_pin, once an epoch has been pinned.
struct LanedPinClass {
  using Value = LanedPinValue;
  static constexpr const char* name = "LanedPin";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = true;
  static void define(ClassBuilder<LanedPinClass>& c);
};
using LanedPinMembers = EpochPinMembers<LanedPinClass>;

PyResult<std::optional<std::uint64_t>> pin_get(LanedPinValue& pin, std::uint64_t key) {
  // Has to come before the read. Once the pin is given back its epoch is no longer held, a sweep
  // may take versions it needs, and a read at that epoch could miss entries without any error.
  if (auto ok = check_held(pin); !ok) return std::unexpected(ok.error());
  return laned_call([&](SeqlockWait w) { return pin.owner().get_at(key, pin.epoch(), w); });
}

PyResult<Answers> pin_get_many(LanedPinValue& pin, Seq<std::uint64_t> keys) {
  if (auto ok = check_held(pin); !ok) return std::unexpected(ok.error());
  // Every key is read at the one pinned epoch, so a wait between two keys does not mix two states
  // of the map.
  return each_key(keys.items, [&](std::uint64_t k, SeqlockWait w) { return pin.owner().get_at(k, pin.epoch(), w); });
}

// The walk behind both `scan` and `scan_from`. The limit applies to each lane: with 4 lanes and a
// limit of 1024, up to 4096 entries may be walked. The lambda keeps nothing between attempts, so
// after a busy lane the scan is asked for again from `low`, unlike each_key, which keeps its
// progress.
PyResult<LanedScan> pin_walk(LanedPinValue& pin, std::optional<std::uint64_t> low, std::optional<std::uint64_t> high,
                             std::uint64_t limit) {
  if (auto ok = check_held(pin); !ok) return std::unexpected(ok.error());
  return laned_call([&](SeqlockWait w) { return pin.owner().scan(low, high, limit, pin.epoch(), w); });
}

PyResult<Pairs> pin_scan(LanedPinValue& pin, std::optional<std::uint64_t> low, std::optional<std::uint64_t> high,
                         ScanLimit limit) {
  auto walked = pin_walk(pin, low, high, limit);
  if (!walked) return std::unexpected(walked.error());
  // `cut` is dropped here, so a caller of `scan` cannot tell from the result whether the limit
  // ended the walk early. `scan_from` hands it on.
  return std::move(walked->pairs);
}

PyResult<std::tuple<Pairs, std::optional<std::uint64_t>>> pin_scan_from(LanedPinValue& pin,
                                                                        std::optional<std::uint64_t> low,
                                                                        std::optional<std::uint64_t> high,
                                                                        ScanLimit limit) {
  auto walked = pin_walk(pin, low, high, limit);
  if (!walked) return std::unexpected(walked.error());
  return std::tuple{std::move(walked->pairs), walked->cut};
}

void LanedPinClass::define(ClassBuilder<LanedPinClass>& c) {
  c.doc("One fixed epoch to scan a laned map at, across every lane.");
  LanedPinMembers::define_state(c);
  c.method<&pin_get>(
      "get($self, key)\n--\n\n"
      "What a key held when the pin was taken, from whichever lane holds it.");
  c.method<&pin_get_many>("get_many($self, keys)\n--\n\nSeveral keys in one crossing.");
  c.method<&pin_scan>(
      "scan($self, low=None, high=None, limit=1024)\n--\n\n"
      "The entries between two keys, in key order, merged across every lane, as they stood when the pin "
      "was taken. Both ends are inclusive; None at either means no bound there. The limit counts entries "
      "walked per lane.");
  c.method<&pin_scan_from>(
      "scan_from($self, low=None, high=None, limit=1024)\n--\n\n"
      "As `scan`, and also the last key the walk reached in each lane, to carry on from.");
  LanedPinMembers::define_release(
      c,
      "release($self)\n--\n\nGive the pin back now rather than at the end of a block.",
      "__exit__($self, *_args)\n--\n\n"
      "Give the pin back, and let an exception through.\n\n"
      "This one really does release: the epoch stops being held, so the map can reclaim versions no reader "
      "can still see. Reading through the pin after the block answers nothing, and `repr` says it was given "
      "back.");
}

// ---- the map --------------------------------------------------------------------------------

// The ranges the constructor's counts take; past their width, an OverflowError says so.
constexpr const SizeRange& kLanes = LanedMapCore::kLanes;
using Lanes = Counted<std::uint64_t, LanedMapCore::kLanes>;

// A lane count no map can have is refused before anything is looked at or made.
PyResult<void> check_lanes(std::uint64_t lanes) {
  // Tests the upper end only. Zero passes, which is why laned_new turns it away with a message of
  // its own before calling this.
  if (lanes <= LanedMapCore::kMaxLanes) return {};
  return count_refused("a laned map has at most " + std::to_string(LanedMapCore::kMaxLanes) + " lanes, got " +
                           std::to_string(lanes),
                       kLanes, lanes);
}
// Each lane is a versioned map of this many nodes.
constexpr SizeRange kNodesPerLane = VersionedBTree::kCapacity.named("nodes_per_lane");
using NodesPerLane = Counted<std::uint64_t, kNodesPerLane>;

// All the counts are checked before create_or_attach, the first step that works on the directory,
// so a refused count leaves nothing behind on disk.
PyResult<LanedMapCore> laned_new(FsDirectory directory, Lanes lanes, NodesPerLane nodes_per_lane,
                                 MaxPins max_pins) {
  if (lanes == 0) return count_refused("a laned map has at least one lane", kLanes, 0);
  if (auto counted = check_lanes(lanes); !counted) return std::unexpected(counted.error());
  if (nodes_per_lane == 0) return count_refused("a lane holds at least one entry", kNodesPerLane, 0);
  if (max_pins == 0) return count_refused(kNoPins, kMaxPins, 0);
  auto made = LanedMapCore::create_or_attach(directory, lanes, nodes_per_lane, max_pins);
  if (!made) return laned_error(made.error(), "opening the laned map");
  return std::move(*made);
}

// A static method has no object waiting to be filled, so this wraps the core in an Instance, where
// the constructor returns the core alone.
PyResult<Instance<LanedMapClass>> laned_open(FsDirectory directory, Lanes lanes,
                                             NodesPerLane nodes_per_lane, MaxPins max_pins) {
  if (auto counted = check_lanes(lanes); !counted) return std::unexpected(counted.error());
  auto made = LanedMapCore::attach(directory, lanes, nodes_per_lane, max_pins);
  if (!made) return laned_error(made.error(), "attaching to the laned map");
  return Instance<LanedMapClass>{std::move(*made)};
}

// A claim or a pin is made in place in its object from what it was taken with. Should
// the object not be made, the value made to drop gives the lane or the pin back.
using LaneClaimOf = InstanceOf<LaneClaimClass, HeldRef, std::uint64_t>;
using LanedPinOf = InstanceOf<LanedPinClass, HeldRef, std::size_t, std::uint64_t>;

// Takes the Python object along with the core, because the claim needs the object for its HeldRef.
PyResult<LaneClaimOf> laned_claim_lane(This<LanedMapClass> self) {
  // This core call takes no wait and is not retried: when every lane is held, the caller gets
  // Contended and decides when to try again.
  auto lane = self.value.claim_lane();
  if (!lane) return laned_error(lane.error());
  return instance_of<LaneClaimClass>(HeldRef::take(self.obj), *lane);
}

PyResult<LaneClaimOf> laned_claim_lane_for(This<LanedMapClass> self, std::uint64_t key) {
  // Finding the key's lane means reading lanes that may be in the middle of a write, hence
  // laned_call. Only that short wait is sat out. A lane held by another writer fails the busy test
  // and surfaces as Contended at once.
  auto lane = laned_call([&](SeqlockWait w) { return self.value.claim_lane_for(key, w); });
  if (!lane) return std::unexpected(lane.error());
  return instance_of<LaneClaimClass>(HeldRef::take(self.obj), *lane);
}

PyResult<std::optional<std::uint64_t>> laned_lane_of(LanedMapCore& m, std::uint64_t key) {
  return laned_call([&](SeqlockWait w) { return m.lane_of(key, w); });
}

PyResult<std::optional<std::uint64_t>> laned_get(LanedMapCore& m, std::uint64_t key) {
  return laned_call([&](SeqlockWait w) { return m.get(key, w); });
}

PyResult<Answers> laned_get_many(LanedMapCore& m, Seq<std::uint64_t> keys) {
  // No epoch is fixed here. Each key is read as it stands at its turn, so a write landing between
  // two of them can show in the later answer and not in the earlier one. `get_many` on a pin
  // avoids that.
  return each_key(keys.items, [&](std::uint64_t k, SeqlockWait w) { return m.get(k, w); });
}

PyResult<LanedPinOf> laned_pin(This<LanedMapClass> self) {
  auto pinned = take_pin(self.value.epochs());
  // Two layers of failure: the outer one is already a pending Python error and is passed on, while
  // the inner one comes from the epochs and is wrapped twice, as a map error and then a laned map
  // error, so that laned_error can word it.
  if (!pinned) return std::unexpected(pinned.error());
  if (!*pinned) return laned_error(LanedMapError::of(VersionedMapError::of(pinned->error())));
  // The pair is passed on in the order LanedPinOf lists its types, a size_t and then the 64-bit
  // number.
  return instance_of<LanedPinClass>(HeldRef::take(self.obj), (*pinned)->first, (*pinned)->second);
}

std::uint64_t laned_held_lanes(LanedMapCore& m) { return m.held_lanes(); }
std::uint64_t laned_reap(LanedMapCore& m) { return m.reap_dead_claims(); }

PyResult<std::uint64_t> laned_sweep(LanedMapCore& m) {
  return laned_walk([&](SeqlockWait w) { return m.sweep(w); });
}

// The counterpart of `insert_at` and `remove_at`. If a change was written across lanes at epoch
// 12, voiding 12 undoes it and leaves writes at 11 and 13 alone. Ctrl-C can stop the walk partway,
// and nothing here puts back what it has already changed.
PyResult<std::uint64_t> laned_void_epoch(LanedMapCore& m, std::uint64_t epoch) {
  return laned_walk([&](SeqlockWait w) { return m.void_epoch(epoch, w); });
}

std::uint64_t laned_lanes(LanedMapCore& m) { return m.lanes(); }

PyResult<void> laned_flush(LanedMapCore& m) {
  // Declared outside the block so that the detached stretch ends before the result is looked at;
  // laned_error then runs attached again.
  std::expected<void, LanedMapError> done;
  {
    Detached detached;  // writing back may take as long as the disk does
    done = m.flush();
  }
  if (!done) return laned_error(done.error());
  return {};
}

std::uint64_t laned_len(LanedMapCore& m) { return m.entries(); }
bool laned_exit(LanedMapCore&) { return false; }
std::string laned_repr(LanedMapCore& m) {
  return "<quenlor.LanedMap " + std::to_string(m.entries()) + " entries across " + std::to_string(m.lanes()) +
         " lanes>";
}

void LanedMapClass::define(ClassBuilder<LanedMapClass>& c) {
  c.doc("LanedMap(directory, lanes=4, nodes_per_lane=256, max_pins=16)\n--\n\n"
        "The same versioned map split across several trees, so several writers work at once instead of "
        "queueing behind one.\n\n"
        "Each writer claims a lane and writes only through it. A key belongs to the lane it was first "
        "written in for the rest of its life, because a lane is a separate tree: removing a key through the "
        "wrong lane would report a row gone that no reader has stopped seeing. Writing a key through the "
        "wrong lane raises `WrongLane`, naming the right one, rather than answering that there was nothing "
        "there.\n\n"
        "Reading takes no lane. A read looks across every lane, and a scan through a pin merges them in key "
        "order.");
  c.constructor<&laned_new>();
  c.static_method<&laned_open>(
      "open(directory, lanes=4, nodes_per_lane=256, max_pins=16)\n--\n\n"
      "Attach to a laned map another holder made, with the lane count, lane size and pin count it was made "
      "with.");
  c.method<&laned_claim_lane>(
      "claim_lane($self)\n--\n\n"
      "Claim a free lane to write keys that are not in the map yet. Raises `Contended` when every lane is "
      "held.");
  c.method<&laned_claim_lane_for>(
      "claim_lane_for($self, key)\n--\n\n"
      "Claim the lane a key already lives in, to rewrite or remove it. Raises `KeyError` when no lane holds "
      "the key, and `Contended` when its lane is held by someone else. Retry rather than writing elsewhere: "
      "elsewhere is a different tree. A lane whose writer's process has gone is taken over at once.");
  c.method<&laned_lane_of>("lane_of($self, key)\n--\n\nWhich lane holds a key, or None when no lane does.");
  c.method<&laned_get>("get($self, key)\n--\n\nWhat a key holds now, from whichever lane holds it.");
  c.method<&laned_get_many>("get_many($self, keys)\n--\n\nSeveral keys in one crossing.");
  c.method<&laned_pin>("pin($self)\n--\n\nTake a pin, fixing one epoch to scan every lane at.");
  c.getter<&laned_held_lanes>("held_lanes", "How many lanes are held by a writer right now.");
  c.method<&laned_reap>(
      "reap_dead_claims($self)\n--\n\n"
      "Give back the lanes of writers whose process has gone, answering how many came back. Without this a "
      "process that died holding a lane keeps it forever.");
  c.method<&laned_sweep>(
      "sweep($self)\n--\n\n"
      "Take away every entry marked as no longer current that nothing can still reach, across every lane. "
      "Zero means nothing could be taken.");
  c.method<&laned_void_epoch>(
      "void_epoch($self, epoch)\n--\n\n"
      "Undo every write stamped at exactly this epoch across every lane, answering how many entries were "
      "touched. For a writer that died partway through a change spanning several lanes.");
  c.getter<&laned_lanes>("lanes", "How many lanes there are.");
  c.method<&laned_flush>(
      "flush($self)\n--\n\n"
      "Ask the operating system to write the mapping back to its file, and wait for it. Every lane goes at "
      "once, not only the ones this process has claimed. Another process mapping the same file sees the "
      "entries without this; flushing is about surviving a machine that stops.");
  c.len<&laned_len>();
  c.enter();
  c.method<&laned_exit>(
      "__exit__($self, *_args)\n--\n\n"
      "Leave the block without closing anything, and let an exception through. A `LaneClaim` or `LanedPin` "
      "taken inside the block is not given back here; each belongs in a `with` block of its own.");
  c.repr<&laned_repr>();
}

}  // namespace
}  // namespace quenlor::py

// The three classes live in an unnamed namespace, so they can be registered from this source file
// only.
QUENLOR_CLASS(LanedMap, quenlor::py::LanedMapClass)
QUENLOR_CLASS(LaneClaim, quenlor::py::LaneClaimClass)
QUENLOR_CLASS(LanedPin, quenlor::py::LanedPinClass)
