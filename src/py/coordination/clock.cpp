// Python faces of the clock values: `Clock`, a hybrid logical clock reading,
// and `CausalClock`, a vector clock of sixteen participants. Both are immutable:
// every operation answers a new value.
#include <string>
#include <vector>

#include "py/bind/module.hpp"
#include "vrel/coordination/hybrid_clock.hpp"
#include "vrel/waits/cached_clock.hpp"

namespace quenlor::py {
namespace {

// Gives Python two kinds of logical time as value classes. Clock holds a physical time and a
// count, and its readings have a total order; CausalClock holds one count per participant, and two
// of them may have no order at all. The functions take the current value and hand back a newly
// built one, so a program moves its clock on by keeping the result. Apart from `now`, nothing here
// reads the machine's time: `advance` and `merge` work from the physical time the caller passes
// in.
struct ClockClass {
  using Value = HlcReading;
  static constexpr const char* name = "Clock";
  static constexpr bool frozen = true;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<ClockClass>& c);
};

HlcReading clock_new(std::uint64_t physical, std::uint64_t logical) { return {physical, logical}; }

// The count is always zero, so two calls within one microsecond give equal readings. Local events
// that must be told apart go through `advance`.
Instance<ClockClass> clock_now() { return {HlcReading{wall_clock_micros(), 0}}; }

// From (1000, 2), advancing to 1000 again gives (1000, 3), while advancing to 2000 gives (2000,
// 0). The result has to be kept by the caller, as `self` stays at (1000, 2).
Instance<ClockClass> clock_advance(HlcReading& self, std::uint64_t physical) {
  return {hlc_advance(self, physical)};
}

// With `self` at (1000, 2), a received (1005, 4) and a local time of 1003, the received reading is
// the latest, so the result is (1005, 5), which is later than both clocks.
Instance<ClockClass> clock_merge(HlcReading& self, Ref<ClockClass> received, std::uint64_t physical) {
  return {hlc_merge(self, received.value(), physical)};
}

std::uint64_t clock_physical(HlcReading& self) { return self.physical; }
std::uint64_t clock_logical(HlcReading& self) { return self.logical; }

bool clock_compare(HlcReading& a, HlcReading& b, int op) {
  switch (op) {
    case Py_LT: return a < b;
    case Py_LE: return a <= b;
    case Py_EQ: return a == b;
    case Py_NE: return a != b;
    case Py_GT: return a > b;
    // Python passes one of six operators, so what is left here is `Py_GE`. Making it the default
    // gives every path a return value.
    default: return a >= b;
  }
}

// Python requires equal objects to have equal hashes, so this must depend on nothing that `==`
// ignores. A reading used as a dict key stays findable because it does not change.
std::int64_t clock_hash(HlcReading& self) { return hlc_hash(self); }

std::string clock_repr(HlcReading& self) {
  // The dot separates two whole numbers and is not a decimal point: 1000.10 is count 10 and comes
  // after 1000.2.
  return "<quenlor.Clock " + std::to_string(self.physical) + "." + std::to_string(self.logical) + ">";
}

void ClockClass::define(ClassBuilder<ClockClass>& c) {
  c.doc("Clock(physical=0, logical=0)\n--\n\n"
        "A hybrid logical clock reading: it keeps wall-clock time and still orders\n"
        "two events that share a reading.\n\n"
        "It has two parts, the physical time in microseconds and a count that steps\n"
        "when two events land on the same physical reading. Comparing two readings\n"
        "orders them even when the machines' clocks disagree slightly. merge() is\n"
        "what a receiver does with a sender's clock: it takes the later of the two\n"
        "and steps past it, so the received event orders after the one that caused it.");
  c.constructor<&clock_new>();
  c.static_method<&clock_now>(
      "now()\n--\n\nA reading taken now, in microseconds since the epoch, with the count at zero.");
  c.method<&clock_advance>(
      "advance($self, physical)\n--\n\n"
      "The next reading given a new physical time: the count steps rather than\n"
      "resetting when the physical time has not moved on.");
  c.method<&clock_merge>(
      "merge($self, received, physical)\n--\n\n"
      "The reading a receiver should take, given the `received` clock and what its\n"
      "own clock says (`physical`): it orders the received event after whatever\n"
      "caused it.");
  c.getter<&clock_physical>("physical", "The physical time, in microseconds.");
  c.getter<&clock_logical>("logical", "The count that orders events sharing one physical time.");
  c.richcompare<&clock_compare>();
  c.hash_value<&clock_hash>();
  c.repr<&clock_repr>();
}

// ---- CausalClock ---------------------------------------------------------------------------

struct CausalClass {
  using Value = CausalCounts;
  static constexpr const char* name = "CausalClock";
  static constexpr bool frozen = true;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<CausalClass>& c);
};

// Guards the array access in `causal_count` and the index given to `causal_tick`. With sixteen
// participants, 15 is the last index accepted and 16 is a ValueError. The cast comes after the
// check, so it cannot cut off a large number.
PyResult<std::size_t> node_index(std::uint64_t node) {
  if (node >= kCausalNodes) {
    return value_error("a causal clock counts for " + std::to_string(kCausalNodes) +
                       " participants, numbered from zero");
  }
  return static_cast<std::size_t>(node);
}

// Every count starts at zero, so two new clocks compare as 'equal'.
CausalCounts causal_new() { return {}; }

PyResult<Instance<CausalClass>> causal_tick_entry(CausalCounts& self, std::uint64_t node) {
  auto i = node_index(node);
  if (!i) return std::unexpected(i.error());
  return Instance<CausalClass>{causal_tick(self, *i)};
}

PyResult<std::uint64_t> causal_count(CausalCounts& self, std::uint64_t node) {
  auto i = node_index(node);
  if (!i) return std::unexpected(i.error());
  return self.counts[*i];
}

// Merging [3, 1, ...] with [2, 5, ...] gives [3, 5, ...]. It does not count the receipt as an
// event; a receiver that wants that ticks its own participant afterwards.
Instance<CausalClass> causal_merge_entry(CausalCounts& self, Ref<CausalClass> other) {
  return {causal_merge(self, other.value())};
}

// The result is a view, so the name it refers to has to outlive this call; a string built locally
// would not do.
std::string_view causal_compare_entry(CausalCounts& self, Ref<CausalClass> other) {
  return causal_order_name(causal_compare(self, other.value()));
}

// Strictly before, so equal clocks answer false. [1, 0] happened before [1, 1], as no count is
// higher and one is lower.
bool causal_happened_before(CausalCounts& self, Ref<CausalClass> other) {
  return causal_compare(self, other.value()) == CausalOrder::Before;
}

// True when each clock is ahead somewhere, as with [2, 0] and [0, 1]. It is not the opposite of
// `happened_before`, since both are false for 'after' and 'equal'.
bool causal_concurrent_with(CausalCounts& self, Ref<CausalClass> other) {
  return causal_compare(self, other.value()) == CausalOrder::Concurrent;
}

// Builds a separate vector, so whatever the caller does with the result cannot alter the clock.
std::vector<std::uint64_t> causal_counts(CausalCounts& self) { return {self.counts.begin(), self.counts.end()}; }

std::string causal_repr(CausalCounts& self) {
  std::string out = "<quenlor.CausalClock [";
  for (std::size_t i = 0; i < kCausalNodes; ++i) {
    if (i) out += ", ";
    out += std::to_string(self.counts[i]);
  }
  return out + "]>";
}

void CausalClass::define(ClassBuilder<CausalClass>& c) {
  c.doc("CausalClock()\n--\n\n"
        "A vector clock: one count per participant, which answers whether one event\n"
        "caused another or whether the two happened independently.\n\n"
        "compare() answers 'before', 'after', 'equal' or 'concurrent'; concurrent\n"
        "means neither event could have caused the other.");
  c.constructor<&causal_new>();
  c.method<&causal_tick_entry>("tick($self, node)\n--\n\nA new clock with participant `node`'s count one higher.");
  c.method<&causal_count>("count($self, node)\n--\n\nParticipant `node`'s count.");
  c.method<&causal_merge_entry>(
      "merge($self, other)\n--\n\nA new clock holding the higher of each pair of counts.");
  c.method<&causal_compare_entry>(
      "compare($self, other)\n--\n\n"
      "'before', 'after', 'equal' or 'concurrent': where this clock's event stands\n"
      "against `other`'s.");
  c.method<&causal_happened_before>(
      "happened_before($self, other)\n--\n\nWhether compare(other) answers 'before'.");
  c.method<&causal_concurrent_with>(
      "concurrent_with($self, other)\n--\n\nWhether compare(other) answers 'concurrent'.");
  c.getter<&causal_counts>("counts", "The sixteen counts, in participant order.");
  // The same bound that `node_index` checks, so Python code can loop over the participants without
  // writing the number down.
  c.class_attr("nodes", static_cast<long>(kCausalNodes));
  c.repr<&causal_repr>();
}

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(Clock, quenlor::py::ClockClass)
QUENLOR_CLASS(CausalClock, quenlor::py::CausalClass)
