// Python face of the self-reshaping set: `Universal`.
#include <string>
#include <tuple>
#include <vector>

#include "py/bind/interruptible.hpp"
#include "py/bind/module.hpp"
#include "py/bind/produced_run.hpp"
#include "py/sidecar/observe.hpp"
#include "vrel/containers/shared_universal.hpp"

namespace quenlor::py {
namespace {

using HeldCapacity = Counted<std::uint64_t, SharedUniversal::kHeldCapacity>;

// Binds SharedUniversal to Python. Most operations follow one pattern: make an AttachedInterrupt,
// pass its interrupt to the set so that a wait can be broken off, then pass the outcome and the
// same object to answer or answer_void, which pick between the value, the exception a signal
// handler raised and an OSError. The strategy, migrations and generation getters and the repr work
// from the set's state word alone and do not wait.
struct UniversalClass {
  using Value = SharedUniversal;
  static constexpr const char* name = "Universal";
  static constexpr bool frozen = false, thread_bound = false;
  static void define(ClassBuilder<UniversalClass>& c);
};

// What a strategy byte no set writes was found to be, for the refusal's note.
std::string damaged_strategy(std::uint8_t found) {
  // to_string widens the byte to an integer, so a stored 7 shows as the number 7 and not as a
  // control character.
  return "the set's state file holds the strategy byte " + std::to_string(found) +
         ", which names neither list (0) nor map (1); it is left as it is";
}

// OSError "{context}: {error}"; InvalidStrategy says in a note what the state
// word holds (another process's file is outside input).
std::unexpected<PendingError> set_failed(std::string_view context, const UniversalError& e) {
  auto err = os_error(context, e);
  // The note is added to the pending error before it is returned, so Python receives the OSError
  // and the detail together.
  if (e.is(UniversalError::Code::InvalidStrategy)) err.error().with_note(damaged_strategy(e.strategy));
  return err;
}

// Every operation runs attached; its waits (an append behind another, a migration's
// wait for this object's operations, another holder's migration) consult `stop`.
template <class T>
PyResult<T> answer(std::string_view context, std::expected<T, UniversalError> r, const AttachedInterrupt& stop) {
  if (r) return std::move(*r);
  // Asked before the error is used: an interrupted wait also comes back as a UniversalError, and
  // reporting that would cover the exception Python already has pending. A result that succeeded
  // is returned without this check.
  if (stop.raised()) return already_raised();
  return set_failed(context, r.error());
}
// Separate from the template because a void result has no value to move out; the order of the
// checks is the same.
PyResult<void> answer_void(std::string_view context, std::expected<void, UniversalError> r,
                           const AttachedInterrupt& stop) {
  if (r) return {};
  if (stop.raised()) return already_raised();
  return set_failed(context, r.error());
}

// The constructor and the reset refuse a capacity of 0 alike.
constexpr char kEmptySet[] = "a set holds at least one value";
using SetCapacity = AtLeastOne<kEmptySet, SharedUniversal::kCapacity>;

// SetCapacity has refused a zero before this runs. No interrupt is passed to create_or_attach, so
// there is no raised exception to look for, and a failure goes straight to set_failed.
PyResult<SharedUniversal> set_new(FsPath path, SetCapacity capacity) {
  auto made = SharedUniversal::create_or_attach(path, capacity);
  if (!made) return set_failed("opening the set", made.error());
  return std::move(*made);
}

// Takes HeldCapacity and not SetCapacity, so the argument is held to the range for an existing set
// and the constructor's at-least-one rule is not applied to it here.
PyResult<Instance<UniversalClass>> set_open(FsPath path, HeldCapacity capacity) {
  auto opened = SharedUniversal::open(path, capacity);
  if (!opened) return set_failed("attaching to the set", opened.error());
  return Instance<UniversalClass>{std::move(*opened)};
}

PyResult<Instance<UniversalClass>> set_reset(FsPath path, SetCapacity capacity) {
  // Must outlive the reset call, which consults it while waiting, and is asked afterwards whether
  // a handler raised.
  AttachedInterrupt stop;
  auto made = SharedUniversal::reset(path, capacity, stop.interrupt());
  // The same order as in answer, written out because success here has to be wrapped in an
  // Instance.
  if (!made) {
    if (stop.raised()) return already_raised();
    return set_failed("resetting the set", made.error());
  }
  return Instance<UniversalClass>{std::move(*made)};
}

PyResult<void> set_insert(SharedUniversal& s, std::uint64_t value) {
  AttachedInterrupt stop;
  // The insert runs first, as an argument; only then does answer_void look at `stop`, so it sees
  // whatever happened during the wait.
  return answer_void("inserting", s.insert(value, stop.interrupt()), stop);
}

PyResult<std::uint64_t> set_insert_many(SharedUniversal& s, Seq<std::uint64_t> values) {
  // One interrupt serves the whole run, both for the waits inside single inserts and for judging
  // their outcome.
  AttachedInterrupt stop;
  const std::size_t n = values.items.size();
  PacedRun run("insert_many", n);
  for (std::uint64_t v : values.items) {
    // This look falls between two values, while the interrupt passed to insert covers a wait
    // within one. A run needs both to stay responsive.
    if (run.stop_now()) [[unlikely]] return run.stopped();
    if (auto done = answer_void("inserting", s.insert(v, stop.interrupt()), stop); !done) {
      // Values inserted before the failure stay in the set, so the error is passed through the run
      // that was under way and not returned bare.
      return run.ended_by(std::move(done.error()));
    }
  }
  return run.ended(n, n, values);
}

PyResult<bool> set_contains(SharedUniversal& s, std::uint64_t value) {
  AttachedInterrupt stop;
  return answer("looking up", s.contains(value, stop.interrupt()), stop);
}

// The answers line up with the values by position, repeats included. An interrupt or an error
// discards the partial list, which costs nothing in the set because lookups add no values.
PyResult<std::vector<bool>> set_contains_many(SharedUniversal& s, Seq<std::uint64_t> values) {
  AttachedInterrupt stop;
  std::vector<bool> found;
  found.reserve(values.items.size());
  RunPace pace(values.items.size());
  for (std::uint64_t v : values.items) {
    if (pace.stop_now()) [[unlikely]] return already_raised();
    auto in = answer("looking up", s.contains(v, stop.interrupt()), stop);
    if (!in) return std::unexpected(in.error());
    found.push_back(*in);
  }
  return found;
}

// Reading can wait too, for instance on another holder's migration, so it takes an interrupt like
// the operations that write.
PyResult<std::vector<std::uint64_t>> set_snapshot(SharedUniversal& s) {
  AttachedInterrupt stop;
  return answer("reading", s.snapshot(stop.interrupt()), stop);
}

PyResult<void> set_clear(SharedUniversal& s) {
  AttachedInterrupt stop;
  return answer_void("clearing", s.clear(stop.interrupt()), stop);
}

PyResult<void> set_migrate_to(SharedUniversal& s, std::string_view strategy) {
  SetForm target;
  // The match is exact and case-sensitive: "List" ends in the ValueError below, before the set is
  // touched.
  if (strategy == "list") {
    target = SetForm::List;
  } else if (strategy == "map") {
    target = SetForm::Map;
  } else {
    return value_error("unknown strategy " + std::string(strategy) + ", expected list or map");
  }
  // A map needs two entries at least: a set of one value stays a list.
  if (target == SetForm::Map && s.capacity() < 2 && s.state().form() != SetForm::Map) {
    // Raised here as a ValueError, before the migration starts. A set that is already a map does
    // not come this way and goes on to migrate, which then has nothing to move.
    return value_error("assertion failed: capacity >= 2");
  }
  AttachedInterrupt stop;
  return answer_void("migrating", s.migrate(target, stop.interrupt()), stop);
}

// None for a strategy byte no set writes.
const char* strategy_name(const StateWord& w) {
  // Validity is tested first because form() means something only for a byte that names a list or a
  // map; callers must handle the null.
  if (!w.valid()) return nullptr;
  return w.form() == SetForm::List ? "list" : "map";
}

PyResult<const char*> set_strategy(SharedUniversal& s) {
  // The state is read once and kept. Another process may change it at any moment, and a second
  // read could put a different byte in the error than the one that was refused.
  const StateWord w = s.state();
  // The name is a string literal, so the pointer stays good after the function returns.
  if (const char* name = strategy_name(w)) return name;
  return set_failed("reading", UniversalError::invalid_strategy(w.strategy()));
}
// This count wraps at thirty-two bits: the migration after 4294967295 brings it back to 0 and
// steps the generation by one.
std::uint64_t set_migrations(SharedUniversal& s) { return s.state().version().migrations; }
std::uint64_t set_generation(SharedUniversal& s) { return s.state().version().generation; }
std::tuple<std::uint64_t, std::uint64_t> set_op_counts(SharedUniversal& s) { return {s.inserts(), s.lookups()}; }

// Unlike the counters above, the length may have to wait, so len() can be interrupted and can
// raise.
PyResult<std::uint64_t> set_len(SharedUniversal& s) {
  AttachedInterrupt stop;
  return answer("reading", s.len(stop.interrupt()), stop);
}
bool set_exit(SharedUniversal&) { return false; }
// Never raises: a damaged state word shows as such (`strategy` says what it holds).
std::string set_repr(SharedUniversal& s) {
  // Uses the nullable name directly and not set_strategy, which would turn a damaged state word
  // into an exception.
  const char* name = strategy_name(s.state());
  if (!name) return "<quenlor.Universal with a damaged state word>";
  return std::string("<quenlor.Universal stored as a ") + name + ">";
}

void UniversalClass::define(ClassBuilder<UniversalClass>& c) {
  c.doc("Universal(path, capacity)\n--\n\n"
        "A set of unsigned integers shared by every process that opens it,\n"
        "stored as a list or as a map and moved between the two only by\n"
        "`migrate_to`. The list keeps every value it is given, repeats\n"
        "included; the map keeps each value once. Every holder follows a\n"
        "migration at its next operation.");
  c.constructor<&set_new>();
  c.static_method<&set_open>(
      "open(path, capacity)\n--\n\nAttach to a set another holder made, with the capacity it was\nmade with.");
  c.static_method<&set_reset>("reset(path, capacity)\n--\n\nEmpty the set and remake it at this capacity.");
  c.method<&set_insert>(
      "insert($self, value)\n--\n\nAdd a value to the set.\n\n"
      "As a list the set appends it, even when it is there already; as\n"
      "a map it keeps one of each.");
  // Goes with the PacedRun inside set_insert_many; the lookup batch is a plain method because it
  // keeps no such run.
  c.producing_run<&set_insert_many>("insert_many($self, values)\n--\n\nAdd a run of values in one crossing.");
  c.method<&set_contains>("contains($self, value)\n--\n\nAs `in`, spelled out.");
  c.method<&set_contains_many>("contains_many($self, values)\n--\n\nAsk about a run of values in one crossing.");
  c.method<&set_snapshot>("snapshot($self)\n--\n\nEverything in the set, in one crossing.");
  c.method<&set_clear>(
      "clear($self)\n--\n\n"
      "Take every value out, so the set is empty again. The storage\n"
      "strategy it had migrated to is kept rather than reset, and\n"
      "`migrations` goes on counting from where it was.");
  c.method<&set_migrate_to>(
      "migrate_to($self, strategy)\n--\n\n"
      "Move the set to `list` or `map` by hand. Moving it to where it\n"
      "already is does nothing.");
  c.getter<&set_strategy>("strategy", "How the set is stored right now, `list` or `map`.");
  c.getter<&set_migrations>(
      "migrations",
      "Steps each time the set moves to another way of storing itself,\n"
      "so a holder can tell that what it read the shape of has changed.");
  c.getter<&set_generation>(
      "generation",
      "Steps only when `migrations` runs past what a thirty-two bit\n"
      "count holds and starts again. A holder comparing what it saw\n"
      "before has to compare this and `migrations` together, because on\n"
      "its own `migrations` can come back round to a number already\n"
      "seen.");
  c.getter<&set_op_counts>("op_counts", "Inserts and lookups made through every holder, as (inserts, lookups).");
  // Adds members defined by the sidecar header, so the Python class has more on it than the calls
  // in this function show.
  add_observe(c);
  c.len<&set_len>();
  c.contains<&set_contains>();
  c.repr<&set_repr>();
  c.enter();
  c.method<&set_exit>(
      "__exit__($self, *_args)\n--\n\n"
      "Leave the block without closing anything, and let an exception\n"
      "through. Whatever strategy it migrated to inside the block is the\n"
      "one it is still in afterward.");
}

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(Universal, quenlor::py::UniversalClass)
